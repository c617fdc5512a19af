// The kernel the agent runs on: its version, whether it is supported, and the open lock that
// stands in for close-on-exec opens on kernels that lack them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::sys {

// Records the kernel version parsed from release, decides whether it is supported (2.6.23 or
// newer) and turns the open lock into a real mutex on older kernels.
void SetRelease(const std::string& release);
// The recorded kernel version, empty before SetRelease or when the release did not parse.
std::vector<unsigned> KernelVersion();
// Whether the recorded version is 2.6.23 or newer (false before SetRelease).
bool KernelSupported();

// The open lock: serialises file opens with their close-on-exec step and process starts on
// kernels older than 2.6.23; holds nothing on newer kernels.
//   auto l = sys::OpenLock();
std::unique_lock<std::mutex> OpenLock();

namespace detail {
// Parses a kernel release into its version numbers (see SetRelease).
std::vector<unsigned> ParseRelease(std::string_view release);
// Whether version is at least 2.6.23.
bool Supported(const std::vector<unsigned>& version);
}  // namespace detail

}  // namespace orv::sys
