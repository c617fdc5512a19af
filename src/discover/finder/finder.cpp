#include "discover/finder/finder.h"

#include <set>
#include <unordered_map>

#include "checksum/checksum.h"
#include "core/format.h"
#include "core/strings.h"
#include "log/log.h"
#include "provider/ps/ps.h"
#include "sys/ps/ps.h"
#include "xnet/xnet.h"

namespace orv::discover::finder {

namespace {

class finder : public Finder {
 public:
  finder(std::string product, std::vector<std::string> procNames, Validators v)
      : product_(std::move(product)), procNames_(std::move(procNames)), v_(std::move(v)) {}

  void SetRegistrar(DriverRegistrarPtr registrar) override { registrar_ = std::move(registrar); }

  // The returned specs point into this object, so the finder must outlive them. The last value in
  // each spec marks the option as hidden.
  DriverOpts Options() override {
    return {
        {"daemon", {"Comma-separated list of daemons to recognize as " + product_, &procNames_, true}},
        {"use-ipv4", {"Search for " + product_ + " instances bound to IPv4 addresses", &useIPv4_, true}},
        {"use-ipv6", {"Search for " + product_ + " instances bound to IPv6 addresses", &useIPv6_, true}},
        {"sort-binds", {"Sort the IPv4/IPv6 bindings for " + product_, &sortBinds_, true}},
    };
  }

  void Discover(const AgentSet& agentSet, const std::map<std::string, std::string>& hostOptions) override;

 private:
  // Drops processes whose parent the parent-name check refuses; a parent that cannot be looked
  // up drops nothing.
  std::vector<provider::ps::ProcessPtr> byParent(std::vector<provider::ps::ProcessPtr> procs) const;
  void examine(const provider::ps::ProcessPtr& p, const std::set<std::string>& ignored, const AgentSet& agentSet,
               const std::map<std::string, std::string>& hostOptions);

  std::string product_;
  // Kept as an option value rather than a plain vector so that "daemon" can replace it; Discover
  // reads it afresh on each call.
  list procNames_;
  Validators v_;
  bool useIPv4_ = true;
  bool useIPv6_ = true;
  bool sortBinds_ = true;
  DriverRegistrarPtr registrar_;
};

std::vector<provider::ps::ProcessPtr> finder::byParent(std::vector<provider::ps::ProcessPtr> procs) const {
  // Without a parent check, no parent is looked up at all.
  if (!v_.ppname) return procs;
  // Verdicts by parent pid, so siblings share one lookup: three workers under pid 20 cost a single
  // findProcess call.
  std::unordered_map<int, bool> accepted;
  std::vector<provider::ps::ProcessPtr> out;
  for (auto& p : procs) {
    const int ppid = p->PPid();
    // A parent pid of 0 is not looked up, and the process is kept.
    if (ppid != 0) {
      auto it = accepted.find(ppid);
      if (it == accepted.end()) {
        auto [parent, err] = provider::ps::findProcess(ppid);
        // The order matters: a failed or empty lookup counts as accepted before parent is
        // dereferenced.
        bool ok = err || !parent || v_.ppname(parent->BaseName());
        it = accepted.emplace(ppid, ok).first;
      }
      if (!it->second) continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

void finder::Discover(const AgentSet& agentSet, const std::map<std::string, std::string>& hostOptions) {
  log::Debugf("looking for new %s servers", product_);
  if (!registrar_) return;
  // Mode 1 matches the names against the executable's base name.
  auto [procs, err] = provider::ps::findProcsByName(1, procNames_.Values());
  if (err) {
    log::Debugf("FindProcsByName failed: %s", err);
    return;
  }
  procs = byParent(std::move(procs));

  // Both this set and the addresses in examine go through GetBindStr, so they are compared in the
  // same form.
  std::set<std::string> ignored;
  for (const auto& b : registrar_->IgnoredBindings()) ignored.insert(xnet::GetBindStr(b));

  for (const auto& p : procs) {
    // Asked again before each process because a registration may use up a slot. Only exactly 0
    // stops the round; a negative count lets it go on. Hosts registered earlier in the round stay.
    if (registrar_->MaxAvailableSlots() == 0) {
      log::Printf("no slots available; aborting %s discovery", product_);
      return;
    }
    examine(p, ignored, agentSet, hostOptions);
  }
}

void finder::examine(const provider::ps::ProcessPtr& p, const std::set<std::string>& ignored,
                     const AgentSet& agentSet, const std::map<std::string, std::string>& hostOptions) {
  const int pid = p->Pid();
  const std::string base = p->BaseName();
  if (v_.cmdline && !v_.cmdline(p->Args())) {
    log::Debugf("cmdline rejected for %s [%s], pid %d", base, product_, pid);
    return;
  }
  const int netMode = (useIPv4_ ? 1 : 0) + (useIPv6_ ? 2 : 0);
  std::string bindings = p->TCPBindings(netMode, sortBinds_);
  if (bindings.empty()) {
    log::Debugf("no bindings found for %s, pid %d", base, pid);
    return;
  }
  if (!ignored.empty()) {
    for (const auto& piece : sys::ps::Addresses(bindings)) {
      std::string norm = xnet::GetBindStr(piece);
      if (ignored.count(norm)) {
        log::Debugf("%s, pid %d listening on ignored binding %s", base, pid, norm);
        return;
      }
    }
  }
  if (v_.bindings) {
    auto [checked, verr] = v_.bindings(base, bindings);
    if (verr) {
      log::Debugf("found %s, pid %d bound to %s < rejected: %v", base, pid, bindings, verr);
      return;
    }
    if (checked == bindings) {
      log::Debugf("found %s, pid %d bound to %s: %v", base, pid, bindings, verr);
    } else {
      log::Debugf("found %s, pid %d bound to %s -> %s: %v", base, pid, bindings, checked, verr);
      bindings = checked;
    }
  } else {
    log::Debugf("found %s, pid %d bound to %s", base, pid, bindings);
  }

  const std::string uuid = checksum::MD5Hex(core::Sprintf("%d/%s", registrar_->OsHostID(), bindings));
  const std::string osName = registrar_->OsHostName();
  Host host{uuid, osName, registrar_->DriverName(),
            core::Sprintf("%s on %s listening on %s", product_, osName, bindings), hostOptions, false};
  auto [handle, rerr] = registrar_->RegisterHost(host);
  if (rerr == ErrAlreadyRegistered && handle) {
    log::Debugf("uuid %s (%s %d) is already known with id %d", uuid, base, pid, handle->ID());
  } else if (rerr == ErrAlreadyDeclared) {
    log::Debugf("uuid %s (%s %d) is already declared in this round", uuid, base, pid);
    return;
  } else if (rerr || !handle) {
    log::Warnf("unable to register uuid %s (%s %d): %s", uuid, base, pid, rerr);
    return;
  } else {
    log::Printf("%s [%s], pid %d scheduled for registration with uuid %s @ %s", base, product_, pid, uuid, bindings);
  }

  SetupAgents(*handle, product_, [&](const std::map<std::string, std::string>& options) {
    return agentSet(pid, bindings, options);
  });
}

}  // namespace

FinderPtr New(std::string product, std::vector<std::string> procNames, Validators validators) {
  return std::make_shared<finder>(std::move(product), std::move(procNames), std::move(validators));
}

core::Result<std::string> GetConnectableHostAndPort(const std::string& binding) {
  auto [host, port] = xnet::SplitHostAndPort(binding);
  // Ports 0 and 65535 are refused along with an empty host, so ":3306" is an error and not a
  // wildcard.
  if (host.empty() || port == 0 || port == 65535) {
    return {"", core::Errorf("cannot parse host:port from {%s}", binding)};
  }
  if (host == "0" || host == "0.0.0.0") {
    host = "127.0.0.1";
  } else if (host == "::") {
    host = "::1";
  }
  // The host has lost its brackets by now; a colon in it means IPv6, which needs them back to keep
  // the port apart: "::1" and 6379 give "[::1]:6379".
  if (host.find(':') != std::string::npos) return {core::Sprintf("[%s]:%d", host, port), {}};
  return {core::Sprintf("%s:%d", host, port), {}};
}

}  // namespace orv::discover::finder
