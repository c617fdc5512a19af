// Agents' standard error beyond the life of the process that started them.
//
// Each agent writes its standard error into a pipe whose read end this process holds (the
// "initlog" pipe). When the last reader of a pipe is gone, the agent's next write to it gets
// SIGPIPE and ends the agent. So the read ends are never simply dropped while agents may outlive
// this process:
//
// - a hand-over to a new process of the daemon (a self-upgrade, a restart in place) passes them
//   on: the new process inherits the descriptors, named in the variable kInitlogVar as
//   "FD:TAG,FD:TAG", and logs their lines as before;
// - a daemon that dies without either (killed, crashed) leaves them to the service manager's
//   descriptor store when it has one, and the next daemon reads on (kInitlogFdPrefix);
// - a stop that leaves the agents running hands them to a small process of this executable
//   (started with kDrainVar naming its descriptors) that reads and drops what the agents write
//   until they end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv::supervisor::program {

// The read end of an agent's initlog pipe and the tag of its lines ("NAME_HOSTID").
struct Initlog {
  int fd = -1;
  std::string tag;
};

inline constexpr const char* kInitlogVar = "__ORV_INITLOG";
// Under a service manager with a descriptor store, each read end is also kept there, named this
// prefix and the tag, so that the next daemon gets it back even when this one is killed.
inline constexpr const char* kInitlogFdPrefix = "stderr-";
inline constexpr const char* kDrainVar = "__ORV_DRAIN";

// Close-on-exec duplicates of the read ends of the initlog pipes still open; the caller closes
// them.
std::vector<Initlog> DupInitlogs();

// The value of kInitlogVar for the entries, whose descriptors are the numbers the new process
// will have. An entry whose tag is not made of letters, digits, ".", "_" and "-" is left out.
std::string EncodeInitlogs(const std::vector<Initlog>& logs);

// The entries of kInitlogVar's value that name an open pipe read end of this process, at most
// 1024; those descriptors become close-on-exec. Malformed entries are skipped with a warning.
std::vector<Initlog> DecodeInitlogs(std::string_view value);

// Logs the lines of inherited initlog pipes as for the agents this process starts, and closes
// each pipe at its end.
void ReadInitlogs(const std::vector<Initlog>& logs);

// Hands the initlog pipes still open to a new process of the executable exe (argument 0 name),
// in a session of its own. Returns its pid, or 0 when no pipe is open.
core::Result<int> DrainInitlogs(const std::string& exe, const std::string& name);

// The drain process: reads and drops everything on the listed descriptors ("3,4,5": pipe read
// ends) until every one has ended. Returns the exit status, 2 when the list names no pipe.
int DrainMain(std::string_view fds);

}  // namespace orv::supervisor::program
