/*
 * Checks what the sys functions report about the machine and the process against fixed tables,
 * uname and known descriptors. The kernel version behind the open lock and the argument list are
 * process-wide, so the tests that change them put a usable value back before they end. The other
 * tests work on a temporary directory, literal status texts or error values.
 */
#include "sys/host.h"
#include "sys/kernel.h"
#include "sys/process.h"
#include "sys/random.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.h"
#include "core/format.h"
#include "sys/errors.h"
#include "testutil/basics.h"

namespace orv::sys {
namespace {

TEST(SysTest, SetReleaseParsesAndDecidesSupport) {
  // Trailing zero numbers are dropped, so "3.0.0" gives {3} and "0" gives an empty version. An
  // empty number, as in "5..1", or one too large for unsigned voids the whole version, which then
  // counts as unsupported.
  struct Case {
    std::string release;
    std::vector<unsigned> version;
    bool supported;
  } cases[] = {
      {"5.15.0-91-generic", {5, 15}, true},
      {"2.6.32-754.el6.x86_64", {2, 6, 32}, true},
      {"2.6.18-400.el5", {2, 6, 18}, false},
      {"2.6.23", {2, 6, 23}, true},
      {"2.6", {2, 6}, false},
      {"3", {3}, true},
      {"3.0.0", {3}, true},
      {"0", {}, false},
      {"", {}, false},
      {"5..1", {}, false},
      {"linux", {}, false},
      {"99999999999.1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    SetRelease(c.release);
    EXPECT_EQ(KernelVersion(), c.version);
    EXPECT_EQ(KernelSupported(), c.supported);
    // The open lock is a real mutex exactly on unsupported kernels.
    auto l = OpenLock();
    EXPECT_EQ(l.owns_lock(), !c.supported);
  }
  // The last case leaves an empty, unsupported version recorded; without this step later code in
  // the process would take the real mutex.
  SetRelease(GetOsRelease().first);
  EXPECT_TRUE(KernelSupported());
}

TEST(SysTest, HostFacts) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  auto [info, err] = NewHostInfo("");
  ASSERT_FALSE(err);
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.Architecture, "amd64");
  EXPECT_EQ(info.Hostname, u.nodename);
  EXPECT_EQ(info.Version, u.release);
  EXPECT_EQ(GetOsRelease().first, u.release);

  // A forced name is the host's identity, whatever the system calls itself.
  auto [forced, ferr] = NewHostInfo("db-primary");
  ASSERT_FALSE(ferr);
  EXPECT_EQ(forced.Hostname, "db-primary");
  // With uuid empty the digest is taken of Hostname; once uuid is set below, it takes precedence
  // and the digest changes.
  EXPECT_EQ(forced.GetUUID(), "04d8947afcac0b719c4694c48ea68e1c");
  forced.uuid = "platform-id";
  EXPECT_NE(forced.GetUUID(), "04d8947afcac0b719c4694c48ea68e1c");
}

TEST(SysTest, ReadlinkLongTargetsAndErrors) {
  testutil::TempDir dir;
  // The full target has 1 + 300 + 4 = 305 bytes, so a result cut at a 256-byte buffer would not
  // match. The target need not exist.
  std::string target(300, 'x');
  target = "/" + target + "/end";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  auto [got, err] = Readlink(dir / "link");
  ASSERT_FALSE(err);
  EXPECT_EQ(got, target);

  auto [none, nerr] = Readlink(dir / "missing");
  EXPECT_EQ(nerr.text(), "readlink " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(nerr), ENOENT);
}

TEST(SysTest, Privileges) {
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  // Kind 5 has no capability rule, so only root passes.
  EXPECT_EQ(CurrentProcessHasPrivileges(5), ::geteuid() == 0);
  // Capability 13 is bit 0x20 of the second-to-last byte of CapEff.
  EXPECT_TRUE(detail::StatusHasCap13("Name:\tx\nCapEff:\t0000000000002000\n"));
  EXPECT_FALSE(detail::StatusHasCap13("CapEff:\t0000000000001000\n"));
  // An unreadable CapEff line does not end the search: the later one counts, blanks around it are
  // ignored, and ffff includes 2000.
  EXPECT_TRUE(detail::StatusHasCap13("CapEff:\tzz\nCapEff:  000000000000ffff  \n"));
  EXPECT_FALSE(detail::StatusHasCap13("CapPrm:\t000001ffffffffff\n"));
  // Here 20 is the last byte, not the second-to-last, so the bit does not count.
  EXPECT_FALSE(detail::StatusHasCap13("CapEff:\t20\n"));
}

TEST(SysTest, ErrnoTexts) {
  EXPECT_EQ(Errno(EAGAIN).text(), "resource temporarily unavailable");
  EXPECT_EQ(Errno(ESRCH).text(), "no such process");
  EXPECT_EQ(SyscallError("wait", ECHILD).text(), "wait: no child processes");
  auto err = core::Errorf("error opening %s: %w", "/x", PathError("open", "/x", ENOENT));
  EXPECT_EQ(err.text(), "error opening /x: open /x: no such file or directory");
  // The number is found through the wrapping done by %w; an error that carries none gives 0.
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_EQ(ErrnoOf(core::Error::New("plain")), 0);
}

TEST(SysTest, ProcessWideValues) {
  ASSERT_FALSE(Args().empty());
  EXPECT_NE(Args()[0].find("orv_unit_tests"), std::string::npos);
  // Once main has given its arguments, they are the ones used (a new process image or a daemon
  // stage is started with them), whatever the kernel's copy says.
  const auto fromKernel = Args();
  SetArgs({"/usr/local/bin/orv-keeper", "--foreground", "--api-uri=http://127.0.0.1:1/api"});
  EXPECT_EQ(Args(), (std::vector<std::string>{"/usr/local/bin/orv-keeper", "--foreground",
                                               "--api-uri=http://127.0.0.1:1/api"}));
  // Later users of Args must not see the made-up list.
  SetArgs(fromKernel);
  EXPECT_EQ(provider::file::Stdin()->OsFile(), 0);
  EXPECT_EQ(provider::file::Stdout()->OsFile(), 1);
  EXPECT_EQ(provider::file::Stderr()->OsFile(), 2);
  for (int i = 0; i < 100; i++) {
    auto v = RandInt63n(7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
  }
}

}  // namespace
}  // namespace orv::sys
