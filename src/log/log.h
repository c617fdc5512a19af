// The process-wide leveled logger.
//
//   log::Printf("started %s", name);        // INFO
//   log::Warnf("retrying in %s", delay);    // WARN
//   log::Debug("state", n);                 // DEBUG, operands joined (a blank between non-texts)
//   log::Println("a", 1);                   // operands separated by blanks
//
// A line is "YYYY/MM/DD hh:mm:ss [LEVEL] message" (with "pid[N] " after the level name while the
// current level is INFO or more, and "file.cpp:123: " after the time at level SOURCE). The sink
// writes each line whole under its own lock; the level is an atomic read by every call.
//
// Operands are text from anywhere (names and versions from the service, file contents, peers'
// answers): whatever they print has its control characters and invalid UTF-8 escaped
// (core::EscapeControls), so that no value can end a line, forge one or drive a terminal. The
// format text is the code's own and is kept as written. Text of our own that must keep its line
// breaks goes in as log::Trusted(text).
//
// Output goes to standard error until start-up picks a rotating log file (UseLogfile) or the
// local system logger (UseSyslog). WriteStream copies a child's output into the log line by line.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/error.h"
#include "core/format.h"
#include "core/provider.h"
#include "log/logfile/logfile.h"

namespace orv::log {

// The call site a line names: std::source_location, or where the standard library cannot offer it
// (libstdc++ under clang 14, which lacks the builtin it needs) the same from the compiler's
// call-site builtins, which a default argument evaluates where the call is written.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// A level; converts to and from int, prints as its name ("WARN") with %v/%s and as its number
// with %d.
struct LogLevel {
  int value = 0;
  constexpr LogLevel() = default;
  constexpr LogLevel(int v) : value(v) {}
  constexpr operator int() const { return value; }
  std::string String() const;
  void Format(std::string& out, const core::FmtSpec& spec) const;
};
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

// The syslog severity of a level: FATAL 2 (critical), ERROR 3, WARN 4, INFO 6, VERBOSE and
// DEBUG 7.
int Priority(LogLevel l);
// The severity of a formatted line, from its first bracketed level name ("[WARN]"); 6 for a line
// without one.
int LinePriority(std::string_view line);
// "<N>": the prefix by which the journal reads a line's severity from a stream.
std::string JournalPrefix(int priority);
// Whether descriptor fd is the stream to the journal that the service manager named in
// JOURNAL_STREAM ("device:inode"). Lines written there carry the "<N>" prefix and no date and
// time of our own.
bool IsJournalStream(int fd);

// Where a line goes. Implementations write one whole line per call, under their own lock, and
// ignore write errors.
class Sink {
 public:
  virtual ~Sink() = default;
  // line ends with "\n"; header holds the date/time and source parts already.
  virtual void WriteLine(std::string_view line) = 0;
  // Whether lines start with the local date and time.
  virtual bool DateTime() const = 0;
  // Whether what this sink writes can be read back from descriptor fd (the same pipe or file).
  // A stream copier reading such a descriptor would copy its own output forever.
  virtual bool WritesInto(int /*fd*/) const { return false; }
};

// An operand printed as it is, unescaped: for text this program made itself (a stack trace of
// its own), never for anything read from outside.
struct Trusted {
  std::string_view text;
  void Format(std::string& out, const core::FmtSpec&) const { out += text; }
};

namespace detail {
extern std::atomic<int> level;
extern std::atomic<bool> sourceFlag;
// Formats the header and body around msg and hands the line to the sink.
void emit(LogLevel msgLevel, std::string_view msg, const SourceLocation& loc);
[[noreturn]] void exitFatal();
inline bool enabled(LogLevel l) { return level.load(std::memory_order_relaxed) >= l; }

// Joins operands: a blank between two operands when neither is a text, nothing otherwise.
template <class T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;
inline constexpr core::FmtSpec kEscaped = [] {
  core::FmtSpec s;
  s.escape = true;
  return s;
}();
// A line feed that ends the last operand ends the message (the line gets no other); every other
// one is shown escaped.
template <class... A>
std::string sprint(const A&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  std::size_t left = sizeof...(A);
  [[maybe_unused]] auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    bool text = isText<T>;
    if (!first && !text && !prevText) out += ' ';
    bool last = --left == 0;
    if constexpr (isText<T>) {
      if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(a)>>) {
        if (a == nullptr) {
          core::fmtdetail::formatValue(out, kEscaped, a);
          prevText = text;
          first = false;
          return;
        }
      }
      std::string_view v(a);
      if (last && !v.empty() && v.back() == '\n') {
        core::fmtdetail::formatValue(out, kEscaped, v.substr(0, v.size() - 1));
        out += '\n';
      } else {
        core::fmtdetail::formatValue(out, kEscaped, v);
      }
    } else {
      core::fmtdetail::formatValue(out, kEscaped, a);
    }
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
  [[maybe_unused]] auto one = [&](const auto& a) {
    if (!first) out += ' ';
    core::fmtdetail::formatValue(out, kEscaped, a);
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
  Fmt(const S& s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
  std::string_view text;
  SourceLocation loc;
};

template <class... A>
void Debugf(Fmt f, const A&... args) {
  if (detail::enabled(DEBUG)) detail::emit(DEBUG, core::SprintfEscaped(f.text, args...), f.loc);
}
template <class... A>
void Printf(Fmt f, const A&... args) {
  if (detail::enabled(INFO)) detail::emit(INFO, core::SprintfEscaped(f.text, args...), f.loc);
}
template <class... A>
void Warnf(Fmt f, const A&... args) {
  if (detail::enabled(WARN)) detail::emit(WARN, core::SprintfEscaped(f.text, args...), f.loc);
}
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... args) {
  if (detail::enabled(FATAL)) detail::emit(FATAL, core::SprintfEscaped(f.text, args...), f.loc);
  detail::exitFatal();
}
template <class... A>
void Writef(LogLevel l, Fmt f, const A&... args) {
  if (detail::enabled(l)) detail::emit(l, core::SprintfEscaped(f.text, args...), f.loc);
}

// The plain and "ln" forms take operands and still record their call site (deduction guides
// below), so they are written as calls: log::Print("a", 1);
#define ORV_LOG_PLAIN(Name, Level, Join)                                                    \
  template <class... A>                                                                     \
  struct Name {                                                                             \
    Name(const A&... args, SourceLocation loc = SourceLocation::current()) {                \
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
  [[noreturn]] Fatal(const A&... args, SourceLocation loc = SourceLocation::current()) {
    if (detail::enabled(FATAL)) detail::emit(FATAL, detail::sprint(args...), loc);
    detail::exitFatal();
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

template <class... A>
struct Write {
  Write(LogLevel l, const A&... args, SourceLocation loc = SourceLocation::current()) {
    if (detail::enabled(l)) detail::emit(l, detail::sprint(args...), loc);
  }
};
template <class... A>
Write(LogLevel, const A&...) -> Write<A...>;
template <class... A>
struct Writeln {
  Writeln(LogLevel l, const A&... args, SourceLocation loc = SourceLocation::current()) {
    if (detail::enabled(l)) detail::emit(l, detail::sprintln(args...), loc);
  }
};
template <class... A>
Writeln(LogLevel, const A&...) -> Writeln<A...>;

// Writes msg as one line through the sink, after the date and time when the sink shows them and
// with nothing else, whatever the level: the plain line of a standard logger, for reports that
// must never be filtered out.
void StdLine(std::string_view msg);

// Clamps into 0..7; 7 means DEBUG with source locations.
void SetLevel(LogLevel l);
LogLevel GetLevel();

// Replaces the sink (start-up only). Returns the previous sink.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> s);
std::shared_ptr<Sink> GetSink();
// A sink writing to descriptor fd (not closed by the sink), with date and time.
std::shared_ptr<Sink> FdSink(int fd);
std::shared_ptr<Sink> StderrSink();

// Switches the log to the rotating file at path. On error nothing changes. The new sink keeps
// the date-and-time setting of the previous one.
core::Error UseLogfile(const std::string& path, logfile::Options opts = {});

// The local socket of the system logger (a datagram socket).
extern core::Var<std::string> SyslogSocketPath;

// Switches the log to the local system logger: every line is sent as one datagram
// "<N>Mmm dd hh:mm:ss tag[pid]: [LEVEL] message" (N: facility 0 and the severity of the line's
// level, see Priority; the local time stamp in the classic BSD syslog form, no host name, as the C
// library's syslog() sends it), without our own date and time. On error nothing changes.
core::Error UseSyslog(const std::string& tag);

// What a stream copier reads from.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most n bytes into buf: the count read (with an empty error), 0 with an empty error
  // at end of input, or an error (possibly after some bytes).
  virtual core::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // The descriptor read from, or -1.
  virtual int Fd() const { return -1; }
};
// A reader owning descriptor fd; closes it when the reader is destroyed. When the process exits
// (normally) it reads what is already waiting and then reports the end of input, so the copier
// reading it logs its last lines and ends.
std::shared_ptr<Reader> FdReader(int fd);

// Starts a task that copies r into the log line by line at the given level, each line preceded
// by prefix and two blanks (no prefix: the line alone), and returns at once. The returned signal
// closes when the task has ended (end of input, or six read failures in a row).
// When the current sink writes into the very descriptor being read (a process whose standard
// error is the pipe it copies), the task only drains the stream: copying it would feed the log
// back into itself.
// A line longer than 64 KiB counts as a read failure and the rest of it is skipped. Whether the
// sink writes into the stream is decided once, here (sinks are chosen at start-up, before any
// copier starts).
// The tasks are owned by the logger and joined at process exit; a reader other than FdReader
// must therefore not block forever.
core::Signal WriteStream(LogLevel level, std::shared_ptr<Reader> r, std::string prefix);
// The same for a descriptor, which the task owns and closes at the end.
core::Signal WriteStream(LogLevel level, int fd, std::string prefix);

// An object with just Warnf, for components that take a logger.
struct Logger {
  template <class... A>
  void Warnf(Fmt f, const A&... args) const {
    log::Warnf(f, args...);
  }
};

}  // namespace orv::log
