// The profiling service: the agent profiles itself and uploads the result at a fixed period, a
// CPU profile covering each period or a heap profile taken at its end, to the profile path of the
// supervising agent itself. The option value "type/duration" (cpu/10m, heap/1h) picks the kind
// and the period.
//
//   auto [svc, err] = service::prof::newFromSpec(hostID, opts, opts.Profiling());
//   if (err) log::Warnf("prof: %s", err); else set.Add(svc);
//
// Both kinds write the format pprof reads: the CPU profile is gperftools' binary profile, the heap
// profile the text format ("heap profile: ..." header, one line per allocation stack, then the
// process's memory map). The heap profile comes from an allocation recorder of our own that
// samples operator new only while a heap profile runs; otherwise it costs one branch per
// allocation and no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/io.h"
#include "core/provider.h"
#include "service/service.h"

namespace orv::service::prof {

// An in-memory byte buffer a profile is written into.
class Buffer : public core::Writer {
 public:
  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    data_.append(buf, n);
    return {n, core::Error()};
  }
  const std::string& Bytes() const { return data_; }
  // Empties the buffer and gives its memory back.
  void Reset() { std::string().swap(data_); }

 private:
  std::string data_;
};

// A profile of one kind: Start begins it into a writer, Stop completes it there. The writer must
// live until Stop. Stop without a running profile does nothing.
class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual std::string Kind() const = 0;
  virtual core::Error Start(core::Writer& writer) = 0;
  virtual void Stop() = 0;
};

// Whether a CPU profile runs in the process (false when the profiler library cannot be loaded).
bool CPUProfilerRunning();

// gperftools' CPU profiler, sampling every thread of the process. Only one CPU profile runs in
// the process at a time: a second Start fails while one runs, and Stop ends only the profile its
// own Start began. The profiler writes into a nameless temporary file (in $TMPDIR, else /tmp)
// that Stop copies into the writer and closes. Destroying a running profiler ends the profile
// without writing it.
class CPUProfiler : public Profiler {
 public:
  ~CPUProfiler() override { finish(false); }
  std::string Kind() const override { return "cpu"; }
  core::Error Start(core::Writer& writer) override;
  void Stop() override;

 private:
  void finish(bool write);
  int fd_ = -1;  // the profile file while this profiler runs
  core::Writer* result_ = nullptr;
};

// The heap recorder's sampling interval in bytes: on average one sample per that many bytes
// allocated. Only matters while a heap profile runs.
inline constexpr int kDefaultMemProfileRate = 512 * 1024;
inline constexpr int kHeapProfileRate = 4096;
int MemProfileRate();
void SetMemProfileRate(int rate);

// Start remembers the sampling interval, sets it to 4096 bytes and starts recording; Stop writes
// the heap profile of what was allocated since Start (in use at Stop, and in total) into the
// writer and restores the remembered interval. Destroying a running profiler ends the recording
// and restores the interval without writing.
class HeapProfiler : public Profiler {
 public:
  ~HeapProfiler() override;
  std::string Kind() const override { return "heap"; }
  core::Error Start(core::Writer& writer) override;
  void Stop() override;

 private:
  void finish(core::Writer& w);
  core::Writer* result = nullptr;
  int oldMemProfileRate = 0;
};

// What the run phase holds.
class ProfileService : public Service {};

// Builds the service from a "type/duration" spec. Errors: "option '%s' isn't type/duration",
// "bad type in '%s'", "bad duration in '%s': %s". cfg must outlive the service.
core::Result<std::shared_ptr<ProfileService>> NewFromSpec(std::uint64_t hostID, config::ProfilingConfig& cfg,
                                                          const std::string& spec);
inline core::Var<std::function<core::Result<std::shared_ptr<ProfileService>>(
    std::uint64_t, config::ProfilingConfig&, const std::string&)>>
    newFromSpec{NewFromSpec};

}  // namespace orv::service::prof
