// Reading the agent list from the API, validating it, and applying it: the supervisor's own
// release first, then the instance table (adopting running agents), then the program updates.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/format.h"
#include "core/version/version.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "supervisor/supervisor_impl.h"

namespace orv::supervisor {

namespace {

// Puts sep between parts, but only once out has text: {"", "a"} gives "a" without a leading
// separator.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The host ID of an argument "--host-id=N" (digits after the prefix; what follows them is ignored).
std::optional<std::uint64_t> scanHostID(const std::string& arg) {
  static const std::string prefix = "--host-id=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const char* p = arg.c_str() + prefix.size();
  if (*p == '+') ++p;
  // strtoull would also take leading blanks and a minus sign, wrapping "-1" to a huge number.
  // Asking for a digit here refuses those; "+7" passes because one plus is skipped above.
  if (*p < '0' || *p > '9') return std::nullopt;
  // strtoull leaves errno alone on success, so an old ERANGE would make a good number look too
  // large.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Whole minutes, remainder dropped: 660 gives 11, 659 gives 10.
std::int64_t minutes(std::int64_t secs) { return secs / 60; }

}  // namespace

// ---- validation ----------------------------------------------------------------------------------

core::Error loadSupervisor(apiConfig& c, const apiclient::Agent& a) {
  // The checks come before the first write to c, so a refused record leaves c as it was.
  if (c.config.super) return core::Errorf("more than one %s in config", a.agent);
  if (a.checksumSha256.empty()) return core::Errorf("empty checksumSha256 for %s %s in config", a.agent, a.version);
  auto [ver, verr] = core::version::New(a.version);
  if (verr) return core::Errorf("error for %s %s in config: %s", a.agent, a.version, verr);
  if (a.cdnPath.empty()) return core::Errorf("empty server path for %s in config", a.agent);
  // The parsed version is stored in its normal form, "01.9.124" as "1.9.124", because
  // checkSuperConfig may compare it as text with the running version.
  c.config.super = program::Spec{a.checksumSha256, ver.String(), a.cdnPath};
  c.restartSuper = a.needsRestart;
  c.commandSuper = a.commandsPending > 0;
  c.runningSuper = a.running;

  // Zero means no earlier poll left a time, so there is nothing to compare with. The checks below
  // only log; none of them refuses the record.
  const std::int64_t last = LastLastSeen.load();
  if (last != 0) {
    const std::int64_t seen = a.lastSeen;
    const std::int64_t now = core::ts::Now();
    if (seen < last) {
      log::Warnf("LastSeen reverted to %d and LastLastSeen=%d Now=%d Active=%t LastSuccessTs=%d LastErrorTs=%d", seen,
                 last, now, a.active, a.lastSuccessTs, a.lastErrorTs);
      // Returns before the store at the end, so the higher time stays the mark. With last 1000 and
      // seen 990 the mark remains 1000, and a following 995 warns again.
      return {};
    }
    // Both sides allow 600 seconds, the limit included: now + 600 is silent, now + 601 warns and
    // reads "(10 min)".
    if (seen > now + 600) {
      log::Warnf("Clock may be off: LastSeen=%d > Now=%d (%d min) Active=%t LastLastSeen=%d LastSuccessTs=%d "
                 "LastErrorTs=%d",
                 seen, now, minutes(seen - now), a.active, last, a.lastSuccessTs, a.lastErrorTs);
    } else if (seen + 600 < now) {
      // Equal times mean that nothing new arrived since the last poll; a time that moved but is
      // still far behind gets the other message.
      if (seen == last) {
        log::Warnf("Metrics ingest looks delayed: LastSeen=LastLastSeen=%d < Now=%d (%d min) Active=%t "
                   "LastSuccessTs=%d LastErrorTs=%d",
                   seen, now, minutes(now - seen), a.active, a.lastSuccessTs, a.lastErrorTs);
      } else {
        log::Warnf("Clock off, metrics ingest delayed or just recovered from network outage: LastSeen=%d < Now=%d "
                   "(%d min) Active=%t LastLastSeen=%d LastSuccessTs=%d LastErrorTs=%d",
                   seen, now, minutes(now - seen), a.active, last, a.lastSuccessTs, a.lastErrorTs);
      }
    }
  }
  LastLastSeen.store(a.lastSeen);
  return {};
}

// Instances are keyed by agent and host, programs by agent name alone. Two hosts of one agent
// therefore share a single release, and their records must agree on checksum, version and path.
core::Error loadInstance(apiConfig& c, const apiclient::Agent& a) {
  const instanceID id{a.agent, a.targetHost};
  if (c.config.instances.count(id)) return core::Errorf("more than one %s(%d) in config", a.agent, a.targetHost);
  auto [ver, verr] = core::version::New(a.version);
  if (verr) return core::Errorf("error for %s in config: %s", a.agent, verr);
  if (auto it = c.config.programs.find(a.agent); it != c.config.programs.end()) {
    const auto& known = it->second;
    if (known.Sum != a.checksumSha256) {
      return core::Errorf("checksum conflict for %s in config (%s vs %s)", a.agent, known.Sum, a.checksumSha256);
    }
    // Compares normal forms, so "01.2.3" matches a stored "1.2.3".
    if (known.Version != ver.String()) return core::Errorf("version conflict for %s in config", a.agent);
    if (known.CDNPath != a.cdnPath) return core::Errorf("server path conflict for %s in config", a.agent);
  } else {
    // Needed just for an agent's first record: a later one must equal the stored values, which are
    // not empty.
    if (a.checksumSha256.empty()) return core::Errorf("empty checksumSha256 for %s in config", a.agent);
    if (a.cdnPath.empty()) return core::Errorf("empty server path for %s in config", a.agent);
    c.config.programs[a.agent] = program::Spec{a.checksumSha256, ver.String(), a.cdnPath};
  }
  // Reached only after the checks, so a refused record adds no instance, restart or command.
  c.config.instances.insert(id);
  if (a.needsRestart) c.restarts.push_back(id);
  if (a.commandsPending > 0) c.commands.push_back(id);
  return {};
}

// ---- reading the list ----------------------------------------------------------------------------

core::Duration supervisor::pollHold(std::int64_t expires) {
  // Zero or less means no hold. The limit is compared in plain seconds, before any conversion to a
  // duration. The exchange further down returns the old flag, so the cut is logged once per
  // supervisor.
  if (expires <= 0) return core::Duration::zero();
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(MaxPollHold).count();
  if (expires <= limit) return std::chrono::seconds(expires);
  // Seconds beyond this would overflow the duration, and a poll this rare would miss a
  // deactivation or a configuration change for that long.
  if (!holdCutLogged_.exchange(true)) {
    log::Warnf("poll interval of %ds from the API cut to %s", expires, core::FormatDuration(MaxPollHold));
  }
  return MaxPollHold;
}

// Polls once and returns the step to run next. Each path without a usable config returns end, a
// non-null pointer to an empty configFn, so the caller has to test the function as well as the
// pointer.
configTaskPtr supervisor::readAPIConfig() {
  auto end = std::make_shared<configFn>();
  log::Debugf("polling config from API");
  auto agentsSvc = provider::api::Agents.Get();
  beforeList_();
  std::vector<apiclient::Agent> agents;
  std::int64_t expires = 0;
  apiclient::ApiResponsePtr resp;
  core::Error err;
  if (agentsSvc) {
    std::tie(agents, expires, resp, err) = agentsSvc->List(hostID_, cfg_->BinSet());
  } else {
    err = core::Error::New("no API client");
  }
  afterList_();
  // Recorded before the returns below, so failed polls count as well as good ones.
  recordPoll(err);
  // Tested ahead of the general error branch, which logs and returns without stopping the service.
  // A 401 without this reason does not stop it.
  if (resp && resp->StatusCode == 401 && resp->Header.Get("X-ORV-Status-Reason") == "deactivated") {
    log::Printf("access unauthorized; stopping service");
    Stop(true, "unauthorized");
    return end;
  }
  if (err) {
    log::Warnf("can't get agent list from the API: %s", err);
    return end;
  }
  // Set after a successful poll only; a failed one leaves the earlier hold in force.
  cfg_->SetConfigPollIntervalHold(pollHold(expires));

  auto c = evaluate(agents);
  if (!c) return end;
  // The config moves into the task, which then owns it. The supervisor is held by plain pointer
  // and must outlive the task.
  return std::make_shared<configFn>([self = this, c = std::move(*c)] { return self->checkConfig(c); });
}

std::optional<apiConfig> supervisor::evaluate(const std::vector<apiclient::Agent>& agents) {
  apiConfig c;
  const std::string self = cfg_->AppName();
  std::vector<instanceID> order;  // the instances in the order of the list
  for (const auto& a : agents) {
    if (a.agent == self) {
      if (a.targetHost != hostID_) {
        log::Warnf("bad host %d for %s; running on %d", a.targetHost, a.agent, hostID_);
        return std::nullopt;
      }
      if (auto err = loadSupervisor(c, a)) {
        log::Warnf("%s", err);
        return std::nullopt;
      }
      continue;
    }
    if (!a.running) continue;
    if (std::find(agents_.begin(), agents_.end(), a.agent) != agents_.end()) {
      if (auto err = loadInstance(c, a)) {
        log::Warnf("%s", err);
        c.partial = true;
      } else {
        order.emplace_back(a.agent, a.targetHost);
      }
    } else {
      log::Warnf("unknown agent in config: %s", a.agent);
      c.partial = true;
    }
  }
  if (c.partial) {
    if (!c.config.super) return std::nullopt;
    return c;
  }
  limitInstances(c, order);
  std::string suffix;
  if (c.config.super) {
    suffix = " plus supervisor";
    if (!c.runningSuper) suffix += " (off)";
  }
  log::Printf("received config with %d instance(s)%s", c.config.instances.size(), suffix);
  return c;
}

void supervisor::limitInstances(apiConfig& c, const std::vector<instanceID>& order) {
  const std::size_t total = c.config.instances.size();
  if (total <= MaxInstances) {
    instancesLeftOut_ = 0;
    return;
  }
  // The instances that run already are kept first, so a longer list never stops one of them;
  // then the others in the order of the list.
  std::set<instanceID> kept;
  for (const auto& id : order) {
    if (kept.size() < MaxInstances && hasInstance(id)) kept.insert(id);
  }
  for (const auto& id : order) {
    if (kept.size() < MaxInstances) kept.insert(id);
  }
  auto drop = [&](std::vector<instanceID>& ids) {
    ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const instanceID& id) { return !kept.count(id); }), ids.end());
  };
  drop(c.restarts);
  drop(c.commands);
  std::set<std::string> names;
  for (const auto& id : kept) names.insert(id.first);
  for (auto it = c.config.programs.begin(); it != c.config.programs.end();) {
    it = names.count(it->first) ? std::next(it) : c.config.programs.erase(it);
  }
  c.config.instances = std::move(kept);
  const std::size_t left = total - MaxInstances;
  const std::string msg =
      core::Sprintf("agent list names %d instances, more than the %d one host may run: %d left out", total, MaxInstances, left);
  log::Warnf("%s", msg);
  if (left != instancesLeftOut_) instance::sendEvent(hostID_, "Too Many Instances", "warn", msg);
  instancesLeftOut_ = left;
}

// ---- applying it ---------------------------------------------------------------------------------

taskQueue supervisor::checkConfig(const apiConfig& c) {
  log::Printf("checking current config");
  const std::string self = cfg_->AppName();
  if ((!c.config.super || !c.runningSuper) && c.config.instances.empty()) {
    log::Warnf("empty config received");
    doCommand_(hostID_, self);
    return {};
  }
  if (c.config.super) {
    auto err = checkSuperConfig(*c.config.super, c.restartSuper);
    if (err) log::Warnf("%s", err);
    if (c.commandSuper) doCommand_(hostID_, self);
    if (auto sce = core::As<superConfigError>(err); sce && sce->updateReq) {
      log::Warnf("aborting config check");
      return {};
    }
  }
  if (c.partial) {
    log::Printf("skipping other agents due to config errors");
    return {};
  }

  std::set<instanceID> pending(c.restarts.begin(), c.restarts.end());
  auto deaths = lookupUnmanaged(pending);
  for (const auto& id : instanceIDs()) {
    if (c.config.instances.count(id)) continue;
    log::Printf("removing instance %s(%d)", id.first, id.second);
    if (auto inst = removeInstance(id.first, id.second)) deaths.push_back(inst->Kill());
  }

  for (const auto& id : c.config.instances) {
    if (hasInstance(id)) continue;
    log::Printf("creating new instance %s(%d)", id.first, id.second);
    addInstance(id.first, id.second, nullptr);
    pending.erase(id);
  }

  auto start = [deaths](core::Signal abort) {
    for (const auto& d : deaths) {
      if (!d.nil()) core::Select().On(d, [] {}).On(abort, [] {}).Wait();
    }
  };
  auto complete = [self = this, pending, commands = c.commands](const std::vector<instanceID>& updated) mutable {
    self->manage();
    for (const auto& id : updated) pending.erase(id);
    for (const auto& id : pending) {
      if (auto [inst, err] = self->GetInstance(id.second, id.first); !err) {
        if (auto i = std::dynamic_pointer_cast<instance::Instance>(inst)) i->Restart();
      }
    }
    for (const auto& id : commands) self->doCommand_(id.second, id.first);
  };
  ctl_ = std::make_shared<updateController>(programs_, c.config.programs, std::move(start), std::move(complete));
  taskQueue next(1);
  spawn([ctl = ctl_, next] { next.Send(ctl->retrieve()); });
  return next;
}

std::vector<RunningAgent> FindRunningAgents(const std::string& installDir, const std::vector<std::string>& agents) {
  std::vector<RunningAgent> out;
  std::string dir = installDir;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(dir, ec);
  if (!ec) dir = resolved.string();
  std::vector<std::string> paths;
  for (const auto& name : agents) paths.push_back((std::filesystem::path(dir) / name).string());

  auto [procs, err] = process::findProcsByName(3, paths);
  if (err) {
    log::Warnf("error looking for processes: %s", err);
    return out;
  }
  for (const auto& p : procs) {
    const std::string name = p->BaseName();
    std::optional<std::uint64_t> host;
    auto args = p->Args();
    for (std::size_t i = 1; i < args.size() && !host; ++i) host = scanHostID(args[i]);
    if (!host) {
      log::Debugf("skipping %s with pid %d", name, p->Pid());
      continue;
    }
    out.push_back({p, name, *host});
  }
  return out;
}

std::vector<RunningAgent> supervisor::findUnmanaged() {
  std::vector<RunningAgent> out;
  for (auto& r : FindRunningAgents(cfg_->AgentInstallDir(), agents_)) {
    if (!hasInstance({r.name, r.host})) out.push_back(std::move(r));
  }
  return out;
}

std::vector<core::Signal> supervisor::lookupUnmanaged(std::set<instanceID>& restarts) {
  std::vector<core::Signal> deaths;
  log::Printf("looking for unmanaged processes");
  lookedUp_ = true;
  for (const auto& [p, name, host] : findUnmanaged()) {
    auto h = hashFactory_->NewHash();
    auto [sum, serr] = p->Sum(*h);
    if (serr) {
      log::Warnf("unable to check pid %d (%s); terminating", p->Pid(), name);
      log::Debugf("checksum attempt returned: %s", serr);
      deaths.push_back(p->Kill());
      continue;
    }
    const std::string running = checksum::Hex(sum);
    log::Printf("found %s pid %d (%s)", name, p->Pid(), running);
    addInstance(name, host, p, running);
    // A process of another release than the one installed (a crash between an install and the
    // restarts that follow it) is restarted, through its manager, once managed.
    const std::string installed = programs_[name]->Sum();
    if (!installed.empty() && installed != running) {
      log::Printf("pid %d of %s(%d) runs %s, not the installed %s: restarting it", p->Pid(), name, host, running,
                  installed);
      restarts.insert({name, host});
    }
  }
  return deaths;
}

core::Error supervisor::checkSuperConfig(const program::Spec& s, bool restart) {
  std::vector<std::string> reasons;
  if (restart) reasons.push_back("api");
  const std::string running = cfg_->Version();
  std::string runningSum;
  bool upToDate;
  auto h = hashFactory_->NewHash();
  if (auto [d, err] = proc_->Sum(*h); err) {
    reasons.push_back(core::Sprintf("hashError(%s)", err));
    upToDate = running == s.Version;
    if (!upToDate) reasons.push_back(core::Sprintf("version([%s] -> %s[%s])", running, s.Sum, s.Version));
  } else {
    runningSum = checksum::Hex(d);
    upToDate = runningSum == s.Sum;
    if (!upToDate) reasons.push_back(core::Sprintf("hash(%s[%s] -> %s[%s])", runningSum, running, s.Sum, s.Version));
  }
  if (cfg_->NoUpgrades()) upToDate = true;

  if (!upToDate && failedSuper_) {
    if (failedSuper_->sum != s.Sum) {
      failedSuper_.reset();  // another release: tried at once
    } else if (core::clock::Monotonic() < failedSuper_->retryAt) {
      log::Debugf("supervisor release %s (%s) not tried again yet", s.Version, s.Sum);
      return {};
    }
  }

  const std::string previousPath = prg_->CDNPath();
  if (!upToDate) {
    auto [_, err] = prg_->SetRelease(s.Version, s.Sum, s.CDNPath, nullptr);
    if (err) return core::Error::Make<superConfigError>("update failed", err, true);
    restart = true;
  }
  if (!restart) {
    if (prg_->CDNPath().empty()) prg_->FixCDNPath(s.CDNPath);
    return {};
  }

  log::Printf("supervisor restart required: %s", join(reasons, ", "));
  // With pinned keys only a signed executable is handed over to, checked right before.
  core::Error rerr;
  if (pcfg_->ReleaseKeys()) rerr = prg_->VerifyInstalled(s.Version, s.Sum);
  if (!rerr) {
    if (services_) services_->Stop();
    unmanage();
    rerr = doRestart_(prg_->FilePath(), s.Sum, s.Version, cfg_->ForbidRestarts(), cfg_->HealthCheck());
    // Still here: the hand-off failed.
    manage();
    if (services_) services_->Start();
  }
  if (!upToDate) {
    if (!failedSuper_) failedSuper_ = failedHandoff{s.Sum};
    const auto interval = std::max<core::Duration>(cfg_->ConfigPollInterval().second, std::chrono::seconds(1));
    core::Duration pause = MaxHandoffBackoff;
    if (failedSuper_->failures < 30) pause = std::min(pause, interval * (std::int64_t{1} << failedSuper_->failures));
    failedSuper_->failures++;
    failedSuper_->retryAt = core::clock::Monotonic() + pause;
    log::Printf("hand-off to supervisor release %s (%s) failed (%d in a row); next try in %s", s.Version, s.Sum,
                failedSuper_->failures, pause);
  }
  // Put the running executable back in place (nothing to do when it is the installed one).
  if (!runningSum.empty()) {
    if (prg_->Sum() != runningSum) {
      // The running release is in the download cache as the update's backup. Before the first
      // update the program has no download path of its own; any path then serves, since the
      // cached file is used (and a download would fail the checksum instead of installing).
      // Without a path of its own, the running executable itself goes into the cache: a
      // download from the update's path could never pass the running release's checksum.
      const std::string revertPath = previousPath.empty() ? s.CDNPath : previousPath;
      core::Error err;
      if (previousPath.empty()) {
        // A copy has no signature: with pinned keys it would be refused and downloaded instead.
        err = pcfg_->ReleaseKeys() ? core::Error::New("the running release has no download path")
                                   : prg_->CacheCopy("/proc/self/exe", runningSum);
      }
      if (!err) err = prg_->SetRelease(running, runningSum, revertPath, nullptr).second;
      if (err) log::Warnf("failed to revert supervisor binary: %s", err);
    }
  } else {
    log::Warnf("unable to revert supervisor binary");
  }
  return core::Error::Make<superConfigError>("restart failed", rerr, !upToDate);
}

}  // namespace orv::supervisor
