// The daemonizer: detaches the agent from its terminal by running its own executable three
// times. Stage 0 is the process the user started; it starts stage 1 as the leader of a new
// session and exits. Stage 1 starts stage 2 without a session change (so the background process
// can never acquire a controlling terminal) and exits. Stage 2 carries on in "/" with umask 0.
//
// Each stage learns its number from __DAEMON_STAGE, a marker "STAGE/NANOS/SHA1:PRIOR" whose
// SHA-1 part tells a marker written here from a stale or forged value (which counts as stage 0);
// PRIOR is the variable's value before daemonizing and is put back in stage 2. Carried files go
// to descriptors 3, 4, ... with their names in __DAEMON_FD_<n> ("HEXNAME:PRIOR"), restored in
// stage 2 as well. With CaptureOutput stage 2's standard output and error are pipes whose read
// ends it receives after the carried files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/provider.h"
#include "provider/file/file.h"
#include "provider/file/io.h"

namespace orv::daemon {

inline constexpr const char* StageVar = "__DAEMON_STAGE";
inline constexpr const char* FdVarPrefix = "__DAEMON_FD_";

// An open file by descriptor and name.
struct Handle {
  int fd = -1;
  std::string name;
};

struct Attr {
  std::string ProgramName;  // argument 0 of stages 1 and 2; empty keeps the current one
  bool CaptureOutput = false;
  std::vector<Handle*> Files;  // set to the inherited descriptors in stages 1 and 2
};

struct StageInfo {
  int stage = 0;
  std::string prior;  // the variable's value before the daemonizer touched it
};

// Reads a value of __DAEMON_STAGE (nullopt: unset).
StageInfo ReadStage(const std::optional<std::string>& value);
// The marker for the process that will run `stage`.
std::string Marker(int stage, long nanos, const std::string& prior);
// Decodes the name part of a __DAEMON_FD_<n> value (two hexadecimal digits a byte); false for an
// odd length or a bad digit.
bool DecodeHex(std::string_view hex, std::string* out);

// Runs the current stage: returns in stage 2 (readers of the process's own standard output and
// error, or empty readers) or with the error of a failed stage 0, which restores the stage
// variable. Stages 0 and 1 otherwise exit with status 0 once the next stage is started; a failed
// stage 1 or 2 exits with status 1.
std::tuple<provider::file::ReaderPtr, provider::file::ReaderPtr, core::Error> MakeDaemon(const Attr& attr);

// The daemon stage of this process: read from the environment on first use, 2 once MakeDaemon
// has returned in the background process.
int Stage();

// The same with open files: each File variable of Files is carried into the background process
// and replaced there by a handle on the inherited descriptor.
struct DaemonAttr {
  std::string ProgramName;  // argument 0 of the re-executed stages; empty keeps the agent's own
  bool CaptureOutput = false;
  std::vector<provider::file::FilePtr*> Files;
};
std::tuple<provider::file::ReaderPtr, provider::file::ReaderPtr, core::Error> MakeDaemonFiles(const DaemonAttr& attr);

inline core::Var<std::function<std::tuple<provider::file::ReaderPtr, provider::file::ReaderPtr, core::Error>(
    const DaemonAttr&)>>
    makeDaemon{MakeDaemonFiles};
inline core::Var<std::function<int()>> stage{Stage};

}  // namespace orv::daemon
