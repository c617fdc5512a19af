/*
 * Provides the stateless helpers for matching paths, unpacking and encoding bodies, parsing
 * numbers and comparing texts. They work only on their arguments and need no lock. The decoders
 * return an empty string with their error, so partial output never reaches a caller.
 */
#include <openssl/crypto.h>
#include <zlib.h>

#include <charconv>

#include "core/format.h"
#include "service.h"

namespace orv::localservice {

bool GlobMatch(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  // Must be tested before the single star, or "**" would act as two stars that both stop at a
  // slash.
  if (pattern.substr(0, 2) == "**") {
    auto rest = pattern.substr(2);
    // The bound is inclusive so that the stars can also take the whole path, leaving an empty tail
    // for the rest.
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (GlobMatch(rest, path.substr(i))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    auto rest = pattern.substr(1);
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (GlobMatch(rest, path.substr(i))) return true;
      // The rest is tried at the slash before stopping, so the star can end there but never take
      // the slash itself.
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  return !path.empty() && pattern.front() == path.front() && GlobMatch(pattern.substr(1), path.substr(1));
}

core::Result<std::string> Gunzip(std::string_view data, std::size_t limit) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {"", core::Error::New("gzip: cannot initialise the decompressor")};
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      // Output space is fresh on each pass, so no progress means the input ran out. Empty input
      // ends here too.
      if (rc == Z_BUF_ERROR) return {"", core::Error::New("gzip: unexpected end of data")};
      return {"", core::Errorf("gzip: %s", z.msg ? z.msg : "invalid data")};
    }
    std::size_t n = sizeof buf - z.avail_out;
    // Checked before appending, so out never exceeds limit; exactly limit bytes are accepted.
    if (out.size() + n > limit) {
      inflateEnd(&z);
      return {"", ErrTooLarge};
    }
    out.append(buf, n);
  }
  bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  // A second gzip member counts as trailing data too.
  if (trailing) return {"", core::Error::New("gzip: data after the end of the stream")};
  return {std::move(out), {}};
}

namespace {
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

core::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return {"", core::Error::New("base64: length is not a multiple of 4")};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = text[i + k];
      if (ch == '=') {
        // Padding may only fill the third and fourth places of the last group.
        if (i + 4 != text.size() || k < 2) return {"", core::Error::New("base64: misplaced padding")};
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return {"", core::Error::New("base64: misplaced padding")};
      auto pos = kB64.find(ch);
      if (pos == std::string_view::npos) return {"", core::Errorf("base64: illegal character %q", std::string(1, ch))};
      v[k] = static_cast<int>(pos);
    }
    // Four 6-bit values make 24 bits, and each '=' drops one output byte: "TQ==" gives 19, 16, 0,
    // 0, hence 0x4D0000 and the single byte "M".
    unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                 (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return {std::move(out), {}};
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Going through unsigned char keeps bytes above 0x7f from sign-extending over the other bits.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kB64[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kB64[n & 63] : '=');
  }
  return out;
}

std::optional<std::uint64_t> ParseU64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check rejects "12x"; from_chars itself refuses signs, leading spaces and values beyond
  // 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool SecureEqual(std::string_view a, std::string_view b) {
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orv::localservice
