// Byte streams as the file provider offers them: the stream interfaces of core, and helpers.
#pragma once

#include <string>

#include "core/io.h"

namespace orv::provider::file {

using core::ErrEOF;
using core::ErrUnexpectedEOF;
using core::Reader;
using core::ReaderPtr;
using core::Writer;
using core::WriteString;

// Reads until the end of the stream; the error is empty when the stream ended normally.
core::Result<std::string> ReadAll(Reader& r);
// Everything r holds, when that is at most limit bytes; otherwise "larger than LIMIT bytes".
core::Result<std::string> ReadAllUpTo(Reader& r, std::size_t limit);

// A reader that is at its end from the start.
ReaderPtr EmptyReader();

}  // namespace orv::provider::file
