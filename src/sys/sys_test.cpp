#include "sys/sys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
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
  EXPECT_EQ(forced.GetUUID(), "04d8947afcac0b719c4694c48ea68e1c");
  forced.uuid = "platform-id";
  EXPECT_NE(forced.GetUUID(), "04d8947afcac0b719c4694c48ea68e1c");
}

TEST(SysTest, ReadlinkLongTargetsAndErrors) {
  testutil::TempDir dir;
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
  EXPECT_EQ(CurrentProcessHasPrivileges(5), ::geteuid() == 0);
  // Capability 13 is bit 0x20 of the second-to-last byte of CapEff.
  EXPECT_TRUE(detail::StatusHasCap13("Name:\tx\nCapEff:\t0000000000002000\n"));
  EXPECT_FALSE(detail::StatusHasCap13("CapEff:\t0000000000001000\n"));
  EXPECT_TRUE(detail::StatusHasCap13("CapEff:\tzz\nCapEff:  000000000000ffff  \n"));
  EXPECT_FALSE(detail::StatusHasCap13("CapPrm:\t000001ffffffffff\n"));
  EXPECT_FALSE(detail::StatusHasCap13("CapEff:\t20\n"));
}

TEST(SysTest, ErrnoTexts) {
  EXPECT_EQ(Errno(EAGAIN).text(), "resource temporarily unavailable");
  EXPECT_EQ(Errno(ESRCH).text(), "no such process");
  EXPECT_EQ(SyscallError("wait", ECHILD).text(), "wait: no child processes");
  auto err = core::Errorf("error opening %s: %w", "/x", PathError("open", "/x", ENOENT));
  EXPECT_EQ(err.text(), "error opening /x: open /x: no such file or directory");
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

// The second within [t, t + n) for entropy e, computed here from the definition.
Ts chosen(Ts t, Ts n, std::uint32_t e) {
  Ts v = t + e;
  unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  unsigned char d[EVP_MAX_MD_SIZE];
  EVP_Digest(in, 4, d, nullptr, EVP_md5(), nullptr);
  Ts r = (Ts(d[0]) << 24) | (Ts(d[1]) << 16) | (Ts(d[2]) << 8) | Ts(d[3]);
  return t + r % n;
}

std::uint32_t entropyFor(Ts window, Ts offset) {
  for (std::uint32_t e = 0; e < 1000000; e++) {
    if (chosen(window, 60, e) == window + offset) return e;
  }
  throw std::runtime_error("no entropy found");
}


class feedTimer : public core::clock::Timer {
 public:
  explicit feedTimer(core::Chan<core::clock::Time> c) : c_(std::move(c)) {}
  core::Chan<core::clock::Time> C() const override { return c_; }
  bool Stop() override { return true; }
  void Reset(core::Duration) override {}

 private:
  core::Chan<core::clock::Time> c_;
};

core::clock::Time at(Ts t, core::Duration extra = {}) {
  return core::clock::FromUnixNano(static_cast<std::int64_t>(t) * 1000000000LL + extra.count());
}

// One delivery per window of 60 seconds at its chosen second; a window whose second lies before
// the start is skipped, and a window whose second is its very first one still gets one delivery.
TEST(SysTest, RandomTickerDeliversOncePerWindow) {
  const Ts base = 1700000000 - 1700000000 % 60 + 600;  // a minute start
  struct Case {
    const char* name;
    std::uint32_t entropy;
  } cases[] = {
      {"chosen second 5 of the start minute", entropyFor(base, 5)},
      {"chosen second 0 of the next minute", entropyFor(base + 60, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start 9.5 seconds into the minute: counting begins at second 10.
    auto fake = std::make_shared<core::clock::FakeClock>(at(base + 9, std::chrono::milliseconds(500)));
    auto g = core::clock::provider.Swap(fake);
    core::Chan<core::clock::Time> ticks(0);
    auto tg = secondTicker.Swap([ticks] { return std::make_shared<feedTimer>(ticks); });

    auto [ticker, err] = RandomTick(60, {c.entropy});
    ASSERT_FALSE(err);
    ASSERT_TRUE(fake->WaitForTimers(1));
    fake->Advance(std::chrono::milliseconds(500));

    const Ts first = base + 10, last = base + 200;
    std::vector<Ts> got, want;
    for (Ts w = base; w <= last; w += 60) {
      Ts s = chosen(w, 60, c.entropy);
      // Counting starts with the tick after `first`.
      if (s >= first && s <= last) want.push_back(s == first ? first + 1 : s);
    }
    for (Ts s = first + 1; s <= last + 1; s++) {
      fake->Advance(std::chrono::seconds(1));
      // The ticker takes each tick only when it is done with the previous one.
      ASSERT_TRUE(ticks.SendFor(at(s), std::chrono::seconds(5))) << "second " << s;
      while (auto v = ticker->C().TryRecv()) got.push_back(*v);
    }
    EXPECT_EQ(got, want);
    ticker->Stop();
    bool closed = false;
    EXPECT_FALSE(ticker->C().RecvFor(std::chrono::seconds(5), &closed));
    EXPECT_TRUE(closed);
  }
}

TEST(SysTest, RandomTickerRefusesZeroInterval) {
  auto [ticker, err] = RandomTick(0, {1});
  EXPECT_EQ(ticker, nullptr);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace orv::sys
