// Describing an unexpected fault (an exception caught where a failure must not spread).
#pragma once

#include <exception>
#include <string>

namespace orv::core {

// The text of a caught exception: what() for std::exception, the text of a thrown string, or
// "unknown exception".
std::string DescribeException(const std::exception_ptr& ex);
// The current call stack, one frame a line.
std::string StackTrace();

}  // namespace orv::core
