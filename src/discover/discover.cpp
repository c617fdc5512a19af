#include "discover/discover.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/format.h"
#include "core/panic.h"
#include "log/log.h"
#include "sys/ps/ps.h"
#include "xnet/conn.h"

namespace orv::discover {

std::string ErrTypeMismatch::Message() const {
  return core::Sprintf("type mismatch for host %s; known as %s, referenced as %s", UUID, KnownType, NewType);
}

namespace {

// Aborts instead of throwing, so the catch-all around a driver's round cannot swallow a wiring
// mistake.
[[noreturn]] void programmingError(const std::string& msg) {
  std::fputs((msg + "\n").c_str(), stderr);
  std::abort();
}

class drvRegistrar;

// One registered driver. Its proxy, the host handles made by that proxy and the use-drv option all
// keep pointers into this entry, so it must stay in place while they are in use.
struct driverData {
  DriverPtr d;
  std::string name;
  // Set from the hidden flag on registration; afterwards changed by SetEnabled, DisableAll or the
  // use-drv option, which writes here through a pointer.
  bool enabled = true;
  bool hidden = false;
  DriverOpts options;
  std::set<std::string> agents;
  std::shared_ptr<drvRegistrar> registrar;
};

// The registry. Filled at program start, before other threads exist, and read afterwards; map
// nodes never move, so option variables may point into them.
struct registry {
  std::map<std::string, driverData> drivers;
  RegistrarPtr registrar;
  // Kept apart from the pointer, so that installing a null registrar counts as installed too.
  bool installed = false;
};

// A local static is built on first use, so drivers that register from static initialisers find a
// ready registry whatever the order of the source files.
registry& reg() {
  static registry r;
  return r;
}

// Passes every call to the installed registrar and checks the agents a driver sets up.
class drvHostHandle : public HostHandle {
 public:
  drvHostHandle(HostHandlePtr inner, const driverData* drv) : inner_(std::move(inner)), drv_(drv) {}
  std::uint64_t ID() const override { return inner_->ID(); }
  core::Result<std::map<std::string, std::string>> Options() override { return inner_->Options(); }
  core::Error SetCredentials(const std::map<std::string, std::string>& creds) override {
    return inner_->SetCredentials(creds);
  }
  // Compares the name alone with the set declared at registration. An undeclared agent never
  // reaches the inner handle; the agent's options are passed on unchecked.
  core::Error SetupAgent(const Agent& agent) override {
    if (!drv_->agents.count(agent.Name)) {
      log::Debugf("driver %s tried to register undefined agent %s", drv_->name, agent.Name);
      return ErrAgentNotDefined;
    }
    return inner_->SetupAgent(agent);
  }
  std::string String() const override { return inner_->String(); }

 private:
  HostHandlePtr inner_;
  // Not owned; points at the driver's registry entry.
  const driverData* drv_;
};

const core::Error errNoRegistrar = core::Error::Fixed("no registrar installed");

// The registrar a driver holds. It may be handed out before the real one exists: until install is
// called, the getters give empty or zero values and RegisterHost fails with errNoRegistrar.
class drvRegistrar : public DriverRegistrar {
 public:
  explicit drvRegistrar(const driverData* drv) : drv_(drv) {}
  void install(RegistrarPtr r) { r_ = std::move(r); }

  std::string DriverName() override { return drv_->name; }
  std::vector<std::string> IgnoredBindings() override { return r_ ? r_->IgnoredBindings() : std::vector<std::string>{}; }
  // Zero means no room, while a negative number would mean no limit, so an unconnected driver is
  // told that it cannot add hosts.
  std::int64_t MaxAvailableSlots() override { return r_ ? r_->MaxAvailableSlots() : 0; }
  std::uint64_t OsHostID() override { return r_ ? r_->OsHostID() : 0; }
  std::string OsHostName() override { return r_ ? r_->OsHostName() : std::string(); }
  core::Result<HostHandlePtr> RegisterHost(const Host& host) override {
    if (!r_) return {nullptr, errNoRegistrar};
    auto [h, err] = r_->RegisterHost(host);
    // Wrapping depends on the handle and not on the error, since ErrAlreadyRegistered arrives with
    // a valid handle. A null handle stays null, so callers can still test it.
    if (h) h = std::make_shared<drvHostHandle>(std::move(h), drv_);
    return {std::move(h), err};
  }

 private:
  const driverData* drv_;
  RegistrarPtr r_;
};

// Joins the names in table order and ignores bits outside the table: IFF_UP with IFF_LOOPBACK
// gives "up|loopback". If no listed bit is set, the text is "0".
std::string flagsText(unsigned flags) {
  static const std::pair<unsigned, const char*> names[] = {{IFF_UP, "up"},
                                                           {IFF_BROADCAST, "broadcast"},
                                                           {IFF_LOOPBACK, "loopback"},
                                                           {IFF_POINTOPOINT, "pointtopoint"},
                                                           {IFF_MULTICAST, "multicast"},
                                                           {IFF_RUNNING, "running"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "0" : out;
}

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; i++) bits += __builtin_popcount(p[i]);
  return bits;
}

// The interfaces of the host in the kernel's index order, each with its addresses.
core::Result<std::vector<Interface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, core::Errorf("route ip+net: %s", xnet::ErrnoText(errno))};
  std::vector<std::pair<unsigned, Interface>> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs returns a node per address, so one interface can appear several times; nodes are
    // merged by name.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.second.Name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({::if_nametoindex(a->ifa_name), Interface{a->ifa_name, a->ifa_flags, {}}});
      // push_back may have moved the elements, so the iterator is taken again.
      it = out.end() - 1;
    }
    // Skipped only after the entry exists, so an interface without an IP address is still listed,
    // with no addresses.
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    std::string addr = xnet::SockaddrText(a->ifa_addr);
    // "ip:port" with port 0: keep the address part, without brackets.
    addr = addr.substr(0, addr.rfind(':'));
    if (!addr.empty() && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
    it->second.Addrs.push_back(core::Sprintf("%s/%d", addr, prefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(list);
  // Stable, so entries with equal indexes, such as 0 from a failed if_nametoindex, keep the order
  // of the list.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Interface> result;
  for (auto& e : out) result.push_back(std::move(e.second));
  return {result, {}};
}

std::atomic<bool> networkLogged{false};

void logNetworkInfo() {
  auto [ifaces, err] = listInterfaces.Get()();
  if (err) {
    log::Warnf("cannot list network interfaces: %v", err);
    return;
  }
  if (ifaces.empty()) {
    log::Warnf("no network interfaces detected");
    return;
  }
  // exchange returns the old value, so the first successful listing is logged and later ones are
  // not. The error and empty cases return before this point, so they warn again in later rounds.
  if (networkLogged.exchange(true)) return;
  std::string line = "network interfaces:";
  for (const auto& i : ifaces) line += InterfaceText(i);
  log::Printf("%s", line);
}

}  // namespace

// A replaceable variable, so tests can supply a fixed list instead of asking the kernel.
core::Var<std::function<core::Result<std::vector<Interface>>()>> listInterfaces{systemInterfaces};

std::string InterfaceText(const Interface& iface) {
  return core::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", iface.Name, flagsText(iface.Flags), iface.Addrs);
}

void SetupAgents(HostHandle& handle, const std::string& product, const AgentRule& rule) {
  auto [options, oerr] = handle.Options();
  if (oerr) {
    log::Warnf("error reading options for host %s: %s", handle.String(), oerr);
    return;
  }
  auto [agents, aerr] = rule(options);
  if (aerr) {
    log::Warnf("unable to get agent set: %s", aerr);
    return;
  }
  int ok = 0, failed = 0;
  for (const auto& a : agents) {
    // A failure is counted and the loop goes on, so one refused agent does not keep the others
    // from being set up.
    if (auto serr = handle.SetupAgent(a)) {
      failed++;
      log::Warnf("%s", serr);
    } else {
      ok++;
    }
  }
  // Logged even when nothing succeeded. With one success and one failure the line starts "1
  // agent(s) registered" and ends "(1 failed)".
  log::Printf("%d agent(s) registered for %s host %s%s", ok, product, handle.String(),
              failed ? core::Sprintf(" (%d failed)", failed) : std::string());
}

void DriverOpts::Add(const DriverOpts& other) {
  for (const auto& [name, spec] : other) {
    // Without this check emplace would silently keep the earlier option and drop the new one.
    if (count(name)) programmingError(core::Sprintf("duplicate driver option: %s", name));
    emplace(name, spec);
  }
}

DriverRegistrarPtr RegisterDriver(const std::string& name, DriverPtr driver, const std::set<std::string>& agents,
                                  const DriverOpts& options, bool hidden) {
  auto& r = reg();
  if (r.drivers.count(name)) programmingError(core::Sprintf("duplicate driver definition for %s", name));
  // Creates the entry in the map. The reference stays valid as more drivers are added, which lets
  // the proxy below keep its address.
  auto& d = r.drivers[name];
  d.d = std::move(driver);
  d.name = name;
  d.enabled = !hidden;
  d.hidden = hidden;
  d.options = options;
  d.agents = agents;
  d.registrar = std::make_shared<drvRegistrar>(&d);
  // Connects a driver that registers after InstallRegistrar has run.
  if (r.installed) d.registrar->install(r.registrar);
  return d.registrar;
}

// Reads the registry as it is now, so drivers must be registered before this call. Option "opt" of
// driver "mysql" becomes "drv-mysql-opt".
void AddConfig(optionset::Config& cfg) {
  optionset::Options opts;
  for (auto& [name, d] : reg().drivers) {
    opts[core::Sprintf("use-drv-%s", name)] =
        optionset::Option{core::Sprintf("Enable %s driver for automatic discovery", name), &d.enabled, d.hidden};
    const std::string prefix = core::Sprintf("drv-%s-", name);
    for (const auto& [opt, spec] : d.options) {
      // A hidden driver hides all its options; a visible one hides just those marked so.
      opts[prefix + opt] = optionset::Option{spec.Usage, spec.VarPtr, d.hidden || spec.Hidden, spec.Sensitive};
    }
  }
  cfg.AddMultiple(opts);
}

// driverUsed drops a driver only when it is both hidden and disabled; a visible driver stays
// listed after being switched off.
std::vector<std::string> driverNames(DriverFilter filter) {
  std::vector<std::string> out;
  for (const auto& [name, d] : reg().drivers) {
    if (filter == driverAll || !d.hidden || d.enabled) out.push_back(name);
  }
  return out;
}

std::vector<std::string> agentNames(DriverFilter filter) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& [name, d] : reg().drivers) {
    if (filter == driverUsed && d.hidden && !d.enabled) continue;
    for (const auto& a : d.agents) {
      // Drivers may declare the same agent; insert reports whether the name is new, so it is
      // listed once.
      if (seen.insert(a).second) out.push_back(a);
    }
  }
  return out;
}

bool HasDriver(const std::string& name) { return reg().drivers.count(name) != 0; }

// An unknown name is ignored without an error; HasDriver tells beforehand whether it exists.
void SetEnabled(const std::string& name, bool enabled) {
  auto it = reg().drivers.find(name);
  if (it != reg().drivers.end()) it->second.enabled = enabled;
}

void DisableAll() {
  for (auto& [name, d] : reg().drivers) d.enabled = false;
}

void InstallRegistrar(RegistrarPtr registrar) {
  auto& r = reg();
  if (r.installed && !r.drivers.empty()) programmingError("registrar already set");
  // The proxies take their copies before the pointer is moved into the registry; the other way
  // round they would get null.
  for (auto& [name, d] : r.drivers) d.registrar->install(registrar);
  r.registrar = std::move(registrar);
  r.installed = true;
}

void Discover() {
  auto& r = reg();
  log::Debugf("triggering host discovery round");
  logNetworkInfo();
  sys::ps::ListenRound sockets;  // each namespace's listening sockets are read once in the round
  for (auto& [name, d] : r.drivers) {
    if (!d.enabled) continue;
    if (r.registrar && r.registrar->MaxAvailableSlots() == 0) {
      log::Debugf("no extra slots; aborting discovery");
      break;
    }
    log::Debugf("starting discovery for %s", name);
    try {
      d.d->Discover();
    } catch (...) {
      std::string report = core::Sprintf("panic for %s driver:\n%s\n%s", name,
                                         core::DescribeException(std::current_exception()), core::StackTrace());
      std::fputs(report.c_str(), stderr);
      log::Warnf("discovery failed for %s", name);
    }
  }
  log::Debugf("host discovery round finished");
}

// Also clears the logged-once flag, so the next round writes the interface line again. Proxies and
// handles from before the reset point at erased entries and must not be used afterwards.
void resetForTest() {
  auto& r = reg();
  r.drivers.clear();
  r.registrar.reset();
  r.installed = false;
  networkLogged = false;
}

}  // namespace orv::discover
