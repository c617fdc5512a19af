#include "provider/ps/ps.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "sys/errors.h"
#include "sys/process.h"
#include "testutil/basics.h"

namespace orv::provider::ps {
namespace {

using testutil::TempDir;

const std::string probe = testutil::Program("proc_probe");

// A started probe with its standard output readable by the test.
struct Child {
  // Null when the start failed, so tests check it before use; stop() accepts it.
  ProcessPtr p;
  file::FilePtr out;  // read end of the child's standard output
};

Child start(const std::string& path, std::vector<std::string> argv, ProcAttr attr = {}) {
  auto [r, w, err] = file::pipe();
  EXPECT_FALSE(err);
  // Only an empty table gets the default one. A caller that passes its own Files must connect
  // descriptor 1 itself, since out then reads from a pipe the child was never given.
  if (attr.Files.empty()) attr.Files = {provider::file::Stdin(), w, provider::file::Stderr()};
  auto [p, serr] = startProcess(path, argv, attr);
  EXPECT_FALSE(serr) << serr.text();
  return {p, r};
}

// A probe that is running (it said "ready").
Child startSleeper(const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"proc_probe", "sleep", "30"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child c = start(path, argv);
  if (c.p) {
    // The "ready" line proves that the probe's own code is running, so a test that inspects or
    // signals the child next does not race with its start-up.
    EXPECT_EQ(testutil::ReadLine(c.out->OsFile(), std::chrono::seconds(10)), "ready");
  }
  return c;
}

// Killing alone would leave a zombie that keeps its process ID; the wait reaps it, so later checks
// see the process as gone.
void stop(const Child& c) {
  if (!c.p) return;
  EXPECT_FALSE(c.p->Kill(SIGKILL));
  EXPECT_TRUE(testutil::WaitFor(c.p, std::chrono::seconds(10)).has_value());
}

TEST(PsTest, TrimExeFilename) {
  // The deleted mark goes first, then the suffix, so "/usr/bin/agent;5f3a2b (deleted)" loses both.
  // The suffix may be empty but must otherwise be hexadecimal and fit 64 bits: sixteen f digits
  // are dropped, while the same with a leading 1 stays. Only the last semicolon counts, so
  // "/a;b;c0" gives "/a;b", and one at the very start is left alone.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/bin/agent (deleted)", "/usr/bin/agent"},
      {"/a (deleted)", "/a"},
      {" (deleted)", ""},
      {"/usr/bin/agent;5f3a2b", "/usr/bin/agent"},
      {"/usr/bin/agent;5f3a2b (deleted)", "/usr/bin/agent"},
      {"/usr/bin/agent;", "/usr/bin/agent"},
      {"/usr/bin/agent;xyz", "/usr/bin/agent;xyz"},
      {"/usr/bin/agent;ffffffffffffffff", "/usr/bin/agent"},
      {"/usr/bin/agent;1ffffffffffffffff", "/usr/bin/agent;1ffffffffffffffff"},
      {";abc", ";abc"},
      {"/a;b;c0", "/a;b"},
      {"/usr/bin/agent", "/usr/bin/agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimExeFilename(c.in), c.out) << c.in;
}

TEST(PsTest, ProcessStateTexts) {
  // Raw Linux wait statuses: the exit code sits in bits 8 to 15, so 3 << 8 (768) is exit code 3.
  // The low seven bits hold the signal that ended the process, and 0x80 marks a core dump. Signal
  // 40 has no description and falls back to its number.
  struct Case {
    int status;
    std::string text;
    bool exited, success;
  } cases[] = {
      {0, "exit status 0", true, true},
      {3 << 8, "exit status 3", true, false},
      {SIGKILL, "signal: killed", false, false},
      {SIGTERM, "signal: terminated", false, false},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)", false, false},
      {40, "signal: signal 40", false, false},
  };
  for (const auto& c : cases) {
    auto s = NewProcessState(1, c.status);
    EXPECT_EQ(s->String(), c.text);
    EXPECT_EQ(s->Exited(), c.exited);
    EXPECT_EQ(s->Success(), c.success);
    EXPECT_EQ(s->Sys(), c.status);
  }
}

TEST(PsTest, FindProcessOfStartedChild) {
  Child c = startSleeper(probe, {"plain"});
  ASSERT_NE(c.p, nullptr);
  auto [p, err] = findProcess(c.p->Pid());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(p->Pid(), c.p->Pid());
  EXPECT_EQ(p->PPid(), ::getpid());
  EXPECT_EQ(p->Name(), probe);
  EXPECT_EQ(p->BaseName(), "proc_probe");
  EXPECT_EQ(p->Args(), (std::vector<std::string>{"proc_probe", "sleep", "30", "plain"}));
  EXPECT_EQ(p->String(), "proc_probe:" + std::to_string(p->Pid()));
  EXPECT_TRUE(p->IsAlive());
  stop(c);
  // This handle did not do the reaping; it must still notice that its process is gone.
  EXPECT_FALSE(p->IsAlive());

  // Far above the largest process ID Linux hands out (4194304), so no running process can match by
  // chance.
  auto [none, nerr] = findProcess(0x7ffffff0);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(nerr);
}

// A command name containing ") " makes the stat line ambiguous: no parent is reported.
TEST(PsTest, CommandNameWithParenthesis) {
  Child c = startSleeper(probe, {"a) b"});
  ASSERT_NE(c.p, nullptr);
  auto [p, err] = findProcess(c.p->Pid());
  ASSERT_FALSE(err);
  // The test process is the real parent, but text such as "7 (a) b) S 1" has two places where the
  // name could end, so the result is 0 for unknown rather than a guess.
  EXPECT_EQ(p->PPid(), 0);
  stop(c);
}

// An executable replaced on disk while it runs: the name drops the kernel's " (deleted)" mark,
// and the checksum is that of the file the process runs.
TEST(PsTest, ReplacedExecutableNameAndSum) {
  TempDir dir;
  const std::string exe = dir / "agent";
  ASSERT_FALSE(file::copyFile(probe, exe));
  // Read before the file is replaced; afterwards the path no longer leads to these bytes.
  const std::string original = testutil::ReadFile(exe);
  Child c = startSleeper(exe);
  ASSERT_NE(c.p, nullptr);
  // Unlinking first makes the write below create a new file. Writing into the old one would fail
  // with ETXTBSY while the child runs it.
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  testutil::WriteFile(exe, "#!/bin/sh\nexit 0\n", 0755);

  auto [p, err] = findProcess(c.p->Pid());
  ASSERT_FALSE(err);
  EXPECT_EQ(p->Name(), exe);
  auto [path, perr] = sys::Readlink("/proc/" + std::to_string(c.p->Pid()) + "/exe");
  EXPECT_EQ(path, exe + " (deleted)");

  auto sha = checksum::NewSHA256();
  auto [d, serr] = p->Sum(*sha);
  ASSERT_FALSE(serr) << serr.text();
  EXPECT_EQ(checksum::Hex(d), checksum::SHA256Hex(original));
  EXPECT_NE(checksum::Hex(d), checksum::SHA256Hex(testutil::ReadFile(exe)));
  // Another kind of hash is computed afresh, the same kind comes from the cache.
  auto md5 = checksum::NewMD5();
  EXPECT_EQ(checksum::Hex(p->Sum(*md5).first), checksum::MD5Hex(original));
  stop(c);
  // The MD5 sum was computed last and has displaced the earlier SHA-256 one, so this call has to
  // read the executable again and fails.
  auto sha2 = checksum::NewSHA256();
  auto [gone, gerr] = p->Sum(*sha2);
  EXPECT_TRUE(gerr);  // the process is gone, the cache was of the other kind
}

TEST(PsTest, FindProcsByNameModes) {
  TempDir dir;
  // The process ID keeps the name distinct from that of a concurrent test run, whose probes would
  // otherwise be found too.
  const std::string base = "orvprobe" + std::to_string(::getpid());
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  ASSERT_FALSE(file::copyFile(probe, dir / ("a/" + base)));
  ASSERT_FALSE(file::copyFile(probe, dir / ("b/" + base)));
  Child a = startSleeper(dir / ("a/" + base));
  Child b = startSleeper(dir / ("b/" + base));
  ASSERT_NE(a.p, nullptr);
  ASSERT_NE(b.p, nullptr);

  auto pids = [](const std::vector<ProcessPtr>& list) {
    std::vector<int> out;
    for (const auto& p : list) out.push_back(p->Pid());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<int> both = {a.p->Pid(), b.p->Pid()};
  std::sort(both.begin(), both.end());

  // A name that matches nothing adds no entry and causes no error.
  auto [byName, err1] = findProcsByName(1, std::vector<std::string>{"no-such-program", base});
  ASSERT_FALSE(err1);
  EXPECT_EQ(pids(byName), both);
  auto [byPath, err3] = findProcsByName(3, std::vector<std::string>{dir / ("a/" + base)});
  ASSERT_FALSE(err3);
  EXPECT_EQ(pids(byPath), std::vector<int>{a.p->Pid()});
  auto [baseAsPath, err4] = findProcsByName(3, std::vector<std::string>{base});
  ASSERT_FALSE(err4);
  EXPECT_TRUE(baseAsPath.empty());
  stop(a);
  stop(b);
}

// Lookups remember what each process runs; one that execs another program under the same pid
// is seen running the new one at the next lookup.
TEST(PsTest, FindProcsByNameSeesAnExecUnderTheSamePid) {
  TempDir dir;
  const std::string exe = dir / ("orvexec" + std::to_string(::getpid()));
  ASSERT_FALSE(file::copyFile(probe, exe));
  auto [in, toChild, perr] = file::pipe();
  ASSERT_FALSE(perr);
  auto [out, fromChild, perr2] = file::pipe();
  ASSERT_FALSE(perr2);
  ProcAttr attr;
  attr.Files = {in, fromChild, provider::file::Stderr()};
  auto [p, serr] = startProcess("/bin/sh", std::vector<std::string>{"sh", "-c", "read line; exec \"$0\" sleep 30", exe}, attr);
  ASSERT_FALSE(serr);
  EXPECT_FALSE(in->Close());
  EXPECT_FALSE(fromChild->Close());
  const std::vector<std::string> names{exe};
  auto [before, e1] = findProcsByName(3, names);
  ASSERT_FALSE(e1);
  EXPECT_TRUE(before.empty()) << "still the shell";
  ASSERT_EQ(::write(toChild->OsFile(), "\n", 1), 1);
  EXPECT_EQ(testutil::ReadLine(out->OsFile(), std::chrono::seconds(10)), "ready");
  auto [after, e2] = findProcsByName(3, names);
  ASSERT_FALSE(e2);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->Pid(), p->Pid());
  EXPECT_EQ(after[0]->Name(), exe);
  stop(Child{p, out});
}

// Between lookups the host's processes come and go: a fork that does not exec runs its parent's
// executable and is found by it at the next lookup, and an ended process is no longer found.
TEST(PsTest, FindProcsByNameFollowsForksAndExits) {
  auto [self, rerr] = sys::Readlink("/proc/self/exe");
  ASSERT_FALSE(rerr);
  const std::vector<std::string> names{TrimExeFilename(self)};
  auto pidsOf = [&] {
    auto [list, err] = findProcsByName(3, names);
    EXPECT_FALSE(err);
    std::vector<int> out;
    for (const auto& p : list) out.push_back(p->Pid());
    return out;
  };
  auto has = [](const std::vector<int>& v, int pid) { return std::find(v.begin(), v.end(), pid) != v.end(); };
  ASSERT_TRUE(has(pidsOf(), ::getpid()));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(has(pidsOf(), child));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = pidsOf();
  EXPECT_FALSE(has(after, child));
  EXPECT_TRUE(has(after, ::getpid()));
}

TEST(PsTest, WaitReapsOnceAndRemembers) {
  Child c = start(probe, {"proc_probe", "exit", "3"});
  ASSERT_NE(c.p, nullptr);
  auto [s1, e1] = c.p->Wait();
  ASSERT_FALSE(e1);
  EXPECT_EQ(s1->String(), "exit status 3");
  EXPECT_EQ(s1->ExitCode(), 3);
  auto [s2, e2] = c.p->Wait();
  EXPECT_FALSE(e2);
  // Compares pointers: the second call returns the same state object, as the kernel gives a
  // child's status only once.
  EXPECT_EQ(s2, s1);
  EXPECT_FALSE(c.p->IsAlive());
  EXPECT_EQ(sys::ErrnoOf(c.p->Kill(SIGTERM)), ESRCH);

  // A process that is not ours cannot be waited for.
  auto [self, serr] = findProcess(::getpid());
  ASSERT_FALSE(serr);
  auto [none, werr] = self->Wait();
  EXPECT_EQ(werr.text(), "wait: no child processes");
  EXPECT_EQ(sys::ErrnoOf(werr), ECHILD);
}

// The child gets exactly the descriptors it is given: nothing the test process has open leaks,
// not even a descriptor opened without close-on-exec.
TEST(PsTest, StartedChildGetsOnlyItsDescriptors) {
  TempDir dir;
  auto [extra, e1] = file::openFile(dir / "extra", O_RDWR | O_CREAT, 0600, 0);
  ASSERT_FALSE(e1);
  auto [other, e2] = file::openFile(dir / "other", O_RDWR | O_CREAT, 0600, 0);
  ASSERT_FALSE(e2);
  int leaky = ::open((dir / "leaky").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  auto [null, e3] = file::openFile("/dev/null", O_RDONLY, 0, 0);
  ASSERT_FALSE(e3);
  auto [r, w, perr] = file::pipe();
  ASSERT_FALSE(perr);
  ProcAttr attr;
  // Descriptors passed out of order and one of them twice.
  attr.Files = {null, w, w, extra};
  auto [p, err] = startProcess(probe, std::vector<std::string>{"proc_probe", "fds"}, attr);
  ASSERT_FALSE(err) << err.text();
  // While this copy of the write end is open the pipe never reaches its end, and the read below
  // would run into its time limit.
  EXPECT_FALSE(w->Close());
  bool complete = false;
  EXPECT_EQ(testutil::ReadToEnd(r->OsFile(), std::chrono::seconds(10), &complete), "0 1 2 3\n");
  EXPECT_TRUE(complete);
  auto state = testutil::WaitFor(p, std::chrono::seconds(10));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE((*state)->Success());
  ::close(leaky);
}

TEST(PsTest, StartedChildEnvironmentAndDirectory) {
  TempDir dir;
  ProcAttr attr;
  attr.Dir = dir.Path();
  // Replaces the whole environment instead of adding to it, which is why the probe reports PATH as
  // unset.
  attr.Env = env::read(std::vector<std::string>{"ORV_PS_TEST=abc def"});
  auto [r, w, perr] = file::pipe();
  ASSERT_FALSE(perr);
  attr.Files = {provider::file::Stdin(), w, provider::file::Stderr()};
  auto [p, err] = startProcess(probe, std::vector<std::string>{"proc_probe", "env", "ORV_PS_TEST", "PATH"}, attr);
  ASSERT_FALSE(err);
  EXPECT_FALSE(w->Close());
  // The child sees its working directory with symbolic links resolved, hence the canonical form of
  // the temporary path.
  EXPECT_EQ(testutil::ReadToEnd(r->OsFile(), std::chrono::seconds(10)),
            "cwd=" + std::filesystem::canonical(dir.Path()).string() + "\nORV_PS_TEST=\"abc def\"\nPATH=<unset>\n");
  testutil::WaitFor(p, std::chrono::seconds(10));
  EXPECT_EQ(p->Name(), probe);
  // A handle from startProcess does not carry the parent, unlike one from findProcess, which
  // reports the test process.
  EXPECT_EQ(p->PPid(), 0);
}

// A signal that reaches a started child before its exec never runs the parent's handler there:
// the child raises one right after fork (while every signal is still blocked, so it pends until
// the mask opens), and the handler, which would write the child's pid, stays silent.
namespace handlerInChild {
int markFd = -1;
pid_t parent = 0;
std::atomic<bool> armed{false};
void onSignal(int) {
  if (::getpid() != parent) [[maybe_unused]] auto r = ::write(markFd, "C", 1);
}
void atForkChild() {
  if (armed.load()) ::raise(SIGWINCH);
}
}  // namespace handlerInChild

TEST(PsTest, ChildNeverRunsTheParentsSignalHandlers) {
  namespace h = handlerInChild;
  int marks[2];
  ASSERT_EQ(::pipe2(marks, O_CLOEXEC | O_NONBLOCK), 0);
  h::markFd = marks[1];
  h::parent = ::getpid();
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, &h::atForkChild); });
  struct sigaction sa {}, old {};
  sa.sa_handler = &h::onSignal;
  ASSERT_EQ(::sigaction(SIGWINCH, &sa, &old), 0);
  h::armed = true;
  auto [p, err] = startProcess(probe, std::vector<std::string>{"proc_probe", "exit", "0"}, ProcAttr{});
  h::armed = false;
  ASSERT_FALSE(err) << err.text();
  auto state = testutil::WaitFor(p, std::chrono::seconds(10));
  ::sigaction(SIGWINCH, &old, nullptr);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE((*state)->Success()) << (*state)->String();
  char buf[8];
  EXPECT_EQ(::read(marks[0], buf, sizeof buf), -1) << "the handler ran in the child";
  ::close(marks[0]);
  ::close(marks[1]);
}

TEST(PsTest, StartFailures) {
  auto [p, err] = startProcess("/nonexistent/agent", std::vector<std::string>{"agent"}, ProcAttr{});
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(err.text(), "fork/exec /nonexistent/agent: no such file or directory");
  ProcAttr attr;
  attr.Dir = "/nonexistent-dir";
  // The probe itself exists, so ENOENT can only come from the directory; a failure to enter it is
  // returned by the start call, not seen as a child's exit code.
  auto [q, derr] = startProcess(probe, std::vector<std::string>{"proc_probe", "exit", "0"}, attr);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(sys::ErrnoOf(derr), ENOENT);
}

// exec keeps exactly the listed descriptors; on failure they are close-on-exec again.
TEST(PsTest, ExecKeepsListedDescriptors) {
  for (std::string mode : {"exec-fds", "exec-fail"}) {
    SCOPED_TRACE(mode);
    Child c = start(probe, {"proc_probe", mode});
    ASSERT_NE(c.p, nullptr);
    auto header = testutil::ReadLine(c.out->OsFile(), std::chrono::seconds(10));
    ASSERT_TRUE(header.has_value());
    int keep = -1, drop = -1;
    // The probe chooses the descriptors and names them in its first line, so the numbers are not
    // fixed here.
    ASSERT_EQ(std::sscanf(header->c_str(), "keep=%d drop=%d", &keep, &drop), 2) << *header;
    auto rest = testutil::ReadLine(c.out->OsFile(), std::chrono::seconds(10));
    if (mode == "exec-fds") {
      EXPECT_EQ(rest, "0 1 2 " + std::to_string(keep));
    } else {
      EXPECT_EQ(rest, "err=no such file or directory cloexec=1");
    }
    auto state = testutil::WaitFor(c.p, std::chrono::seconds(10));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE((*state)->Success());
  }
}

TEST(PsTest, TCPBindingsCallsTheInstalledLookup) {
  auto [self, err] = findProcess(::getpid());
  ASSERT_FALSE(err);
  EXPECT_EQ(self->TCPBindings(0, false), "");
  auto g = processBindings.Swap([](int pid, int ppid, const std::string& base, bool flag) {
    return std::to_string(pid) + "/" + std::to_string(ppid) + "/" + base + "/" + (flag ? "t" : "f");
  });
  // The 7 appears nowhere in the expected text because the integer is ignored; the IDs and base
  // name come from the handle, and only the flag is passed through.
  EXPECT_EQ(self->TCPBindings(7, true),
            std::to_string(::getpid()) + "/" + std::to_string(::getppid()) + "/" + self->BaseName() + "/t");
}

}  // namespace
}  // namespace orv::provider::ps
