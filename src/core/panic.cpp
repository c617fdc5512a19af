/*
 * Turns an exception into text by rethrowing it and matching its type, and the current call stack
 * into lines by symbolizing at most 64 frames.
 */
#include "core/panic.h"

#include <execinfo.h>

#include <cstdlib>

#include "core/format.h"

namespace orv::core {

std::string DescribeException(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += '\n';
    out += names ? names[i] : Sprintf("%p", frames[i]);
  }
  // The strings live in the same block as the array, so one free releases both.
  std::free(names);
  return out;
}

}  // namespace orv::core
