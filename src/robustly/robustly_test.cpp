#include "robustly/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "log/log.h"

namespace orv::robustly {
namespace {

using namespace std::chrono_literals;
using core::clock::FakeClock;

class RobustRun : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
  core::Var<std::shared_ptr<core::clock::Clock>>::Override g = core::clock::provider.Swap(fake);
};

TEST_F(RobustRun, ReturnsNormallyWithTheFailureCount) {
  EXPECT_EQ(robustly::Run([] {}), 0);
  int calls = 0;
  EXPECT_EQ(robustly::Run([&] {
              if (++calls == 1) throw std::runtime_error("once");
            }),
            1);
  EXPECT_EQ(calls, 2);
  // Anything thrown counts, not only standard exceptions.
  calls = 0;
  EXPECT_EQ(robustly::Run([&] {
              if (++calls <= 3) throw calls;
            }),
            3);
}

// fn fails at once every time, each call 100ms of (fake) time after the previous one.
struct giveUpCase {
  const char* name;
  std::optional<RunOptions> opts;
  int wantFailures;
};

TEST_F(RobustRun, GivesUpWhenFastFailuresOutlastTheTimeout) {
  RunOptions zero;  // 0 rate and time-out mean 1/sec and 1s
  RunOptions twoSec;
  twoSec.RateLimit = 1;
  twoSec.Timeout = 2s;
  RunOptions thirtySec;  // age 30: the simple average, above the limit from the first failure
  thirtySec.Timeout = 30s;
  RunOptions tolerant;
  tolerant.RateLimit = 20;  // 10/sec stays below it
  tolerant.Timeout = 1s;
  giveUpCase cases[] = {
      // 11th failure at 1.1s starts the fast period; the one at 2.1s is past 1s of it.
      {"defaults", std::nullopt, 21},
      {"zero options", zero, 21},
      {"2s", twoSec, 31},
      {"30s", thirtySec, 301},
      {"below limit", tolerant, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::string message;
    int result = -2;
    try {
      result = robustly::Run(
          [&] {
            calls++;
            if (calls > 400) return;
            fake->Advance(100ms);
            throw std::runtime_error("boom");
          },
          c.opts);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    if (c.wantFailures < 0) {
      EXPECT_EQ(result, 400);
      EXPECT_EQ(message, "");
      continue;
    }
    EXPECT_EQ(calls, c.wantFailures);
    EXPECT_THAT(message, ::testing::StartsWith(core::Sprintf("giving up after %d errors at 10.00/sec since 20",
                                                             c.wantFailures)));
  }
}

TEST_F(RobustRun, GiveUpMessageNamesTheFirstFastFailure) {
  std::string message;
  try {
    robustly::Run([&] {
      fake->Advance(100ms);
      throw std::logic_error("boom");
    });
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // The fake clock starts at 1700000000s; the 11th failure is 1.1s later.
  EXPECT_THAT(message, ::testing::MatchesRegex("giving up after 21 errors at 10\\.00/sec since "
                                               "20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:21\\.1 "
                                               "[-+][0-9]{4}( .+)?"));
}

TEST_F(RobustRun, SlowFailureResetsTheFastPeriod) {
  int calls = 0;
  std::string message;
  try {
    robustly::Run([&] {
      calls++;
      fake->Advance(calls == 16 ? 2s : 100ms);  // 15 fast, one slow, then fast again
      throw std::runtime_error("boom");
    });
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // The fast period starts again at the 17th failure and has lasted 1s at the 27th.
  EXPECT_EQ(calls, 27);
  EXPECT_THAT(message, ::testing::StartsWith("giving up after 27 errors"));
}

TEST_F(RobustRun, SlowFailuresNeverGiveUp) {
  int calls = 0;
  EXPECT_EQ(robustly::Run([&] {
              if (++calls > 50) return;
              fake->Advance(2s);
              throw std::runtime_error("slow");
            }),
            50);
}

TEST_F(RobustRun, PrintsEachFailureWithAStackTrace) {
  std::vector<std::string> logged;
  RunOptions opts;
  opts.PrintStack = true;
  opts.Logger = [&](const std::string& s) { logged.push_back(s); };
  int calls = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  if (++calls <= 2) throw std::runtime_error("bad " + std::to_string(calls));
                },
                opts),
            2);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("[robustly] bad 1\n"));
  EXPECT_THAT(logged[1], ::testing::StartsWith("[robustly] bad 2\n"));
  EXPECT_GT(logged[0].size(), std::string("[robustly] bad 1\n").size());  // the trace follows

  // Without PrintStack nothing is printed.
  logged.clear();
  opts.PrintStack = false;
  calls = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  if (++calls == 1) throw std::runtime_error("quiet");
                },
                opts),
            1);
  EXPECT_TRUE(logged.empty());
}

class captureSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  bool DateTime() const override { return false; }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The default logger writes each failure report as one line whatever the log level: a service
// failure is never filtered out.
TEST_F(RobustRun, DefaultLoggerWritesOneLogEntryAtEveryLevel) {
  const auto level = log::GetLevel();
  for (log::LogLevel l : {log::INFO, log::WARN, log::ERROR, log::DISABLED}) {
    SCOPED_TRACE(log::LevelName(l));
    auto sink = std::make_shared<captureSink>();
    auto prev = log::SetSink(sink);
    log::SetLevel(l);
    RunOptions opts;
    opts.PrintStack = true;
    int calls = 0;
    int n = robustly::Run(
        [&] {
          if (++calls == 1) throw std::runtime_error("to the log");
        },
        opts);
    log::SetSink(prev);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_THAT(sink->lines[0], ::testing::HasSubstr("[robustly] to the log\n"));
    EXPECT_THAT(sink->lines[0], ::testing::Not(::testing::HasSubstr("[INFO]")));
  }
  log::SetLevel(level);
}

TEST_F(RobustRun, RetryDelayWaitsOnTheProcessClock) {
  RunOptions opts;
  opts.RetryDelay = 5s;
  std::atomic<int> calls{0};
  std::atomic<int> result{-1};
  std::thread runner([&] {
    result = robustly::Run(
        [&] {
          if (++calls == 1) throw std::runtime_error("later");
        },
        opts);
  });
  ASSERT_TRUE(fake->WaitForTimers(1));  // Run sleeps after the first failure
  EXPECT_EQ(calls.load(), 1);
  fake->Advance(5s);
  runner.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace orv::robustly
