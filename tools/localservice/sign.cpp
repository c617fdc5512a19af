/*
 * Loads an unencrypted minisign Ed25519 secret key and produces minisign signature text with it.
 * Load checks the decoded key and fills the id, public half and OpenSSL handle, which the const
 * signing methods then only read. SignBytes hashes its input with BLAKE2b-512 and passes the
 * digest to Sign, which signs twice: first the digest, then that signature joined with the trusted
 * comment.
 */
#include "sign.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "checksum/checksum.h"
#include "core/format.h"
#include "service.h"

namespace orv::localservice {

// The secret key file's second line: "Ed", the key derivation ("\0\0" for none), "B2", a 32-byte
// salt, two 8-byte limits, then the key id (8), the secret key (64: seed and public key) and a
// 32-byte checksum.
core::Result<std::shared_ptr<SigningKey>> SigningKey::Load(const std::string& path) {
  auto fail = [&](const std::string& why) -> core::Result<std::shared_ptr<SigningKey>> {
    return {nullptr, core::Errorf("signing key %s: %s", path, why)};
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open it");
  std::string comment, line;
  if (!std::getline(in, comment) || !std::getline(in, line)) return fail("not a minisign secret key");
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  auto [raw, err] = Base64Decode(line);
  // The fields add up to 2+2+2+32+16+8+64+32 = 158 bytes, so the size check makes every fixed
  // offset below valid.
  if (err || raw.size() != 158 || raw.compare(0, 2, "Ed") != 0 || raw.compare(4, 2, "B2") != 0) {
    return fail("not a minisign secret key");
  }
  if (raw[2] != '\0' || raw[3] != '\0') return fail("it is encrypted; make one without a password (minisign -G -W)");
  // The constructor is private, so std::make_shared cannot reach it. From here on, an early return
  // frees the key through the destructor.
  std::shared_ptr<SigningKey> k(new SigningKey());
  std::memcpy(k->id_.data(), raw.data() + 54, 8);
  // The key id starts at 54 (6+32+16) and the secret key at 62; its first 32 bytes are the seed,
  // so the public half starts at 94.
  std::memcpy(k->pub_.data(), raw.data() + 62 + 32, 32);
  k->key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(raw.data() + 62), 32);
  if (k->key_ == nullptr) return fail("not an Ed25519 key");
  // The seed must give the public key stored beside it.
  std::array<std::uint8_t, 32> derived{};
  std::size_t len = derived.size();
  if (EVP_PKEY_get_raw_public_key(k->key_, derived.data(), &len) != 1 || derived != k->pub_) {
    return fail("its public half does not match");
  }
  return {k, {}};
}

// key_ may still be null when Load fails; EVP_PKEY_free ignores null.
SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::PublicKey() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(pub_.data()), pub_.size());
  return Base64Encode(raw);
}

std::string SigningKey::ed25519(std::string_view msg) const {
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest type must be null and the message goes in whole, in
  // one call.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::string(64, '\0');  // a signature nobody accepts
  return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string SigningKey::Sign(std::string_view digest, const std::string& trustedComment) const {
  const std::string sig = ed25519(digest);
  // "ED" marks a signature over the BLAKE2b-512 digest, unlike the "Ed" in the key line. With the
  // id and signature this makes 2+8+64 = 74 bytes before base64.
  std::string first = "ED";
  first.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  first += sig;
  // The second signature binds the comment to the first, so neither can be swapped alone. The
  // comment must stay on one line, as the format is line-based.
  return "untrusted comment: signature from orv-localservice\n" + Base64Encode(first) + "\ntrusted comment: " +
         trustedComment + "\n" + Base64Encode(ed25519(sig + trustedComment)) + "\n";
}

std::string SigningKey::SignBytes(std::string_view bytes, const std::string& trustedComment) const {
  return Sign(Blake2b512(bytes), trustedComment);
}

std::string Blake2b512(std::string_view bytes) {
  auto h = checksum::NewBLAKE2b512();
  (void)h->Write(bytes.data(), bytes.size());
  auto d = h->Sum();
  return std::string(d.begin(), d.end());
}

}  // namespace orv::localservice
