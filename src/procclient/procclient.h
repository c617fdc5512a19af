// The agent's side of the process helper (orv-proc): which listening-socket lookup the agent
// uses, and the lookup that runs through the helper when the agent is not root.
//
//   auto lookup = procclient::GetProcessBindings(ctx, opts.ProcessHelper(), hostID);
//   std::optional<sys::ps::Bindings> b = lookup(pid, ppid, "mysqld", false);
//
// The helper is started on the first lookup, after the exchange of versions, and started again
// by the next lookup after it has exited. One lock makes each request and its answer a single
// exchange. Closing ctx ends the helper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/error.h"
#include "core/provider.h"
#include "sys/ps/ps.h"

namespace orv::procclient {

// (pid, parent pid, name for the log, sortBinds) -> bindings or none.
using Lookup = std::function<std::optional<sys::ps::Bindings>(int, int, const std::string&, bool)>;

// The lookup to use: in-process when helperPath is empty or the agent runs as root; through the
// helper when the helper file passes CheckExePermissions; otherwise one that always answers none,
// after the warning and the critical event "Process Helper Misconfigured" for hostID.
Lookup GetProcessBindings(core::Signal ctx, const std::string& helperPath, std::uint64_t hostID);

// The helper file must be readable and executable by its owner only: its permission bits, in
// "rwxrwxrwx" notation, exactly "r-x------".
core::Error CheckExePermissions(const std::string& path);

// The lookup through the helper at helperPath without any check (GetProcessBindings decides
// when to use it). The returned function owns the helper; dropping it ends the helper.
Lookup newHelperLookup(core::Signal ctx, const std::string& helperPath);

// The executables of processes by pid, in order ("" where unknown); empty when not answered.
using ExeLookup = std::function<std::vector<std::string>(const std::vector<int>&)>;
// The name search through the same helper as a lookup made by newHelperLookup (and so by
// GetProcessBindings when it uses the helper); none for any other lookup.
ExeLookup helperExes(const Lookup& lookup);

// The pid of the helper behind a lookup made by newHelperLookup, 0 when it does not run (tests).
pid_t helperPid(const Lookup& lookup);

// The agent's effective user ID.
inline core::Var<std::function<uid_t()>> effectiveUID{[] { return ::geteuid(); }};
// Sends an event to the service (host ID, type, level, message).
extern core::Var<std::function<void(std::uint64_t, const std::string&, const std::string&, const std::string&)>>
    sendEvent;
// How long the helper may take to answer one request.
inline core::Var<std::chrono::milliseconds> replyTimeout{std::chrono::seconds(60)};

}  // namespace orv::procclient
