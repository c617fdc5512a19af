#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "checksum/checksum.h"
#include "core/format.h"
#include "provider/ps/ps.h"
#include "testutil/basics.h"

namespace orv::daemon {
namespace {

namespace ps = provider::ps;
namespace file = provider::file;

TEST(DaemonTest, StageMarkers) {
  std::string m = Marker(1, 42, "prior:with:colons");
  EXPECT_EQ(m, "1/000000042/" + checksum::SHA1Hex("1/000000042/") + ":prior:with:colons");
  auto info = ReadStage(m);
  EXPECT_EQ(info.stage, 1);
  EXPECT_EQ(info.prior, "prior:with:colons");

  info = ReadStage(Marker(2, 999999999, ""));
  EXPECT_EQ(info.stage, 2);
  EXPECT_EQ(info.prior, "");

  // Unset, forged or damaged values are stage 0 and are kept whole as the prior value.
  std::string digestOf2 = checksum::SHA1Hex("2/000000001/");
  for (std::string v : {std::string(""), std::string("2"), std::string("anything at all"),
                        "2/000000001/" + std::string(40, '0') + ":x", "2/000000002/" + digestOf2 + ":x",
                        "2/000000001/" + digestOf2.substr(1) + ":x"}) {
    SCOPED_TRACE(v);
    auto i = ReadStage(v);
    EXPECT_EQ(i.stage, 0);
    EXPECT_EQ(i.prior, v);
  }
  EXPECT_EQ(ReadStage(std::nullopt).stage, 0);
  EXPECT_EQ(ReadStage(std::nullopt).prior, "");
  // A valid marker whose stage is not a number counts as stage 0 but keeps its prior part.
  auto odd = ReadStage("x/1/" + checksum::SHA1Hex("x/1/") + ":p");
  EXPECT_EQ(odd.stage, 0);
  EXPECT_EQ(odd.prior, "p");
}

std::map<std::string, std::string> parseReport(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The probe is carried through stages 0, 1 and 2 with its lock file; stage 2 reports what it
// sees through a FIFO. The test process adopts the orphaned stages (child subreaper), so it can
// stop and reap every one of them by its process ID.
TEST(DaemonTest, ThreeStagesEndToEnd) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  struct Case {
    const char* name;
    std::optional<std::string> stageVar;  // __DAEMON_STAGE before starting
    std::optional<std::string> fd3Var;    // __DAEMON_FD_3 before starting
  } cases[] = {
      {"clean environment", std::nullopt, std::nullopt},
      {"forged stage text", "2", "previous fd3 value"},
      {"damaged marker", [] {
         std::string m = Marker(2, 5, "p");
         m[10] = '6';  // the time part no longer matches the digest
         return m;
       }(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string fifo = dir / "report", lock = dir / "locks/probe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);

    auto env = provider::env::readOs();
    env->Set(StageVar, c.stageVar.value_or(""));
    env->Set("__DAEMON_FD_3", c.fd3Var.value_or(""));
    auto list = env->List();
    if (!c.stageVar) list.erase(std::remove(list.begin(), list.end(), std::string(StageVar) + "="), list.end());
    if (!c.fd3Var) list.erase(std::remove(list.begin(), list.end(), std::string("__DAEMON_FD_3=")), list.end());
    ps::ProcAttr attr;
    attr.Env = provider::env::read(list);
    auto [errR, errW, perr] = file::pipe();
    ASSERT_FALSE(perr);
    attr.Files = {provider::file::Stdin(), errW, errW};
    auto [stage0, err] = ps::startProcess(testutil::Program("proc_probe"),
                                          std::vector<std::string>{"proc_probe", "daemon", fifo, lock, "extra arg"},
                                          attr);
    ASSERT_FALSE(err);
    EXPECT_FALSE(errW->Close());

    // Stage 0 returns at once with status 0, its own output untouched.
    auto state = testutil::WaitFor(stage0, std::chrono::seconds(10));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)->String(), "exit status 0") << testutil::ReadToEnd(errR->OsFile(), std::chrono::seconds(1));

    bool complete = false;
    auto report = parseReport(testutil::ReadToEnd(rd, std::chrono::seconds(10), &complete));
    ::close(rd);
    ASSERT_TRUE(complete);
    ASSERT_FALSE(report.empty());
    int pid = std::stoi(report["pid"]), sid = std::stoi(report["sid"]);

    EXPECT_EQ(report["stage"], "2");
    EXPECT_NE(pid, stage0->Pid());
    // Stage 1 led a new session; stage 2 is in it without leading it.
    EXPECT_NE(sid, stage0->Pid());
    EXPECT_NE(sid, pid);
    EXPECT_EQ(report["argv0"], "orv-probe-daemon");
    EXPECT_EQ(report["args"], "daemon " + fifo + " " + lock + " extra arg");
    EXPECT_EQ(report["cwd"], "/");
    EXPECT_EQ(report["umask"], "0");
    // The carried lock file is descriptor 3 under its name; the output pipes follow it.
    EXPECT_EQ(report["lockfd"], "3");
    EXPECT_EQ(report["lockname"], lock);
    EXPECT_EQ(report["fds"], "0 1 2 3 4 5");
    EXPECT_EQ(report["stdout"], "\"to-stdout\\n\"");
    EXPECT_EQ(report["stderr"], "\"to-stderr\\n\"");
    // The variables are back to what they were (an unset one comes back present but empty).
    EXPECT_EQ(report["stagevar"], core::Sprintf("%q", c.stageVar.value_or("")));
    EXPECT_EQ(report["fd3var"], core::Sprintf("%q", c.fd3Var.value_or("")));

    // The background process still holds the lock taken in stage 0.
    int probe = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);

    ::kill(pid, SIGTERM);
    auto st2 = testutil::WaitPidFor(pid, std::chrono::seconds(10));
    ASSERT_TRUE(st2.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st2) && WTERMSIG(*st2) == SIGTERM);
    auto st1 = testutil::WaitPidFor(sid, std::chrono::seconds(10));
    ASSERT_TRUE(st1.has_value());
    EXPECT_TRUE(WIFEXITED(*st1) && WEXITSTATUS(*st1) == 0);
    // Gone with the process.
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace
}  // namespace orv::daemon

namespace orv::daemon {
namespace {

// A failure in stage 0 returns to the caller with the stage variable as it was.
TEST(DaemonTest, StageZeroFailureRestoresStageVariable) {
  ASSERT_FALSE(provider::env::setEnv(StageVar, "user value"));
  file::FilePtr notOpen;
  DaemonAttr attr;
  attr.Files = {&notOpen};
  auto [out, errs, err] = makeDaemon(attr);
  EXPECT_TRUE(err);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(provider::env::lookupEnv(StageVar), "user value");
  EXPECT_EQ(stage(), 0);
  EXPECT_FALSE(provider::env::unsetEnv(StageVar));
}

}  // namespace
}  // namespace orv::daemon
