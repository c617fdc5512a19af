// Facts about the machine: operating system, architecture, kernel release, host name and the
// host UUID derived from them.
#pragma once

#include <string>

#include "core/error.h"

namespace orv::sys {

struct OsHostInfo {
  std::string OS;            // "linux"
  std::string Architecture;  // "amd64"
  std::string Version;       // kernel release, empty when unreadable
  std::string Hostname;      // the forced host name, else the system's
  std::string uuid;          // a platform host UUID; none is known on Linux

  // 32 lower-case hexadecimal digits: the MD5 digest of uuid when set, else of Hostname.
  std::string GetUUID() const;
};

struct HostInfo : OsHostInfo {};

// Fills out; fails only when the system's host name is needed and cannot be read.
core::Error GetOsHostInfo(const std::string& forced, OsHostInfo* out);
// GetOsHostInfo into a new record (what the provider variable returns).
core::Result<HostInfo> NewHostInfo(const std::string& forced);

// The kernel release up to the first line feed, with the read error.
core::Result<std::string> GetOsRelease();

}  // namespace orv::sys
