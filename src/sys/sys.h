// Facts about the machine and the process: operating system, kernel release and version, host
// name and host UUID, privileges, symbolic links, the standard streams, the argument list, the
// process-wide random source, the open lock for old kernels, and the random-window ticker.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/ts/ts.h"
#include "core/error.h"

namespace orv::sys {

using Ts = core::ts::Ts;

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

// True when kind is 0 or the process runs as root; for kind 2 also when the effective
// capability set holds capability 13.
bool CurrentProcessHasPrivileges(int kind);

// The target of a symbolic link; error "readlink PATH: cause".
core::Result<std::string> Readlink(const std::string& path);

// Reads a whole file (such as one under /proc) with plain system calls.
core::Result<std::string> ReadFile(const std::string& path);


// The process's argument list (argument 0 first): the one main received, once SetArgs has been
// called, else as read from the kernel (empty when that fails).
std::vector<std::string> Args();
void SetArgs(std::vector<std::string> args);

// The process-wide random source, seeded with the start time in nanoseconds. Not for secrets.
std::uint32_t RandUint32();
// A number in [0, n); n must be positive.
std::int64_t RandInt63n(std::int64_t n);


// Delivers about once per window of `interval` seconds (windows aligned to the epoch) at the
// second RandomlyWithinNext(window start, interval, entropy); a window whose second has passed
// when the ticker starts is skipped. C() holds one value and is closed when the ticker stops.
class RandomTicker {
 public:
  RandomTicker(Ts interval, std::vector<std::uint32_t> entropy);
  ~RandomTicker();
  RandomTicker(const RandomTicker&) = delete;
  RandomTicker& operator=(const RandomTicker&) = delete;

  core::Chan<Ts> C() const { return ch_; }
  // Stops the task and waits for it; the output queue is closed afterwards.
  void Stop();

 private:
  void run();
  Ts nextIn(Ts now) const;

  const Ts interval_;
  const std::vector<std::uint32_t> entropy_;
  core::Chan<Ts> ch_{1};
  core::Signal q_ = core::Signal::New();
  std::thread task_;
};

// Starts a random ticker; refuses an interval of 0.
core::Result<std::shared_ptr<RandomTicker>> RandomTick(Ts interval, std::vector<std::uint32_t> entropy);

// The ticker the random ticker waits on. It starts as a one-second ticker and is reset before
// each wait to fire at the next second that delivers; tests replace it by one they feed every
// second by hand.
inline core::Var<std::function<std::shared_ptr<core::clock::Timer>()>> secondTicker{
    [] { return core::clock::NewTicker(std::chrono::seconds(1)); }};

namespace detail {
// Parses a kernel release into its version numbers (see SetRelease).
std::vector<unsigned> ParseRelease(std::string_view release);
// Whether version is at least 2.6.23.
bool Supported(const std::vector<unsigned>& version);
// Whether a /proc/PID/status text grants capability 13 in its CapEff line.
bool StatusHasCap13(std::string_view status);
}  // namespace detail

}  // namespace orv::sys
