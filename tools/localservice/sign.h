// Release signatures the local service publishes beside its programs: minisign's pre-hashed form,
// made with a minisign secret key that has no password (minisign -G -W).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orv::localservice {

class SigningKey {
 public:
  // A secret key file as minisign writes it.
  static core::Result<std::shared_ptr<SigningKey>> Load(const std::string& path);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public key's base64 line (what --release-keys files hold).
  std::string PublicKey() const;
  // The signature file of bytes whose BLAKE2b-512 digest is digest, with that trusted comment.
  std::string Sign(std::string_view digest, const std::string& trustedComment) const;
  // The same for the bytes themselves.
  std::string SignBytes(std::string_view bytes, const std::string& trustedComment) const;

 private:
  SigningKey() = default;
  std::string ed25519(std::string_view msg) const;

  std::array<std::uint8_t, 8> id_{};
  std::array<std::uint8_t, 32> pub_{};
  EVP_PKEY* key_ = nullptr;
};

// BLAKE2b-512 of bytes, as raw bytes.
std::string Blake2b512(std::string_view bytes);

}  // namespace orv::localservice
