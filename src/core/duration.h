// Durations: signed 64-bit nanosecond counts, written in the compact form "1h2m3.5s", "1m0s",
// "300ms", "1.5µs", "0s", and read back from the same syntax ("1h30m", "1.5s", "-2m", "0").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orv::core {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

std::string FormatDuration(Duration d);

// Errors: `time: invalid duration "abc"`, `time: missing unit in duration "30"`,
// `time: unknown unit "x" in duration "1x"`.
Result<Duration> ParseDuration(std::string_view s);

// Seconds as a floating-point count.
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace orv::core
