// The daemon over HTTPS against a service that keeps idle connections open: its polls and
// check-ins go over the connections it already has instead of a new connection (and TLS
// handshake) per request. The local service numbers the connections and counts the handshakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "agent/testutil/keeper.h"
#include "xnet/xnet.h"

namespace orv::agent::testutil {
namespace {

using ::testing::StartsWith;

// The control API of an HTTPS service, trusting only the certificate it wrote.
class httpsCtl {
 public:
  httpsCtl(const std::string& baseURL, const std::string& certFile, const std::string& token)
      : base_(baseURL), token_(token) {
    xnet::TransportConfig cfg;
    cfg.rootsPEM = ::orv::testutil::ReadFile(certFile);
    client_.transport = std::make_shared<xnet::Transport>(std::move(cfg));
    client_.timeout = 10s;
  }
  Json Get(const std::string& path) const {
    xnet::Request req;
    req.url = base_ + "/_ctl" + path;
    req.header.Set("Authorization", "Bearer " + token_);
    auto [resp, err] = client_.Do(req);
    if (err || resp->StatusCode != 200) return Json();
    auto [j, jerr] = apiclient::ParseJSON(resp->Body);
    return jerr ? Json() : j;
  }

 private:
  std::string base_, token_;
  xnet::HttpClient client_;
};

TEST_F(KeeperTest, PollsAndCheckInsOverHttpsKeepTheirConnections) {
  const std::string cert = dir.Path() + "/service-cert.pem";
  svc = LocalService::Start(dir.Path(), {"--https", "--keep-alive=30s", "--write-cert=" + cert});
  ASSERT_THAT(svc->APIURI(), StartsWith("https://")) << ::orv::testutil::ReadFile(dir.Path() + "/localservice.err");
  const std::string base = svc->APIURI().substr(0, svc->APIURI().rfind("/api"));
  httpsCtl ctl(base, cert, svc->Token());

  // The daemon has no option to trust one more certificate; the handshakes are the same without
  // the check.
  auto keeper = StartAgent({"--skip-certs", "--log-type=stderr", "--config-poll-interval=1s", "--checkin-interval=2s"});
  std::size_t polls = 0, checkins = 0;
  Json log;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    log = ctl.Get("/requests");
    polls = checkins = 0;
    if (log.is_object() && log["data"].is_array()) {
      for (const auto& e : log["data"]) {
        const std::string path = e.value("path", "");
        if (e.value("method", "") == "GET" && path.ends_with("/agents")) polls++;
        if (path.ends_with("/checkin")) checkins++;
      }
    }
    if (polls >= 8 && checkins >= 3) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(polls, 8u) << keeper->Stderr();
  ASSERT_GE(checkins, 3u) << keeper->Stderr();

  // Every request of the daemon, start-up included, went over one of a few connections: one
  // for each of its tasks that had a request out at the same moment, never one per request.
  std::set<std::uint64_t> conns;
  for (const auto& e : log["data"]) {
    ASSERT_TRUE(e.contains("conn") && e.contains("tlsResumed")) << e.dump();
    conns.insert(e["conn"].get<std::uint64_t>());
  }
  EXPECT_GE(log["data"].size(), 20u);
  EXPECT_LE(conns.size(), 3u) << log.dump();

  // Each connection, the control API's too, shook hands once.
  Json info = ctl.Get("/info");
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["tlsHandshakes"], info["connections"]) << info.dump();
}

}  // namespace
}  // namespace orv::agent::testutil
