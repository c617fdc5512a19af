// Errors from system calls, in the lower-case wording the rest of the agent prints:
//   Errno(ENOENT)                    "no such file or directory"
//   PathError("open", "/x", ENOENT)  "open /x: no such file or directory"
//   SyscallError("wait", ECHILD)     "wait: no child processes"
// The errno value stays reachable through ErrnoOf(err), also through wrapping errors.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orv::sys {

class ErrnoError : public core::ErrorRep {
 public:
  explicit ErrnoError(int code) : code(code) {}
  std::string Message() const override;
  const int code;
};

// The description of an errno value, lower-case ("resource temporarily unavailable").
std::string ErrnoText(int code);

core::Error Errno(int code);
core::Error PathError(std::string_view op, std::string_view path, int code);
core::Error SyscallError(std::string_view op, int code);

// The errno value carried by err or its causes; 0 when there is none.
int ErrnoOf(const core::Error& err);

}  // namespace orv::sys
