// Provider variables for the host facts the rest of the agent asks for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/provider.h"
#include "core/duration.h"
#include "sys/host.h"
#include "sys/process.h"
#include "sys/ticker.h"

namespace orv::provider::sys {

// Host facts with the forced host name (may be empty).
inline core::Var<std::function<core::Result<orv::sys::HostInfo>(const std::string&)>> getOsHostInfo{
    orv::sys::NewHostInfo};

// Whether the agent runs with the privileges its privileged operations need (as root).
inline core::Var<std::function<bool()>> hasPrivileges{[] { return orv::sys::CurrentProcessHasPrivileges(5); }};

// A ticker firing once per window of the interval at a host-specific second, counting from
// the next whole second or from the given delay.
inline core::Var<std::function<core::Result<std::shared_ptr<orv::sys::RandomTicker>>(
    orv::sys::Ts, std::vector<std::uint32_t>, core::Duration)>>
    randomTick{[](orv::sys::Ts interval, std::vector<std::uint32_t> entropy, core::Duration startAfter) {
      return orv::sys::RandomTick(interval, std::move(entropy), startAfter);
    }};

}  // namespace orv::provider::sys
