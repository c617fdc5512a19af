/*
 * Calls a function until it returns and turns the gaps between its exceptions into a smoothed
 * failure rate. The rate drives two flags, one for being under the limit and one for a fast period
 * still shorter than the time-out. Giving up is thrown outside the try block, so the loop's own
 * catch cannot swallow it; otherwise the failure is reported and the loop pauses if asked.
 */
#include "robustly/robustly.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "core/clock.h"
#include "core/format.h"
#include "core/panic.h"
#include "ewma/ewma.h"
#include "log/log.h"

namespace orv::robustly {
namespace {

// "2006-01-02 15:04:05.999999999 -0700 MST" in local time, fractional zeros trimmed.
std::string timeText(core::clock::Time t) {
  std::int64_t ns = core::clock::UnixNano(t);
  std::int64_t sec = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ns gives
  // sec 0 and frac -1, which becomes sec -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    sec--;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = core::Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += core::Sprintf(" %c%02d%02d", sign, off / 3600, (off % 3600) / 60);
  if (tm.tm_zone && *tm.tm_zone) out += std::string(" ") + tm.tm_zone;
  return out;
}

}  // namespace

int Run(const std::function<void()>& fn, const std::optional<RunOptions>& options) {
  RunOptions opts = options.value_or(RunOptions{});
  if (opts.RateLimit <= 0) opts.RateLimit = 1;
  if (opts.Timeout <= core::Duration::zero()) opts.Timeout = std::chrono::seconds(1);

  auto rate = ewma::NewMovingAverage(core::Seconds(opts.Timeout));
  auto lastFailure = core::clock::Now();
  core::clock::Time firstFailure{};
  bool belowLimit = true;
  bool withinTimeout = true;
  int failures = 0;

  for (;;) {
    std::exception_ptr failure;
    std::string stack;
    try {
      fn();
      return failures;
    } catch (...) {
      failure = std::current_exception();
      if (opts.PrintStack) stack = core::StackTrace();
    }

    failures++;
    auto now = core::clock::Now();
    double elapsed = std::chrono::duration<double>(now - lastFailure).count();
    // Two failures at the same clock reading have no usable rate and would divide by zero. Such a
    // failure is still counted, but the average and both flags stay as they were.
    if (elapsed > 0) {
      rate->Add(1 / elapsed);
      if (rate->Value() > opts.RateLimit) {
        // Set only on the change from slow to fast, so it marks the start of the current fast
        // period. A period of exactly Timeout already ends the tolerance.
        if (belowLimit) firstFailure = now;
        withinTimeout = now < firstFailure + std::chrono::duration_cast<core::clock::Time::duration>(opts.Timeout);
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    // Taken before the retry pause, so the pause is part of the next gap: a 2 s delay holds each
    // sample to 0.5/sec or less.
    lastFailure = now;

    if (!belowLimit && !withinTimeout) {
      throw std::runtime_error(core::Sprintf("giving up after %d errors at %.2f/sec since %s", failures,
                                             rate->Value(), timeText(firstFailure)));
    }

    if (opts.PrintStack) {
      std::string text = core::Sprintf("[robustly] %v\n%s", core::DescribeException(failure), stack);
      if (opts.Logger) {
        opts.Logger(text);
      } else {
        log::StdLine(text);
      }
    }
    if (opts.RetryDelay > core::Duration::zero()) core::clock::Sleep(opts.RetryDelay);
  }
}

}  // namespace orv::robustly
