// Pieces the commands share. Not for use outside src/service/command/.
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "provider/ps/ps.h"
#include "service/command/command.h"

namespace orv::service::command {

// An unsigned decimal number: digits only, no sign, in range.
std::optional<std::uint64_t> parseUint(std::string_view s);
// A signed 32-bit decimal number: an optional "-" and digits, in range.
std::optional<std::int32_t> parseInt32(std::string_view s);

// The host of the first argument after argument 0 of the form "--host-id=DIGITS"; nullopt when
// there is none.
std::optional<std::uint64_t> hostIDArg(const std::vector<std::string>& args);

// The instance (host, agent) and the pid of its process, checked: the host is not 0, the instance
// exists and has a process, the process's base name is the agent name and its --host-id argument
// is host. Every error text starts with prefix and a blank.
struct instanceTarget {
  std::shared_ptr<Instance> inst;
  int pid = 0;
};
core::Result<instanceTarget> instanceProcess(const std::string& prefix, std::uint64_t host, const std::string& agent,
                                             Supervisor& sup);

// Sends SIGKILL to pid through the instance; a failure other than "no such process" is logged.
// Nothing is reaped here: the instance's manager reaps the agent and tells how it ended.
void killInstance(Instance& inst, int pid);

}  // namespace orv::service::command
