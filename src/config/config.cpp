/*
 * Declares the agent's options, parses them and serves their values through AppOptions. One object
 * holds both the option framework's set and the plain members that its options are bound to:
 * parsing fills the members and the accessors read them. Options() runs the required order of
 * construct, declare, parse, while NewDefaults() stops after construction and leaves the members
 * at their initial values. Besides the parsed values the object keeps a little run-time state,
 * namely two atomics that shorten configuration polling for a while and run options that are built
 * on first use.
 */
#include "config/config.h"

#include "core/clock.h"
#include "core/format.h"
#include "xnet/url.h"

namespace orv::config {

// The default hook adds nothing, so an option set can be built without any driver registry. A
// replacement has to be in place before Options() runs, because addFlags() calls the hook while it
// declares the options.
core::Var<std::function<void(optionset::Config&)>> addDriverOptions{[](optionset::Config&) {}};

namespace {

using namespace std::chrono_literals;

// The option set is given the addresses of this object's members, so the object must stay where it
// was created; both makers below allocate it on the heap and hand out a shared pointer.
class options : public AppOptions {
 public:
  // The identity is set here and not in addFlags(), so that an object from NewDefaults(), which
  // never declares anything, still answers AppName(), Version() and ConfigFiles().
  options() {
    cfg_.Name = kAppName;
    cfg_.Synopsis = kSynopsis;
    cfg_.Version = ORV_VERSION;
    cfg_.EnvPrefix = kEnvPrefix;
    cfg_.ConfigFile = kConfigFiles;
    // The namespace is spelled out because the member function BuildVersion() hides the free one
    // inside this class. Without it the call would read the still empty cfg_.BuildVersion and
    // assign that to itself.
    cfg_.BuildVersion = config::BuildVersion();
  }

  // Runs once, after construction and before parse(), since parsing can fill only what has been
  // declared.
  void addFlags() {
    using optionset::Option;
    cfg_.Init();
    // The level names come from the log module itself, so the help text follows if they are
    // renamed there.
    const std::string logLevelUsage = core::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::DISABLED),
                                                    log::LevelName(log::FATAL), log::LevelName(log::DEBUG));
    // Each entry ties an option name to the address of a member, whose initialiser below is the
    // default. The first flag after the address hides the option, as in the second group. Some
    // entries end with a function that rewrites the value: for release-keys it gives "set" for any
    // non-empty path and an empty text for an empty one, so the path itself does not appear. An
    // option that other modules need takes four steps: a member with an initialiser, an entry
    // here, an accessor, and its declaration in AppOptions.
    cfg_.AddMultiple({
        // Ordinary options.
        {"agent-install-dir", Option{"Directory where agent binaries will be installed", &agentInstallDir}},
        {"api-token", Option{"The token to use for API communications", &apiToken, false, true}},
        {"api-uri", Option{"The URI of the Orvane API", &apiURI, false, false, xnet::MaskPassword}},
        {"cdn-uri", Option{"The download URI for Orvane agents", &cdnURI}},
        {"download-dir", Option{"Directory where files will be downloaded", &downloadDir}},
        {"host-discovery-limit",
         Option{"Max number of hosts to register (negative disables the check)", &hostDiscoveryLimit}},
        {"ignore-bindings",
         Option{"Comma-separated list of bindings that will be ignored by the discovery process", &ignoreBindings}},
        {"lock-dir", Option{"Directory where lock files will be located", &lockDir}},
        {"log-dir", Option{"Directory where this program will write its log (for --log-type=file)", &logDir}},
        {"log-level", Option{logLevelUsage, &logLevel}},
        {"log-max-backups", Option{"Max. number of logs to keep (0=infinite)", &logMaxBackups}},
        {"log-max-size", Option{"Max. size (in MB) for the log; zero to disable rotation", &logMaxSize}},
        {"log-type", Option{"Output type for logging (file|syslog|stderr)", &logType}},
        {"lookup-retry-interval", Option{"Interval between os host lookup retries", &lookupRetryInterval}},
        {"pid-dir", Option{"Directory where the pid file will be located", &pidDir}},
        {"proxy-uri", Option{"The URI for a http, https or socks5 proxy", &proxyURI, false, false, xnet::MaskPassword}},
        {"register-retry-interval", Option{"Interval between host registration retries", &registerRetryInterval}},
        {"release-keys",
         Option{"File of minisign public keys, one of which must have signed every program installed (set on this "
                "host only)",
                &releaseKeys, false, false, [](const std::string& v) { return v.empty() ? std::string() : "set"; }}},
        {"silent", Option{"Silence startup messages to standard error", &silent}},
        {"status", Option{"Print the state of the running daemon and exit", &status}},
        {"status-json", Option{"Print the state of the running daemon as JSON and exit", &statusJSON}},
        {"use-drivers",
         Option{"Comma-separated list of discovery drivers, all others will be disabled (overrides use-drv-XXX). "
                "Empty list = defaults",
                &useDrivers}},
        // Hidden options.
        {"all-known-agents", Option{"Show all known agents (includes hidden drivers)", &allKnownAgents, true}},
        {"all-known-drivers", Option{"Show all known drivers (includes hidden drivers)", &allKnownDrivers, true}},
        {"bin-set", Option{"Ask the API for a specific set of binaries (e.g. static)", &binSet, true}},
        {"checkin-interval", Option{"Interval between successive checkins", &checkinInterval, true}},
        {"config-poll-interval",
         Option{"Interval between successive polls for configuration", &configPollInterval, true}},
        {"config-poll-interval-hold",
         Option{"Interval between successive polls for configuration on OS host registration",
                &configPollIntervalHoldDef, true}},
        {"discover-containers",
         Option{"Whether discovery will support containers (e.g. Docker)", &discoverContainers, true}},
        {"fetch-config", Option{"Fetch configuration from the API", &fetchConfig, true}},
        {"forbid-restarts",
         Option{"Whether to skip supervisor restarts (including up/downgrades)", &forbidRestarts, true}},
        {"health-check", Option{"Run a health check before changing the process image", &healthCheck, true}},
        {"help-secret", Option{"Print all configuration options", &helpSecret, true}},
        {"host-discovery-interval",
         Option{"Interval between successive host discovery attempts", &hostDiscoveryInterval, true}},
        {"hostname", Option{"Force the hostname to this value, if non-empty", &hostname, true}},
        {"install-id", Option{"Force the installation ID to this value, if non-empty", &installID, true}},
        {"license", Option{"Print the usage terms of this program", &license, true}},
        {"lock-poll-interval",
         Option{"Milliseconds between polls for file change while locking", &lockPollInterval, true}},
        {"no-upgrades", Option{"Don't upgrade agents, even if version mismatch", &noUpgrades, true}},
        {"override-os-certs",
         Option{"Use embedded CA certificates instead of the ones supplied by the OS", &overrideOsCerts, true}},
        {"process-helper",
         Option{"Fully qualified filename of the process helper binary for unprivileged operation", &processHelper,
                true}},
        {"profiling",
         Option{"Profile this program and upload the result, given as type/interval (e.g. cpu/30s or heap/1h)",
                &profiling, true}},
        {"restart-wait-interval",
         Option{"Time to wait for a spawned supervisor to show up", &restartWaitInterval, true}},
        {"robust-rate", Option{"Maximum permitted panics per second", &robustnessRate, true}},
        {"robust-timeout", Option{"Maximum permitted time for exceeding --robust-rate", &robustnessTimeout, true}},
        {"security-gateway",
         Option{"The URI of a Security Gateway. Used during install's self-test", &securityGatewayURI, true}},
        {"self-delete",
         Option{"Immediately delete this OS Host and related DB hosts. Used during the uninstall process", &selfDelete,
                true}},
        {"self-test", Option{"Quietly exits with exitcode 0 if self-tests pass", &selfTest, true}},
        {"skip-certs",
         Option{"Make TLS accept any certificate presented by the server and any host name in that certificate",
                &skipCerts, true}},
        {"startup-network-retries", Option{"Maximum number of startup network retries", &startupNetworkRetries, true}},
        {"startup-network-retry-interval",
         Option{"Interval between startup network retries", &startupNetworkRetryInterval, true}},
    });
    cfg_.AddMultiple({{"foreground", Option{"Don't daemonize", &foreground}}});
    // The values land in the ignored array, which no accessor returns, so setting these options
    // has no effect on what AppOptions reports. Each one has a slot of its own and cannot
    // overwrite another.
    cfg_.AddMultiple({
        {"max-rss-keeper", Option{"Max. resident memory usage for orv-keeper in MB (ignored)", &ignored[0], true}},
        {"max-rss-aggregator",
         Option{"Max. resident memory usage for orv-aggregator in MB (ignored)", &ignored[1], true}},
        {"max-rss-mysql-metrics",
         Option{"Max. resident memory usage for orv-mysql-metrics in MB (ignored)", &ignored[2], true}},
        {"max-rss-mysql-query",
         Option{"Max. resident memory usage for orv-mysql-query in MB (ignored)", &ignored[3], true}},
        {"max-rss-os-metrics",
         Option{"Max. resident memory usage for orv-os-metrics in MB (ignored)", &ignored[4], true}},
    });
    // Comes after the agent's own options, so a driver registry finds them already declared on the
    // set it is given.
    addDriverOptions(cfg_);
  }

  // Passes the framework's error up to Options(), which then drops the whole object.
  core::Error parse() { return cfg_.Parse(); }

  // The accessors from here on return the bound members, by value. Before parsing they give the
  // initialisers below; afterwards they give whatever the framework last stored, so a caller that
  // keeps a copy does not see later changes.
  std::string AgentInstallDir() const override { return agentInstallDir; }
  bool AllKnownAgents() const override { return allKnownAgents; }
  bool AllKnownDrivers() const override { return allKnownDrivers; }
  std::string APIToken() const override { return apiToken; }
  // Returns the URI as configured, including a password if it has one. The masking function is
  // attached to the option's declaration and not applied here, so a caller that logs the value has
  // to mask it. The same holds for ProxyURI().
  std::string APIURI() const override { return apiURI; }
  std::string BinSet() const override { return binSet; }
  std::string CDNURI() const override { return cdnURI; }
  core::Duration CheckinInterval() const override { return checkinInterval; }
  bool DiscoverContainers() const override { return discoverContainers; }
  std::string DownloadDir() const override { return downloadDir; }
  bool FetchConfig() const override { return fetchConfig; }
  bool ForbidRestarts() const override { return forbidRestarts; }
  bool Foreground() const override { return foreground; }
  bool HealthCheck() const override { return healthCheck; }
  bool HelpSecret() const override { return helpSecret; }
  core::Duration HostDiscoveryInterval() const override { return hostDiscoveryInterval; }
  std::int64_t HostDiscoveryLimit() const override { return hostDiscoveryLimit; }
  std::string Hostname() const override { return hostname; }
  std::vector<std::string> IgnoreBindings() const override { return ignoreBindings.Values(); }
  std::int64_t InstallID() const override { return installID; }
  bool License() const override { return license; }
  std::string LockDir() const override { return lockDir; }
  // A bare number of milliseconds, unlike the other intervals, which are returned as
  // core::Duration.
  std::uint64_t LockPollInterval() const override { return lockPollInterval; }
  std::string LogDir() const override { return logDir; }
  log::LogLevel LogLevel() const override { return logLevel; }
  std::int64_t LogMaxBackups() const override { return logMaxBackups; }
  std::int64_t LogMaxSize() const override { return logMaxSize; }
  std::string LogType() const override { return logType; }
  core::Duration LookupRetryInterval() const override { return lookupRetryInterval; }
  bool NoUpgrades() const override { return noUpgrades; }
  bool OverrideOsCerts() const override { return overrideOsCerts; }
  std::string PidDir() const override { return pidDir; }
  std::string ProcessHelper() const override { return processHelper; }
  std::string Profiling() const override { return profiling; }
  std::string ProxyURI() const override { return proxyURI; }
  core::Duration RegisterRetryInterval() const override { return registerRetryInterval; }
  std::string ReleaseKeys() const override { return releaseKeys; }
  core::Duration RestartWaitInterval() const override { return restartWaitInterval; }
  std::string SecurityGatewayURI() const override { return securityGatewayURI; }
  bool SelfDelete() const override { return selfDelete; }
  bool SelfTest() const override { return selfTest; }
  bool Status() const override { return status; }
  bool StatusJSON() const override { return statusJSON; }
  bool Silent() const override { return silent; }
  bool SkipCerts() const override { return skipCerts; }
  std::int64_t StartupNetworkRetries() const override { return startupNetworkRetries; }
  core::Duration StartupNetworkRetryInterval() const override { return startupNetworkRetryInterval; }
  std::vector<std::string> UseDrivers() const override { return useDrivers.Values(); }

  // These four read the framework's own fields, which the constructor filled, and not bound
  // members.
  std::string AppName() const override { return cfg_.Name; }
  std::string Version() const override { return cfg_.Version; }
  std::string BuildVersion() const override { return cfg_.BuildVersion; }
  std::string ConfigFiles() const override { return cfg_.ConfigFile; }

  // The first value is the configured interval, the second is chosen in this order: a positive
  // interval from SetConfigPollIntervalHold(), then the hold option while a registration hold
  // runs, then the configured interval again. With the defaults this gives {15s, 15s} normally and
  // {15s, 5s} during the minute after EnforceRegistrationHold(). After
  // SetConfigPollIntervalHold(2s) it gives {15s, 2s}, whether or not a hold is running.
  std::pair<core::Duration, core::Duration> ConfigPollInterval() const override {
    core::Duration dyn{configPollIntervalHoldDyn.load(std::memory_order_acquire)};
    if (dyn > core::Duration::zero()) return {configPollInterval, dyn};
    // Zero means that no hold was ever started. An expired hold is not cleared; the comparison
    // with the present time simply stops matching.
    std::int64_t until = registrationHoldEndingTs.load(std::memory_order_acquire);
    if (until != 0 && core::clock::UnixNano(core::clock::Now()) < until) {
      return {configPollInterval, configPollIntervalHoldDef};
    }
    return {configPollInterval, configPollInterval};
  }
  // The interval stays in force until the next call, with no time limit. Zero or a negative
  // duration ends it, because ConfigPollInterval() accepts only positive values. The tick count is
  // stored, since that fits a plain atomic integer, and is turned back into the same duration on
  // reading.
  void SetConfigPollIntervalHold(core::Duration d) override {
    configPollIntervalHoldDyn.store(d.count(), std::memory_order_release);
  }
  // Stores the end of the hold and not its start, so readers need just one comparison. Calling it
  // again during a hold moves the end to a full minute from now.
  void EnforceRegistrationHold() override {
    registrationHoldEndingTs.store(core::clock::UnixNano(core::clock::Now() + kRegistrationHold),
                                   std::memory_order_release);
  }
  // The first call copies the rate and the timeout out of the options, so it must come after
  // parsing; otherwise the defaults of 1 and 5s are fixed for good. Values set for these two
  // options later do not reach the copy. Every caller gets a reference to the same object, so a
  // change made by one service is seen by the others, and the reference is valid only as long as
  // this option set lives.
  RunOptions& RobustlyRunOpts() override {
    std::call_once(robustOnce, [this] {
      robustlyRunOpts.RateLimit = robustnessRate;
      robustlyRunOpts.Timeout = robustnessTimeout;
      robustlyRunOpts.PrintStack = true;
    });
    return robustlyRunOpts;
  }

  optionset::CurrentOptions CurrentConfig() override { return cfg_.CurrentConfig(); }
  // Because the framework writes to the bound members, values set here after start-up show in the
  // accessors on their next call.
  void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values) override {
    cfg_.SetMultipleWithSource(source, values);
  }
  void SetMultiple(const std::map<std::string, std::string>& values) override { cfg_.SetMultiple(values); }
  void Usage(bool showHidden) override { cfg_.Usage(showHidden); }
  std::string UsageText(bool showHidden) override { return cfg_.UsageText(showHidden); }
  std::string MarshalJSON() override { return cfg_.MarshalJSON(); }
  void Init() override { cfg_.Init(); }
  std::vector<std::string> Args() const override { return cfg_.Args(); }

 private:
  // Holds the addresses of the members below once addFlags() has run.
  optionset::Config cfg_;

  // Three switches start as true: discoverContainers, fetchConfig and healthCheck. They have to be
  // set to false explicitly to turn the behaviour off.
  bool allKnownAgents = false, allKnownDrivers = false, license = false, selfTest = false, selfDelete = false,
       status = false, statusJSON = false,
       silent = false, skipCerts = false, discoverContainers = true, fetchConfig = true, forbidRestarts = false,
       foreground = false, healthCheck = true, helpSecret = false, noUpgrades = false, overrideOsCerts = false;
  // Strings without an initialiser start empty, which stands for "not set": an empty hostname
  // forces nothing, and an empty releaseKeys means that no signature is required.
  std::string apiToken, binSet, hostname, processHelper, profiling, apiURI = kDefaultAPIURI, cdnURI = kDefaultCDNURI,
                                                                    proxyURI, securityGatewayURI, releaseKeys,
                                                                    agentInstallDir = "/usr/local/bin/",
                                                                    downloadDir = "/tmp/orvane/download",
                                                                    lockDir = "/var/lock/orvane", pidDir = "/var/run",
                                                                    logDir = "/var/log/orvane", logType = "file";
  // The hold default of 5s is meant to be read against the normal poll interval of 15s: polling is
  // three times as frequent while a registration hold runs.
  core::Duration checkinInterval = 1min, configPollInterval = 15s, configPollIntervalHoldDef = 5s,
                 hostDiscoveryInterval = 10min, lookupRetryInterval = 10s, registerRetryInterval = 1min,
                 restartWaitInterval = 15s, startupNetworkRetryInterval = 0s, robustnessTimeout = 5s;
  // Zero and negative values have meanings of their own here: -1 switches the host limit off,
  // whereas 0 for logMaxBackups would keep every log.
  std::int64_t hostDiscoveryLimit = -1, installID = 0, logMaxBackups = 5, startupNetworkRetries = 0;
  int logLevel = log::INFO;
  // Counted in megabytes; zero turns rotation off.
  std::int64_t logMaxSize = 50;
  std::uint64_t lockPollInterval = 1000;
  // Works together with robustnessTimeout: by default more than one panic per second is tolerated
  // for at most 5s.
  double robustnessRate = 1;
  optionset::StringSlice ignoreBindings, useDrivers;
  // One slot for each max-rss option; the array must grow with that list, as the entries index it
  // directly.
  std::int64_t ignored[5] = {0, 0, 0, 0, 0};

  // A tick count of core::Duration, where zero means no override. It and the next field are atomic
  // so that one thread can set them while another asks for the poll interval.
  std::atomic<std::int64_t> configPollIntervalHoldDyn{0};
  // The end of the registration hold in nanoseconds since the Unix epoch, or zero before the first
  // hold.
  std::atomic<std::int64_t> registrationHoldEndingTs{0};
  // Guards the single filling of robustlyRunOpts when several services ask for it at the same
  // time.
  std::once_flag robustOnce;
  RunOptions robustlyRunOpts;
};

}  // namespace

// The adjacent literals are joined with nothing in between, so each piece has to carry its own
// trailing blank or line break. The text ends without a line break.
std::string LicenseText() {
  return "orv-keeper is licensed, not sold, for use with an active Orvane subscription and only to collect and "
         "send monitoring data about systems you own or are authorised to monitor.\n"
         "You may install and run it on any number of your hosts. You may not modify, reverse engineer, resell or "
         "redistribute it except as the subscription agreement allows.\n"
         "It is provided \"as is\", without warranty of any kind; to the extent the law allows, Orvane is not liable "
         "for any damage arising from its use.\n"
         "The full terms are those of your Orvane subscription agreement.";
}

// The parameter store is installed first, so that it is in place when the framework parses. On an
// error the caller gets a null pointer with it and must not use the options.
core::Result<std::shared_ptr<AppOptions>> Options() {
  InstallParameterStore();
  auto o = std::make_shared<options>();
  o->addFlags();
  if (auto err = o->parse()) return {nullptr, err};
  return {o, {}};
}

// Neither declares nor parses, so no option name is bound to a member and the process arguments
// are not looked at. Each call makes a separate object, and nothing carries over to the one that
// Options() builds later.
std::shared_ptr<AppOptions> NewDefaults() { return std::make_shared<options>(); }

}  // namespace orv::config
