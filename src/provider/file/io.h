// Byte streams: the reading and writing sides every file, pipe and hash offers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orv::provider::file {

// End of a stream: returned by Read with a count of 0.
inline const core::Error ErrEOF = core::Error::Fixed("EOF");
// A stream that ended before an expected piece was complete.
inline const core::Error ErrUnexpectedEOF = core::Error::Fixed("unexpected EOF");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; (0, ErrEOF) at the end of the stream.
  virtual core::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or returns an error with the count written.
  virtual core::Result<std::size_t> Write(const char* buf, std::size_t n) = 0;
};

using ReaderPtr = std::shared_ptr<Reader>;

inline core::Result<std::size_t> WriteString(Writer& w, std::string_view s) { return w.Write(s.data(), s.size()); }

// Reads until the end of the stream; the error is empty when the stream ended normally.
core::Result<std::string> ReadAll(Reader& r);

// A reader that is at its end from the start.
ReaderPtr EmptyReader();

}  // namespace orv::provider::file
