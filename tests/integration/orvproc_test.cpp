// Whole-program tests of the process helper: the orv-proc program on its own, the agent's lookup
// run as an ordinary user with and without the helper, and the critical event of a misconfigured
// helper arriving at the local service.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../tools/localservice/service.h"
#include "apiclient/apiclient.h"
#include "apiclient/records.h"
#include "ctl.h"
#include "core/format.h"
#include "procclient/procclient.h"
#include "procclient/testutil/wiretest.h"
#include "procclient/wire.h"
#include "provider/api/api.h"
#include "provider/ps/ps.h"
#include "sys/process.h"
#include "sys/ps/testutil/listener.h"
#include "testutil/basics.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace wire = procclient::wire;

// What one child process left behind. Both streams are kept whole, so a failed check on one can
// print the other.
struct ran {
  std::string out, err;
  int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
};

// Runs a program to its end with the given bytes on a pipe as standard input (or /dev/null).
ran run(const std::vector<std::string>& argv, const std::string& input, bool pipeInput = true) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child that inherited in[1]
  // would hold its own standard input open and never see the end of it.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC) | ::pipe2(out, O_CLOEXEC) | ::pipe2(err, O_CLOEXEC), 0);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  provider::ps::SpawnAttr attr;
  attr.fds = {pipeInput ? in[0] : devnull, out[1], err[1]};
  auto [pid, serr] = provider::ps::Spawn(argv[0], argv, attr);
  // The child has its own copies by now. If the parent kept out[1] or err[1] open, the reads below
  // would see no end of file and would last their full 20 s.
  for (int fd : {in[0], out[1], err[1], devnull}) ::close(fd);
  ran r;
  EXPECT_FALSE(serr) << serr.text();
  // All input is written before any output is read, so it has to fit in the pipe's buffer; the
  // largest here is 5009 bytes. With pipeInput false the pipe has no reader left, so input must be
  // empty: writing even one byte would raise SIGPIPE.
  if (!serr) {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // Standard error is drained beside standard output. Read one after the other, a child that
    // filled the second pipe would block while the parent waited on the first.
    std::thread errReader([&] { r.err = testutil::ReadToEnd(err[0], 20s); });
    r.out = testutil::ReadToEnd(out[0], 20s);
    errReader.join();
    auto st = testutil::WaitPidFor(pid, 20s);
    // A child killed by SIGKILL (9) gives 137, as in a shell. Without a wait status in time, the
    // -1 stays and matches no expected status.
    if (st) r.status = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
  } else {
    ::close(in[1]);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// Four bytes, lowest first, for building record lengths by hand: 5000 is 0x1388 and becomes 88 13
// 00 00.
std::string u32(std::uint32_t v) { return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)}; }

TEST(OrvProcProgramTest, AnswersWellFormedRequestsAndRefusesTheRest) {
  const std::string helper = testutil::Program("orv-proc");
  // One encoder makes all four requests, so they form a single stream. An unknown type and an
  // out-of-range pid each cost only an error reply: the requests after them are still answered and
  // the exit status is 0. Pid 0 is accepted where -1 is refused.
  wire::Encoder enc(-1);
  std::string unknownThenVersion = enc.Encode(wire::Record{"orvproc.RunCommand", {{"Command", std::string("id")}}});
  unknownThenVersion += enc.Encode(wire::GetVersionArgs{}.ToRecord());
  unknownThenVersion += enc.Encode(wire::GetProcessBindingsArgs{-1, 0, "x", false}.ToRecord());
  unknownThenVersion += enc.Encode(wire::GetProcessBindingsArgs{0, 0, "x", false}.ToRecord());
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string input;
    bool pipe;
    // 0 when the stream was served to its end, even if single requests got errors; 2 when the
    // helper refused its arguments, its standard input or the framing.
    int status;
    std::vector<std::string> replies;  // record types, or "error: TEXT" for an error record
  } cases[] = {
      {"well formed", {helper}, unknownThenVersion, true, 0,
       {"error: unknown request \"orvproc.RunCommand\"", wire::kGetVersionResponse,
        "error: pid -1 or ppid 0 out of range", wire::kGetProcessBindingsResponse}},
      {"oversized", {helper}, "ORVP\x01" + u32(5000) + std::string(5000, 'x'), true, 2,
       {"error: refused request: record of 5000 bytes exceeds the limit of 4096"}},
      {"bad header", {helper}, "GET / HTTP/1.0\r\n\r\n", true, 2, {"error: refused request: malformed record: bad stream header"}},
      {"cut short", {helper}, "ORVP\x01" + u32(40) + "D", true, 2, {"error: refused request: truncated record"}},
      {"not a pipe", {helper}, "", false, 2, {"error: standard input is not a pipe"}},
      {"arguments", {helper, "--exec=/bin/sh"}, "", true, 2, {"error: takes no arguments"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv, c.input, c.pipe);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    auto got = procclient::testutil::DecodeAll(r.out);
    // DecodeAll adds a last entry holding the error that ended decoding, hence one more than the
    // replies. The count is asserted because the indexing below relies on it.
    ASSERT_EQ(got.size(), c.replies.size() + 1) << c.name;
    // Even after a refusal the helper's own output has to be a complete stream that ends cleanly,
    // not one cut off inside a record.
    EXPECT_EQ(got.back().second, wire::ErrClosed) << c.name << ": " << got.back().second.text();
    for (std::size_t i = 0; i < c.replies.size(); i++) {
      const auto& rec = got[i].first;
      std::string seen = rec.type == wire::kError ? "error: " + rec.Get<std::string>("Message").value_or("") : rec.type;
      EXPECT_EQ(seen, c.replies[i]) << c.name << " reply " << i;
    }
  }
}

// ---- as an ordinary user -------------------------------------------------------------------------

// Runs build/bindings_probe as user nobody, for a root-owned listener, with the helper copies
// installed in a directory the user can reach.
class UnprivilegedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root; run the suite as root";
    setpriv_ = testutil::FindBinary("setpriv");
    setcap_ = testutil::FindBinary("setcap");
    ASSERT_FALSE(setpriv_.empty()) << "setpriv not found: install the util-linux package";
    ASSERT_FALSE(setcap_.empty()) << "setcap not found: install the libcap2-bin package";
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "no user nobody";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The directory belongs to root, and user nobody needs search permission on it to reach the
    // programs inside.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    probe_ = install("bindings_probe", "bindings_probe", 0755, false);
    // Two copies that differ only in the owner's write bit: 0500 is the mode the lookup accepts,
    // 0700 the one it must reject. Both have the capabilities, so a rejection can only come from
    // the mode.
    helper_ = install("orv-proc", "orv-proc", 0500, true);
    loose_ = install("orv-proc", "orv-proc-0700", 0700, true);
  }

  // A copy of a build program owned by the user, with file capabilities when caps is set (the
  // helper's way to read other users' descriptors).
  std::string install(const std::string& program, const std::string& name, mode_t mode, bool caps) {
    std::string path = dir_ / name;
    std::filesystem::copy_file(testutil::Program(program), path);
    // The order matters: Linux drops a file's capabilities when its owner changes, so chown has to
    // come before setcap.
    EXPECT_EQ(::chown(path.c_str(), uid_, gid_), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if (caps) {
      // The "ep" puts both capabilities in the effective set at exec, so the helper has them
      // without raising them itself.
      auto r = run({setcap_, "cap_dac_read_search,cap_sys_ptrace+ep", path}, "");
      EXPECT_EQ(r.status, 0) << "setcap: " << r.err;
    }
    return path;
  }

  ran asNobody(const std::string& helper, pid_t pid) { return asNobody(helper, std::to_string(pid)); }
  ran asNobody(const std::string& helper, const std::string& arg) {
    // Clearing the supplementary groups keeps root's group memberships from granting access that
    // an ordinary user lacks. setpriv replaces itself with the probe, so the status is the probe's
    // own. An empty helper argument means a lookup without one.
    return run({setpriv_, core::Sprintf("--reuid=%d", uid_), core::Sprintf("--regid=%d", gid_), "--clear-groups",
                probe_, helper, arg},
               "");
  }

  testutil::TempDir dir_;
  std::string setpriv_, setcap_, probe_, helper_, loose_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(UnprivilegedTest, RootListenerIsFoundOnlyThroughTheHelper) {
  auto l = sys::ps::testutil::Listener::Start({"127.0.0.1:0", "[::1]:0"});
  ASSERT_TRUE(l->Ok()) << l->Err();
  // The probe prints the addresses in the order they were opened, joined by a comma without a
  // space.
  std::string want = "[" + l->Addrs()[0] + "," + l->Addrs()[1] + "]\n";

  auto alone = asNobody("", l->Pid());
  EXPECT_EQ(alone.status, 0) << alone.err;
  // Unreadable descriptors are not a failure of the probe: it exits with 0, prints an empty list
  // and leaves the reason on standard error.
  EXPECT_EQ(alone.out, "[]\n") << "without privileges the descriptors of root's process can't be read";
  EXPECT_THAT(alone.err, HasSubstr(core::Sprintf("Error opening /proc/%d/fd:", l->Pid())));

  auto helped = asNobody(helper_, l->Pid());
  EXPECT_EQ(helped.status, 0) << helped.err;
  EXPECT_EQ(helped.out, want) << helped.err;
  EXPECT_THAT(helped.err, HasSubstr("orv-proc process helper version " ORV_VERSION));

  auto loose = asNobody(loose_, l->Pid());
  EXPECT_EQ(loose.out, "[]\n");
  std::string msg = core::Sprintf("File permissions for %q are \"rwx------\" and expected \"r-x------\"", loose_);
  EXPECT_THAT(loose.err, HasSubstr("Process Helper Misconfigured: " + msg));
  // The same text is expected twice, once in the log line and once in the critical event.
  EXPECT_THAT(loose.err, HasSubstr("event Process Helper Misconfigured crit " + msg));
  EXPECT_THAT(loose.err, ::testing::Not(HasSubstr("process helper version"))) << "the helper is never started";
}

// Redis sets its process title: its command line becomes the one string "PATH 127.0.0.1:PORT". Another user's name search finds it by the first word of that title, or
// through the helper by its executable, as root's search does.
TEST_F(UnprivilegedTest, NameSearchFindsARetitledServerOfRoot) {
  std::string redis = testutil::FindBinary("redis-server");
  ASSERT_FALSE(redis.empty()) << "redis-server is not installed (package redis-server, scripts/install-deps.sh)";
  int port = testutil::FreePort();
  auto [server, err] = testutil::Process::Start({redis, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                                                 "", "--appendonly", "no", "--dir", dir_.Path()},
                                                dir_ / "redis.log");
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(testutil::WaitForPort(port, 10s)) << server->Output();
  const std::string pid = std::to_string(server->Pid());
  std::string cmdline = testutil::ReadFile("/proc/" + pid + "/cmdline");
  ASSERT_EQ(cmdline.substr(0, cmdline.find('\0')), redis + " 127.0.0.1:" + std::to_string(port))
      << "the server set its title";

  // Root sees the executable (on Debian redis-server is a link to redis-check-rdb).
  std::string exe = sys::Readlink("/proc/" + pid + "/exe").first;
  // Both names are searched because the executable's base name can differ from the title's.
  const std::string names = "--names=redis-server,redis-check-rdb";
  // The newline in the pattern makes the name match to its end, so a longer path or an unsplit
  // title does not count.
  auto has = [&](const ran& r, const std::string& name) {
    return r.out.find(pid + " " + name + "\n") != std::string::npos;
  };
  auto alone = asNobody("", names);
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_TRUE(has(alone, redis)) << "the title's first word: " << alone.out << alone.err;
  auto helped = asNobody(helper_, names);
  EXPECT_EQ(helped.status, 0) << helped.err;
  EXPECT_TRUE(has(helped, exe)) << "the helper reads the executable: " << helped.out << helped.err;
}

// ---- the critical event at the service ------------------------------------------------------------

TEST(MisconfiguredHelperTest, CriticalEventReachesTheLocalService) {
  localservice::Options o;
  o.token = o.ctlToken = "proc-token";
  o.tokenSource = localservice::Options::TokenSource::Option;
  localservice::Service svc(o);
  ASSERT_FALSE(svc.Start());
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  auto base = apiclient::APIBaseURL.Swap(svc.BaseURL() + "/api");
  auto events = provider::api::Events.Swap(provider::api::NewEventsService(apiclient::NewClient("proc-token")));
  // Makes the lookup take itself for an ordinary user even when the suite runs as root.
  auto uid = procclient::effectiveUID.Swap([] { return uid_t{1000}; });

  testutil::TempDir dir;
  std::string helper = dir / "orv-proc";
  // Mode 0700 alone triggers the event; the script's content plays no part, since the helper is
  // rejected before it is started.
  testutil::WriteFile(helper, "#!/bin/sh\n", 0700);
  auto ctx = core::Signal::New();
  auto lookup = procclient::GetProcessBindings(ctx, helper, 4242);
  EXPECT_EQ(lookup(::getpid(), 1, "self", false), std::nullopt);

  auto [j, jerr] = testutil::CtlGet(svc.BaseURL(), "/_ctl/events", "proc-token");
  ASSERT_FALSE(jerr) << jerr.text();
  // The list is read once, without waiting, so the event must have arrived by the time the lookup
  // returned. Exactly one is allowed, which also rules out a duplicate.
  ASSERT_EQ(j["data"].size(), 1u) << j.dump();
  const auto& ev = j["data"][0]["event"];
  EXPECT_EQ(ev["type"], "Process Helper Misconfigured");
  EXPECT_EQ(ev["level"], "crit");
  // The host is the number given to GetProcessBindings above, carried through to the stored event.
  EXPECT_EQ(ev["host"], 4242);
  EXPECT_EQ(ev["message"], core::Sprintf("File permissions for %q are \"rwx------\" and expected \"r-x------\"", helper));
  ctx.Close();
}

}  // namespace
}  // namespace orv
