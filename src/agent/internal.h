// State and helpers shared by the parts of the main routine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "provider/file/file.h"
#include "sys/host.h"

namespace orv::agent::detail {

// The open single-instance lock file (descriptor 3 once start-up has taken or inherited it).
provider::file::FilePtr& lockFile();

// Copies the two output readers into the log at WARN with the prefixes "(stdout)" and "(stderr)",
// keeping the readers themselves open for the life of the process (a new image of the agent
// inherits their descriptors).
void copyOutputStreams(const provider::file::ReaderPtr& out, const provider::file::ReaderPtr& err);

// Gives threads and processes started from here on the processor set the agent had before it
// limited itself (before the process image is replaced).
void restoreProcessorSet();

// Writes to the start-up message stream (standard error as it was when the process started, or
// nowhere under `silent`).
void startupWrite(const std::string& text);

// Registers every discovery driver and has their options added to the option set; before the
// options are parsed.
void registerDrivers();

// The drivers in use and their agents, sorted: the supervisor's other agents, and for the log the
// drivers in use and every known agent (the agent's own three first).
struct DriverLists {
  std::vector<std::string> otherAgents;
  std::vector<std::string> drivers;
  std::vector<std::string> knownAgents;
};
// Applies use-drivers (when not empty: only the listed drivers that exist stay enabled) and
// logs the two lists.
DriverLists setupDrivers(const std::vector<std::string>& useDrivers);

// The listing modes: every registered driver, or every known agent but this one, sorted, one a
// line on standard output.
void showAllDrivers();
void showAllAgents();

// When this process image started (the uptime the status socket reports).
core::clock::Time& startedAt();

// The run phase; returns the exit status of a normal end.
int runPhase(const sys::OsHostInfo& facts, std::uint64_t hostID);

}  // namespace orv::agent::detail
