// Name resolution against a DNS server that never answers ends within the dial time-out, for the
// HTTP transport and for Dial alike.
//
// The checks run in a copy of this test program inside a mount and network namespace of its own
// (unshare(1)), where /etc/resolv.conf names 127.0.0.1 and a UDP socket there takes every query
// and answers none.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.h"
#include "testutil/testutil.h"
#include "xnet/conn.h"
#include "xnet/http.h"
#include "xnet/xnet.h"

namespace orv::xnet {
namespace {

using namespace std::chrono_literals;
constexpr const char* kInnerEnv = "ORV_SILENT_RESOLVER_INNER";
constexpr const char* kName = "db.silent-resolver.test";

TEST(SilentResolver, LookupsEndWithinTheDialTimeout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces";
  std::string unshare = testutil::FindBinary("unshare");
  ASSERT_FALSE(unshare.empty()) << "unshare not found: install the util-linux package";
  testutil::TempDir dir;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto [p, err] = testutil::Process::Start(
      {unshare, "--mount", "--net", "--", self, "--gtest_filter=SilentResolver.InNamespace"}, dir.Path() + "/inner.log",
      {std::string(kInnerEnv) + "=" + dir.Path()});
  ASSERT_FALSE(err) << err.text();
  int status = -1;
  for (int i = 0; i < 300 && (status = p->TryWait()) < 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, 0) << p->Output();
  EXPECT_NE(p->Output().find("[  PASSED  ] 1 test"), std::string::npos) << p->Output();
}

// Runs only inside the namespaces made above.
TEST(SilentResolver, InNamespace) {
  const char* tmp = std::getenv(kInnerEnv);
  if (!tmp) GTEST_SKIP() << "run by SilentResolver.LookupsEndWithinTheDialTimeout";
  const std::string conf = std::string(tmp) + "/resolv.conf";
  testutil::WriteFile(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", 0644);
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  // The namespace's loopback, up, with a DNS "server" that reads nothing and answers nothing.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  Settings set;
  set.dialTimeout = 1s;
  set.clientTimeout = 20s;
  ASSERT_FALSE(NetSetup(set));
  struct check {
    const char* what;
    std::function<core::Error()> run;
    std::string want;
  };
  const std::string url = core::Sprintf("http://%s/x", kName);
  const std::vector<check> checks = {
      {"transport",
       [&] {
         Request req;
         req.url = url;
         return DefaultClient()->Do(req).second;
       },
       core::Sprintf("Get \"%s\": dial tcp: lookup %s: i/o timeout", url, kName)},
      {"Dial",
       [] { return xnet::Dial(nullptr, "tcp", core::Sprintf("%s:5432", kName), 1s, core::Duration::zero()).second; },
       core::Sprintf("dial tcp: lookup %s: i/o timeout", kName)},
  };
  for (const auto& c : checks) {
    auto start = std::chrono::steady_clock::now();
    auto err = c.run();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.text(), c.want) << c.what;
    EXPECT_LT(took, 5s) << c.what << ": the resolver's own 30 s time-out held it";
  }
  ::close(s);
}

}  // namespace
}  // namespace orv::xnet
