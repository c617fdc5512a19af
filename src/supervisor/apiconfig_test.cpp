// Validation of agent-list records and the clock diagnostics of the supervisor's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "supervisor/program/testutil/testutil.h"
#include "supervisor/supervisor_impl.h"

namespace orv::supervisor {
namespace {

using ::testing::HasSubstr;
namespace tu = ::orv::supervisor::program::testutil;

// Builds a record with the fields the loaders validate. running is set because loadSupervisor
// copies it into runningSuper, which is checked below.
apiclient::Agent record(std::string name, std::uint64_t host, std::string version, std::string sum,
                        std::string path) {
  apiclient::Agent a;
  a.agent = std::move(name);
  a.targetHost = host;
  a.version = std::move(version);
  a.checksumSha256 = std::move(sum);
  a.cdnPath = std::move(path);
  a.running = true;
  return a;
}

// Loads two records into one apiConfig, since most of the checks compare a record with what an
// earlier one left behind.
TEST(SupervisorLoadInstance, ValidationMessages) {
  const auto base = record("orv-mysql-metrics", 7, "1.2.3", "aaa", "/m/1.2.3/m");
  struct Case {
    const char* name;
    std::function<void(apiclient::Agent&)> change;  // the second record, made from base
    std::string want;                               // empty: accepted
  };
  // The two empty-field cases switch to another agent name. Under the first name the empty value
  // would differ from the stored one and be reported as a conflict, so the check for empty fields
  // would not be reached.
  const std::vector<Case> cases = {
      {"same instance twice", [](auto&) {}, "more than one orv-mysql-metrics(7) in config"},
      {"other host, same release", [](auto& a) { a.targetHost = 8; }, ""},
      {"other host, version written differently", [](auto& a) { a.targetHost = 8, a.version = "01.2.3"; }, ""},
      {"bad version", [](auto& a) { a.targetHost = 8, a.version = "1.2"; },
       "error for orv-mysql-metrics in config: invalid version string '1.2'"},
      {"checksum conflict", [](auto& a) { a.targetHost = 8, a.checksumSha256 = "bbb"; },
       "checksum conflict for orv-mysql-metrics in config (aaa vs bbb)"},
      {"version conflict", [](auto& a) { a.targetHost = 8, a.version = "1.2.4"; },
       "version conflict for orv-mysql-metrics in config"},
      {"path conflict", [](auto& a) { a.targetHost = 8, a.cdnPath = "/other"; },
       "server path conflict for orv-mysql-metrics in config"},
      {"empty checksum", [](auto& a) { a.agent = "orv-pg-metrics", a.checksumSha256 = ""; },
       "empty checksumSha256 for orv-pg-metrics in config"},
      {"empty path", [](auto& a) { a.agent = "orv-pg-metrics", a.cdnPath = ""; },
       "empty server path for orv-pg-metrics in config"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh config per case keeps an accepted second record from turning the next case into a
    // duplicate.
    apiConfig c;
    ASSERT_FALSE(loadInstance(c, base));
    auto second = base;
    tc.change(second);
    auto err = loadInstance(c, second);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(c.config.instances.size(), 2u);
      // Two hosts share one program entry, which keeps the first record's version; "01.2.3"
      // matches it after parsing.
      EXPECT_EQ(c.config.programs.size(), 1u);
      EXPECT_EQ(c.config.programs.at("orv-mysql-metrics").Version, "1.2.3");
    } else {
      EXPECT_EQ(err.text(), tc.want);
      // The one instance left is the base record.
      EXPECT_EQ(c.config.instances.size(), 1u) << "a refused record adds no instance";
    }
  }
}

TEST(SupervisorLoadInstance, RestartsAndCommandsAreRecorded) {
  apiConfig c;
  auto a = record("orv-mysql-metrics", 7, "1.2.3", "aaa", "/m");
  a.needsRestart = true;
  // A count, not a flag: two pending commands still give one entry in c.commands.
  a.commandsPending = 2;
  ASSERT_FALSE(loadInstance(c, a));
  // Host 8 asks for nothing, so its absence below shows that the flags are kept per instance and
  // not per agent.
  auto b = record("orv-mysql-metrics", 8, "1.2.3", "aaa", "/m");
  ASSERT_FALSE(loadInstance(c, b));
  EXPECT_EQ(c.restarts, (std::vector<instanceID>{{"orv-mysql-metrics", 7}}));
  EXPECT_EQ(c.commands, (std::vector<instanceID>{{"orv-mysql-metrics", 7}}));
}

// The refused records each start from an empty config; the accepted one is then loaded twice to
// reach the duplicate check.
TEST(SupervisorLoadSupervisor, ValidationMessages) {
  struct Case {
    const char* name;
    apiclient::Agent rec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty checksum", record("orv-keeper", 1, "1.9.124", "", "/k"), "empty checksumSha256 for orv-keeper 1.9.124 in config"},
      {"bad version", record("orv-keeper", 1, "1.9.x", "abc", "/k"),
       "error for orv-keeper 1.9.x in config: invalid version string '1.9.x'"},
      {"empty path", record("orv-keeper", 1, "1.9.124", "abc", ""), "empty server path for orv-keeper in config"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    apiConfig c;
    EXPECT_EQ(loadSupervisor(c, tc.rec).text(), tc.want);
    // A refusal must leave the supervisor's release unset, because evaluate and checkConfig take
    // its presence as a valid record.
    EXPECT_FALSE(c.config.super);
  }

  apiConfig c;
  // The leading zero shows that the stored version is the parsed form, not the text received.
  auto ok = record("orv-keeper", 1, "01.9.124", "abc", "/k");
  ok.needsRestart = true;
  ok.commandsPending = 1;
  ASSERT_FALSE(loadSupervisor(c, ok));
  ASSERT_TRUE(c.config.super);
  EXPECT_EQ(c.config.super->Version, "1.9.124");
  EXPECT_EQ(c.config.super->Sum, "abc");
  EXPECT_TRUE(c.restartSuper);
  EXPECT_TRUE(c.commandSuper);
  EXPECT_TRUE(c.runningSuper);
  // Even an identical record is refused: the check looks at whether a release is set, not at what
  // it holds.
  EXPECT_EQ(loadSupervisor(c, ok).text(), "more than one orv-keeper in config");
}

// The warnings contain exact seconds, so the clock is replaced by a fake one before now is read,
// and the expected texts are built from that value.
TEST(SupervisorLoadSupervisor, LastSeenDiagnostics) {
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  const std::int64_t now = core::ts::Now();
  struct Case {
    const char* name;
    std::int64_t lastLastSeen;
    std::int64_t lastSeen;
    std::string want;  // the warning's start; empty: none
    std::int64_t after;  // LastLastSeen afterwards
  };
  // The cases sit on both sides of the 600-second limit: 600 ahead or behind is silent, 660 warns
  // with 660 / 60 = 11 minutes, and 1260 behind reads 21. In the reverted case LastLastSeen keeps
  // its old value, now - 30, instead of taking the new now - 40.
  const std::vector<Case> cases = {
      {"first poll: no check", 0, now + 3600, "", now + 3600},
      {"11 minutes ahead", now - 30, now + 660,
       "Clock may be off: LastSeen=" + std::to_string(now + 660) + " > Now=" + std::to_string(now) +
           " (11 min) Active=true LastLastSeen=" + std::to_string(now - 30) + " LastSuccessTs=5 LastErrorTs=6",
       now + 660},
      {"10 minutes ahead", now - 30, now + 600, "", now + 600},
      {"reverted", now - 30, now - 40,
       "LastSeen reverted to " + std::to_string(now - 40) + " and LastLastSeen=" + std::to_string(now - 30) +
           " Now=" + std::to_string(now) + " Active=true LastSuccessTs=5 LastErrorTs=6",
       now - 30},
      {"ingest delayed", now - 1260, now - 1260,
       "Metrics ingest looks delayed: LastSeen=LastLastSeen=" + std::to_string(now - 1260) + " < Now=" +
           std::to_string(now) + " (21 min) Active=true LastSuccessTs=5 LastErrorTs=6",
       now - 1260},
      {"behind, moving", now - 1300, now - 660,
       "Clock off, metrics ingest delayed or just recovered from network outage: LastSeen=" +
           std::to_string(now - 660) + " < Now=" + std::to_string(now) + " (11 min) Active=true LastLastSeen=" +
           std::to_string(now - 1300) + " LastSuccessTs=5 LastErrorTs=6",
       now - 660},
      {"10 minutes behind", now - 1300, now - 600, "", now - 600},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Made anew for each case, so the lines read below come from this case alone.
    tu::LogCapture logs(log::WARN);
    // LastLastSeen outlives a single call, so each case sets its own starting value instead of
    // inheriting the one before.
    LastLastSeen = static_cast<core::ts::Ts>(tc.lastLastSeen);
    auto a = record("orv-keeper", 1, "1.9.124", "abc", "/k");
    a.lastSeen = static_cast<apiclient::Ts>(tc.lastSeen);
    a.active = true;
    a.lastSuccessTs = 5;
    a.lastErrorTs = 6;
    apiConfig c;
    ASSERT_FALSE(loadSupervisor(c, a));
    auto lines = logs.Lines();
    if (tc.want.empty()) {
      // The streamed lines.front() is evaluated only when the check fails, and then there is a
      // first line to read.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Exactly one line, as the warning branches exclude each other.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(tc.want));
    }
    EXPECT_EQ(LastLastSeen.load(), static_cast<core::ts::Ts>(tc.after));
  }
  // Back to the "no earlier poll" state; otherwise a later test in this process that calls
  // loadSupervisor would be compared with the last case's time.
  LastLastSeen = 0;
}

}  // namespace
}  // namespace orv::supervisor
