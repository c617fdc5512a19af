/*
 * Produces CPU and heap profiles of the running process and uploads them at a fixed period. A spec
 * string picks a profiler from a table and a period, and the resulting service drives that
 * profiler from a ticker: each tick completes the current profile into a buffer, sends the buffer
 * and starts the next profile. Both profilers deliver their output only when they finish, so Stop
 * has to come before the buffer is read. They also act on process-wide state, the gperftools
 * profiler and the heap sampling rate, so separate profiler objects can affect one another.
 */
#include "service/prof/prof.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "core/duration.h"
#include "core/format.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "service/prof/recorder.h"

namespace orv::service::prof {

// ---- CPU ----------------------------------------------------------------------------------------

namespace {

// gperftools' CPU profiler, loaded when a CPU profile first starts: the library (and the unwinder
// it brings) stays out of the daemon unless a profile is asked for.
struct cpuProfilerLib {
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  void (*state)(ProfilerState*) = nullptr;
  std::string err;
};

const cpuProfilerLib& cpuLib() {
  // The static runs the load once and keeps its outcome, failure included, so later calls return
  // the same pointers or the same err. The handle is left open because the function pointers stay
  // valid only while the library is loaded.
  static const cpuProfilerLib lib = [] {
    cpuProfilerLib l;
    void* h = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      l.err = e ? e : "libprofiler.so.0 cannot be loaded";
      return l;
    }
    l.start = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "ProfilerStart"));
    l.stop = reinterpret_cast<void (*)()>(::dlsym(h, "ProfilerStop"));
    l.state = reinterpret_cast<void (*)(ProfilerState*)>(::dlsym(h, "ProfilerGetCurrentState"));
    if (!l.start || !l.stop || !l.state) {
      // A null start alone marks the library as unusable; callers test only that pointer, even
      // when stop or state is the one that was not found.
      l.start = nullptr;
      l.err = "libprofiler.so.0 lacks the profiler's functions";
    }
    return l;
  }();
  return lib;
}

}  // namespace

// Asks the library rather than a CPUProfiler object, so it also sees a profile that another object
// began. The first call loads the library.
bool CPUProfilerRunning() {
  const auto& lib = cpuLib();
  if (!lib.start) return false;
  ProfilerState state{};
  lib.state(&state);
  return state.enabled != 0;
}

core::Error CPUProfiler::Start(core::Writer& writer) {
  auto failed = [](std::string_view why) { return core::Errorf("error starting CPU profile: %s", why); };
  // Catches a second Start on this object; the CPUProfilerRunning check below catches a profile
  // begun elsewhere in the process.
  if (fd_ >= 0) return failed("cpu profiling already in use");
  const auto& lib = cpuLib();
  if (!lib.start) return failed(lib.err);
  if (CPUProfilerRunning()) return failed("cpu profiling already in use");
  // A new file (never a link: mkostemp creates it exclusively), unlinked at once. The profiler
  // opens its output by name; the descriptor's name under /proc reaches that very file, so no
  // name exists that anything could replace, and nothing is left behind.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv-cpu-profile.XXXXXX";
  // mkostemp replaces the X's in place, hence the writable data(); afterwards path holds the real
  // name that unlink needs.
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  unlink(path.c_str());
  if (!lib.start(core::Sprintf("/proc/self/fd/%d", fd).c_str())) {
    close(fd);
    // Another thread may have started a profile since the check above, so the state is read again
    // to pick the right reason.
    return failed(CPUProfilerRunning() ? "cpu profiling already in use" : "the profiler could not open its output");
  }
  // Set only once the profiler runs: after a failed Start fd_ stays -1, and finish then leaves a
  // profile begun by someone else alone.
  fd_ = fd;
  result_ = &writer;
  return {};
}

void CPUProfiler::Stop() { finish(true); }

void CPUProfiler::finish(bool write) {
  if (fd_ < 0) return;
  cpuLib().stop();  // flushes and closes the profiler's own descriptor
  char buf[16 * 1024];
  // Reads from offset 0 with pread, so the position of fd_ itself doesn't matter. With write false
  // the loop body is skipped and the profile is dropped.
  for (off_t off = 0; write;) {
    ssize_t n = pread(fd_, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result_->Write(buf, static_cast<std::size_t>(n));
    off += n;
  }
  close(fd_);
  fd_ = -1;
  result_ = nullptr;
}

// ---- heap ---------------------------------------------------------------------------------------

namespace {
std::atomic<int> memProfileRate{kDefaultMemProfileRate};
}  // namespace

int MemProfileRate() { return memProfileRate.load(std::memory_order_relaxed); }
void SetMemProfileRate(int rate) { memProfileRate.store(rate, std::memory_order_relaxed); }

core::Error HeapProfiler::Start(core::Writer& writer) {
  // Going on here would save 4096 as the old rate, and Stop would then leave the process at 4096
  // instead of the rate it had before.
  if (result) return {};  // already running into its writer
  oldMemProfileRate = MemProfileRate();
  // Set before recording begins, since the recorder draws each thread's countdown from the current
  // rate.
  SetMemProfileRate(kHeapProfileRate);
  result = &writer;
  beginHeapRecording();
  return {};
}

void HeapProfiler::Stop() {
  if (result) finish(*result);
}

HeapProfiler::~HeapProfiler() {
  // endHeapRecording is still needed to drop this profiler's count in the recorder, and it
  // produces a report, which lands in this local buffer.
  Buffer discard;  // the writer may be gone already
  if (result) finish(discard);
}

void HeapProfiler::finish(core::Writer& w) {
  // Must run before the rate is restored: the report's header prints the current rate, and readers
  // scale the samples by it.
  endHeapRecording(w);
  result = nullptr;
  SetMemProfileRate(oldMemProfileRate);
}

// ---- the service --------------------------------------------------------------------------------

namespace {

using profilerFactory = std::function<std::unique_ptr<Profiler>()>;

// std::less<> lets NewFromSpec look up a string_view without building a string. Keys match
// exactly, so "CPU" is not found.
const std::map<std::string, profilerFactory, std::less<>>& profilers() {
  static const std::map<std::string, profilerFactory, std::less<>> table{
      {"cpu", [] { return std::make_unique<CPUProfiler>(); }},
      {"heap", [] { return std::make_unique<HeapProfiler>(); }},
  };
  return table;
}

class profileService : public ProfileService {
 public:
  profileService(std::uint64_t hostID, config::ProfilingConfig& cfg, core::Duration interval,
                 std::unique_ptr<Profiler> profiler)
      : hostID_(hostID),
        cfg_(cfg),
        interval_(interval),
        profiler_(std::move(profiler)),
        timed_([this](core::Signal) { return onStart(); }, [this] { onStop(); },
               [this](core::ts::Ts) { onTick(); }) {
    timed_.SetName("profiling");
  }
  // The callbacks given to timed_ capture this, so the runner is stopped before any field is
  // destroyed.
  ~profileService() override { timed_.Stop(); }

  void Init() override { log::Printf("will send %s profile every %s", profiler_->Kind(), interval_); }
  void Start() override { timed_.Start(); }
  void Stop() override { timed_.Stop(); }

 private:
  // The runner's functions below run one after another in its tasks (onStart before the first
  // tick, onStop after the last), so the profiler, the buffer and the ticker need no lock.
  core::Chan<core::ts::Ts> onStart() {
    log::Debugf("starting profiling service");
    buffer_.Reset();
    // A failed start is only logged. The ticker is made regardless, so the next tick tries again.
    if (auto err = profiler_->Start(buffer_)) log::Warnf("unable to start %s profile: %s", profiler_->Kind(), err);
    ticker_ = core::ts::NewTicker(interval_);
    return ticker_->C();
  }

  void onTick() {
    auto kind = profiler_->Kind();
    // Fills buffer_; until this call the profile is still held by the profiler.
    profiler_->Stop();
    log::Debugf("sending %s profile (%d bytes)", kind, buffer_.Bytes().size());
    auto [resp, err] = provider::api::Agents.Get()->SendProfile(hostID_, cfg_.AppName(), kind, buffer_.Bytes());
    if (err) log::Debugf("error sending %s profile: %s", kind, err);
    // Only after SendProfile has returned, since it was handed the buffer's own bytes. The next
    // profile then starts empty rather than appended to this one.
    buffer_.Reset();
    if (auto serr = profiler_->Start(buffer_)) log::Debugf("unable to start %s profile: %s", kind, serr);
  }

  void onStop() {
    // Writes the unfinished period's profile into buffer_, which the Reset below discards without
    // an upload.
    profiler_->Stop();
    if (ticker_) ticker_->Stop();
    ticker_.reset();
    buffer_.Reset();
    log::Debugf("profiling service stopped");
  }

  const std::uint64_t hostID_;
  config::ProfilingConfig& cfg_;
  const core::Duration interval_;
  std::unique_ptr<Profiler> profiler_;
  Buffer buffer_;
  std::shared_ptr<core::ts::Ticker> ticker_;
  TsTimed timed_;  // last: its runner uses the fields above
};

}  // namespace

core::Result<std::shared_ptr<ProfileService>> NewFromSpec(std::uint64_t hostID, config::ProfilingConfig& cfg,
                                                          const std::string& spec) {
  auto slash = spec.find('/');
  // Exactly one slash is accepted: "cpu/10m" splits at index 3 into "cpu" and "10m", while "cpu",
  // "" and "cpu/10m/x" are refused.
  if (slash == std::string::npos || spec.find('/', slash + 1) != std::string::npos) {
    return {nullptr, core::Errorf("option '%s' isn't type/duration", spec)};
  }
  auto kind = std::string_view(spec).substr(0, slash);
  auto found = profilers().find(kind);
  if (found == profilers().end()) return {nullptr, core::Errorf("bad type in '%s'", spec)};
  auto [interval, err] = core::ParseDuration(std::string_view(spec).substr(slash + 1));
  if (err) return {nullptr, core::Errorf("bad duration in '%s': %s", spec, err)};
  // "0s" and "-1m" parse without error, so they have to be refused here, before they become a
  // ticker's period.
  if (interval <= core::Duration::zero()) {
    return {nullptr, core::Errorf("bad duration in '%s': %s", spec, "the period must be positive")};
  }
  // The factory runs once per service, so no two services share a profiler object.
  return {std::make_shared<profileService>(hostID, cfg, interval, found->second()), core::Error()};
}

}  // namespace orv::service::prof
