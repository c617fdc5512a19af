// Cost of one line written to the rotating log file, with the path check made before every write.
//
//   build/logfile_bench --benchmark_counters_tabular=true
//
// RawAppend is the bare append without the check, for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/log.h"
#include "log/logfile/logfile.h"

namespace {

using namespace orv;

const std::string kLine =
    "2024/03/05 14:07:10 [INFO] pid[4242] a typical line of about one hundred bytes, as the supervisor writes\n";

struct tempDir {
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-logbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~tempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

void RawAppend(benchmark::State& state) {
  tempDir dir;
  int fd = ::open((dir.path + "/raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  for (auto _ : state) {
    if (::write(fd, kLine.data(), kLine.size()) < 0) state.SkipWithError("write failed");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(RawAppend);

// The writer alone: stat of the path, size test, append. range(0) is MaxSize (0: never rotate).
void WriterWrite(benchmark::State& state) {
  tempDir dir;
  auto [w, err] = log::logfile::New(dir.path + "/agent.log", {.MaxSize = state.range(0), .MaxBackups = 3});
  if (err) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  for (auto _ : state) {
    if (w->Write(kLine).second) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(WriterWrite)->Arg(0)->Arg(1000000);

// One logged line through the logger: level test, formatting, header, sink lock, check, append.
void LoggedLine(benchmark::State& state) {
  tempDir dir;
  auto prev = log::GetSink();
  if (auto err = log::UseLogfile(dir.path + "/agent.log", {.MaxSize = state.range(0), .MaxBackups = 3})) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    log::Printf("a typical line of about one hundred bytes, as the supervisor writes: %d %s", ++i, "ok");
  }
  log::SetSink(prev);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LoggedLine)->Arg(0)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
