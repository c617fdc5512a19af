// The local service: the monitoring service's REST API with its state in memory, the download
// host of agent programs and a control API for tests, served over HTTP or HTTPS.
//
//   localservice::Service svc(opts);
//   if (auto err = svc.Start()) ...;          // bound and serving
//   for (auto& line : svc.Banner()) ...;       // api-uri=..., cdn-uri=..., ...
//   svc.Stop();
//
// Every piece of state is guarded by the one mutex mu_; no lock is held while a request waits
// (injected delays) or while a program file is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "apiclient/records.h"
#include "core/chan.h"
#include "core/error.h"
#include "options.h"
#include "sign.h"

namespace orv::localservice {

using apiclient::Json;

// The path prefixes of the parts.
inline constexpr std::string_view kAPIPrefix = "/api/v2";
inline constexpr std::string_view kCDNPrefix = "/dl";
inline constexpr std::string_view kCtlPrefix = "/_ctl";
// The security gateway stand-in: its ping under /sg/v1.
inline constexpr std::string_view kSGPrefix = "/sg";

// Bounds of what is kept.
inline constexpr std::size_t kMaxLogged = 5000;          // requests, events, check-ins
inline constexpr std::size_t kMaxUploads = 200;          // uploaded logs and profiles
inline constexpr std::size_t kMaxLoggedBody = 16 << 10;  // body bytes kept per logged request
inline constexpr std::uint64_t kMaxFaultBody = 1ull << 30;  // the largest body a fault sends

// A published agent program.
struct Release {
  std::string name;
  std::string version;
  std::string cdnPath;  // "/NAME/VERSION/NAME"
  std::string sha256;
  std::uint64_t size = 0;
  std::string file;                           // served from this file, or
  std::shared_ptr<const std::string> bytes;   // from memory
  std::shared_ptr<const std::string> minisig; // its signature file; null when not signed
};

// The trusted comment of a release's signature: "orv-release NAME VERSION".
std::string ReleaseComment(const Release& r);

// What a fault does to the requests it matches.
struct Fault {
  std::uint64_t id = 0;
  std::string method;  // empty: any
  std::string path;    // glob
  std::int64_t count = 1;  // requests left; negative: unlimited
  std::uint64_t hits = 0;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::int64_t delayMs = 0;
  std::string redirect;
  bool drop = false;
  bool nonJson = false;
  std::uint64_t size = 0;  // the body repeated to this many bytes; 0: sent once
};
core::Result<Fault> ParseFault(const Json& j);
Json FaultJSON(const Fault& f);

// The answer of a route.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const Release> download;  // sent as the body when set
  std::uint64_t repeatTo = 0;               // body repeated up to this many bytes, when set
};
Reply JSONReply(int status, const Json& j);
Reply ErrorReply(int status, const std::string& message);

// A request as the routes see it.
struct Call {
  std::string method;                // as sent
  std::string path;                  // below the part's prefix
  std::vector<std::string> params;   // the {...} segments of the route, in order
  const httplib::Request* req = nullptr;
  std::string body;                  // decoded
  bool gzipped = false;              // the body was sent gzip-compressed
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
};
// The host ID in a route's first parameter, and the answer when it is not one.
std::optional<std::uint64_t> HostParam(const Call& c);
Reply BadHost(const Call& c);

class Service {
 public:
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the published programs, binds the address and starts serving.
  core::Error Start();
  // Stops serving, ends injected delays at once and waits for the server's threads.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https, or the bracketed IPv6 address).
  std::string BaseURL() const;
  // The machine-readable start-up lines, "ready" last.
  std::vector<std::string> Banner() const;

  // Connections accepted and TLS handshakes completed since the start (tlsResumed: those that
  // resumed an earlier session).
  struct ConnCounters {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> tlsHandshakes{0};
    std::atomic<std::uint64_t> tlsResumed{0};
  };

 private:
  using Agent = apiclient::Agent;
  using AgentKey = std::pair<std::uint64_t, std::string>;  // (host, agent name)
  using Handler = Reply (Service::*)(Call&);
  struct Route {
    std::string method;
    std::string pattern;
    Handler fn;
  };
  struct CommandEntry {
    apiclient::Command cmd;
    std::uint64_t host = 0;
    std::string agent;
    bool done = false;
    apiclient::Ts queued = 0;
    apiclient::Ts reported = 0;
  };
  struct Checkin {
    apiclient::AgentStatus status;
    apiclient::Ts received = 0;
  };

  // ---- http.cpp: the server, body handling, faults, the request log
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void send(const httplib::Request& req, httplib::Response& res, Reply r);
  std::optional<Fault> takeFault(const std::string& method, const std::string& path);
  void logRequest(const httplib::Request& req, const httplib::Response& res);
  std::string redact(std::string s) const;
  Reply dispatch(const std::vector<Route>& routes, Call& c);

  // ---- releases.cpp
  core::Error loadSigner();
  core::Error loadFiles();
  core::Error loadDemo();
  // The release of name with that version, else its latest one; null when none.
  std::shared_ptr<const Release> findRelease(const std::string& name, const std::string& version) const;
  std::shared_ptr<const Release> findReleaseLocked(const std::string& name, const std::string& version) const;
  Reply download(Call& c);

  // ---- api.cpp
  Reply api(Call& c);
  std::vector<apiclient::Agent> agentListLocked(std::uint64_t osHost) const;
  bool fillReleaseLocked(apiclient::Agent& a) const;
  apiclient::Agent& upsertAgentLocked(std::uint64_t osHost, std::uint64_t target, const apiclient::Agent& a);
  void ensureDemoAgentLocked(std::uint64_t host);
  std::uint64_t osHostOfLocked(const apiclient::Host& h) const;
  void deleteHostLocked(std::uint64_t id);
  Reply ping(Call& c);
  Reply gatewayPing(Call& c);
  Reply installTokens(Call& c);
  Reply createEvent(Call& c);
  Reply listHosts(Call& c);
  Reply createHost(Call& c);
  Reply registerMultiple(Call& c);
  Reply getHost(Call& c);
  Reply modifyHost(Call& c);
  Reply deleteHost(Call& c);
  Reply hostConfig(Call& c);
  Reply listAgents(Call& c);
  Reply putAgents(Call& c);
  Reply checkin(Call& c);
  Reply listCommands(Call& c);
  Reply updateCommand(Call& c);
  Reply agentConfig(Call& c);
  Reply currentConfig(Call& c);
  Reply reportConfig(Call& c);
  Reply sendLog(Call& c);
  Reply sendProfile(Call& c);

  // ---- ctl.cpp
  Reply ctl(Call& c);
  Reply ctlInfo(Call& c);
  Reply ctlHosts(Call& c);
  Reply ctlGetAgents(Call& c);
  Reply ctlSetAgents(Call& c);
  Reply ctlPatchAgent(Call& c);
  Reply ctlSetConfig(Call& c);
  Reply ctlSetCurrentConfig(Call& c);
  Reply ctlQueueCommand(Call& c);
  Reply ctlInstanceCommands(Call& c);
  Reply ctlCommands(Call& c);
  Reply ctlRequests(Call& c);
  Reply ctlClearRequests(Call& c);
  Reply ctlEvents(Call& c);
  Reply ctlCheckins(Call& c);
  Reply ctlLogs(Call& c);
  Reply ctlProfiles(Call& c);
  Reply ctlConfigs(Call& c);
  Reply ctlAddFault(Call& c);
  Reply ctlFaults(Call& c);
  Reply ctlClearFaults(Call& c);
  Reply ctlDeactivate(Call& c);
  Reply ctlReleases(Call& c);
  Reply ctlPublish(Call& c);
  Reply ctlInstallToken(Call& c);

  const Options opts_;
  std::shared_ptr<SigningKey> signer_;  // --sign-key
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  core::Signal stop_ = core::Signal::New();
  core::Signal done_;  // closed when the server's accept loop has ended
  int port_ = 0;
  std::string certFile_;  // the certificate clients trust (HTTPS)
  std::string tempDir_;   // holds a generated certificate; removed by Stop
  std::vector<Route> apiRoutes_;
  std::vector<Route> ctlRoutes_;
  ConnCounters counters_;

  mutable std::mutex mu_;
  // ---- everything below is guarded by mu_
  std::map<std::uint64_t, apiclient::Host> hosts_;
  std::uint64_t nextHost_ = 1;
  std::map<AgentKey, Agent> agents_;  // registered records by (target host, name)
  std::map<std::uint64_t, std::vector<Agent>> listOverride_;  // by OS host
  std::map<std::uint64_t, std::int64_t> expires_;             // by OS host
  std::map<AgentKey, apiclient::StringMap> agentConfig_;
  std::map<AgentKey, apiclient::ConfigData> currentConfig_;
  std::map<AgentKey, Checkin> lastCheckin_;
  std::map<std::uint64_t, CommandEntry> commands_;
  std::uint64_t nextCommand_ = 1;
  std::deque<Json> requests_, events_, checkins_, logs_, profiles_;
  std::uint64_t nextRequest_ = 1;
  std::uint64_t nextUpload_ = 1;
  std::vector<Fault> faults_;
  std::uint64_t nextFault_ = 1;
  bool deactivated_ = false;
  std::optional<apiclient::HostID> installToken_;
  std::map<std::string, std::shared_ptr<const Release>> releases_;  // by download path
};

// ---- helpers (util.cpp) -------------------------------------------------------------------------

// Whether path matches pattern: "*" stands for any text within one path segment, "**" for any
// text.
bool GlobMatch(std::string_view pattern, std::string_view path);
// gunzip of data; an error when it is not gzip, is cut short, or decodes to more than limit bytes
// (ErrTooLarge).
inline const core::Error ErrTooLarge = core::Error::Fixed("body too large");
core::Result<std::string> Gunzip(std::string_view data, std::size_t limit);
// Standard Base64 with padding, strictly.
core::Result<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);
// The number in text, decimal and in range, or nullopt.
std::optional<std::uint64_t> ParseU64(std::string_view text);
// Whether two texts are equal, in time independent of where they differ.
bool SecureEqual(std::string_view a, std::string_view b);

}  // namespace orv::localservice
