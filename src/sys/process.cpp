/*
 * Reads process facts from /proc and the file system: whole files, link targets, effective
 * capabilities and the command line. ReadFile serves both the capability check and Args, which
 * treat a failed read as no data. Arguments handed to SetArgs take precedence over /proc, and a
 * mutex guards them.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "core/format.h"
#include "sys/errors.h"

namespace orv::sys {

core::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", PathError("open", path, errno)};
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads until end of file instead of asking for the size first, since /proc files report a
    // size of 0.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {out, PathError("read", path, e)};
  }
  ::close(fd);
  return {out, {}};
}

namespace detail {

bool StatusHasCap13(std::string_view status) {
  while (!status.empty()) {
    auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (line.substr(0, 7) != "CapEff:") continue;
    std::string_view hex = line.substr(7);
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) hex.remove_prefix(1);
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
    if (hex.size() % 2 != 0) continue;
    std::vector<unsigned char> bytes;
    bool ok = true;
    for (std::size_t i = 0; i < hex.size() && ok; i += 2) {
      unsigned b = 0;
      auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
      // Both characters must be consumed; "2g" would otherwise parse as 2.
      ok = ec == std::errc() && p == hex.data() + i + 2;
      bytes.push_back(static_cast<unsigned char>(b));
    }
    if (!ok) continue;
    // The digits run from high to low, so the second byte from the end holds bits 8 to 15 and 0x20
    // picks bit 13: "0000000000002000" ends in the bytes 0x20 and 0x00 and passes.
    return bytes.size() >= 2 && (bytes[bytes.size() - 2] & 0x20) != 0;
  }
  return false;
}

}  // namespace detail

bool CurrentProcessHasPrivileges(int kind) {
  if (kind == 0 || ::geteuid() == 0) return true;
  if (kind != 2) return false;
  auto [text, err] = ReadFile(core::Sprintf("/proc/%d/status", ::getpid()));
  if (err) text.clear();
  return detail::StatusHasCap13(text);
}

core::Result<std::string> Readlink(const std::string& path) {
  for (std::size_t len = 128;; len *= 2) {
    std::string buf(len, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), len);
    if (n < 0) return {"", PathError("readlink", path, errno)};
    // readlink cuts a long target without an error, so a completely filled buffer counts as
    // truncated: a 128-byte target is read again with 256.
    if (static_cast<std::size_t>(n) < len) {
      buf.resize(static_cast<std::size_t>(n));
      if (auto nul = buf.find('\0'); nul != std::string::npos) buf.resize(nul);
      return {buf, {}};
    }
  }
}

namespace {
std::mutex argsMu;
std::optional<std::vector<std::string>>& givenArgs() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* args = new std::optional<std::vector<std::string>>();
  return *args;
}
}  // namespace

void SetArgs(std::vector<std::string> args) {
  std::lock_guard<std::mutex> l(argsMu);
  givenArgs() = std::move(args);
}

std::vector<std::string> Args() {
  {
    std::lock_guard<std::mutex> l(argsMu);
    if (givenArgs()) return *givenArgs();
  }
  std::vector<std::string> out;
  auto [text, err] = ReadFile("/proc/self/cmdline");
  if (err) return out;
  if (!text.empty() && text.back() == '\0') text.pop_back();
  std::size_t pos = 0;
  // The <= keeps an empty last argument: "a\0\0" loses one terminator and splits into "a" and "".
  while (pos <= text.size() && !text.empty()) {
    auto nul = text.find('\0', pos);
    out.push_back(text.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos));
    if (nul == std::string::npos) break;
    pos = nul + 1;
  }
  return out;
}

}  // namespace orv::sys
