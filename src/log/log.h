// The process-wide leveled logger.
//
//   log::Printf("started %s", name);        // INFO
//   log::Warnf("retrying in %s", delay);    // WARN
//   log::Debug("state", n);                 // DEBUG, operands joined like Go's fmt.Print
//   log::Println("a", 1);                   // operands separated by blanks
//
// A line is "YYYY/MM/DD hh:mm:ss [LEVEL] message" (with "pid[N] " after the level name while the
// current level is INFO or more, and "file.cpp:123: " after the time at level SOURCE). The sink
// writes each line whole under its own lock; the level is an atomic read by every call.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

namespace orv::log {

using LogLevel = int;
inline constexpr LogLevel DISABLED = 0;
inline constexpr LogLevel FATAL = 1;
inline constexpr LogLevel ERROR = 2;
inline constexpr LogLevel WARN = 3;
inline constexpr LogLevel INFO = 4;
inline constexpr LogLevel VERBOSE = 5;
inline constexpr LogLevel DEBUG = 6;
inline constexpr LogLevel SOURCE = 7;

// "DISABLED" ... "SOURCE"; other values print as their number.
std::string LevelName(LogLevel l);

// Where a line goes. Implementations write one whole line per call.
class Sink {
 public:
  virtual ~Sink() = default;
  // line ends with "\n"; header holds the date/time and source parts already.
  virtual void WriteLine(std::string_view line) = 0;
  virtual bool DateTime() const = 0;
};

namespace detail {
extern std::atomic<int> level;
extern std::atomic<bool> sourceFlag;
// Formats the header and body around msg and hands the line to the sink.
void emit(LogLevel msgLevel, std::string_view msg, const std::source_location& loc);
[[noreturn]] void exitFatal();
inline bool enabled(LogLevel l) { return level.load(std::memory_order_relaxed) >= l; }

// Joins operands like Go's Print: a blank between two operands when neither is a text.
template <class T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;
template <class... A>
std::string sprint(const A&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    bool text = isText<T>;
    if (!first && !text && !prevText) out += ' ';
    core::fmtdetail::formatValue(out, core::FmtSpec{}, a);
    prevText = text;
    first = false;
  };
  (one(args), ...);
  return out;
}
template <class... A>
std::string sprintln(const A&... args) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& a) {
    if (!first) out += ' ';
    core::fmtdetail::formatValue(out, core::FmtSpec{}, a);
    first = false;
  };
  (one(args), ...);
  out += '\n';
  return out;
}
}  // namespace detail

// A format text that remembers where it was written.
struct Fmt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Fmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

template <class... A>
void Debugf(Fmt f, const A&... args) {
  if (detail::enabled(DEBUG)) detail::emit(DEBUG, core::Sprintf(f.text, args...), f.loc);
}
template <class... A>
void Printf(Fmt f, const A&... args) {
  if (detail::enabled(INFO)) detail::emit(INFO, core::Sprintf(f.text, args...), f.loc);
}
template <class... A>
void Warnf(Fmt f, const A&... args) {
  if (detail::enabled(WARN)) detail::emit(WARN, core::Sprintf(f.text, args...), f.loc);
}
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... args) {
  if (detail::enabled(FATAL)) detail::emit(FATAL, core::Sprintf(f.text, args...), f.loc);
  detail::exitFatal();
}
template <class... A>
void Writef(LogLevel l, Fmt f, const A&... args) {
  if (detail::enabled(l)) detail::emit(l, core::Sprintf(f.text, args...), f.loc);
}

// The plain and "ln" forms take operands and still record their call site (deduction guides
// below), so they are written as calls: log::Print("a", 1);
#define ORV_LOG_PLAIN(Name, Level, Join)                                                    \
  template <class... A>                                                                     \
  struct Name {                                                                             \
    Name(const A&... args, std::source_location loc = std::source_location::current()) {    \
      if (detail::enabled(Level)) detail::emit(Level, detail::Join(args...), loc);          \
    }                                                                                       \
  };                                                                                        \
  template <class... A>                                                                     \
  Name(const A&...) -> Name<A...>;
ORV_LOG_PLAIN(Debug, DEBUG, sprint)
ORV_LOG_PLAIN(Debugln, DEBUG, sprintln)
ORV_LOG_PLAIN(Print, INFO, sprint)
ORV_LOG_PLAIN(Println, INFO, sprintln)
ORV_LOG_PLAIN(Warn, WARN, sprint)
ORV_LOG_PLAIN(Warnln, WARN, sprintln)
#undef ORV_LOG_PLAIN

template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... args, std::source_location loc = std::source_location::current()) {
    if (detail::enabled(FATAL)) detail::emit(FATAL, detail::sprint(args...), loc);
    detail::exitFatal();
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

template <class... A>
struct Write {
  Write(LogLevel l, const A&... args, std::source_location loc = std::source_location::current()) {
    if (detail::enabled(l)) detail::emit(l, detail::sprint(args...), loc);
  }
};
template <class... A>
Write(LogLevel, const A&...) -> Write<A...>;
template <class... A>
struct Writeln {
  Writeln(LogLevel l, const A&... args, std::source_location loc = std::source_location::current()) {
    if (detail::enabled(l)) detail::emit(l, detail::sprintln(args...), loc);
  }
};
template <class... A>
Writeln(LogLevel, const A&...) -> Writeln<A...>;

// Clamps into 0..7; 7 means DEBUG with source locations.
void SetLevel(LogLevel l);
LogLevel GetLevel();

// Replaces the sink (start-up only). The new sink keeps the previous header flags unless it says
// otherwise. Returns the previous sink.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> s);
std::shared_ptr<Sink> StderrSink();

// An object with just Warnf, for components that take a logger.
struct Logger {
  template <class... A>
  void Warnf(Fmt f, const A&... args) const {
    log::Warnf(f, args...);
  }
};

}  // namespace orv::log
