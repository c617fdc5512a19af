#include "service/prof/prof.h"
#include "service/prof/recorder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/format.h"
#include "core/ts/ts.h"
#include "provider/api/api.h"
#include "testutil/testutil.h"

namespace orv::service::prof {
namespace {

using namespace std::chrono_literals;

// Whether a line at the level ends with the text.
bool logged(const testutil::LogCapture& logs, const std::string& level, const std::string& text) {
  for (const auto& l : logs.Lines()) {
    auto end = l.find_last_not_of('\n') + 1;
    bool endsWithText = end >= text.size() && l.compare(end - text.size(), text.size(), text) == 0;
    if (endsWithText && l.find(level) != std::string::npos) return true;
  }
  return false;
}

class fakeConfig : public config::ProfilingConfig {
 public:
  std::string AppName() const override { return "orv-keeper"; }
};

struct upload {
  std::uint64_t host;
  std::string agent, kind, bytes;
};

// The API as the service sees it: every profile upload goes to a queue.
class fakeAgents : public provider::api::AgentsService {
 public:
  using Response = provider::api::ApiResponsePtr;
  apiclient::Outcome CheckIn(std::uint64_t, std::string_view, const apiclient::AgentStatus&) override { return {}; }
  std::tuple<apiclient::StringMap, Response, core::Error> GetConfig(std::uint64_t, std::string_view) override {
    return {};
  }
  std::tuple<apiclient::StringMap, Response, core::Error> GetCurrentConfig(std::uint64_t, std::string_view) override {
    return {};
  }
  std::tuple<std::vector<apiclient::Agent>, std::int64_t, Response, core::Error> List(std::uint64_t,
                                                                                      std::string_view) override {
    return {};
  }
  std::tuple<std::vector<apiclient::Command>, Response, core::Error> ListCommands(std::uint64_t,
                                                                                 std::string_view) override {
    return {};
  }
  std::tuple<apiclient::StringMap, Response, core::Error> Put(std::uint64_t,
                                                              const std::vector<apiclient::Agent>&) override {
    return {};
  }
  apiclient::Outcome ReportConfig(std::uint64_t, std::string_view, const apiclient::ConfigData&) override { return {}; }
  apiclient::Outcome SendLog(std::uint64_t, std::string_view, std::uint64_t,
                             std::shared_ptr<apiclient::Reader>) override {
    return {};
  }
  apiclient::Outcome SendProfile(std::uint64_t host, std::string_view agent, std::string_view kind,
                                 std::string_view bytes) override {
    uploads.Send({host, std::string(agent), std::string(kind), std::string(bytes)});
    return {nullptr, sendErr};
  }
  apiclient::Outcome UpdateCommand(std::uint64_t, std::string_view, const apiclient::Command&) override { return {}; }

  core::Chan<upload> uploads{10};
  core::Error sendErr;
};

// A wall-clock ticker that ticks when the test says so.
class handTicker : public core::timeutil::Ticker {
 public:
  core::Chan<core::clock::Time> C() const override { return ch; }
  void Stop() override { stops++; }
  void Tick() { ASSERT_TRUE(ch.SendFor(core::clock::Now(), 5s)); }
  core::Chan<core::clock::Time> ch{0};
  std::atomic<int> stops{0};
};

// Fake uploads and hand-fed tickers (one per ticker the services make, in order).
class Profiling : public ::testing::Test {
 protected:
  std::shared_ptr<handTicker> nextTicker() {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard lk(mu);
        if (!made.empty()) {
          auto t = made.front();
          made.erase(made.begin());
          return t;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  // Builds the service from spec and starts it; ticker is the one it made.
  std::shared_ptr<prof::ProfileService> startService(std::uint64_t host, const std::string& spec,
                                                     std::shared_ptr<handTicker>& ticker) {
    auto [svc, err] = newFromSpec(host, cfg, spec);
    EXPECT_TRUE(svc) << err.text();
    if (!svc) return nullptr;
    svc->Start();
    ticker = nextTicker();
    EXPECT_TRUE(ticker) << "no ticker";
    return ticker ? svc : nullptr;
  }
  // The next upload: a profile of the kind, from host 7, for the supervising agent itself.
  upload nextUpload(const std::string& kind) {
    auto u = agents->uploads.RecvFor(10s);
    EXPECT_TRUE(u) << "no upload";
    if (!u) return {};
    EXPECT_EQ(u->host, 7u);
    EXPECT_EQ(u->agent, "orv-keeper");
    EXPECT_EQ(u->kind, kind);
    return *u;
  }

  fakeConfig cfg;
  std::shared_ptr<fakeAgents> agents = std::make_shared<fakeAgents>();
  decltype(provider::api::Agents)::Override ag = provider::api::Agents.Swap(agents);
  std::mutex mu;
  std::vector<std::shared_ptr<handTicker>> made;
  std::vector<core::Duration> periods;
  decltype(core::ts::newTimeutilTicker)::Override tg =
      core::ts::newTimeutilTicker.Swap([this](core::Duration d) -> std::shared_ptr<core::timeutil::Ticker> {
        auto t = std::make_shared<handTicker>();
        std::lock_guard lk(mu);
        made.push_back(t);
        periods.push_back(d);
        return t;
      });
};

TEST_F(Profiling, SpecsAndTheirErrors) {
  struct tc {
    std::string spec, err;
  };
  std::vector<tc> cases = {
      {"cpu", "option 'cpu' isn't type/duration"},
      {"cpu/10m/x", "option 'cpu/10m/x' isn't type/duration"},
      {"", "option '' isn't type/duration"},
      {"mem/10m", "bad type in 'mem/10m'"},
      {"/10m", "bad type in '/10m'"},
      {"CPU/10m", "bad type in 'CPU/10m'"},
      {"heap/abc", "bad duration in 'heap/abc': time: invalid duration \"abc\""},
      {"heap/30", "bad duration in 'heap/30': time: missing unit in duration \"30\""},
      {"heap/0s", "bad duration in 'heap/0s': the period must be positive"},
      {"cpu/-1m", "bad duration in 'cpu/-1m': the period must be positive"},
      {"cpu/10m", ""},
      {"heap/1h30m", ""},
      {"heap/1.5s", ""},
  };
  for (const auto& c : cases) {
    auto [svc, err] = newFromSpec(1, cfg, c.spec);
    EXPECT_EQ(err.ok() ? "" : err.text(), c.err) << c.spec;
    EXPECT_EQ(svc == nullptr, !c.err.empty()) << c.spec;
  }

  testutil::LogCapture logs(log::INFO);
  auto [svc, err] = newFromSpec(1, cfg, "heap/1h30m");
  ASSERT_TRUE(svc);
  svc->Init();
  EXPECT_TRUE(logged(logs, "[INFO]", "will send heap profile every 1h30m0s")) << logs.Text();
}

// Process CPU time, so the test can make sure the profiler had something to see.
core::Duration cpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

[[gnu::noinline]] std::uint64_t burnCPU(core::Duration cpu) {
  auto start = cpuTime();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::uint64_t x = 1;
  while (cpuTime() - start < cpu && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100000; i++) x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  return x;
}

// gperftools' CPU profile: a header of five machine words (0, 3, 0, sampling period in
// microseconds, 0), then records of (count, depth, pcs...), ending with the record (0, 1, 0).
std::vector<std::uintptr_t> profileWords(const std::string& bytes) {
  std::vector<std::uintptr_t> w(bytes.size() / sizeof(std::uintptr_t));
  std::memcpy(w.data(), bytes.data(), w.size() * sizeof(std::uintptr_t));
  return w;
}

// The descriptors of this process that name a deleted file in dir.
std::vector<std::string> deletedFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir + "/", 0) == 0 && target.ends_with(" (deleted)")) found.push_back(target);
  }
  return found;
}

TEST_F(Profiling, CPUProfilePerIntervalAndOneProfilerAtATime) {
  testutil::LogCapture logs;
  testutil::TempDir tmp;
  const char* oldTmp = std::getenv("TMPDIR");
  std::string savedTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  struct restoreTmp {
    bool had;
    std::string value;
    ~restoreTmp() { had ? setenv("TMPDIR", value.c_str(), 1) : unsetenv("TMPDIR"); }
  } restore{oldTmp != nullptr, savedTmp};

  std::shared_ptr<handTicker> ticker, otherTicker;
  auto svc = startService(7, "cpu/10m", ticker);
  ASSERT_TRUE(svc);
  EXPECT_EQ(periods.at(0), 10min);
  // The profile goes to a file in $TMPDIR that has no name any more.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
  EXPECT_FALSE(deletedFilesIn(tmp.Path()).empty());

  // A second profile cannot start while this one runs, and stopping the failed one leaves the
  // running profile alone.
  auto other = startService(8, "cpu/1m", otherTicker);
  ASSERT_TRUE(other);
  other->Stop();
  EXPECT_TRUE(logged(logs, "[WARN]",
                     "unable to start cpu profile: error starting CPU profile: cpu profiling already in use"))
      << logs.Text();
  EXPECT_TRUE(CPUProfilerRunning());

  for (int round = 0; round < 2; round++) {
    burnCPU(300ms);
    ticker->Tick();
    auto u = nextUpload("cpu");
    auto w = profileWords(u.bytes);
    ASSERT_GE(w.size(), 8u) << "round " << round;
    EXPECT_EQ(std::vector<std::uintptr_t>(w.begin(), w.begin() + 5),
              (std::vector<std::uintptr_t>{0, 3, 0, 10000, 0}));
    // The first record is a sample with a stack, not the end marker: the profiler saw the work.
    // (ThreadSanitizer holds an asynchronous signal back until the thread next enters a call it
    // intercepts, so under it the profiler's SIGPROF may never land in the busy loop.)
#if !defined(__SANITIZE_THREAD__)
    EXPECT_GT(w[5], 0u) << "round " << round;
    EXPECT_GT(w[6], 0u) << "round " << round;
#endif
    EXPECT_TRUE(logged(logs, "[DEBUG]", core::Sprintf("sending cpu profile (%d bytes)", u.bytes.size())));
  }

  svc->Stop();
  EXPECT_TRUE(deletedFilesIn(tmp.Path()).empty()) << "closed";
  EXPECT_GE(ticker->stops.load(), 1);
  EXPECT_FALSE(CPUProfilerRunning());
  EXPECT_TRUE(logged(logs, "[DEBUG]", "profiling service stopped"));
  EXPECT_FALSE(agents->uploads.TryRecv()) << "Stop uploads nothing";
}

TEST_F(Profiling, HeapProfilesUploadedAndSampleRateRestored) {
  testutil::LogCapture logs;
  SetMemProfileRate(100000);
  agents->sendErr = core::Error::New("503 Service Unavailable");
  std::shared_ptr<handTicker> ticker;
  auto svc = startService(7, "heap/30s", ticker);
  ASSERT_TRUE(svc);
  EXPECT_EQ(periods.at(0), 30s);
  for (int round = 0; round < 2; round++) {
    ticker->Tick();
    auto u = nextUpload("heap");
    EXPECT_EQ(u.bytes.rfind("heap profile: ", 0), 0u) << u.bytes.substr(0, 100);
  }
  // A failed upload is only logged; the next interval's profile still runs.
  EXPECT_TRUE(logged(logs, "[DEBUG]", "error sending heap profile: 503 Service Unavailable")) << logs.Text();
  svc->Stop();
  EXPECT_EQ(MemProfileRate(), 100000);
  SetMemProfileRate(kDefaultMemProfileRate);
}

// ---- the heap recorder --------------------------------------------------------------------------

constexpr int kBlocks = 64;
constexpr std::size_t kBlockSize = 64 * 1024;
std::vector<char*>* volatile kept = nullptr;

// 64 blocks of 64 KiB, half of them freed again. At one sample per 4096 bytes every block is a
// sample with near certainty (probability 1 - e^-16 each).
[[gnu::noinline]] void allocateForProfile() {
  auto* v = new std::vector<char*>();
  for (int i = 0; i < kBlocks; i++) v->push_back(new char[kBlockSize]);
  for (int i = 0; i < kBlocks / 2; i++) {
    delete[] v->back();
    v->pop_back();
  }
  kept = v;
}

void freeKept() {
  for (auto* p : *kept) delete[] p;
  delete kept;
  kept = nullptr;
}

// Runs a program to its end (at most a minute) and returns what it wrote.
std::string runToEnd(const std::vector<std::string>& argv, const std::string& logPath) {
  auto [proc, err] = testutil::Process::Start(argv, logPath);
  if (err) return err.text();
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, proc->Pid(), 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, 60000);
    close(pidfd);
  }
  proc->Stop();
  return proc->Output();
}

// In use (objects: bytes), then allocated in total, and the sampling interval.
const std::regex heapHeader(R"(heap profile: (\d+): (\d+) \[(\d+): (\d+)\] @ heap_v2/4096)");

struct heapLine {
  long long inuseObjs, inuseBytes, allocObjs, allocBytes;
  std::vector<std::uintptr_t> stack;
};

TEST(HeapProfiler, WritesWhatWasAllocatedInUseAndInTotal) {
  if (!HeapRecorderActive()) GTEST_SKIP() << "sanitizer build: the sanitizer's operator new is in place";
  SetMemProfileRate(100000);
  HeapProfiler hp;
  Buffer buf;
  ASSERT_FALSE(hp.Start(buf));
  EXPECT_EQ(MemProfileRate(), kHeapProfileRate);
  allocateForProfile();
  hp.Stop();
  freeKept();
  EXPECT_EQ(MemProfileRate(), 100000);
  SetMemProfileRate(kDefaultMemProfileRate);
  hp.Stop();  // nothing runs: writes nothing more

  std::istringstream in(buf.Bytes());
  std::string header;
  std::getline(in, header);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(header, m, heapHeader)) << header;
  EXPECT_GE(std::stoll(m[2]), static_cast<long long>(kBlocks / 2 * kBlockSize));
  EXPECT_GE(std::stoll(m[4]), static_cast<long long>(kBlocks * kBlockSize));

  // The stack that made the blocks: 64 allocated, 32 still in use.
  std::vector<heapLine> lines;
  std::string line;
  const std::regex entry(R"((\d+): (\d+) \[(\d+): (\d+)\] @((?: 0x[0-9a-f]+)*))");
  while (std::getline(in, line) && !line.empty()) {
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    heapLine h{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4]), {}};
    std::istringstream pcs(m[5]);
    for (std::string pc; pcs >> pc;) h.stack.push_back(std::stoull(pc, nullptr, 16));
    lines.push_back(h);
  }
  const heapLine* blocks = nullptr;
  for (const auto& h : lines) {
    if (h.allocBytes >= static_cast<long long>(kBlockSize) * (kBlocks - 2) && h.allocObjs <= kBlocks) blocks = &h;
  }
  ASSERT_TRUE(blocks) << buf.Bytes().substr(0, 2000);
  EXPECT_EQ(blocks->allocObjs - blocks->inuseObjs, kBlocks / 2);
  EXPECT_NEAR(static_cast<double>(blocks->inuseObjs), kBlocks / 2, 1);
  // Its first frame is a return address inside the allocating function (a reader that does not
  // know the recorder's and operator new's frames sees the caller first).
  ASSERT_FALSE(blocks->stack.empty());
  auto fn = reinterpret_cast<std::uintptr_t>(&allocateForProfile);
  EXPECT_GT(blocks->stack[0], fn);
  EXPECT_LT(blocks->stack[0], fn + 2048);

  EXPECT_EQ(line, "");
  std::getline(in, line);
  EXPECT_EQ(line, "MAPPED_LIBRARIES:");
  std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_NE(maps.find(self), std::string::npos) << "the program's own mapping";

  // pprof reads it, scales the samples up by the rate and names the allocating function.
  auto pprof = testutil::FindBinary("google-pprof");
  ASSERT_FALSE(pprof.empty()) << "google-pprof is not installed (package google-perftools, scripts/install-deps.sh)";
  testutil::TempDir dir;
  std::ofstream(dir.Path() + "/heap.prof") << buf.Bytes();
  auto out = runToEnd({pprof, "--text", "--inuse_space", self, dir.Path() + "/heap.prof"}, dir.Path() + "/pprof.out");
  EXPECT_NE(out.find("Adjusting heap profiles for 1-in-4096 sampling rate"), std::string::npos) << out;
  std::smatch top;
  ASSERT_TRUE(std::regex_search(out, top, std::regex(R"(\n\s*([0-9.]+)\s+[0-9.]+%.*allocateForProfile)"))) << out;
  EXPECT_NEAR(std::stod(top[1]), 2.0, 0.3) << "MB in use: 32 blocks of 64 KiB";
}

// Threads allocating and freeing while recordings begin and end: nothing crashes, and what a
// profile counts in use never goes below zero.
TEST(HeapProfiler, RecordingsComeAndGoUnderConcurrentAllocation) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&] {
      std::vector<std::string*> held;
      for (std::uint64_t i = 0; !stop.load(); i++) {
        held.push_back(new std::string(100 + i % 5000, 'x'));
        if (held.size() > 64) {
          delete held[i % held.size()];
          held.erase(held.begin() + static_cast<long>(i % held.size()));
        }
      }
      for (auto* s : held) delete s;
    });
  }
  for (int round = 0; round < 20; round++) {
    HeapProfiler hp;
    Buffer buf;
    EXPECT_FALSE(hp.Start(buf));  // no ASSERT here: the workers must be joined
    std::this_thread::sleep_for(10ms);
    hp.Stop();
    std::string header = buf.Bytes().substr(0, buf.Bytes().find('\n'));
    EXPECT_TRUE(std::regex_match(header, heapHeader)) << header;
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(MemProfileRate(), kDefaultMemProfileRate);
}

}  // namespace
}  // namespace orv::service::prof
