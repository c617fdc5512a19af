// Byte streams: the reading and writing sides every file, pipe and hash offers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orv::core {

// End of a stream: returned by Read with a count of 0.
inline const Error ErrEOF = Error::Fixed("EOF");
// A stream that ended before an expected piece was complete.
inline const Error ErrUnexpectedEOF = Error::Fixed("unexpected EOF");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; (0, ErrEOF) at the end of the stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or returns an error with the count written.
  virtual Result<std::size_t> Write(const char* buf, std::size_t n) = 0;
};

using ReaderPtr = std::shared_ptr<Reader>;

inline Result<std::size_t> WriteString(Writer& w, std::string_view s) { return w.Write(s.data(), s.size()); }

}  // namespace orv::core
