/*
 * Reads public keys and detached signatures from text and decides whether a signature holds for a
 * given digest and comment. Key text is split into lines, and each key line goes through decodeKey
 * and the strict Base64Decode into a fixed-size PublicKey; LoadKeys adds the file reading.
 * ParseSignature checks only the form of a signature file. The cryptographic proof comes in
 * Verify, which picks the key by id and then tests two signatures and the comment. Failures come
 * back as error values, and no mutable state is kept between calls.
 */
#include "minisign/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cstring>

#include "core/format.h"
#include "provider/file/file.h"

namespace orv::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// The closing space is part of the match, and ParseSignature cuts exactly this length to get the
// comment's text.
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kReleasePrefix = "orv-release ";

// Gives 0 to 63, or -1 for a character outside the alphabet. '=' also gives -1, so padding has to
// be recognized before this is called.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A line without its line feed (and a carriage return before it).
std::string_view chomp(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The lines of text; a final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into text, so the caller must keep it alive while using them. "a\nb\n" gives
  // two lines, but "a\n\n" gives "a" and an empty one.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(chomp(text));
      break;
    }
    out.push_back(chomp(text.substr(0, nl)));
    text.remove_prefix(nl + 1);
  }
  return out;
}

// substr stops at the end of s, so an s shorter than p compares unequal instead of being read past
// its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

core::Result<PublicKey> decodeKey(std::string_view b64) {
  auto [raw, err] = Base64Decode(b64);
  if (err) return {{}, core::Errorf("not a public key: %s", err)};
  // 42 is 2 bytes of algorithm, 8 of key id and 32 of key. The fixed offsets 2 and 10 below rely
  // on this check.
  if (raw.size() != 42) return {{}, core::Errorf("not a public key: %d bytes instead of 42", raw.size())};
  if (raw.compare(0, 2, "Ed") != 0) return {{}, core::Error::New("not an Ed25519 public key")};
  PublicKey k;
  std::memcpy(k.id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return {k, {}};
}

// Whether sig is key's Ed25519 signature of msg.
bool ed25519Verify(const PublicKey& key, const std::uint8_t* sig, std::string_view msg) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
  if (pk == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL verifies it only in one call
  // over the whole message. Only a result of 1 is success; 0 and negative values both mean no. sig
  // must point at 64 bytes.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // Freeing a null context does nothing, so a failed allocation takes the same way out.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return ok;
}

}  // namespace

std::string KeyIDText(const KeyID& id) {
  std::string out;
  // Runs from the last byte to the first: an id whose bytes begin AA F3 prints as "...F3AA".
  // Testing before the decrement ends the unsigned loop at 0 without wrapping into an index.
  for (std::size_t i = id.size(); i-- > 0;) out += core::Sprintf("%02X", id[i]);
  return out;
}

// Works on groups of four characters, each giving up to three bytes. Empty text is valid and gives
// an empty string, so callers check the size they need.
core::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return {"", core::Error::New("bad base64 length")};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = text[i + static_cast<std::size_t>(j)];
      // '=' counts as padding only in the third or fourth place of the last group. Once one is
      // seen, a later digit is refused, so "QQ=A" fails.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        pad++;
        continue;
      }
      if (pad > 0 || (v[j] = sextet(c)) < 0) return {"", core::Error::New("bad base64 character")};
    }
    // "QUI=" has the values 16, 20, 8 and padding, which make 0x414200, the bytes "AB". "QUJ="
    // makes 0x414240; the leftover 0x40 would be dropped silently, so it is refused.
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                      std::uint32_t(v[3]);
    // Bits below the last byte must be zero, so that one text stands for one value.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      return {"", core::Error::New("bad base64 padding")};
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return {out, {}};
}

std::string Base64Encode(std::string_view bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t k = std::min<std::size_t>(3, bytes.size() - i);
    // Without the cast through unsigned char, a byte of 0x80 or more could be sign-extended and
    // spoil the higher bits.
    std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (k > 1) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (k > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += k > 1 ? digits[(n >> 6) & 63] : '=';
    out += k > 2 ? digits[n & 63] : '=';
  }
  return out;
}

core::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto ls = lines(text);
  // At most one comment line is dropped, and only from the top. A second key or an extra blank
  // line makes the count differ from 1 and is refused.
  if (!ls.empty() && startsWith(ls.front(), kUntrusted)) ls.erase(ls.begin());
  if (ls.size() != 1) return {{}, core::Error::New("not a public key: want one base64 line")};
  return decodeKey(trim(ls.front()));
}

core::Result<Keys> ParseKeys(std::string_view text) {
  Keys keys;
  int n = 0;
  for (auto line : lines(text)) {
    // Counted before anything is skipped, so the number in an error matches the line in the file.
    // One bad line rejects the whole list.
    n++;
    line = trim(line);
    if (line.empty() || line.front() == '#' || startsWith(line, kUntrusted)) continue;
    auto [k, err] = decodeKey(line);
    if (err) return {{}, core::Errorf("line %d: %s", n, err)};
    keys.push_back(k);
  }
  if (keys.empty()) return {{}, core::Error::New("no key in it")};
  return {keys, {}};
}

core::Result<KeysPtr> LoadKeys(const std::string& path) {
  auto fail = [&](const core::Error& err) -> core::Result<KeysPtr> {
    return {nullptr, core::Errorf("release keys %s: %s", path, err)};
  };
  auto [f, err] = provider::file::openFile(path, O_RDONLY, 0, 0);
  if (err) return fail(err);
  auto [text, rerr] = provider::file::ReadAllUpTo(*f, kMaxKeysFile);
  (void)f->Close();  // only read
  if (rerr) return fail(rerr);
  auto [keys, perr] = ParseKeys(text);
  if (perr) return fail(perr);
  // The keys hold copies of their bytes, so they don't depend on text. Being const, the list can
  // be shared by its holders without one changing it for the others.
  return {std::make_shared<const Keys>(std::move(keys)), {}};
}

core::Result<Signature> ParseSignature(std::string_view text) {
  auto bad = [](std::string_view what) -> core::Result<Signature> {
    return {{}, core::Errorf("malformed signature: %s", what)};
  };
  if (text.size() > kMaxSignatureFile) return bad("too large");
  auto ls = lines(text);
  // A final line feed adds no line, but a blank line after the fourth makes five and is refused.
  if (ls.size() < 4) return bad("fewer than four lines");
  if (ls.size() > 4) return bad("more than four lines");
  if (!startsWith(ls[0], kUntrusted)) return bad("no untrusted comment line");
  if (!startsWith(ls[2], kTrusted)) return bad("no trusted comment line");
  auto [raw, err] = Base64Decode(trim(ls[1]));
  if (err) return bad(err.text());
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature. The algorithm here is "ED",
  // whereas a key carries "Ed"; the comparison depends on case.
  if (raw.size() != 74) return bad("signature line of the wrong size");
  if (raw.compare(0, 2, "ED") != 0) {
    if (raw.compare(0, 2, "Ed") == 0) return bad("not pre-hashed (sign with a minisign that pre-hashes)");
    return bad("unknown algorithm");
  }
  auto [global, gerr] = Base64Decode(trim(ls[3]));
  if (gerr) return bad(gerr.text());
  if (global.size() != 64) return bad("comment signature line of the wrong size");
  Signature s;
  std::memcpy(s.id.data(), raw.data() + 2, 8);
  std::memcpy(s.sig.data(), raw.data() + 10, 64);
  // Not trimmed, unlike the base64 lines: the second signature covers these exact bytes, so a lost
  // trailing blank would make Verify fail.
  s.trustedComment = std::string(ls[2].substr(kTrusted.size()));
  std::memcpy(s.globalSig.data(), global.data(), 64);
  return {s, {}};
}

// Compares ids only, which proves nothing about the signature. With duplicate ids the first key
// wins and later ones are not tried. The pointer is into keys and lasts only while that list is
// alive and unchanged.
const PublicKey* FindKey(const Keys& keys, const Signature& sig) {
  for (const auto& k : keys) {
    if (k.id == sig.id) return &k;
  }
  return nullptr;
}

core::Error Verify(const Keys& keys, const Signature& sig, const std::vector<std::uint8_t>& digest,
                   std::string_view want) {
  const PublicKey* key = FindKey(keys, sig);
  if (key == nullptr) return core::Errorf("signed by unknown key %s", KeyIDText(sig.id));
  // The length is tested first because the view below always spans 64 bytes.
  if (digest.size() != 64 ||
      !ed25519Verify(*key, sig.sig.data(), std::string_view(reinterpret_cast<const char*>(digest.data()), 64))) {
    return core::Error::New("bad signature");
  }
  // The second signature covers the first one's 64 bytes followed by the comment, which ties the
  // comment to this file: taken from another signature, it would not verify.
  std::string signedComment(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  signedComment += sig.trustedComment;
  if (!ed25519Verify(*key, sig.globalSig.data(), signedComment)) return core::Error::New("bad signature");
  // Compared last, so the comment quoted in the error has already been proved to come from the
  // key. With want "orv-release app 1.3", a signed "orv-release app 1.2" gives "signature is for
  // app 1.2".
  if (sig.trustedComment != want) {
    std::string_view c = sig.trustedComment;
    if (startsWith(c, kReleasePrefix)) return core::Errorf("signature is for %s", c.substr(kReleasePrefix.size()));
    return core::Errorf("signature is for %q", c);
  }
  return {};
}

std::string ReleaseComment(std::string_view name, std::string_view version) {
  // The beginning must stay equal to kReleasePrefix, which Verify cuts off in its error. The text
  // is compared byte for byte, so any change here makes signatures with the earlier form fail.
  return core::Sprintf("orv-release %s %s", name, version);
}

}  // namespace orv::minisign
