// Helpers for whole-program tests of the agent: child processes with their output in files, the
// local service as the API, and bounded waits. Compiled into the test binary only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/records.h"
#include "testutil/testutil.h"

namespace orv::agent::testutil {

using namespace std::chrono_literals;
using apiclient::Json;

inline const std::string kBuildDir = ORV_BUILD_DIR;
// The version this build gives the daemon.
inline const std::string kVersion = ORV_VERSION;
inline const std::string kKeeper = kBuildDir + "/orv-keeper";
inline const std::string kProbe = kBuildDir + "/keeper_probe";
inline const std::string kStub = kBuildDir + "/handoff_stub";
inline const std::string kLocalService = kBuildDir + "/orv-localservice";

// Makes this process the reaper of the orphans of its children (daemon stages), so that their
// exit status can be read and none is left behind as a zombie.
void BecomeSubreaper();

// The exit status of process pid once it has ended (128 + signal number for a signal), reaping
// it; nullopt when it did not end within limit. pid must be a child (or an orphan of one).
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit);
// SIGKILL and reap; nothing unless pid is a child (or adopted orphan) not yet reaped.
void KillAndReap(pid_t pid);
// Whether pid is running (not ended, not a zombie).
bool Running(pid_t pid);

// Waits until pred holds, checking every 20 ms; false when limit passes first.
using ::orv::testutil::Eventually;

// A program started by a test: standard input /dev/null, standard output and error into files.
// The destructor kills it by pid when it still runs.
class Proc {
 public:
  // env entries are added to (or replace) a copy of this process's environment from which the
  // agent's own variables have been removed.
  static std::unique_ptr<Proc> Start(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env, const std::string& outDir);
  ~Proc();
  pid_t Pid() const { return pid_; }
  std::optional<int> Wait(std::chrono::milliseconds limit = 10s);
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Proc() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// The local service as a child process on a free loopback port.
class LocalService {
 public:
  // args are added to the service's command line (--demo, ...).
  static std::unique_ptr<LocalService> Start(const std::string& dir, const std::vector<std::string>& args = {});
  ~LocalService();
  const std::string& APIURI() const { return apiURI_; }
  const std::string& CDNURI() const { return cdnURI_; }
  // The security gateway stand-in.
  const std::string& SGURI() const { return sgURI_; }
  const std::string& Token() const { return token_; }

  // The control API; "" on a failed request.
  Json Ctl(const std::string& method, const std::string& path, const Json& body = Json());
  // The API itself, for preparing state (a host created with a gzip-compressed body).
  Json CreateHost(const apiclient::Host& h);
  // Logged requests with that method whose path matches the glob, except those of CreateHost.
  std::vector<Json> Requests(const std::string& method, const std::string& pathGlob);
  // Injects a fault (see the local service's usage text).
  void Fault(const Json& fault);
  // Publishes bytes as release version of program name; false when the service refused it.
  bool Publish(const std::string& name, const std::string& version, const std::string& bytes);

 private:
  LocalService() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string apiURI_, cdnURI_, sgURI_, token_, errPath_;
};

// The MD5 host UUID of a host name.
std::string HostUUID(const std::string& hostname);
// The OS host record of a machine of that name, as the agent registers it (linux, amd64).
apiclient::Host OsHostRecord(const std::string& hostname);
// The kernel release, as the agent reads it.
std::string KernelRelease();
// Whether another process holds the exclusive lock of path.
bool LockHeldElsewhere(const std::string& path);
// The processor list of a process ("Cpus_allowed_list" of its status).
std::string AllowedCpus(pid_t pid);
// The executable a process runs.
std::string Exe(pid_t pid);
// The pid in a pid file, 0 when unreadable.
pid_t PidFromFile(const std::string& path);
// The pid named ("pid[N]") in the first log line holding text; 0 when there is none.
pid_t PidOfLine(const std::string& log, const std::string& text);
// Number of occurrences of needle in text.
int Count(const std::string& text, const std::string& needle);

}  // namespace orv::agent::testutil

#include <gtest/gtest.h>

namespace orv::agent::testutil {

// A local service, a private directory for every path the agent uses, and a host name of the
// test's own. Processes whose pids a test learns (daemon stages, new versions) are added to
// Reap and killed by pid at the end.
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The agent's arguments: API, every directory, the host name, then extra.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}, bool foreground = true,
                                bool token = true) const;
  std::unique_ptr<Proc> StartAgent(const std::vector<std::string>& extra, bool foreground = true,
                                   const std::map<std::string, std::string>& env = {},
                                   const std::string& program = kKeeper);

  std::string LogPath() const { return dir.Path() + "/log/orv-keeper.log"; }
  std::string PidPath() const { return dir.Path() + "/run/orv-keeper.pid"; }
  std::string LockPath() const { return dir.Path() + "/lock/orv-keeper"; }
  std::string Log() const { return ::orv::testutil::ReadFile(LogPath()); }
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = 10s) const;
  // Waits until n check-ins have arrived (the run phase's services run by then).
  bool CheckinsReach(std::size_t n, std::chrono::milliseconds limit = 10s);
  // The number of logged requests (as Requests), once it has reached at least want or two
  // seconds have passed: the service logs a request just after its answer has gone out.
  std::size_t RequestCount(const std::string& method, const std::string& pathGlob, std::size_t want);
  // The messages of the events of a type.
  std::vector<std::string> Events(const std::string& type);

  ::orv::testutil::TempDir dir;
  std::unique_ptr<LocalService> svc;
  std::string hostname;
  std::vector<pid_t> reap;
};

}  // namespace orv::agent::testutil
