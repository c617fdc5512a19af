// The agent's option set: every option of orv-keeper declared on one optionset::Config, parsed
// once at start-up and read by every other module through AppOptions or a narrower view.
//
//   auto [opts, err] = config::Options();       // may end the process (--version, --help, ...)
//   if (err) { /* print, exit 2 */ }
//   auto [def, cur] = opts->ConfigPollInterval();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/provider.h"
#include "log/log.h"
#include "optionset/optionset.h"
#include "robustly/robustly.h"

namespace orv::config {

// Options of the robust runner that the agent's services share.
using RunOptions = robustly::RunOptions;

// What the supervisor reads.
class SupervisorConfig {
 public:
  virtual ~SupervisorConfig() = default;
  virtual std::string AgentInstallDir() const = 0;
  virtual std::string AppName() const = 0;
  virtual std::string BinSet() const = 0;
  virtual std::string CDNURI() const = 0;
  virtual std::string ConfigFiles() const = 0;
  // (configured interval, interval to use now)
  virtual std::pair<core::Duration, core::Duration> ConfigPollInterval() const = 0;
  virtual std::string DownloadDir() const = 0;
  virtual bool ForbidRestarts() const = 0;
  virtual bool HealthCheck() const = 0;
  virtual std::string LockDir() const = 0;
  virtual std::uint64_t LockPollInterval() const = 0;
  virtual std::string LogDir() const = 0;
  virtual bool NoUpgrades() const = 0;
  virtual void SetConfigPollIntervalHold(core::Duration d) = 0;
  virtual std::string Version() const = 0;
};

// What the check-in service reads.
class CheckinConfig {
 public:
  virtual ~CheckinConfig() = default;
  virtual std::string APIToken() const = 0;
  virtual std::string AppName() const = 0;
  virtual std::string BuildVersion() const = 0;
  virtual core::Duration CheckinInterval() const = 0;
  virtual RunOptions& RobustlyRunOpts() = 0;
  virtual std::string Version() const = 0;
};

// What the discovery service reads.
class DiscoveryConfig {
 public:
  virtual ~DiscoveryConfig() = default;
  virtual core::Duration HostDiscoveryInterval() const = 0;
  virtual std::int64_t HostDiscoveryLimit() const = 0;
  virtual std::vector<std::string> IgnoreBindings() const = 0;
  virtual RunOptions& RobustlyRunOpts() = 0;
  virtual std::string Version() const = 0;
};

// What the profiling service reads.
class ProfilingConfig {
 public:
  virtual ~ProfilingConfig() = default;
  virtual std::string AppName() const = 0;
};

// What the command service and its commands read.
class CommandConfig {
 public:
  virtual ~CommandConfig() = default;
  virtual std::string AgentInstallDir() const = 0;
  virtual std::string AppName() const = 0;
  virtual std::string LogDir() const = 0;
};

// The whole option set.
class AppOptions : public SupervisorConfig,
                   public CheckinConfig,
                   public DiscoveryConfig,
                   public ProfilingConfig,
                   public CommandConfig {
 public:
  std::string AgentInstallDir() const override = 0;
  virtual bool AllKnownAgents() const = 0;
  virtual bool AllKnownDrivers() const = 0;
  std::string APIToken() const override = 0;
  virtual std::string APIURI() const = 0;
  std::string BinSet() const override = 0;
  std::string CDNURI() const override = 0;
  core::Duration CheckinInterval() const override = 0;
  virtual bool DiscoverContainers() const = 0;
  std::string DownloadDir() const override = 0;
  virtual bool FetchConfig() const = 0;
  bool ForbidRestarts() const override = 0;
  virtual bool Foreground() const = 0;
  bool HealthCheck() const override = 0;
  virtual bool HelpSecret() const = 0;
  core::Duration HostDiscoveryInterval() const override = 0;
  std::int64_t HostDiscoveryLimit() const override = 0;
  virtual std::string Hostname() const = 0;
  std::vector<std::string> IgnoreBindings() const override = 0;
  virtual std::int64_t InstallID() const = 0;
  virtual bool License() const = 0;
  std::string LockDir() const override = 0;
  std::uint64_t LockPollInterval() const override = 0;
  std::string LogDir() const override = 0;
  virtual log::LogLevel LogLevel() const = 0;
  virtual std::int64_t LogMaxBackups() const = 0;
  virtual std::int64_t LogMaxSize() const = 0;
  virtual std::string LogType() const = 0;
  virtual core::Duration LookupRetryInterval() const = 0;
  bool NoUpgrades() const override = 0;
  virtual bool OverrideOsCerts() const = 0;
  virtual std::string PidDir() const = 0;
  virtual std::string ProcessHelper() const = 0;
  virtual std::string Profiling() const = 0;
  virtual std::string ProxyURI() const = 0;
  virtual core::Duration RegisterRetryInterval() const = 0;
  // The file of public keys that must have signed every program installed; empty: none needed.
  virtual std::string ReleaseKeys() const = 0;
  virtual core::Duration RestartWaitInterval() const = 0;
  virtual std::string SecurityGatewayURI() const = 0;
  virtual bool SelfDelete() const = 0;
  virtual bool SelfTest() const = 0;
  // Ask the running daemon for its state (text or JSON) and exit.
  virtual bool Status() const = 0;
  virtual bool StatusJSON() const = 0;
  virtual bool Silent() const = 0;
  virtual bool SkipCerts() const = 0;
  virtual std::int64_t StartupNetworkRetries() const = 0;
  virtual core::Duration StartupNetworkRetryInterval() const = 0;
  virtual std::vector<std::string> UseDrivers() const = 0;

  std::string AppName() const override = 0;
  std::string Version() const override = 0;
  std::string BuildVersion() const override = 0;
  std::string ConfigFiles() const override = 0;
  std::pair<core::Duration, core::Duration> ConfigPollInterval() const override = 0;
  void SetConfigPollIntervalHold(core::Duration d) override = 0;
  // Starts the one-minute registration hold (faster configuration polls).
  virtual void EnforceRegistrationHold() = 0;
  RunOptions& RobustlyRunOpts() override = 0;

  // The framework operations on this option set.
  virtual optionset::CurrentOptions CurrentConfig() = 0;
  virtual void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values) = 0;
  virtual void SetMultiple(const std::map<std::string, std::string>& values) = 0;
  virtual void Usage(bool showHidden) = 0;
  virtual std::string UsageText(bool showHidden) = 0;
  virtual std::string MarshalJSON() = 0;
  virtual void Init() = 0;
  virtual std::vector<std::string> Args() const = 0;
};

// Identity of the program.
inline constexpr const char* kAppName = "orv-keeper";
inline constexpr const char* kSynopsis =
    "Orvane's supervisory and registration agent.\nSee --license for the terms governing your usage of this program.";
inline constexpr const char* kEnvPrefix = "ORV";
inline constexpr const char* kConfigFiles = "/etc/orvane/orv-keeper.conf,/etc/orvane/global.conf";
inline constexpr const char* kDefaultAPIURI = "https://api.orvane.io/api";
inline constexpr const char* kDefaultCDNURI = "https://cdn.orvane.io/";
inline constexpr core::Duration kRegistrationHold = std::chrono::seconds(60);
// Options only this host may set: the values the service sends for them are dropped.
inline const std::vector<std::string>& LocalOnlyOptions() {
  static const std::vector<std::string> names{"release-keys"};
  return names;
}

// "# Built <time> with <toolchain> for <platform> from <revision>", fixed when the program was built.
std::string BuildVersion();
// The terms notice printed by --license.
std::string LicenseText();

// Declares the discovery drivers' options (use-drv-NAME, drv-NAME-OPTION) on the option set;
// the driver registry installs its AddConfig here. Called last while the option set is built.
extern core::Var<std::function<void(optionset::Config&)>> addDriverOptions;

// Builds, declares and parses the option set from the process arguments. May end the process
// (--version, --build-version, --help, --help-json).
core::Result<std::shared_ptr<AppOptions>> Options();

// The parameter store of AWS Systems Manager, for the option framework; Options installs it once
// as the framework's store.
core::Result<std::shared_ptr<optionset::ParameterStore>> NewSSMParameterStore();
void InstallParameterStore();

// An option set with the defaults and identity only (nothing declared or parsed): what the
// process holds until the options are parsed.
std::shared_ptr<AppOptions> NewDefaults();

}  // namespace orv::config
