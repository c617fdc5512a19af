// Release signatures in minisign's format, checked with OpenSSL (Ed25519).
//
// A public key is the base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key; minisign's .pub
// file holds it below an "untrusted comment:" line. A signature file has four lines:
//
//   untrusted comment: <text>
//   base64("ED" || key id || Ed25519 signature of the file's BLAKE2b-512 digest)
//   trusted comment: <text>
//   base64(Ed25519 signature of the first signature followed by the trusted comment's text)
//
// Only the pre-hashed form ("ED") is accepted: the digest is computed while the file arrives.
// A key id is shown as minisign shows it: 16 upper-case hexadecimal digits, the id's bytes read
// as a little-endian number.
//
//   auto [keys, err] = minisign::LoadKeys(path);
//   auto [sig, perr] = minisign::ParseSignature(text);
//   auto verr = minisign::Verify(*keys, sig, blake2b512Digest, "orv-release NAME VERSION");
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv::minisign {

using KeyID = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyID id{};
  std::array<std::uint8_t, 32> key{};
};

// The keys a release may be signed with.
using Keys = std::vector<PublicKey>;
using KeysPtr = std::shared_ptr<const Keys>;

struct Signature {
  KeyID id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trustedComment;
  std::array<std::uint8_t, 64> globalSig{};
};

// The largest key file and signature file read.
inline constexpr std::size_t kMaxKeysFile = 64 << 10;
inline constexpr std::size_t kMaxSignatureFile = 16 << 10;

// "A3DBAB6F507FF3AA": always 16 digits (minisign's own key comment drops leading zeros).
std::string KeyIDText(const KeyID& id);

// One key: its base64 text alone, or a .pub file's two lines (comment, base64).
core::Result<PublicKey> ParsePublicKey(std::string_view text);
// A key list: one key (its base64 text) a line; blank lines, lines starting with "#" and
// minisign's "untrusted comment:" lines are skipped, so .pub files can be put together as they
// are. Errors name the line: "line 3: ...". A list without a key is an error.
core::Result<Keys> ParseKeys(std::string_view text);
// ParseKeys of a file (at most kMaxKeysFile bytes). Errors name the file.
core::Result<KeysPtr> LoadKeys(const std::string& path);

// A signature file's text. Errors read "malformed signature: ...".
core::Result<Signature> ParseSignature(std::string_view text);

// The key of keys that made sig; null when none did.
const PublicKey* FindKey(const Keys& keys, const Signature& sig);

// Checks that sig is a signature of the file whose BLAKE2b-512 digest is digest, by one of keys,
// with the trusted comment want. The reasons: "signed by unknown key ID", "bad signature" (the
// file or the trusted comment was changed, or the signature is not one) and, for a sound
// signature with another comment, "signature is for X" where X is the comment after
// "orv-release " (or the whole comment, quoted, when it lacks that beginning).
core::Error Verify(const Keys& keys, const Signature& sig, const std::vector<std::uint8_t>& digest,
                   std::string_view want);

// The trusted comment a release carries: "orv-release NAME VERSION".
std::string ReleaseComment(std::string_view name, std::string_view version);

// Standard base64 with padding, strictly (no blanks, no missing or extra padding).
core::Result<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

}  // namespace orv::minisign
