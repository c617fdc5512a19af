// The record streams between the agent and its process helper (orv-proc), one in each direction
// for the helper's whole life.
//
// A stream starts with the header "ORVP" and a version byte, then carries frames: a 32-bit
// little-endian length and that many bytes. A frame is either the description of a record type
// (a type number, the type's name, and the name and kind of each field) or a value of a type
// described earlier on the same stream (the type number, then the fields in described order).
// The first value of each type is preceded by its description. Field kinds: 'i' 64-bit signed
// integer, 'b' boolean (one byte 0 or 1), 's' text (32-bit length and bytes), 'L' list of texts
// (32-bit count, then texts). Every length and count is checked against the bytes that are
// actually there and against the reader's frame limit before it is used; a frame must be used
// up exactly.
//
//   wire::Encoder enc(fd);
//   enc.Write(wire::GetVersionArgs{}.ToRecord());
//   wire::Decoder dec(fd, wire::kMaxResponse);
//   auto [rec, err] = dec.Read(deadline);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace orv::procclient::wire {

inline constexpr std::string_view kMagic = "ORVP";
inline constexpr std::uint8_t kVersion = 1;
// Frame limits: requests are small; a response holds at most a few thousand addresses.
inline constexpr std::size_t kMaxRequest = 4096;
inline constexpr std::size_t kMaxResponse = 1 << 20;

using Value = std::variant<std::int64_t, bool, std::string, std::vector<std::string>>;

// A value with its type's registered name and its fields in order.
struct Record {
  std::string type;
  std::vector<std::pair<std::string, Value>> fields;

  // The named field when it is there and of kind T.
  template <class T>
  std::optional<T> Get(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) {
        if (auto* p = std::get_if<T>(&v)) return *p;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

// Errors of a stream that ended: at a frame boundary (the peer closed it) or inside a frame.
extern const core::Error ErrClosed;

class Encoder {
 public:
  explicit Encoder(int fd) : fd_(fd) {}
  // Writes the record (with its type's description the first time). A type written again
  // must keep the same fields.
  core::Error Write(const Record& r);
  // The bytes Write would send, for tests of the decoder; the encoder's state advances as if
  // they had been sent.
  std::string Encode(const Record& r);

 private:
  int fd_;
  bool headerSent_ = false;
  std::map<std::string, std::pair<std::uint8_t, std::string>> types_;  // name -> (number, field kinds)
};

class Decoder {
 public:
  Decoder(int fd, std::size_t maxFrame) : fd_(fd), maxFrame_(maxFrame) {}
  // The next value on the stream (descriptions are taken in passing). Without a deadline it
  // waits as long as the peer keeps the stream open.
  core::Result<Record> Read(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  core::Error readFull(char* buf, std::size_t n, bool atBoundary,
                       const std::optional<std::chrono::steady_clock::time_point>& deadline);
  core::Error takeDescription(std::string_view payload);
  core::Result<Record> takeValue(std::string_view payload);

  struct typeDesc {
    std::string name;
    std::vector<std::pair<std::string, char>> fields;
  };
  int fd_;
  std::size_t maxFrame_;
  bool headerRead_ = false;
  std::map<std::uint8_t, typeDesc> types_;
};

// ---- the records of the exchange --------------------------------------------------------------

inline constexpr const char* kGetVersionArgs = "orvproc.GetVersionArgs";
inline constexpr const char* kGetVersionResponse = "orvproc.GetVersionResponse";
inline constexpr const char* kGetProcessBindingsArgs = "orvproc.GetProcessBindingsArgs";
inline constexpr const char* kGetProcessBindingsResponse = "orvproc.GetProcessBindingsResponse";
inline constexpr const char* kGetProcessExesArgs = "orvproc.GetProcessExesArgs";
inline constexpr const char* kGetProcessExesResponse = "orvproc.GetProcessExesResponse";
// The helper's answer to a request it refuses.
inline constexpr const char* kError = "orvproc.Error";

struct GetVersionArgs {
  Record ToRecord() const { return {kGetVersionArgs, {}}; }
};

struct GetVersionResponse {
  std::string Version;
  std::string BuildVersion;
  Record ToRecord() const;
  static core::Result<GetVersionResponse> From(const Record& r);
};

struct GetProcessBindingsArgs {
  std::int64_t Pid = 0;
  std::int64_t Ppid = 0;
  std::string NameForLog;
  bool SortBinds = false;
  Record ToRecord() const;
  static core::Result<GetProcessBindingsArgs> From(const Record& r);
};

struct GetProcessBindingsResponse {
  std::vector<std::string> Bind;
  std::string Namespace;
  Record ToRecord() const;
  static core::Result<GetProcessBindingsResponse> From(const Record& r);
};

// The executables of processes (their /proc/PID/exe), for the name search: Pids in decimal, at
// most kMaxExesPids of them (a request stays within kMaxRequest); Exe holds one path per pid, in
// the same order, empty where the link could not be read.
inline constexpr std::size_t kMaxExesPids = 200;

struct GetProcessExesArgs {
  std::vector<std::string> Pids;
  Record ToRecord() const;
  static core::Result<GetProcessExesArgs> From(const Record& r);
};

struct GetProcessExesResponse {
  std::vector<std::string> Exe;
  Record ToRecord() const;
  static core::Result<GetProcessExesResponse> From(const Record& r);
};

Record ErrorRecord(const std::string& message);

}  // namespace orv::procclient::wire
