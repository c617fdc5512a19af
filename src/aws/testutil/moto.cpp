#include "aws/testutil/moto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "testutil/testutil.h"

extern char** environ;

namespace orv::aws::testutil {
namespace {

// The first executable match in PATH order wins. Empty entries are skipped, so the current
// directory is not searched through them.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Tests only that a connection is completed, without sending a request. Each try uses a new
// socket.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string readLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool MotoServer::Available() { return !findOnPath("moto_server").empty(); }

std::string MotoServer::SkipText() {
  return "moto_server is not installed (Python package moto with its server extra; scripts/install-deps.sh "
         "installs it where pip can reach its index): AWS test skipped";
}

std::string MotoServer::Start(const std::vector<std::string>& extraEnv) {
  std::string bin = findOnPath("moto_server");
  if (bin.empty()) {
    return "moto_server not found on PATH: the AWS tests need the moto server (Python package moto with its "
           "server extra)";
  }
  // The port is free when chosen but can be taken by a parallel test before moto binds it; moto
  // then exits with "Address already in use" while the other program answers the port. So the
  // server is up only when it says so itself, and a taken port means another try.
  std::string last;
  for (int attempt = 0; attempt < 3; attempt++) {
    last = startOnce(bin, extraEnv);
    if (last.empty()) return "";
    if (last.find("in use") == std::string::npos) return last;
  }
  return last;
}

std::string MotoServer::startOnce(const std::string& bin, const std::vector<std::string>& extraEnv) {
  port_ = ::orv::testutil::FreePort();
  if (port_ == 0) return "no free loopback port";
  log_ = (std::filesystem::temp_directory_path() /
          ("orv-moto-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".log"))
             .string();
  std::vector<std::string> envs;
  for (char** e = ::environ; e && *e; e++) envs.emplace_back(*e);
  envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> args{bin, "-H", "127.0.0.1", "-p", std::to_string(port_)};
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return "fork failed";
  if (pid_ == 0) {
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execve(bin.c_str(), av.data(), ev.data());
    ::_exit(127);
  }
  // Wait (bounded) until it announces its own listener and accepts connections, or exits.
  const std::string running = "Running on http://127.0.0.1:" + std::to_string(port_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      std::string text = "moto_server exited at start: " + readLog(log_);
      ::unlink(log_.c_str());
      log_.clear();
      return text;
    }
    if (readLog(log_).find(running) != std::string::npos && accepts(port_)) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Stop();
  return "moto_server did not start listening within 60 s";
}

void MotoServer::Stop() {
  // The guard makes repeated calls harmless and matters for -1 in particular: kill with that pid
  // would signal every process the user may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait may block without a deadline.
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  // Handled apart from the pid, because a server that exited at start leaves a log but no pid.
  if (!log_.empty()) {
    ::unlink(log_.c_str());
    log_.clear();
  }
}

Credentials DummyCredentials() {
  Credentials c;
  c.AccessKeyID = "AKIDTESTTESTTEST";
  c.SecretAccessKey = "dummy-secret-not-checked";
  c.Source = "test";
  return c;
}

// The user must exist before it can get a key or a policy. The three calls use up the
// unauthenticated allowance, so a further call here would need a higher count at server start.
core::Result<Credentials> MakeMotoUser(const std::string& url) {
  Config cfg;
  cfg.Region = "us-east-1";
  cfg.Credentials = StaticCredentials(DummyCredentials());
  Client iam(cfg, "IAM", "iam", url);
  if (auto [b, err] = iam.CallQuery("CreateUser", "2010-05-08", {{"UserName", "orv-test"}}); err) return {{}, err};
  auto [keyXML, kerr] = iam.CallQuery("CreateAccessKey", "2010-05-08", {{"UserName", "orv-test"}});
  if (kerr) return {{}, kerr};
  const char* policy = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
  if (auto [b, err] = iam.CallQuery("PutUserPolicy", "2010-05-08",
                                    {{"UserName", "orv-test"}, {"PolicyName", "all"}, {"PolicyDocument", policy}});
      err) {
    return {{}, err};
  }
  pugi::xml_document doc;
  doc.load_string(keyXML.c_str());
  // If the answer does not parse or has no such element, this is a null node and both keys read as
  // empty, which the Valid check below turns into an error.
  auto key = doc.find_node([](const pugi::xml_node& n) { return std::string_view(n.name()) == "AccessKey"; });
  Credentials c;
  c.AccessKeyID = key.child("AccessKeyId").text().as_string();
  c.SecretAccessKey = key.child("SecretAccessKey").text().as_string();
  c.Source = "moto user";
  if (!c.Valid()) return {{}, core::Error::New("moto gave no access key")};
  return {c, {}};
}

}  // namespace orv::aws::testutil
