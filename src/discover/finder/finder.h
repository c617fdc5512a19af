// The process-name finder: the common machine of the drivers that find database servers by the
// executable names of running processes. It keeps the processes that pass the driver's checks,
// reads where each listens, and registers each as a host identified by the OS host and its
// listening addresses.
//
//   auto f = finder::New("MySQL", {"mysqld", "mariadbd"});
//   f->SetRegistrar(discover::RegisterDriver("mysql", drv, agents, f->Options(), false));
//   f->Discover(agentSet, {{"query-capture", "sniff"}});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "discover/discover.h"
#include "optionset/optionset.h"

namespace orv::discover::finder {

// The agents for one found server: (pid, bindings text, host options).
using AgentSet =
    std::function<core::Result<std::vector<Agent>>(int, const std::string&, const std::map<std::string, std::string>&)>;

// Checks a process by its parent's base name.
using PpnameValidator = std::function<bool(const std::string&)>;
// Checks a process by its argument list.
using CmdlineValidator = std::function<bool(const std::vector<std::string>&)>;
// Checks (and may replace) the bindings text of a process: (base name, bindings) -> bindings.
using BindingsValidator = std::function<core::Result<std::string>(const std::string&, const std::string&)>;

// A list of texts as an option value: set from a comma-separated text, empty pieces dropped;
// nothing left fails with "empty list".
using list = optionset::StringSlice;

class Finder {
 public:
  virtual ~Finder() = default;
  virtual void Discover(const AgentSet& agentSet, const std::map<std::string, std::string>& hostOptions) = 0;
  // The hidden options daemon, use-ipv4, use-ipv6 and sort-binds.
  virtual DriverOpts Options() = 0;
  virtual void SetRegistrar(DriverRegistrarPtr registrar) = 0;
};
using FinderPtr = std::shared_ptr<Finder>;

struct Validators {
  PpnameValidator ppname{};
  CmdlineValidator cmdline{};
  BindingsValidator bindings{};
};

FinderPtr New(std::string product, std::vector<std::string> procNames, Validators validators = {});

// An address a client can connect to, from a listening address: wildcards become loopback
// ("0.0.0.0:3306" -> "127.0.0.1:3306", "[::]:6379" -> "[::1]:6379").
core::Result<std::string> GetConnectableHostAndPort(const std::string& binding);

}  // namespace orv::discover::finder
