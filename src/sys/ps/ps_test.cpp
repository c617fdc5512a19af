/*
 * Checks how listening sockets become address text, at three levels. Fixed inputs exercise the
 * parsers and table decoding; live probe processes are then looked up through the real /proc and
 * netlink; last, a prepared directory tree takes the place of /proc for container labels,
 * namespace fallbacks and I/O counters. The namespace switch and the /proc root are state of the
 * whole test process, so tests that change them must put them back. Log capture begins after
 * module start where stray start-up lines would spoil an expectation.
 */
#include "sys/ps/ps.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/format.h"
#include "log/log.h"
#include "provider/env/env.h"
#include "provider/ps/ps.h"
#include "sys/process.h"
#include "sys/ps/testutil/listener.h"
#include "testutil/basics.h"
#include "testutil/testutil.h"

namespace orv::sys::ps {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ps::testutil::Listener;
namespace fs = std::filesystem;

// ---- text form ------------------------------------------------------------------------------------

TEST(BindingsTest, ParseBindingsAcceptsAndRejects) {
  struct Case {
    std::string in;
    bool sort;
    std::string want;  // "" means none
  } cases[] = {
      {"10.0.0.1:5432", false, "10.0.0.1:5432"},
      {"HN=0123456789ab@(10.0.0.1:5432,[::1]:5432)", false, "HN=0123456789ab@(10.0.0.1:5432,[::1]:5432)"},
      {"[::1]:5432,10.0.0.1:5432", false, "[::1]:5432,10.0.0.1:5432"},
      {"[::1]:5432,10.0.0.1:5432", true, "10.0.0.1:5432,[::1]:5432"},
      {"LX=web@([::ffff:10.0.0.1]:1,0:2)", false, "LX=web@(10.0.0.1:1,[::]:2)"},
      {"@(10.0.0.1:5432)", false, ""},
      {"x@(10.0.0.1:5432", false, ""},
      {"x@10.0.0.1:5432", false, ""},
      {"10.0.0.1:5432,", false, ""},
      {"x@()", false, ""},
      {"a@(b@(10.0.0.1:1))", false, ""},
      {"10.0.0.1:5432,nonsense", false, ""},
      {"10.0.0.1:70000", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto b = ParseBindings(c.in, c.sort);
    EXPECT_EQ(String(b), c.want) << c.in;
    if (b) {
      EXPECT_FALSE(b->Bind.empty());
      // The value's own text must be accepted by the parser again and give an equal value, so text
      // can be stored and read back without drifting.
      EXPECT_TRUE(b->Equal(*ParseBindings(b->String(), c.sort))) << "text form parses back: " << c.in;
    }
  }
}

TEST(BindingsTest, NewBindingsDropsTheWholeListForOneBadEntry) {
  EXPECT_EQ(NewBindings({"1.2.3.4:5", "bad"}, "HN=x", false), std::nullopt);
  EXPECT_EQ(NewBindings({}, "HN=x", false), std::nullopt);
  // Sorting compares characters, not numbers or address families: "0" comes before "[", so the
  // IPv4 address moves to the front.
  auto b = NewBindings({"[::]:3306", "0.0.0.0:3306"}, "", true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), "0.0.0.0:3306,[::]:3306");
}

// ---- kernel table decoding ------------------------------------------------------------------------

TEST(ProcTableTest, ParseAddrFromProc) {
  // The kernel prints each 32-bit word of an address in the machine's byte order, so on a
  // little-endian machine the bytes read backwards: 0100007F is 7F 00 00 01, or 127.0.0.1. An IPv6
  // address is four such words, each reversed by itself, so B80D0120 starts 2001:db8. The port is
  // plain hex: 0CEA is 12*256 + 14*16 + 10 = 3306. Port 10000 is rejected because in hex it is
  // 65536.
  struct Case {
    std::string in, want;  // want "" means an error
  } cases[] = {
      {"0100007F:0CEA", "127.0.0.1:3306"},
      {"00000000:1538", "0.0.0.0:5432"},
      {"020011AC:0CEA", "172.17.0.2:3306"},
      {"00000000000000000000000000000000:0CEA", "[::]:3306"},
      {"00000000000000000000000001000000:1F90", "[::1]:8080"},
      {"0000000000000000FFFF00000100007F:0050", "127.0.0.1:80"},
      {"B80D0120000000000000000001000000:FFFF", "[2001:db8::1]:65535"},
      {"0100007F", ""},
      {"0100007F:0CEA:1", ""},
      {"01007F:0CEA", ""},
      {"ZZ00007F:0CEA", ""},
      {"0100007F:10000", ""},
      {"0100007F:", ""},
      {"0100007F:-1", ""},
  };
  for (const auto& c : cases) {
    auto [addr, err] = parseAddrFromProc(c.in);
    // An empty expectation stands for an error, because no valid column decodes to an empty
    // address.
    if (c.want.empty()) {
      EXPECT_TRUE(err) << c.in << " gave " << addr;
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(addr, c.want) << c.in;
    }
  }
}

// Builds a line that splits on white space into the layout the reader expects: the local address
// lands in field 1, the state in field 3 and the inode in field 9.
std::string row(int n, const std::string& local, const std::string& state, int inode) {
  return core::Sprintf("%4d: %s 00000000:0000 %s 00000000:00000000 00:00000000 00000000     0        0 %d 1 0000000000000000 100 0 0 10 0",
                       n, local, state, inode);
}

TEST(ProcTableTest, ReadsLargeTablesSkipsBadLinesAndIgnoresAnUnfinishedLastLine) {
  ::orv::testutil::TempDir dir;
  std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
  std::string text = header + "\n";
  int n = 0;
  // Every third row is in LISTEN state, starting with n = 0, which makes 1000 of the 3000. Inodes
  // run from 1000 to 3999, so the last good row can be recognised by its inode.
  for (; n < 3000; n++) text += row(n, "0100007F:0CEA", n % 3 == 0 ? "0A" : "01", 1000 + n) + "\n";
  text += "\n0\n0 0\n";                      // skipped silently (data lines 3001 to 3003)
  text += "garbage here\n";                  // line 3004
  text += "1 2 3 4 5\n";                     // line 3005
  // This row is well formed and listening, so only the missing line feed can exclude it. If it
  // were accepted there would be 3001 rows, the last with inode 9.
  text += row(n, "0100007F:0CEB", "0A", 9);  // no line feed: may be cut short
  ::orv::testutil::WriteFile(dir / "tcp", text);

  ::orv::testutil::LogCapture logs(log::DEBUG);
  auto rows = getSocketsData(dir / "tcp");
  EXPECT_EQ(rows.size(), 3000u);
  EXPECT_EQ(rows.back()[9], "3999");
  EXPECT_EQ(getSocketsData(dir / "tcp", true).size(), 1000u);
  auto warned = logs.Text();
  EXPECT_THAT(warned, HasSubstr(core::Sprintf("Error parsing %s line 3004 [\"garbage here\"]->[garbage here] with header [%q]: <nil>",
                                              dir / "tcp", header)));
  EXPECT_THAT(warned, HasSubstr("line 3005 [\"1 2 3 4 5\"]->[1 2 3 4 5]"));
  EXPECT_THAT(warned, Not(HasSubstr("line 3002")));
  EXPECT_THAT(warned, Not(HasSubstr("line 3006")));

  // A table that can't be opened gives an empty list rather than an error, so the warning in the
  // log is the only way to tell it from an empty table.
  EXPECT_TRUE(getSocketsData(dir / "missing").empty());
  EXPECT_THAT(logs.Text(), HasSubstr("Warning: unable to open " + (dir / "missing") + " :"));
}

// ---- real sockets in the agent's namespace ----------------------------------------------------------

std::string port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST(ProcessBindingsTest, RealListenersGiveTheirTextForms) {
  // The probes ask for port 0 and the kernel picks a free port, so the expected text can be
  // completed only after the probe has started.
  struct Case {
    std::vector<std::string> sockets;
    // Expected text from the probe's actual addresses: %1, %2 stand for their ports.
    std::string unsorted, sorted;
  } cases[] = {
      {{"0.0.0.0:0", "[::]:0"}, "0.0.0.0:%1,[::]:%2", "0.0.0.0:%1,[::]:%2"},
      {{"[::1]:0", "127.0.0.1:0"}, "[::1]:%1,127.0.0.1:%2", "127.0.0.1:%2,[::1]:%1"},
      {{"[::ffff:127.0.0.1]:0"}, "127.0.0.1:%1", "127.0.0.1:%1"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    auto l = Listener::Start(c.sockets);
    ASSERT_GT(l->Pid(), 0) << l->Err();
    ASSERT_EQ(l->Addrs().size(), c.sockets.size()) << l->Err();
    auto expand = [&](std::string t) {
      for (std::size_t i = 0; i < l->Addrs().size(); i++) {
        std::string key = "%" + std::to_string(i + 1);
        for (auto p = t.find(key); p != std::string::npos; p = t.find(key)) t.replace(p, key.size(), port(l->Addrs()[i]));
      }
      return t;
    };
    EXPECT_EQ(GetProcessBindingsText(l->Pid(), 1, "listen_probe", false), expand(c.unsorted)) << c.unsorted;
    EXPECT_EQ(GetProcessBindingsText(l->Pid(), 1, "listen_probe", true), expand(c.sorted)) << c.sorted;
  }
}

// Netlink and the tables give the same listening sockets (address, state, inode), and a lookup
// inside a round, where the sockets are read once, answers as one outside.
TEST(ProcessBindingsTest, NetlinkAndTablesAgreeOnRealListeners) {
  auto l = Listener::Start({"127.0.0.1:0", "0.0.0.0:0", "[::1]:0", "[::]:0", "[::ffff:127.0.0.1]:0"});
  ASSERT_GT(l->Pid(), 0) << l->Err();
  ASSERT_EQ(l->Addrs().size(), 5u) << l->Err();
  // Collects the inodes of the probe's own sockets, the key that ties a descriptor to its row in a
  // kernel table.
  std::set<std::string> own;
  for (const auto& target : getOpenFiles(l->Pid())) {
    if (auto ino = socketInode(target); !ino.empty()) own.insert(ino);
  }
  ASSERT_EQ(own.size(), 5u);
  // Keeps only the probe's sockets, since other listeners on the machine may come or go between
  // the two reads. Keying by inode also makes the comparison independent of the order in which
  // each source lists its rows.
  auto byInode = [&](const std::vector<SocketRow>& rows) {
    std::map<std::string, std::string> out;
    for (const auto& r : rows) {
      if (own.count(r[9])) out[r[9]] = r[1] + " " + r[3];
    }
    return out;
  };
  auto viaNetlink = netlinkListenRows();
  ASSERT_TRUE(viaNetlink.has_value()) << "netlink sock_diag refused";
  auto tables = getSocketsData("/proc/net/tcp", true);
  auto v6 = getSocketsData("/proc/net/tcp6", true);
  tables.insert(tables.end(), v6.begin(), v6.end());
  const auto fromTables = byInode(tables);
  // Without this count, two empty maps would compare equal and the test would pass with nothing
  // checked.
  EXPECT_EQ(fromTables.size(), 5u);
  EXPECT_EQ(byInode(*viaNetlink), fromTables);

  const std::string outside = GetProcessBindingsText(l->Pid(), 1, "listen_probe", true);
  EXPECT_FALSE(outside.empty());
  // The round must begin after the probe is listening, because the sockets it reads are kept until
  // it ends. The first lookup below can fill that store and the second is answered from it; both
  // must match the answer taken before the round.
  ListenRound round;
  EXPECT_EQ(GetProcessBindingsText(l->Pid(), 1, "listen_probe", true), outside);
  EXPECT_EQ(GetProcessBindingsText(l->Pid(), 1, "listen_probe", true), outside);
}

TEST(ProcessBindingsTest, ClientSocketsAndPidZeroGiveNone) {
  auto server = Listener::Start({"127.0.0.1:0"});
  ASSERT_TRUE(server->Ok()) << server->Err();
  // This probe connects to the first one, so it owns a TCP socket that is in the tables but not in
  // LISTEN state.
  auto client = Listener::Start({"connect:" + server->Addrs()[0]});
  ASSERT_TRUE(client->Ok()) << client->Err();
  (void)NamespacesEnabled();  // module start, which may say how containers are told apart
  ::orv::testutil::LogCapture logs(log::INFO);
  EXPECT_EQ(GetProcessBindings(client->Pid(), 0, "", false), std::nullopt);
  EXPECT_EQ(GetProcessBindings(0, 0, "", false), std::nullopt);
  EXPECT_EQ(logs.Text(), "") << "nothing matched, nothing to report";
}

TEST(ProcessBindingsTest, ReportLineNamesEachMatchedSocket) {
  auto l = Listener::Start({"127.0.0.1:0"});
  ASSERT_TRUE(l->Ok()) << l->Err();
  ::orv::testutil::LogCapture logs(log::INFO);
  // The empty name and the invented parent 77 do not affect the answer. They appear only in the
  // report line, where the empty name is shown as [?].
  ASSERT_EQ(GetProcessBindingsText(l->Pid(), 77, "", false), l->Addrs()[0]);
  auto text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[INFO] "));
  EXPECT_THAT(text, HasSubstr("GPB found "));
  EXPECT_THAT(text, HasSubstr(core::Sprintf(" for [?] pid %d (ppid 77): {file \"socket:[", l->Pid())));
  EXPECT_THAT(text, HasSubstr(core::Sprintf("addr %q}", l->Addrs()[0])));
}

// ---- containers, for real (needs root) ------------------------------------------------------------

// Namespace support takes its reference from process 1. Where that process can't be inspected
// (a sandboxed machine), the test runs itself again in a new PID namespace with its own /proc, in
// which process 1 is the test program in the machine's network namespace.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; run the suite as root to test containers";
    unshare_ = ::orv::testutil::FindBinary("unshare");
    ASSERT_FALSE(unshare_.empty()) << "unshare not found: install the util-linux package";
    EnableNamespaces();
    if (NamespacesEnabled()) return;
    // The variable is set for the rerun below. It stops a child that also lacks namespace support
    // from starting another child, and so on without end.
    if (std::getenv("ORV_TEST_NEW_PID_NS") != nullptr) GTEST_SKIP() << "no network namespace support even here";
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = Readlink("/proc/self/exe").first;
    // Limits the rerun to the test now being set up, for example
    // --gtest_filter=ContainerTest.ListenerInItsOwnNamespaceIsLabelled.
    std::string filter = core::Sprintf("--gtest_filter=%s.%s", info->test_suite_name(), info->name());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    provider::ps::SpawnAttr attr;
    attr.env = provider::env::OsList();
    attr.env.push_back("ORV_TEST_NEW_PID_NS=1");
    attr.fds = {-1, out[1], out[1]};
    // A new PID namespace applies only to children created after it, so --fork is needed to make
    // the test program its process 1. With --mount-proc, /proc shows the new process numbers
    // instead of the old ones.
    auto [pid, err] = provider::ps::Spawn(unshare_, {unshare_, "--pid", "--fork", "--mount-proc", self, filter}, attr);
    ::close(out[1]);
    ASSERT_FALSE(err) << err.text();
    // The parent's copy of the write end has to be closed by now: while it is open, the pipe can't
    // reach its end and this read would wait for the full time limit.
    std::string output = ::orv::testutil::ReadToEnd(out[0], std::chrono::seconds(60));
    ::close(out[0]);
    auto st = ::orv::testutil::WaitPidFor(pid, std::chrono::seconds(10));
    if (output.find("unshare failed") != std::string::npos) GTEST_SKIP() << "cannot make a PID namespace: " << output;
    ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << output;
    // A zero exit status is not enough, as googletest also exits with zero when the test was
    // skipped or the filter matched nothing. The output must show exactly one passed test and no
    // skipped one.
    EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test.")) << output;
    EXPECT_THAT(output, Not(HasSubstr("SKIPPED"))) << output;
    // The test body still runs after a successful SetUp, so each body has to look at this flag and
    // return at once.
    reran_ = true;
  }
  // Starts a probe in a fresh network namespace. The 12 hex digits in HOSTNAME are what the label
  // lookup finds in its environment, and the label shows them in lower case.
  std::unique_ptr<Listener> inNamespace(std::vector<std::string> args) {
    return Listener::Start(args, {"HOSTNAME=0123456789AB"}, {unshare_, "--net"});
  }
  std::string unshare_;
  bool reran_ = false;  // the test ran in a PID namespace of its own: nothing left to do here
};

TEST_F(ContainerTest, ListenerInItsOwnNamespaceIsLabelled) {
  if (reran_) return;
  auto l = inNamespace({"0.0.0.0:0"});
  if (!l->Ok()) GTEST_SKIP() << "cannot create a network namespace here: " << l->Err();
  EXPECT_NE(getNetNamespaceInode(l->Pid()), getNetNamespaceInode(::getpid()));
  EXPECT_EQ(GetProcessBindingsText(l->Pid(), 1, "listen_probe", false),
            "HN=0123456789ab@(0.0.0.0:" + port(l->Addrs()[0]) + ")");

  // With support off only the agent's own tables are consulted, and this socket is not in them.
  // The switch is turned on again because later tests in the same process share it.
  DisableNamespaces();
  EXPECT_EQ(GetProcessBindingsText(l->Pid(), 1, "listen_probe", false), "") << "namespace support off";
  EnableNamespaces();
}

TEST_F(ContainerTest, TwoProcessesHoldingTheSameSocketsGiveNone) {
  if (reran_) return;
  // The forked child inherits the listening socket, so both processes have the same inode,
  // addresses and label, and the text no longer identifies one process.
  auto l = inNamespace({"--fork", "0.0.0.0:0"});
  if (!l->Ok()) GTEST_SKIP() << "cannot create a network namespace here: " << l->Err();
  ::orv::testutil::LogCapture logs(log::INFO);
  EXPECT_EQ(GetProcessBindings(l->Pid(), 1, "listen_probe", false), std::nullopt);
  // The message lists pids in ascending order. The child's pid is not always the larger one, since
  // numbering wraps around, hence the min and max.
  auto want = core::Sprintf("expected a single pid (%d) to match %q, but got 2: [%d %d]", l->Pid(),
                            "HN=0123456789ab@(0.0.0.0:" + port(l->Addrs()[0]) + ")", std::min(l->Pid(), l->Child()),
                            std::max(l->Pid(), l->Child()));
  EXPECT_THAT(logs.Text(), HasSubstr(want));
}

// ---- a prepared process tree ----------------------------------------------------------------------

// A /proc look-alike: files, links and hard links under a temporary root, which the module reads
// instead of /proc while the fixture lives. Process 1 has a namespace file of its own, so
// namespace support comes on against it.
class FakeProcTest : public ::testing::Test {
 protected:
  // The order matters: the module starts against the real /proc, then the root is redirected and
  // the files are written, and only then is the switch cycled, so that the namespace reference
  // comes from the prepared tree.
  void SetUp() override {
    (void)NamespacesEnabled();  // module start against the real /proc
    root_.emplace(&procRoot, dir_.Path());
    // The content is irrelevant: a namespace is recognised by the inode of this file.
    put("1/ns/net", "");
    put("net/tcp", "header\n");
    put("net/tcp6", "header\n");
    DisableNamespaces();
    EnableNamespaces();
    ASSERT_TRUE(NamespacesEnabled());
  }
  // Undoes SetUp in reverse: the root must point at the real /proc again before support is turned
  // on, or the reference would be taken from a tree about to be deleted.
  void TearDown() override {
    DisableNamespaces();
    root_.reset();
    EnableNamespaces();
  }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    ::orv::testutil::WriteFile(dir_ / rel, data);
  }
  // The link points at nothing that exists; only its target text is read, as with the real entries
  // under /proc. Each descriptor name can be used once per pid, because creating a link that
  // exists throws.
  void socketFd(int pid, const std::string& fd, int inode) {
    fs::create_directories(dir_ / (std::to_string(pid) + "/fd"));
    fs::create_symlink(core::Sprintf("socket:[%d]", inode), dir_ / core::Sprintf("%d/fd/%s", pid, fd));
  }
  // A process in the container namespace "ns" (hard links share the inode), listening on
  // 172.17.0.2:3306 through socket inode 500.
  void containerProcess(int pid, const std::string& environ) {
    // The shared file is created once and then linked by each later process, so pids 100 and 101
    // get the same inode and count as one namespace.
    if (!fs::exists(dir_ / "ns")) put("ns", "");
    fs::create_directories(dir_ / (std::to_string(pid) + "/ns"));
    fs::create_hard_link(dir_ / "ns", dir_ / (std::to_string(pid) + "/ns/net"));
    put(std::to_string(pid) + "/environ", environ);
    // This path holds no container id, which leaves the environment as the only source of a label.
    put(std::to_string(pid) + "/cgroup", "0::/\n");
    // The socket is listed only in the process's own table, not in the tree's net/tcp, so a lookup
    // has to go through the namespace path to find it. 020011AC reversed is AC 11 00 02, or
    // 172.17.0.2.
    put(std::to_string(pid) + "/net/tcp", "header\n" + row(0, "020011AC:0CEA", "0A", 500) + "\n");
    socketFd(pid, "3", 500);
  }

  ::orv::testutil::TempDir dir_;
  // Optional, so that the redirection can start in the middle of SetUp and end in the middle of
  // TearDown, instead of lasting as long as the fixture object.
  std::optional<core::Var<std::string>::Override> root_;
};

TEST_F(FakeProcTest, ContainerLabels) {
  // 64 hex digits with capitals among the first 12, so the expected label 0123456789ab shows both
  // the cut to 12 digits and the change to lower case.
  std::string id = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // The environment is tried first and the cgroup file second: HOSTNAME=xyz is not an id, so the
  // docker path supplies the label. The first environment is built with an explicit length of 28
  // because it contains zero bytes, at which a plain literal would end. When nothing fits, the
  // error joins the reason of each method, and wantErr needs to match only a part of it.
  struct Case {
    std::string environ, cgroup, want, wantErr;
  } cases[] = {
      {std::string("A=1\0HOSTNAME= 0123456789AB \0", 28), "", "HN=0123456789ab", ""},
      {"HOSTNAME=xyz", "12:cpu:/\n4:devices:/docker/" + id + "\n", "HN=0123456789ab", ""},
      {"", "4:devices:/lxc/web01/system.slice/x.service\n", "LX=web01", ""},
      // The unified hierarchy (cgroup v2): Docker, Podman and containerd scopes, Docker's cgroupfs path.
      {"", "0::/system.slice/docker-" + id + ".scope\n", "HN=0123456789ab", ""},
      {"", "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + id + ".scope/container\n",
       "HN=0123456789ab", ""},
      {"", "0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-" + id + ".scope", "HN=0123456789ab", ""},
      {"", "0::/docker/" + id + "\n", "HN=0123456789ab", ""},
      {"", "0::/system.slice/docker-" + id.substr(1) + ".scope\n", "", "/docker/ not found; /lxc/ not found"},
      {"", "0::/system.slice/docker.service\n", "", "/docker/ not found; /lxc/ not found"},
      {"", "1:cpu:/\n", "", "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {"HOSTNAME=0123456789", "4:devices:/docker/abc\n", "",
       "invalid environ.HOSTNAME 0123456789; docker id expected len 64: abc; /lxc/ not found"},
      {"", "4:devices:/docker/" + std::string(64, 'g') + "\n", "", "docker id invalid hex: gggg"},
      {"", "x:devices:/docker/" + id + "\n", "", "docker parse LN"},
      {"", "4:devices:/docker/" + id, "", "docker parse EOL"},
      {"", "4:devices:/lxc/localhost/system.slice/a\n", "",
       "lxc invalid id: localhost suffix: localhost/system.slice/a"},
      {"", "4:devices:/lxc/a=b/system.slice/a\n", "", "lxc invalid id: a=b suffix"},
      {"", "4:devices:/lxc/web/user.slice/a\n", "", "lxc invalid suffix: web/user.slice/a"},
      {"", "4:devices:/lxc//system.slice/a\n", "", "lxc parse no '/' suffix: /system.slice/a"},
  };
  for (const auto& c : cases) {
    // The directory is removed first so that no file of the previous case can supply a label.
    fs::remove_all(dir_ / "9");
    put("9/environ", c.environ);
    put("9/cgroup", c.cgroup);
    auto [label, err] = getContainerName(9);
    EXPECT_EQ(label, c.want) << c.cgroup;
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr(c.wantErr)) << c.cgroup;
    }
  }
  fs::remove_all(dir_ / "9");
  // A missing file is reported differently from a file without a usable entry, which the cases
  // above cover.
  EXPECT_EQ(getContainerName(9).second.text(), "environ not found; cgroup not found");
  DisableNamespaces();
  EXPECT_EQ(getContainerName(9).second.text(), "no NS support");
}

TEST_F(FakeProcTest, NamespaceReferenceFallsBackToOwnAndSaysWhy) {
  const std::string self = std::to_string(::getpid());
  fs::remove(dir_ / "1/ns/net");
  // The cases run in this order on one tree: first process 1 is unreadable but this process's own
  // namespace file exists, so support stays on; then both are gone and support goes off.
  struct Case {
    bool own;
    bool enabled;
    std::string line;
  } cases[] = {
      {true, true, "network namespace of process 1 unreadable (stat " + (dir_ / "1/ns/net")},
      {false, false, "container discovery is unavailable: stat " + (dir_ / "1/ns/net")},
  };
  for (const auto& c : cases) {
    if (c.own) {
      put(self + "/ns/net", "");
    } else {
      fs::remove_all(dir_ / self);
    }
    ::orv::testutil::LogCapture logs(log::INFO);
    DisableNamespaces();
    EnableNamespaces();
    EXPECT_EQ(NamespacesEnabled(), c.enabled) << c.line;
    EXPECT_THAT(logs.Text(), HasSubstr(c.line));
    DisableNamespaces();
    EnableNamespaces();
    // The second off and on cycle meets the same condition and must add no line. The next case has
    // a different reason, and that one is logged again.
    EXPECT_EQ(logs.Lines().size(), 1u) << "said once: " << logs.Text();
  }
  // A container is told from this process's namespace.
  put(self + "/ns/net", "");
  DisableNamespaces();
  EnableNamespaces();
  containerProcess(100, "HOSTNAME=0123456789AB");
  EXPECT_EQ(GetProcessBindingsText(100, 1, "mysqld", false), "HN=0123456789ab@(172.17.0.2:3306)");
}

TEST_F(FakeProcTest, HostSocketsInDescriptorNameOrder) {
  // Ports 0050, 0051 and 0052 are 80, 81 and 82; the last row has state 01, so port 82 must not
  // appear in the answer.
  put("net/tcp", "header\n" + row(0, "0100007F:0050", "0A", 101) + "\n" + row(1, "0100007F:0051", "0A", 102) + "\n" +
                     row(2, "0100007F:0052", "01", 103) + "\n");
  socketFd(5, "9", 101);
  socketFd(5, "10", 102);
  socketFd(5, "11", 103);
  // Descriptor names are compared as text, where "10" sorts before "9", so port 81 of descriptor
  // 10 comes first.
  EXPECT_EQ(GetProcessBindingsText(5, 1, "x", false), "127.0.0.1:81,127.0.0.1:80") << "fd 10 before fd 9";
  EXPECT_EQ(GetProcessBindingsText(5, 1, "x", true), "127.0.0.1:80,127.0.0.1:81");
  // All three descriptors are returned here, including the one that isn't listening: the choice by
  // state is made later, against the table rows.
  EXPECT_EQ(getOpenFiles(5).size(), 3u);
}

TEST_F(FakeProcTest, ContainerProcessIsAnsweredFromItsOwnTables) {
  containerProcess(100, "HOSTNAME=0123456789AB");
  EXPECT_EQ(GetProcessBindingsText(100, 1, "mysqld", false), "HN=0123456789ab@(172.17.0.2:3306)");

  // A second process in the same namespace holding the same socket: no longer unique.
  containerProcess(101, "HOSTNAME=0123456789AB");
  ::orv::testutil::LogCapture logs(log::INFO);
  EXPECT_EQ(GetProcessBindingsText(100, 1, "mysqld", false), "");
  EXPECT_THAT(logs.Text(), HasSubstr("expected a single pid (100) to match \"HN=0123456789ab@(172.17.0.2:3306)\", "
                                     "but got 2: [100 101]"));
  // The search goes by text form, so a value parsed from a string finds the same processes as one
  // built from the tables.
  EXPECT_EQ(getBindingsPIDs(*ParseBindings("HN=0123456789ab@(172.17.0.2:3306)", false), false),
            (std::vector<int>{100, 101}));
}

TEST_F(FakeProcTest, ContainerWithoutLabelGivesNone) {
  containerProcess(100, "PATH=/bin");
  ::orv::testutil::LogCapture logs(log::INFO);
  // The addresses can be read, but without a label they would look like host addresses, so the
  // lookup gives none and logs the reason.
  EXPECT_EQ(GetProcessBindingsText(100, 1, "mysqld", false), "");
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot retrieve container name:environ.HOSTNAME not found ; /docker/ not found"));
}

TEST_F(FakeProcTest, ReadIOStats) {
  // Lines without a colon, a name or a value are passed over, and counters not mentioned stay 0.
  // It is an error when no counter at all is found, as with "rchar:1", which lacks the blank after
  // the colon, or when a value is not a number, as with "12x".
  struct Case {
    std::string text, wantErr;
    ioStats want;
  } cases[] = {
      {"rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\ncancelled_write_bytes: 7\n", "",
       {1, 2, 3, 4, 5, 6, 7}},
      {"  wchar: 20  \nnoise\n: 5\nrchar: \n", "", {0, 20, 0, 0, 0, 0, 0}},
      {"cancelled_write_bytes: 9", "", {0, 0, 0, 0, 0, 0, 9}},
      {"nothing here\nrchar:1\n", "failed to parse any IO counters", {}},
      {"rchar: 12x\n", "parsing \"12x\": invalid syntax", {}},
  };
  // One reader serves all cases, so bytes or an end state left over from one file would show up in
  // the next.
  LineReader reader;
  for (const auto& c : cases) {
    put("7/io", c.text);
    auto [st, err] = ReadIOStats(7, reader);
    if (!c.wantErr.empty()) {
      EXPECT_THAT(err.text(), HasSubstr(c.wantErr)) << c.text;
      continue;
    }
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(std::tie(st.Rchar, st.Wchar, st.Syscr, st.Syscw, st.ReadBytes, st.WriteBytes, st.CancelledWriteBytes),
              std::tie(c.want.Rchar, c.want.Wchar, c.want.Syscr, c.want.Syscw, c.want.ReadBytes, c.want.WriteBytes,
                       c.want.CancelledWriteBytes))
        << c.text;
  }
  EXPECT_TRUE(ReadIOStats(8, reader).second) << "no such process";
}

TEST(DescriptorCountTest, CountsOpenDescriptors) {
  EXPECT_TRUE(fastDescriptorCount()) << "the start-up trial on this process should succeed on Linux";
  // Only differences are compared, as the starting number depends on how the tests were launched.
  // A descriptor that the count itself opens is in every reading and cancels out.
  int before = getFileDescriptorCount(::getpid());
  ASSERT_GT(before, 2);
  std::vector<int> fds;
  for (int i = 0; i < 300; i++) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(getFileDescriptorCount(::getpid()), before + 300);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(getFileDescriptorCount(::getpid()), before);
  // This number is above the largest pid Linux can assign, so the directory can't exist and the
  // count falls back to 0.
  EXPECT_EQ(getFileDescriptorCount(999999999), 0);
}

}  // namespace
}  // namespace orv::sys::ps
