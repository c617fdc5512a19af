/*
 * Turns errno values into errors whose text is ready to print and whose number can still be
 * recovered. The path and syscall variants put the text in the outer message and wrap a bare errno
 * error, which is where ErrnoOf finds the code.
 */
#include "sys/errors.h"

#include <cctype>
#include <cstring>

#include "core/format.h"

namespace orv::sys {

std::string ErrnoText(int code) {
  const char* d = strerrordesc_np(code);
  // strerrordesc_np returns null for a number it does not know, such as 9999.
  if (d == nullptr) return core::Sprintf("errno %d", code);
  std::string s(d);
  // "No such file" -> "no such file", but keep acronyms such as "I/O" intact.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])) && s[1] != '/') {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string ErrnoError::Message() const { return ErrnoText(code); }

core::Error Errno(int code) { return core::Error::Make<ErrnoError>(code); }

core::Error PathError(std::string_view op, std::string_view path, int code) {
  return core::Error::Wrap(core::Sprintf("%s %s: %s", op, path, ErrnoText(code)), Errno(code));
}

core::Error SyscallError(std::string_view op, int code) {
  return core::Error::Wrap(core::Sprintf("%s: %s", op, ErrnoText(code)), Errno(code));
}

int ErrnoOf(const core::Error& err) {
  const ErrnoError* e = core::As<ErrnoError>(err);
  return e ? e->code : 0;
}

}  // namespace orv::sys
