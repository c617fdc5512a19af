// Test helper: a real moto_server on a free loopback port, started and stopped by the test.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "aws/aws.h"

namespace orv::aws::testutil {

class MotoServer {
 public:
  MotoServer() = default;
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;
  ~MotoServer() { Stop(); }

  // Whether moto_server is on the PATH. Tests that need it skip themselves when it is not, with
  // SkipText() as the reason, so the suite passes on a machine that lacks it.
  static bool Available();
  static std::string SkipText();
  // Starts the server with extra environment entries ("NAME=value"). Returns an empty text on
  // success, else what went wrong (naming moto_server when it is not installed).
  std::string Start(const std::vector<std::string>& extraEnv = {});
  // Stops the server by its pid (SIGTERM, then SIGKILL after 10 s) and reaps it.
  void Stop();
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string startOnce(const std::string& bin, const std::vector<std::string>& extraEnv);

  int port_ = 0;
  std::string log_;
};

// An environment for aws::getenv made of a map; swap it in for the test's scope.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  core::Var<std::function<std::optional<std::string>(const std::string&)>>::Override guard =
      aws::getenv.Swap([this](const std::string& k) -> std::optional<std::string> {
        auto it = vars.find(k);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
};

// Fixed credentials for a moto server that does not check signatures.
Credentials DummyCredentials();

// Makes an IAM user with an access key allowed to do everything, on a server started with
// INITIAL_NO_AUTH_ACTION_COUNT=3 (the three set-up calls are the unauthenticated ones).
core::Result<Credentials> MakeMotoUser(const std::string& url);

}  // namespace orv::aws::testutil
