// The status socket: the running daemon answers "status" on a Unix socket in
// its pid directory with a JSON record of its state (version, uptime, host,
// last poll and check-in, each agent instance, discovery, commands), and
// `orv-keeper --status` / `--status-json` asks it.
//
// Only root and the daemon's own user may ask: the socket file is mode 0600 and
// the daemon checks the peer's credentials of every connection. The socket
// answers nothing but that one request.
//
//   auto [srv, err] = StatusServer::Start(statusSocketPath(), [&] { return
//   gatherStatus(...); });
//   ...                       // srv's destructor stops answering and
//   removes the socket int code = statusCommand(*opts, false);  // 0 shown, 3
//   not running, 4 refused or failed
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "service/command/command.h"
#include "service/discover/discover.h"
#include "supervisor/supervisor.h"

namespace orv::agent {

// The request the socket answers, and the longest request line read.
inline constexpr const char *kStatusRequest = "status";
inline constexpr std::size_t kStatusRequestMax = 64;
// The largest answer a client reads.
inline constexpr std::size_t kStatusAnswerMax = 1 << 20;
// How long either side waits for the other to send or take bytes.
inline constexpr core::Duration kStatusIOTimeout = std::chrono::seconds(2);

// Exit statuses of the status command.
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusFailed = 4;

// pid-dir/AppName.sock
std::string statusSocketPath(const config::AppOptions &o);

class StatusServer {
 public:
  using GatherFunc = std::function<nlohmann::json()>;

  // Binds path (a stale socket there is replaced; anything else there is
  // refused) and answers on the event loop. Connections from users other than
  // root and allowedUID are closed unanswered.
  static core::Result<std::unique_ptr<StatusServer>> Start(const std::string &path, GatherFunc gather,
                                                           uid_t allowedUID);
  // What later requests are answered with (the start-up record, then the running daemon's).
  void SetGather(GatherFunc gather);
  // Stops answering (no handler runs once it returns), closes the open
  // connections and removes the socket file while it is still this server's.
  ~StatusServer();
  StatusServer(const StatusServer &) = delete;
  StatusServer &operator=(const StatusServer &) = delete;

 private:
  struct State;
  StatusServer() = default;

  std::string path_;
  std::shared_ptr<State> state_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// What the daemon is doing, published by its main routine whenever that changes and shown in
// every record: the state ("starting" until the supervisor runs, then "running", "stopping" once
// a stop was asked for) and the line the service manager shows ("waiting for the API: ...").
inline constexpr const char *kStateStarting = "starting";
inline constexpr const char *kStateRunning = "running";
inline constexpr const char *kStateStopping = "stopping";
void publishState(const char *state);
void publishStatusLine(const std::string &line);

// The record during start-up: who answers, since when, the API it waits for, the state and the
// status line.
nlohmann::json gatherStartup(const std::string &name, const std::string &version, const std::string &api,
                             core::clock::Time started);

// The status socket's path in the pid directory, which must be the daemon's own (a pid directory
// given through a link, as Debian's /var/run names /run, is checked and used as what it names).
core::Result<std::string> statusSocketIn(const std::string &pidDir, const std::string &name);

// What the record is gathered from.
struct StatusSources {
  std::string name, version,
      api;  // api: the service's address, without any password
  std::uint64_t hostID = 0;
  core::clock::Time started{};
  supervisor::SupervisorPtr sup;
  std::shared_ptr<service::discover::DiscoverService> discovery;  // null when discovery is off
  std::shared_ptr<service::command::CommandService> commands;     // may be null
};
// The record: times as "YYYY-MM-DDTHH:MM:SSZ" (UTC), null when they never
// happened; checksums shortened to their first 12 digits; the published state and status line.
nlohmann::json gatherStatus(const StatusSources &s);

// Asks the daemon at path; the answer's JSON, or an error whose text says why.
// notRunning is set when nothing listens there.
core::Result<nlohmann::json> askStatus(const std::string &path, bool &notRunning);

// The record as an operator reads it, several lines. Before the supervisor runs (and once it
// stops) the first line says what the daemon is doing.
std::string statusText(const nlohmann::json &j);

// --status (text) or --status-json: prints to standard output, or the reason to
// standard error; returns 0, kStatusNotRunning or kStatusFailed.
int statusCommand(const config::AppOptions &o, bool json);

}  // namespace orv::agent
