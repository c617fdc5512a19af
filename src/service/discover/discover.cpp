#include "service/discover/discover.h"

#include <mutex>
#include <set>
#include <optional>

#include "checkin/checkin.h"
#include "core/format.h"
#include "core/ts/ts.h"
#include "discover/discover.h"
#include "event/event.h"
#include "log/log.h"
#include "provider/api/api.h"

namespace orv::service::discover {
namespace {

namespace reg = orv::discover;
using namespace std::chrono_literals;

// How long a batch waits for the supervisor to resume discovery at most.
constexpr core::Duration holdLimit = 1min;
using apiclient::StringMap;

// A child host the service already knows.
struct hostInfo {
  std::uint64_t id = 0;
  std::string hType;
  StringMap options;
};

class discoverService;

// A host of the current round: its entry in the batch by index, so it stays valid while later
// hosts are appended.
class hostHandle : public reg::HostHandle {
 public:
  hostHandle(discoverService* svc, std::size_t index, std::uint64_t id, std::string str)
      : svc_(svc), index_(index), id_(id), str_(std::move(str)) {}
  std::uint64_t ID() const override { return id_; }
  std::string String() const override { return str_; }
  core::Result<std::map<std::string, std::string>> Options() override;
  core::Error SetCredentials(const std::map<std::string, std::string>& creds) override;
  core::Error SetupAgent(const reg::Agent& agent) override;

 private:
  discoverService* svc_;
  std::size_t index_;
  std::uint64_t id_;
  std::string str_;
};

class discoverService : public DiscoverService,
                        public reg::Registrar,
                        public std::enable_shared_from_this<discoverService> {
 public:
  discoverService(std::uint64_t hostID, std::string hostName, config::DiscoveryConfig& cfg)
      : hostID_(hostID),
        hostName_(std::move(hostName)),
        cfg_(cfg),
        timed_([this](core::Signal quit) { return onStart(std::move(quit)); }, [this] { onStop(); },
               [this](core::ts::Ts) { Discover(); }) {
    timed_.SetName("discovery");
  }

  ~discoverService() override {
    timed_.Stop();
    ticker_.Stop();
  }

  void Init() override {
    log::Debugf("initializing host discovery service");
    reg::InstallRegistrar(shared_from_this());
    log::Printf("running host discovery with interval=%s", cfg_.HostDiscoveryInterval());
    loadRegisteredHosts();
    log::Printf("%d host(s) already registered", hosts_.size());
    Discover();
  }
  void Start() override {
    {
      std::lock_guard g(gateMu_);
      stopping_ = core::Signal::New();
    }
    timed_.Start();
  }
  void Stop() override {
    {
      std::lock_guard g(gateMu_);
      stopping_.Close();
    }
    timed_.Stop();
  }
  // No round starts while suspended. A running round is waited for, but not for long: probes
  // are slow by nature, and the agent list must not wait for them. Such a round goes on and
  // holds its batch until Resume, so hosts are never registered while the agents are listed.
  void Suspend() override {
    core::Signal running;
    {
      std::lock_guard g(gateMu_);
      if (!suspended_) resumed_ = core::Signal::New();
      suspended_ = true;
      running = roundEnd_;
    }
    if (running.nil() || running.WaitFor(suspendWait.Get())) return;
    log::Debugf("a discovery round is still running; its hosts are registered after the agent list");
  }
  void Resume() override {
    std::lock_guard g(gateMu_);
    suspended_ = false;
    resumed_.Close();
  }

  RoundReport LastRound() override {
    std::lock_guard lk(reportMu_);
    return lastRound_;
  }

  void Discover() override {
    std::lock_guard lk(discoverMux_);
    {
      std::lock_guard g(gateMu_);
      if (suspended_) {
        log::Debugf("host discovery is suspended; round skipped");
        return;
      }
      roundEnd_ = core::Signal::New();
    }
    clearBatch();
    roundDeadline_ = core::clock::Monotonic() + roundTimeLimit.Get();
    cut_ = false;
    reg::Discover();
    roundDeadline_.reset();
    holdWhileSuspended();
    RegisterHosts();
    clearBatch();
    std::lock_guard g(gateMu_);
    roundEnd_.Close();
    roundEnd_ = core::Signal();
  }

  // Registrar.
  std::vector<std::string> IgnoredBindings() override { return cfg_.IgnoreBindings(); }
  std::int64_t MaxAvailableSlots() override {
    // A round that has run out of time declares nothing more: the drivers stop at their next
    // check, and what was found so far is registered.
    if (roundDeadline_ && core::clock::Monotonic() >= *roundDeadline_) {
      if (!cut_) log::Warnf("discovery round cut after %s: round time limit reached", roundTimeLimit.Get());
      cut_ = true;
      return 0;
    }
    const std::int64_t limit = cfg_.HostDiscoveryLimit();
    if (limit < 0) return -1;
    return std::max<std::int64_t>(0, limit - static_cast<std::int64_t>(discovered_.size()));
  }
  std::uint64_t OsHostID() override { return hostID_; }
  std::string OsHostName() override { return hostName_; }
  core::Result<reg::HostHandlePtr> RegisterHost(const reg::Host& host) override;

  // The batch, for the handles (only used inside a round, under discoverMux_).
  apiclient::HostAgents& entry(std::size_t i) { return discovered_.at(i); }
  std::string version() const { return cfg_.Version(); }

  void RegisterHosts();
  // Keeps the figures of the round that just registered its batch, for the status report.
  void noteRound(std::size_t found, std::size_t registered, const std::string& failure) {
    std::lock_guard lk(reportMu_);
    lastRound_ = RoundReport{core::clock::Now(), found, registered, hosts_.size(), failure};
  }

 private:
  void loadRegisteredHosts();
  void clearBatch() {
    discovered_.clear();
    batchIndex_.clear();
    named_.clear();
  }
  // Waits while the supervisor lists its agents (bounded: a supervisor that never resumes, or a
  // stop, lets the batch go).
  void holdWhileSuspended() {
    core::Signal resumed, stopping;
    {
      std::lock_guard g(gateMu_);
      if (!suspended_) return;
      resumed = resumed_;
      stopping = stopping_;
    }
    core::Select sel;
    sel.On(resumed, [] {});
    if (!stopping.nil()) sel.On(stopping, [] {});
    if (sel.WaitFor(holdLimit) < 0) log::Debugf("discovery still suspended after %s; registering anyway", holdLimit);
  }
  // The known-host record of uuid, looked up at the service when it is not in the map.
  hostInfo* knownHost(const std::string& uuid);

  core::Chan<core::ts::Ts> onStart(core::Signal quit);
  void onStop() {
    ticker_.EndIfWaiting();
    ::orv::checkin::update("HostDiscovery", "Exited", "");
    log::Debugf("host discovery service stopped");
  }

  const std::uint64_t hostID_;
  const std::string hostName_;
  config::DiscoveryConfig& cfg_;
  std::map<std::string, hostInfo> hosts_;
  std::vector<apiclient::HostAgents> discovered_;
  std::map<std::string, std::size_t> batchIndex_;  // UUID -> its record in discovered_
  std::set<std::string> named_;                    // UUIDs in discovered_ named by the user
  std::mutex discoverMux_;
  // The gate between rounds and the supervisor's agent list.
  std::mutex gateMu_;
  bool suspended_ = false;
  core::Signal resumed_;   // closed by Resume
  core::Signal roundEnd_;  // closed when the running round has sent its batch; nil between rounds
  core::Signal stopping_;  // closed by Stop
  // The running round's time limit (only touched on the round's thread).
  std::optional<core::Duration> roundDeadline_;
  bool cut_ = false;
  std::mutex reportMu_;  // guards lastRound_ (rounds hold discoverMux_ for long)
  RoundReport lastRound_;
  BoundaryTicker ticker_;
  TsTimed timed_;  // last: its runner uses the fields above
};

core::Result<std::map<std::string, std::string>> hostHandle::Options() {
  return {svc_->entry(index_).host.options, {}};
}

core::Error hostHandle::SetCredentials(const std::map<std::string, std::string>& creds) {
  svc_->entry(index_).host.credentials = creds;
  return {};
}

core::Error hostHandle::SetupAgent(const reg::Agent& agent) {
  log::Printf("setting up %s for host %s", agent.Name, str_);
  if (agent.Options.empty()) {
    log::Debugf("no options set for %s at %s", agent.Name, str_);
  } else {
    log::Debugf("options for %s at host %s: %v", agent.Name, str_, agent.Options);
  }
  apiclient::Agent a;
  a.agent = agent.Name;
  a.version = svc_->version();
  a.config = agent.Options;
  svc_->entry(index_).agents.push_back(std::move(a));
  return {};
}

void discoverService::loadRegisteredHosts() {
  log::Debugf("loading registered hosts from API");
  std::map<std::string, hostInfo> loaded;
  auto [list, resp, err] = provider::api::Hosts.Get()->List({{{"parent", std::to_string(hostID_)}}});
  if (err) {
    log::Warnf("error getting child hosts: %s", err);
  } else if (!resp || resp->StatusCode != 200) {
    log::Warnf("error getting child hosts: HTTP Status Code %d", resp ? resp->StatusCode : 0);
  } else {
    for (const auto& h : list) loaded[h.uuid] = hostInfo{h.id, h.type, {}};
  }
  hosts_ = std::move(loaded);
}

hostInfo* discoverService::knownHost(const std::string& uuid) {
  auto it = hosts_.find(uuid);
  if (it != hosts_.end()) return &it->second;
  auto [list, resp, err] = provider::api::Hosts.Get()->List({{{"uuid", uuid}}});
  if (err) {
    log::Debugf("error retrieving host list: %s", err);
    return nullptr;
  }
  if (list.size() != 1) return nullptr;
  if (list[0].uuid != uuid) {
    log::Warnf("unexpected result from API: asked for host %s, got %s", uuid, list[0].uuid);
    return nullptr;
  }
  return &(hosts_[uuid] = hostInfo{list[0].id, list[0].type, {}});
}

core::Result<reg::HostHandlePtr> discoverService::RegisterHost(const reg::Host& host) {
  // One record per UUID in a batch: the service would keep only the last of two.
  std::optional<std::size_t> replace;
  if (auto it = batchIndex_.find(host.UUID); it != batchIndex_.end()) {
    const auto& earlier = discovered_[it->second].host;
    if (earlier.type != host.Type) {
      return {nullptr, core::Error::Make<reg::ErrTypeMismatch>(host.UUID, earlier.type, host.Type)};
    }
    if (!host.Named || named_.count(host.UUID)) return {nullptr, reg::ErrAlreadyDeclared};
    // The user's name, options and agents replace those of the host found by its process.
    log::Debugf("host %s named by the user replaces the one found by its process", host.UUID);
    replace = it->second;
  }
  hostInfo* known = knownHost(host.UUID);
  if (known && known->hType != host.Type) {
    return {nullptr, core::Error::Make<reg::ErrTypeMismatch>(host.UUID, known->hType, host.Type)};
  }
  StringMap options = host.Options;
  if (known) {
    log::Debugf("rediscovered host %d", known->id);
    auto [stored, resp, err] = provider::api::Hosts.Get()->GetConfig(known->id);
    if (err) {
      log::Warnf("error reading options for host %d: %s", known->id, err);
    } else {
      known->options = stored;
      options = stored;
    }
  } else {
    log::Debugf("registering %s with uuid %s", host.Type, host.UUID);
  }

  apiclient::HostAgents ha;
  ha.host.uuid = host.UUID;
  ha.host.name = host.Name;
  ha.host.type = host.Type;
  ha.host.description = host.Description;
  ha.host.parent = host.Orphan ? 0 : hostID_;
  ha.host.status = host.Orphan ? 2 : 0;
  ha.host.os = "linux";
  ha.host.arch = "amd64";
  ha.host.options = options;
  ha.host.discovered = core::ts::Now();
  if (host.Named) named_.insert(host.UUID);
  std::size_t index = 0;
  if (replace) {
    index = *replace;
    discovered_[index] = std::move(ha);
  } else {
    discovered_.push_back(std::move(ha));
    index = discovered_.size() - 1;
    batchIndex_[host.UUID] = index;
  }
  if (known) {
    return {std::make_shared<hostHandle>(this, index, known->id, std::to_string(known->id)),
            reg::ErrAlreadyRegistered};
  }
  return {std::make_shared<hostHandle>(this, index, 0, host.UUID), {}};
}

void discoverService::RegisterHosts() {
  const std::size_t sent = discovered_.size();
  log::Printf("registering %d discovered host(s)", sent);
  apiclient::HostAgentsRequest req;
  req.parent = hostID_;
  req.data = discovered_;
  auto [answer, resp, err] = provider::api::Hosts.Get()->RegisterMultiple(req);
  if (err) {
    log::Warnf("error in host registration: %s", err);
    noteRound(sent, 0, err.text());
    const int status = resp ? resp->StatusCode : 0;
    if (err.text().find("timeout") != std::string::npos || (status >= 500 && status <= 599)) {
      ::orv::checkin::update("RegisterHosts", "Failed", "");
    } else {
      std::string id = event::Direct()->Send(hostID_, "Host Registration", "warn", err.text());
      ::orv::checkin::update("RegisterHosts", "Failed", id);
    }
    return;
  }
  std::size_t n = sent;
  if (answer.data.size() != sent || answer.results.size() != sent) {
    log::Warnf("registration of %d host(s) returned %d data and %d result item(s)", sent, answer.data.size(),
               answer.results.size());
    n = std::min({sent, answer.data.size(), answer.results.size()});
  }
  std::size_t registered = 0;
  for (std::size_t i = 0; i < n; i++) {
    const auto& want = discovered_[i].host;
    const auto& got = answer.data[i].host;
    const auto& result = answer.results[i];
    if (result.statusCode != 200) {
      log::Warnf("error registering host %s: %s", want.uuid,
                 result.description.empty() ? core::Sprintf("HTTP Status Code: %d", result.statusCode)
                                            : result.description);
      continue;
    }
    if (got.uuid != want.uuid || got.type != want.type) {
      log::Warnf("attempt to register %s host %s returned %s host %s (index %d)", want.type, want.uuid, got.type,
                 got.uuid, i);
      continue;
    }
    registered++;
    if (hosts_.count(got.uuid)) {
      log::Printf("host %s already known with id %d", got.uuid, got.id);
    } else {
      hosts_[got.uuid] = hostInfo{got.id, got.type, {}};
      log::Printf("host %s registered successfully with id %d", got.uuid, got.id);
    }
  }
  if (registered < sent) {
    std::string text = core::Sprintf("registration failed for %d out of %d host(s)", sent - registered, sent);
    log::Warnf("%s", text);
    noteRound(sent, registered, text);
    std::string id = event::Direct()->Send(hostID_, "Host Registration", "warn", text);
    ::orv::checkin::update("RegisterHosts", "Failed", id);
  } else {
    log::Printf("registration successful for %d host(s)", sent);
    noteRound(sent, registered, "");
    ::orv::checkin::update("RegisterHosts", "OK", "");
  }
}

core::Chan<core::ts::Ts> discoverService::onStart(core::Signal quit) {
  log::Debugf("starting host discovery service");
  ::orv::checkin::update("HostDiscovery", "Started", "");
  return ticker_.Start(quit, cfg_.HostDiscoveryInterval(), static_cast<std::uint32_t>(hostID_ & 0xffffffffu),
                       "host discovery service");
}

}  // namespace

std::shared_ptr<DiscoverService> NewDiscover(std::uint64_t hostID, const std::string& hostName,
                                             config::DiscoveryConfig& cfg) {
  return std::make_shared<discoverService>(hostID, hostName, cfg);
}

}  // namespace orv::service::discover
