// Test helpers for program releases and instances: a download host on loopback with faults on
// request, the report the sample agent writes, a log capture, and a plain option set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "log/log.h"
#include "supervisor/program/program.h"

namespace httplib {
class Server;
}

namespace orv::supervisor::program::testutil {

// Serves registered files over HTTP on 127.0.0.1; a path may be given a fault instead.
class DownloadHost {
 public:
  enum class Fault {
    None,
    NotFound,     // 404
    ServerError,  // 500
    Truncated,    // announces the full length, sends half, closes
    Slow,         // sends half, then stalls until the host stops
  };

  DownloadHost();
  ~DownloadHost();
  DownloadHost(const DownloadHost&) = delete;
  DownloadHost& operator=(const DownloadHost&) = delete;

  void Put(const std::string& path, std::string bytes);
  void SetFault(const std::string& path, Fault f);
  // GET requests seen for a path.
  int Requests(const std::string& path);
  int TotalRequests();
  // "http://127.0.0.1:PORT/"
  std::string URI() const;

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  core::Signal stop_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> counts_;
};

// One block of the sample agent's report.
struct AgentReport {
  int pid = 0;
  std::string argv0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the variables it looks at, when set
  std::map<int, std::string> fds;          // descriptor -> "MODE TARGET", e.g. "r /dev/null"
  std::string lock;                        // "3 held"
};
// Complete blocks of a report file, in order (none when it does not exist).
std::vector<AgentReport> ReadReports(const std::string& path);

// Captures log lines at a level for a scope.
class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::DEBUG);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines();
  // Lines containing the text.
  std::vector<std::string> Matching(const std::string& text);
  // Waits (at most limit) for a line containing the text.
  bool WaitFor(const std::string& text, core::Duration limit);

 private:
  class sink;
  std::shared_ptr<sink> sink_;
  std::shared_ptr<log::Sink> prev_;
  log::LogLevel prevLevel_;
};

struct ProgramConfig : program::Config {
  std::string installDir, cdnURI, downloadDir;
  bool noUpgrades = false;
  minisign::KeysPtr keys;
  minisign::KeysPtr ReleaseKeys() const override { return keys; }
  std::string AgentInstallDir() const override { return installDir; }
  std::string CDNURI() const override { return cdnURI; }
  std::string DownloadDir() const override { return downloadDir; }
  bool NoUpgrades() const override { return noUpgrades; }
};

// The sample agent binary and its SHA-256 sum.
std::string SampleAgentPath();
std::string SampleAgentBytes();
std::string Sha256Hex(const std::string& bytes);

}  // namespace orv::supervisor::program::testutil
