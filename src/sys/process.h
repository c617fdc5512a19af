// The agent's own process: its privileges, its argument list, and plain reads of the files and
// links the kernel shows under /proc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv::sys {

// True when kind is 0 or the process runs as root; for kind 2 also when the effective
// capability set holds capability 13.
bool CurrentProcessHasPrivileges(int kind);

// The target of a symbolic link; error "readlink PATH: cause".
core::Result<std::string> Readlink(const std::string& path);

// Reads a whole file (such as one under /proc) with plain system calls.
core::Result<std::string> ReadFile(const std::string& path);

// The process's argument list (argument 0 first): the one main received, once SetArgs has been
// called, else as read from the kernel (empty when that fails).
std::vector<std::string> Args();
void SetArgs(std::vector<std::string> args);

namespace detail {
// Whether a /proc/PID/status text grants capability 13 in its CapEff line.
bool StatusHasCap13(std::string_view status);
}  // namespace detail

}  // namespace orv::sys
