// The process-wide random source, seeded with the start time in nanoseconds. Not for secrets.
#pragma once

#include <cstdint>

namespace orv::sys {

std::uint32_t RandUint32();
// A number in [0, n); n must be positive.
std::int64_t RandInt63n(std::int64_t n);

}  // namespace orv::sys
