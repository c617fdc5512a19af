// The discovery driver registry: drivers register at program start with the agents they may set
// up and the options they accept; the registry adds those options to the agent's option set,
// runs discovery rounds over the enabled drivers, and stands between each driver and the
// registrar (the discovery service), checking that a driver sets up only agents it declared.
//
//   static auto reg = discover::RegisterDriver("mysql", drv, {"orv-mysql-metrics"}, opts, false);
//   ...
//   auto [handle, err] = reg->RegisterHost(host);
//   if (handle) handle->SetupAgent({"orv-mysql-metrics", {{"binding", b}}});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/provider.h"
#include "optionset/optionset.h"

namespace orv::discover {

// Returned by RegisterHost together with a valid handle when the host is already known.
inline const core::Error ErrAlreadyRegistered = core::Error::Fixed("already registered");
// Returned by RegisterHost, without a handle, when this round's batch already holds the host: a
// host named by the user (a host URI) is not declared again by a driver that found its process.
inline const core::Error ErrAlreadyDeclared = core::Error::Fixed("already declared in this round");
// A driver asked for an agent it did not declare.
inline const core::Error ErrAgentNotDefined = core::Error::Fixed("agent not defined");

// A host already known under another type.
class ErrTypeMismatch : public core::ErrorRep {
 public:
  ErrTypeMismatch(std::string uuid, std::string known, std::string now)
      : UUID(std::move(uuid)), KnownType(std::move(known)), NewType(std::move(now)) {}
  std::string Message() const override;
  std::string UUID, KnownType, NewType;
};

// A host as a driver describes it.
struct Host {
  std::string UUID{};
  std::string Name{};
  std::string Type{};
  std::string Description{};
  std::map<std::string, std::string> Options{};
  bool Orphan = false;
  // Named by the user (a host URI): it wins over a host of the same UUID found by its process.
  bool Named = false;
};

// An agent a driver wants on a host.
struct Agent {
  std::string Name;
  std::map<std::string, std::string> Options;
  bool operator==(const Agent&) const = default;
};

// A registered host as drivers see it.
class HostHandle {
 public:
  virtual ~HostHandle() = default;
  virtual std::uint64_t ID() const = 0;
  virtual core::Result<std::map<std::string, std::string>> Options() = 0;
  virtual core::Error SetCredentials(const std::map<std::string, std::string>& creds) = 0;
  virtual core::Error SetupAgent(const Agent& agent) = 0;
  virtual std::string String() const = 0;
};
using HostHandlePtr = std::shared_ptr<HostHandle>;

// What the discovery service offers the registry.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // Normalised or not: the ignore-bindings option's entries.
  virtual std::vector<std::string> IgnoredBindings() = 0;
  // Hosts that may still be declared this round; negative: no limit.
  virtual std::int64_t MaxAvailableSlots() = 0;
  virtual std::uint64_t OsHostID() = 0;
  virtual std::string OsHostName() = 0;
  // A handle may come with ErrAlreadyRegistered.
  virtual core::Result<HostHandlePtr> RegisterHost(const Host& host) = 0;
};
using RegistrarPtr = std::shared_ptr<Registrar>;

// What a driver sees: the registrar plus its own name.
class DriverRegistrar : public Registrar {
 public:
  virtual std::string DriverName() = 0;
};
using DriverRegistrarPtr = std::shared_ptr<DriverRegistrar>;

// A discovery driver.
class Driver {
 public:
  virtual ~Driver() = default;
  // Looks for hosts and registers what it finds through its registrar.
  virtual void Discover() = 0;
};
using DriverPtr = std::shared_ptr<Driver>;

// One driver option; it becomes drv-<driver>-<name>.
struct DriverOptSpec {
  std::string Usage;
  optionset::VarRef VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
};

// Driver options by name. Adding a name twice ends the program with "duplicate driver option: %s".
class DriverOpts : public std::map<std::string, DriverOptSpec> {
 public:
  using std::map<std::string, DriverOptSpec>::map;
  void Add(const DriverOpts& other);
};

// The agents a driver's rule gives for a host, from the host's options.
using AgentRule = std::function<core::Result<std::vector<Agent>>(const std::map<std::string, std::string>&)>;
// Sets up the agents of a registered host: reads the host's options from the handle (a failure is
// warned and nothing is set up), asks the rule (likewise), sets up each agent (each failure
// warned), and logs "N agent(s) registered for PRODUCT host HANDLE" with the failures counted.
void SetupAgents(HostHandle& handle, const std::string& product, const AgentRule& rule);

// Registers a driver; a name registered twice ends the program with
// "duplicate driver definition for %s". The driver starts enabled unless hidden.
DriverRegistrarPtr RegisterDriver(const std::string& name, DriverPtr driver, const std::set<std::string>& agents,
                                  const DriverOpts& options, bool hidden);

// Adds use-drv-<name> and drv-<name>-<opt> for every registered driver to the option set.
void AddConfig(optionset::Config& cfg);

// Which drivers a listing selects: every one, or those in use (a hidden driver only when enabled).
enum class DriverFilter { driverAll, driverUsed };
inline constexpr DriverFilter driverAll = DriverFilter::driverAll;
inline constexpr DriverFilter driverUsed = DriverFilter::driverUsed;

// Both in no fixed order; agentNames gives each agent once.
std::vector<std::string> driverNames(DriverFilter filter);
std::vector<std::string> agentNames(DriverFilter filter);

// Whether a driver is registered; enabling or disabling one (use-drivers).
bool HasDriver(const std::string& name);
void SetEnabled(const std::string& name, bool enabled);
void DisableAll();

// Installs the registrar once; a second one (with drivers registered) ends the program with
// "registrar already set".
void InstallRegistrar(RegistrarPtr registrar);

// One discovery round over the enabled drivers, on the caller's thread.
void Discover();

// The network interfaces of the host, for the round's log lines.
struct Interface {
  std::string Name;
  unsigned Flags = 0;  // IFF_* bits
  std::vector<std::string> Addrs;  // prefix notation ("127.0.0.1/8")
};
extern core::Var<std::function<core::Result<std::vector<Interface>>()>> listInterfaces;
// " <Iface: lo Flags: up|loopback|running Addrs: [127.0.0.1/8 ::1/128]>"
std::string InterfaceText(const Interface& iface);

// Empties the registry (tests only).
void resetForTest();

}  // namespace orv::discover
