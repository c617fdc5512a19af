// The byte form of the report a new agent process sends to the agent that started it: a small
// self-describing record encoding. The first record of a type on a stream is preceded by a frame
// describing the type (its name and its fields' names and kinds); each record then travels as a
// value frame holding the fields in the described order. A reader matches fields by name, so
// fields it does not know (of any kind) are skipped and missing ones stay empty.
//
//   frame       = kind:u8 length:u32 payload[length]        (integers big-endian)
//   'T' payload = name:str count:u16 (field:str kind:u8)*   str = length:u16 bytes
//   'V' payload = (length:u32 bytes)* one per described field
//   field kind 1 = text
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "core/error.h"
#include "provider/file/io.h"

namespace orv::agent {

// Largest frame accepted by the reader.
inline constexpr std::uint32_t kMaxReportFrame = 1 << 20;

class reportWriter {
 public:
  explicit reportWriter(provider::file::Writer& w) : w_(w) {}
  // Writes one record (preceded by the type's description the first time).
  core::Error Write(const programSpec& spec);

 private:
  provider::file::Writer& w_;
  bool described_ = false;
};

class reportReader {
 public:
  explicit reportReader(provider::file::Reader& r) : r_(r) {}
  // Reads the next record. provider::file::ErrEOF when the stream ends between frames,
  // ErrUnexpectedEOF when it ends inside one, another error for bytes that do not decode.
  core::Error Read(programSpec* out);

 private:
  struct field {
    std::string name;
    std::uint8_t kind = 0;
  };
  provider::file::Reader& r_;
  std::map<std::string, std::vector<field>> types_;
  std::string current_;  // the type of the value frames that follow
};

}  // namespace orv::agent
