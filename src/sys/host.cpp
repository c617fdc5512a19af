/*
 * Collects the host facts from uname and /proc and derives the host UUID from them; a forced name
 * skips uname altogether.
 */
#include "sys/host.h"

#include <sys/utsname.h>

#include <cerrno>

#include "checksum/checksum.h"
#include "sys/errors.h"
#include "sys/process.h"

namespace orv::sys {

std::string OsHostInfo::GetUUID() const { return checksum::MD5Hex(uuid.empty() ? Hostname : uuid); }

core::Error GetOsHostInfo(const std::string& forced, OsHostInfo* out) {
  if (!forced.empty()) {
    out->Hostname = forced;
  } else {
    struct utsname u;
    // Returning here leaves every field of out as the caller passed it.
    if (::uname(&u) != 0) return SyscallError("uname", errno);
    out->Hostname = u.nodename;
  }
  out->OS = "linux";
  out->Architecture = "amd64";
  auto [release, err] = GetOsRelease();
  // An unreadable release is not a failure: Version becomes empty and the call still succeeds.
  out->Version = err ? "" : release;
  return {};
}

core::Result<HostInfo> NewHostInfo(const std::string& forced) {
  HostInfo h;
  auto err = GetOsHostInfo(forced, &h);
  return {h, err};
}

core::Result<std::string> GetOsRelease() {
  auto [text, err] = ReadFile("/proc/sys/kernel/osrelease");
  auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return {text, err};
}

}  // namespace orv::sys
