#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "aws/testutil/moto.h"
#include "core/clock.h"

namespace orv::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ConfigOptions : public ::testing::Test {
 protected:
  std::vector<std::string> env;
  std::string out;
  std::vector<int> exits;
  core::Var<std::function<std::vector<std::string>()>>::Override envGuard =
      optionset::processEnv.Swap([this] { return env; });
  core::Var<std::function<void(std::string_view)>>::Override outGuard =
      optionset::writeStdout.Swap([this](std::string_view s) { out += s; });
  core::Var<std::function<void(int)>>::Override exitGuard =
      optionset::exitProcess.Swap([this](int c) { exits.push_back(c); });
  core::Var<std::vector<std::string>>::Override argsGuard = optionset::osArgs.Swap({"orv-keeper"});

  std::shared_ptr<AppOptions> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orv-keeper");
    optionset::osArgs.Set(args);
    auto [o, err] = Options();
    EXPECT_FALSE(err) << err.text();
    return o;
  }
};

// Every option with its default and whether --help lists it.
TEST_F(ConfigOptions, DefaultsAndListing) {
  struct row {
    std::string name, def;
    bool hidden;
  };
  const std::vector<row> rows = {
      {"agent-install-dir", "/usr/local/bin/", false},
      {"api-token", "<sensitive>", false},
      {"api-uri", kDefaultAPIURI, false},
      {"cdn-uri", kDefaultCDNURI, false},
      {"download-dir", "/tmp/orvane/download", false},
      {"foreground", "false", false},
      {"host-discovery-limit", "-1", false},
      {"ignore-bindings", "", false},
      {"lock-dir", "/var/lock/orvane", false},
      {"log-dir", "/var/log/orvane", false},
      {"log-level", "4", false},
      {"log-max-backups", "5", false},
      {"log-max-size", "50", false},
      {"log-type", "file", false},
      {"lookup-retry-interval", "10s", false},
      {"pid-dir", "/var/run", false},
      {"proxy-uri", "", false},
      {"register-retry-interval", "1m0s", false},
      {"release-keys", "", false},
      {"silent", "false", false},
      {"status", "false", false},
      {"status-json", "false", false},
      {"use-drivers", "", false},
      {"config-file", kConfigFiles, false},
      {"config-file-strict", "true", false},
      {"parameter-store-prefix", "", false},
      {"version", "false", false},
      {"help", "false", false},
      {"help-json", "false", false},
      {"h", "false", true},
      {"build-version", "false", true},
      {"all-known-agents", "false", true},
      {"all-known-drivers", "false", true},
      {"bin-set", "", true},
      {"checkin-interval", "1m0s", true},
      {"config-poll-interval", "15s", true},
      {"config-poll-interval-hold", "5s", true},
      {"discover-containers", "true", true},
      {"fetch-config", "true", true},
      {"forbid-restarts", "false", true},
      {"health-check", "true", true},
      {"help-secret", "false", true},
      {"host-discovery-interval", "10m0s", true},
      {"hostname", "", true},
      {"install-id", "0", true},
      {"license", "false", true},
      {"lock-poll-interval", "1000", true},
      {"no-upgrades", "false", true},
      {"override-os-certs", "false", true},
      {"process-helper", "", true},
      {"profiling", "", true},
      {"restart-wait-interval", "15s", true},
      {"robust-rate", "1", true},
      {"robust-timeout", "5s", true},
      {"security-gateway", "", true},
      {"self-delete", "false", true},
      {"self-test", "false", true},
      {"skip-certs", "false", true},
      {"startup-network-retries", "0", true},
      {"startup-network-retry-interval", "0s", true},
      {"max-rss-keeper", "0", true},
      {"max-rss-aggregator", "0", true},
      {"max-rss-mysql-metrics", "0", true},
      {"max-rss-mysql-query", "0", true},
      {"max-rss-os-metrics", "0", true},
  };
  auto o = parse({});
  ASSERT_TRUE(o);
  auto cur = o->CurrentConfig();
  EXPECT_EQ(cur.size(), rows.size());
  auto visible = o->UsageText(false);
  auto all = o->UsageText(true);
  for (const auto& r : rows) {
    ASSERT_TRUE(cur.count(r.name)) << r.name;
    EXPECT_EQ(cur[r.name].Value, r.def) << r.name;
    EXPECT_EQ(cur[r.name].Source, "") << r.name;
    EXPECT_EQ(cur[r.name].Sensitive, r.name == "api-token") << r.name;
    std::string line = "\n  -" + r.name + "=";
    EXPECT_EQ(visible.find(line) != std::string::npos, !r.hidden) << r.name;
    EXPECT_NE(all.find(line), std::string::npos) << r.name;
  }
  // 23 ordinary options and 6 ordinary built-ins.
  std::size_t listed = 0;
  for (std::size_t p = visible.find("\n  -"); p != std::string::npos; p = visible.find("\n  -", p + 1)) listed++;
  EXPECT_EQ(listed, 2u * 29u);

  EXPECT_EQ(o->AppName(), "orv-keeper");
  EXPECT_EQ(o->Version(), "1.9.124");
  EXPECT_EQ(o->BuildVersion().rfind("# Built ", 0), 0u);
  EXPECT_EQ(o->ConfigFiles(), kConfigFiles);
  EXPECT_NE(visible.find("  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n"),
            std::string::npos);
}

TEST_F(ConfigOptions, AccessorsReturnParsedValues) {
  auto o = parse({"--foreground", "--host-discovery-limit=-5", "--ignore-bindings=127.0.0.1:3306,,[::1]:5432",
                  "--lock-poll-interval=250", "--log-max-size=0x10", "--install-id", "77", "--checkin-interval=2m",
                  "--robust-rate=0.5", "--robust-timeout=9s", "--use-drivers=mysql,redis", "--hostname=h1",
                  "--startup-network-retries=2", "--startup-network-retry-interval=10s", "extra"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Foreground());
  EXPECT_EQ(o->HostDiscoveryLimit(), -5);
  EXPECT_EQ(o->IgnoreBindings(), (std::vector<std::string>{"127.0.0.1:3306", "[::1]:5432"}));
  EXPECT_EQ(o->LockPollInterval(), 250u);
  EXPECT_EQ(o->LogMaxSize(), 16);
  EXPECT_EQ(o->InstallID(), 77);
  EXPECT_EQ(o->CheckinInterval(), 2min);
  EXPECT_EQ(o->UseDrivers(), (std::vector<std::string>{"mysql", "redis"}));
  EXPECT_EQ(o->Hostname(), "h1");
  EXPECT_EQ(o->StartupNetworkRetries(), 2);
  EXPECT_EQ(o->StartupNetworkRetryInterval(), 10s);
  EXPECT_EQ(o->Args(), std::vector<std::string>{"extra"});
  auto& r = o->RobustlyRunOpts();
  EXPECT_EQ(r.RateLimit, 0.5);
  EXPECT_EQ(r.Timeout, 9s);
  EXPECT_TRUE(r.PrintStack);

  // The narrow views see the same values.
  SupervisorConfig& sup = *o;
  DiscoveryConfig& disc = *o;
  CheckinConfig& chk = *o;
  ProfilingConfig& prof = *o;
  EXPECT_EQ(sup.LockPollInterval(), 250u);
  EXPECT_EQ(disc.HostDiscoveryLimit(), -5);
  EXPECT_EQ(&disc.RobustlyRunOpts(), &chk.RobustlyRunOpts());
  EXPECT_EQ(prof.AppName(), "orv-keeper");
}

TEST_F(ConfigOptions, TokenFromTheEnvironmentIsNeverShown) {
  env = {"ORV_API_TOKEN=tok-7f3a9c"};
  auto o = parse({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->APIToken(), "tok-7f3a9c");
  auto cur = o->CurrentConfig();
  EXPECT_EQ(cur["api-token"].Source, "environ");
  EXPECT_EQ(cur["api-token"].Value, "<sensitive>");
  for (const auto& listing : {o->UsageText(false), o->UsageText(true), o->MarshalJSON()}) {
    EXPECT_EQ(listing.find("tok-7f3a9c"), std::string::npos);
  }
  EXPECT_NE(o->UsageText(false).find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
}

// The password of a proxy URL is masked wherever the option's value is shown or reported.
TEST_F(ConfigOptions, ProxyPasswordIsNeverShown) {
  auto o = parse({"--proxy-uri=socks5://orv:pr0xy-s3cret@127.0.0.1:1080"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ProxyURI(), "socks5://orv:pr0xy-s3cret@127.0.0.1:1080");
  EXPECT_EQ(o->CurrentConfig()["proxy-uri"].Value, "socks5://orv:<sensitive>@127.0.0.1:1080");
  for (const auto& listing : {o->UsageText(false), o->UsageText(true), o->MarshalJSON()}) {
    EXPECT_EQ(listing.find("pr0xy-s3cret"), std::string::npos) << listing;
  }
  EXPECT_NE(o->UsageText(false).find("\"socks5://orv:<sensitive>@127.0.0.1:1080\"\n"), std::string::npos);
}

// Which keys are pinned is shown and reported as set or not, never as the file's name.
TEST_F(ConfigOptions, ReleaseKeysShowOnlyWhetherSet) {
  auto o = parse({"--release-keys=/etc/orvane/pinned-release.keys"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ReleaseKeys(), "/etc/orvane/pinned-release.keys");
  EXPECT_EQ(o->CurrentConfig()["release-keys"].Value, "set");
  EXPECT_EQ(o->CurrentConfig()["release-keys"].Source, "cmdline");
  for (const auto& listing : {o->UsageText(false), o->UsageText(true), o->MarshalJSON()}) {
    EXPECT_EQ(listing.find("pinned-release"), std::string::npos) << listing;
  }
  EXPECT_EQ(parse({})->CurrentConfig()["release-keys"].Value, "");
}

TEST_F(ConfigOptions, LogLevelIsAnInteger) {
  auto o = parse({"--log-level=7"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->LogLevel(), 7);

  optionset::osArgs.Set({"orv-keeper", "--log-level=DEBUG"});
  auto [bad, err] = Options();
  EXPECT_FALSE(bad);
  EXPECT_EQ(err.text(), "invalid value \"DEBUG\" for flag -log-level: parse error");
}

TEST_F(ConfigOptions, IgnoredOptionsInAFileChangeNothing) {
  auto base = parse({});
  ASSERT_TRUE(base);
  auto before = base->CurrentConfig();

  auto dir = fs::temp_directory_path() / ("orv-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = (dir / "keeper.conf").string();
  std::ofstream(file) << R"({"max-rss-os-metrics": 100, "max-rss-keeper": "250"})";
  auto o = parse({"--config-file=" + file});
  fs::remove_all(dir);
  ASSERT_TRUE(o);
  auto after = o->CurrentConfig();
  for (const auto& [name, c] : before) {
    if (name == "config-file" || name.rfind("max-rss-", 0) == 0) continue;
    EXPECT_EQ(after[name].Value, c.Value) << name;
    EXPECT_EQ(after[name].Source, "") << name;
  }
}

TEST_F(ConfigOptions, ConfigPollInterval) {
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  auto o = parse({});
  ASSERT_TRUE(o);
  using pair = std::pair<core::Duration, core::Duration>;
  EXPECT_EQ(o->ConfigPollInterval(), pair(15s, 15s));
  o->EnforceRegistrationHold();
  EXPECT_EQ(o->ConfigPollInterval(), pair(15s, 5s));
  fake->Advance(59s);
  EXPECT_EQ(o->ConfigPollInterval(), pair(15s, 5s));
  fake->Advance(2s);
  EXPECT_EQ(o->ConfigPollInterval(), pair(15s, 15s));

  o->EnforceRegistrationHold();
  o->SetConfigPollIntervalHold(30s);
  EXPECT_EQ(o->ConfigPollInterval(), pair(15s, 30s));
  fake->Advance(61s);
  EXPECT_EQ(o->ConfigPollInterval(), pair(15s, 30s));
  o->SetConfigPollIntervalHold(0s);
  EXPECT_EQ(o->ConfigPollInterval(), pair(15s, 15s));
  o->EnforceRegistrationHold();
  EXPECT_EQ(o->ConfigPollInterval(), pair(15s, 5s));

  auto custom = parse({"--config-poll-interval=20s", "--config-poll-interval-hold=2s"});
  custom->EnforceRegistrationHold();
  EXPECT_EQ(custom->ConfigPollInterval(), pair(20s, 2s));
}

// The supervisor's reader and the writers of the two holds run on different threads.
TEST_F(ConfigOptions, HoldValuesAcrossThreads) {
  auto o = parse({});
  ASSERT_TRUE(o);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 20000 && !stop; i++) {
      o->SetConfigPollIntervalHold(i % 2 ? 30s : 0s);
      if (i % 100 == 0) o->EnforceRegistrationHold();
    }
  });
  std::jthread runOpts([&] { EXPECT_EQ(o->RobustlyRunOpts().RateLimit, 1); });
  int odd = 0;
  for (int i = 0; i < 20000; i++) {
    auto cur = o->ConfigPollInterval().second;
    if (cur != 15s && cur != 5s && cur != 30s) odd++;
  }
  stop = true;
  EXPECT_EQ(odd, 0);
  EXPECT_EQ(&o->RobustlyRunOpts(), &o->RobustlyRunOpts());
}

TEST_F(ConfigOptions, RobustlyRunOptsIsBuiltOnce) {
  auto o = parse({});
  ASSERT_TRUE(o);
  auto& first = o->RobustlyRunOpts();
  EXPECT_EQ(first.RateLimit, 1);
  EXPECT_EQ(first.Timeout, 5s);
  o->SetMultipleWithSource("api", {{"robust-rate", "3"}, {"robust-timeout", "1m"}});
  EXPECT_EQ(o->CurrentConfig()["robust-rate"].Value, "3");
  auto& again = o->RobustlyRunOpts();
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.RateLimit, 1);
  EXPECT_EQ(again.Timeout, 5s);
}

TEST_F(ConfigOptions, DriverOptionsHook) {
  bool mysqlEnabled = true, esEnabled = false;
  std::string password = "", socket = "/tmp/mysql.sock";
  auto g = addDriverOptions.Swap([&](optionset::Config& c) {
    c.AddMultiple({
        {"use-drv-mysql", {"Enable mysql driver for automatic discovery", &mysqlEnabled}},
        {"use-drv-elasticsearch", {"Enable elasticsearch driver for automatic discovery", &esEnabled, true}},
        {"drv-mysql-password", {"Password", &password, false, true}},
        {"drv-mysql-socket", {"Socket path", &socket, true}},
    });
  });
  env = {"ORV_Use_Drv_Mysql=false", "ORV_DRV_MYSQL_PASSWORD=pw-91x"};
  auto o = parse({"--use-drv-elasticsearch"});
  ASSERT_TRUE(o);
  EXPECT_FALSE(mysqlEnabled);
  EXPECT_TRUE(esEnabled);
  EXPECT_EQ(password, "pw-91x");
  auto visible = o->UsageText(false);
  EXPECT_NE(visible.find("  -use-drv-mysql=\"true\""), std::string::npos);
  EXPECT_NE(visible.find("  -drv-mysql-password          \"<sensitive>\"\n"), std::string::npos) << visible;
  EXPECT_EQ(visible.find("use-drv-elasticsearch"), std::string::npos);
  EXPECT_EQ(visible.find("drv-mysql-socket"), std::string::npos);
  EXPECT_EQ(visible.find("pw-91x"), std::string::npos);
  EXPECT_EQ(o->CurrentConfig()["use-drv-mysql"].Source, "environ");
}

TEST_F(ConfigOptions, DefaultsRecordBeforeParsing) {
  auto d = NewDefaults();
  EXPECT_EQ(d->APIURI(), kDefaultAPIURI);
  EXPECT_EQ(d->LogLevel(), log::INFO);
  EXPECT_EQ(d->ConfigPollInterval(), std::make_pair(core::Duration(15s), core::Duration(15s)));
  EXPECT_TRUE(d->HealthCheck());
  EXPECT_EQ(d->AppName(), "orv-keeper");
}

// The whole precedence chain of the agent with a real parameter store.
class ConfigMoto : public ConfigOptions {};

TEST_F(ConfigMoto, AgentOptionsFromTheParameterStore) {
  if (!aws::testutil::MotoServer::Available()) GTEST_SKIP() << aws::testutil::MotoServer::SkipText();
  aws::testutil::MotoServer moto;
  ASSERT_EQ(moto.Start(), "");
  aws::testutil::FakeEnv awsEnv{{{"AWS_REGION", "us-east-1"},
                                 {"AWS_ENDPOINT_URL", moto.URL()},
                                 {"AWS_ACCESS_KEY_ID", "AKIDKEEPERTEST"},
                                 {"AWS_SECRET_ACCESS_KEY", "not-checked-here"},
                                 {"HOME", "/nonexistent"}}};
  auto [cfg, cerr] = aws::LoadDefaultConfig();
  ASSERT_FALSE(cerr);
  auto [ssm, serr] = aws::NewSSMClient(cfg);
  ASSERT_FALSE(serr);
  const std::vector<aws::PutParameterInput> seed = {
      {"/orvane/prod/api-token", "tok-ps-4410", "SecureString"},
      {"/orvane/prod/log-level", "6"},
      {"/orvane/prod/checkin-interval", "2m"},
      {"/orvane/prod/hostname", "from-store"},
      {"/orvane/prod/max-rss-keeper", "5"},
      {"/orvane/prod/no-such-option", "x"},
      {"/orvane/global/hostname", "from-second-prefix"},
      {"/orvane/global/bin-set", "static"},
  };
  for (const auto& p : seed) ASSERT_FALSE(ssm->PutParameter(p));

  env = {"ORV_LOG_LEVEL=5"};
  auto o = parse({"--parameter-store-prefix=/orvane/prod,/orvane/global"});
  ASSERT_TRUE(o);
  auto cur = o->CurrentConfig();
  EXPECT_EQ(o->APIToken(), "tok-ps-4410");
  EXPECT_EQ(cur["api-token"].Source, "awsps");
  EXPECT_EQ(o->LogLevel(), 5);
  EXPECT_EQ(cur["log-level"].Source, "environ");
  EXPECT_EQ(o->CheckinInterval(), 2min);
  EXPECT_EQ(o->Hostname(), "from-store");
  EXPECT_EQ(o->BinSet(), "static");
  EXPECT_EQ(cur["bin-set"].Source, "awsps");
  EXPECT_EQ(cur["parameter-store-prefix"].Source, "cmdline");
  EXPECT_EQ(o->UsageText(true).find("tok-ps-4410"), std::string::npos);

  // Values from the service only fill what no source gave.
  o->SetMultipleWithSource("api", {{"checkin-interval", "5m"}, {"profiling", "cpu/30s"}});
  cur = o->CurrentConfig();
  EXPECT_EQ(o->CheckinInterval(), 2min);
  EXPECT_EQ(o->Profiling(), "cpu/30s");
  EXPECT_EQ(cur["profiling"].Source, "api");
}

}  // namespace
}  // namespace orv::config
