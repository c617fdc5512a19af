// The service manager's notification protocol (systemd's sd_notify): one datagram of
// "NAME=value" lines per message to the socket named by $NOTIFY_SOCKET (a path, or an abstract
// name written with a leading "@"), optionally carrying descriptors for the manager's descriptor
// store. The variables the manager sets for its main process are read once and removed from the
// environment, so that no process started later (an agent) talks to the manager in our name;
// HandoffEnv gives them back to a new version of the daemon.
//
//   notify::Init();                       // first thing in main
//   notify::Send("READY=1\nSTATUS=supervising 3 agents");
//   if (auto w = notify::WatchdogInterval()) ...   // WatchdogSec= of the unit
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace orv::sys::notify {

// Reads NOTIFY_SOCKET, WATCHDOG_USEC/WATCHDOG_PID and LISTEN_FDS/LISTEN_PID/LISTEN_FDNAMES and
// removes them from the environment. Safe to call again (later calls do nothing).
void Init();

// Whether a service manager listens (NOTIFY_SOCKET was set).
bool Enabled();

// Sends one message; without a manager it does nothing and succeeds. Descriptors in fds travel
// with it (SCM_RIGHTS). Messages are dropped, with success, while held (below).
core::Error Send(std::string_view state, const std::vector<int>& fds = {});

// A new daemon started by the running one sends nothing until the running one has handed over
// (until then the manager would only accept messages from the old main process).
void Hold(bool held);

// The watchdog interval the manager expects WATCHDOG=1 within, when it asked for one.
std::optional<core::Duration> WatchdogInterval();

// The descriptors the manager passed at start (LISTEN_FDS, from descriptor 3 on; Init moves them
// to numbers of 10 and more, close-on-exec), with their names (LISTEN_FDNAMES; "unknown" where
// none was given). Taken once: a second call is empty; the caller owns and closes them.
std::vector<std::pair<int, std::string>> TakeListenFds();

// Name=value pairs a new version of the daemon needs to reach the manager: NOTIFY_SOCKET and
// WATCHDOG_USEC (without WATCHDOG_PID, which would name this process). Empty without a manager.
std::vector<std::pair<std::string, std::string>> HandoffEnv();

// The escaped form of a STATUS= value: one line (line feeds become blanks).
std::string StatusLine(std::string_view text);

namespace detail {
// Forgets what Init read (tests).
void Reset();
}  // namespace detail

}  // namespace orv::sys::notify
