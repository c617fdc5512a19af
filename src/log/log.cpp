/*
 * Builds log lines and hands them to one replaceable sink: a descriptor, a rotating file or the
 * system logger. A message that passed the level check goes through detail::emit, which takes a
 * reference to the current sink, puts the header in front and calls WriteLine; the sink then adds
 * what its target needs. The other half copies streams into the log, with one task per stream that
 * splits the input into lines and sends them down the same path. The level is held in atomics, the
 * sink pointer and the task list have a mutex each, and at process exit the task owner stops and
 * joins the copiers.
 */
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/loop.h"
#include "core/thread.h"

namespace orv::log {
namespace detail {
// Does not hold SOURCE after SetLevel: that level is stored as DEBUG here plus sourceFlag.
std::atomic<int> level{INFO};
std::atomic<bool> sourceFlag{false};
}  // namespace detail

core::Var<std::string> SyslogSocketPath{std::string("/dev/log")};

namespace {

// Uses the returned pointer because the GNU strerror_r may leave buf untouched. The first letter
// is lowered to fit after a colon ("No such file" becomes "no such file"), unless a second capital
// follows, as in an abbreviation.
std::string errnoText(int e) {
  char buf[128];
  std::string s = ::strerror_r(e, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Inode numbers are unique only within one device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool fdIsFile(int fd, const struct stat& target) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && sameFile(st, target);
}

void writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // write errors are ignored
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Borrows the descriptor and does not close it. Whether it leads to the journal is decided once,
// at construction, so the descriptor must not be redirected later.
class fdSink : public Sink {
 public:
  explicit fdSink(int fd) : fd_(fd), journal_(IsJournalStream(fd)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    if (journal_) {
      // The journal reads a "<N>" priority at the start of each line of the stream.
      std::string prefixed = JournalPrefix(LinePriority(line));
      prefixed += line;
      writeAll(fd_, prefixed);
      return;
    }
    writeAll(fd_, line);
  }
  // The journal stamps its own time.
  bool DateTime() const override { return !journal_; }
  bool WritesInto(int fd) const override {
    struct stat st;
    return ::fstat(fd_, &st) == 0 && fdIsFile(fd, st);
  }

 private:
  int fd_;
  bool journal_;
  std::mutex mu_;
};

// WritesInto looks the path up anew at each call, so it compares with the file that has that name
// now, even after a rotation.
class fileSink : public Sink {
 public:
  fileSink(std::string path, std::unique_ptr<logfile::LogFileWriter> w, bool dateTime)
      : path_(std::move(path)), w_(std::move(w)), dateTime_(dateTime) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    (void)w_->Write(line);
  }
  bool DateTime() const override { return dateTime_; }
  bool WritesInto(int fd) const override {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 && fdIsFile(fd, st);
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::unique_ptr<logfile::LogFileWriter> w_;
  bool dateTime_;
};

core::Result<int> dialSyslog(const std::string& path) {
  sockaddr_un addr{};
  // A path as long as sun_path is refused too: the last byte must remain zero to end the name, and
  // the zeroed addr supplies it.
  if (path.size() >= sizeof addr.sun_path) return {-1, core::Errorf("dial unixgram %s: file name too long", path)};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, core::Errorf("dial unixgram %s: %s", path, errnoText(errno))};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {-1, core::Errorf("dial unixgram %s: %s", path, errnoText(e))};
  }
  return {fd, {}};
}

// "Mmm dd hh:mm:ss" (day padded with a blank) in local time, as BSD syslog stamps messages.
std::string syslogStamp(core::clock::Time now) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  // For example "Jan  5 07:08:09": %2d pads the day with a blank, where the time fields are padded
  // with zeros.
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Owns a connected datagram socket, or holds -1 after a failed redial. In that state the next line
// dials again, so logging resumes by itself once the system logger is back; lines written
// meanwhile are lost.
class syslogSink : public Sink {
 public:
  syslogSink(std::string path, int fd, std::string tag) : path_(std::move(path)), fd_(fd), tag_(std::move(tag)) {}
  ~syslogSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void WriteLine(std::string_view line) override {
    // A datagram is a message of its own and needs no line feed to end it.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::string msg = core::Sprintf("<%d>%s %s[%d]: ", LinePriority(line), syslogStamp(core::clock::Now()), tag_,
                                    ::getpid());
    msg += line;
    std::lock_guard<std::mutex> l(mu_);
    if (fd_ >= 0 && ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) return;
    // The system logger may have restarted and made a new socket: dial once more.
    if (fd_ >= 0) ::close(fd_);
    auto [fd, err] = dialSyslog(path_);
    fd_ = err ? -1 : fd;
    if (fd_ >= 0) (void)::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
  }
  bool DateTime() const override { return false; }

 private:
  std::string path_;
  std::mutex mu_;
  int fd_;
  std::string tag_;
};

// Readable once the process is ending: descriptor readers then stop waiting for more input.
int stopFd() {
  // An eventfd that is written once and not read back stays readable, so a single write wakes
  // every reader, including one that starts to poll later. It is not closed, since readers may
  // still be polling it during exit.
  static const int fd = ::eventfd(0, EFD_CLOEXEC);
  return fd;
}

class fdReader : public Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  ~fdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      // Any event on fd_ leads to the read, not just POLLIN: after a hang-up, read returns what is
      // left and then 0, the end of input.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return {0, core::Errorf("poll fd %d: %s", fd_, errnoText(errno))};
      }
      // Input already waiting is still read when stopping; then the stream counts as ended.
      if (fds[0].revents == 0) {
        if (fds[1].revents != 0) return {0, {}};
        continue;
      }
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return {static_cast<std::size_t>(r), {}};
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {0, core::Errorf("read fd %d: %s", fd_, errnoText(errno))};
    }
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// The logger's state is never destroyed: tasks may log until the very end of the process.
std::mutex& sinkMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Sink>& sinkRef() {
  static auto* s = new std::shared_ptr<Sink>(std::make_shared<fdSink>(2));
  return *s;
}
// Keeps two SetLevel calls from mixing their values of level and sourceFlag. Readers do not take
// it.
std::mutex levelMu;

// Returns a reference of its own, so a sink replaced by SetSink during a write lives until that
// write is done. The lock is not held while writing.
std::shared_ptr<Sink> currentSink() {
  std::lock_guard<std::mutex> l(sinkMu());
  return sinkRef();
}

// "YYYY/MM/DD hh:mm:ss " in local time; formatted once per second and thread.
void appendDateTime(std::string& line) {
  // Kept per thread so that the cached text needs no lock.
  thread_local std::time_t lastSec = -1;
  thread_local char text[32];
  auto now = core::clock::Now();
  auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  if (secs != lastSec) {
    struct tm tm;
    localtime_r(&secs, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
    lastSec = secs;
  }
  line += text;
}

// The owner of the copier tasks. A task ends with its stream; finished ones are joined when the
// next one starts. At process exit the owner makes descriptor readers stop once they have read
// what is already waiting, and joins every task.
struct streamTask {
  core::Thread thread;
  // The same signal WriteStream returned. Once it is closed, joining the thread waits only for its
  // last instructions.
  core::Signal done;
};
struct streamOwner {
  std::mutex mu;
  std::list<streamTask> tasks;
  ~streamOwner() {
    // The wake-up must come before the joins: a copier whose child is still running would
    // otherwise sit in poll and hold up the exit. Readers without a descriptor do not see it and
    // must end on their own.
    std::uint64_t one = 1;
    (void)!::write(stopFd(), &one, sizeof one);
    std::lock_guard<std::mutex> l(mu);
    for (auto& t : tasks) t.thread.join();
  }
};
streamOwner& streams() {
  static streamOwner o;
  return o;
}

inline const core::Error ErrLineTooLong = core::Error::Fixed("line longer than 65536 bytes");
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kMaxFailures = 5;

// Reads chunks and cuts them at line feeds. A line that spans chunks is gathered in pending, and
// one that outgrows kMaxLine is reported once and then skipped. With drainOnly the same loop runs
// without logging anything, so the writer of the stream does not block on a full pipe.
void copyStream(LogLevel level, const std::shared_ptr<Reader>& r, std::string prefix, bool drainOnly) {
  if (!prefix.empty()) prefix += "  ";
  // Copied lines have no call site of their own, so at level SOURCE they name this place.
  const auto here = SourceLocation::current();
  std::string pending;     // start of a line not ended yet
  bool skipping = false;   // inside a line found too long; dropped up to its line feed
  int failures = 0;        // since the last line read
  std::string msg;

  // Takes a line in two parts, a from earlier chunks and b from the current one, to avoid joining
  // them first. It resets the failure count even when the level hides the line, because the stream
  // did deliver one.
  auto emitLine = [&](std::string_view a, std::string_view b) {
    failures = 0;
    if (drainOnly || !detail::enabled(level)) return;
    // The line is the child's: shown with its control characters escaped, as every operand is.
    if (b.empty() && !a.empty() && a.back() == '\r') a.remove_suffix(1);
    // If a chunk ends between "\r" and "\n", b is empty and the "\r" is the last byte of a, which
    // is why both parts are checked.
    if (!b.empty() && b.back() == '\r') b.remove_suffix(1);
    msg.assign(prefix);
    core::AppendEscaped(msg, a);
    core::AppendEscaped(msg, b);
    detail::emit(level, msg, here);
  };
  // Reports one read failure; true when it was one too many and the task must end.
  auto fail = [&](const core::Error& err) {
    // Five failures in a row are tolerated and the sixth ends the task.
    if (++failures > kMaxFailures) {
      if (!drainOnly) Writef(ERROR, "too many errors reading stream: %v", err);
      return true;
    }
    if (!drainOnly) Writef(ERROR, "error in log stream scanner: %v", err);
    return false;
  };

  char chunk[4096];
  for (;;) {
    auto [n, err] = r->Read(chunk, sizeof chunk);
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') continue;
      std::string_view piece(chunk + start, i - start);
      start = i + 1;
      // The long line was reported when it overflowed, so its line feed only ends the skipping.
      if (skipping) {
        skipping = false;
      } else if (pending.size() + piece.size() > kMaxLine) {
        if (fail(ErrLineTooLong)) return;
      } else {
        emitLine(pending, piece);
      }
      pending.clear();
      // Returns the memory of an unusually long line; smaller buffers are kept for reuse.
      if (pending.capacity() > 16 * 1024) pending.shrink_to_fit();
    }
    // Keeps the unfinished tail of the chunk. Sixteen full chunks without a line feed give exactly
    // 65536 bytes, which is still allowed; one byte more drops the text and starts the skipping.
    if (!skipping) pending.append(chunk + start, n - start);
    if (pending.size() > kMaxLine) {
      pending.clear();
      pending.shrink_to_fit();
      skipping = true;
      if (fail(ErrLineTooLong)) return;
    }
    // Checked after the bytes, since a reader may return both. After a tolerated failure pending
    // is kept, and the next read continues the same line.
    if (err) {
      if (fail(err)) return;
      continue;
    }
    if (n == 0) {
      // The last line may lack its line feed and would be lost without this.
      if (!skipping && !pending.empty()) emitLine(pending, {});
      return;
    }
  }
}

// A handler of the event loop that ran too long is a warning, whatever the build.
const bool stallReportInstalled = [] {
  core::loop::SetStallReport([](const char* name, std::chrono::nanoseconds took) {
    Warnf("event loop handler %q ran for %s; every other handler waited meanwhile", name,
          core::Duration(std::chrono::duration_cast<std::chrono::milliseconds>(took)));
  });
  return true;
}();

}  // namespace

int Priority(LogLevel l) {
  switch (l.value) {
    case FATAL:
      return 2;  // critical
    case ERROR:
      return 3;  // error
    case WARN:
      return 4;  // warning
    case INFO:
      return 6;  // informational
    default:
      // VERBOSE, DEBUG and SOURCE give 7; values below FATAL give 6.
      return l.value > INFO ? 7 : 6;  // debug; DISABLED never reaches a sink
  }
}

int LinePriority(std::string_view line) {
  // The level name is the first bracketed word: after the date, time and source location.
  auto open = line.find('[');
  // A bracket far into the line belongs to the message, not the header. In "2024/01/02 03:04:05
  // [WARN] x" the bracket is at 20 and the name WARN gives 4.
  if (open == std::string_view::npos || open > 64) return 6;
  auto close = line.find(']', open);
  if (close == std::string_view::npos) return 6;
  auto name = line.substr(open + 1, close - open - 1);
  for (int l = FATAL; l <= SOURCE; l++) {
    if (name == LevelName(l)) return Priority(l);
  }
  return 6;
}

std::string JournalPrefix(int priority) { return "<" + std::to_string(priority) + ">"; }

bool IsJournalStream(int fd) {
  const char* v = ::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(v, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  // The variable is inherited and stays set when a descriptor is redirected to a file, so its
  // presence alone proves nothing; device and inode must match.
  return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string LevelName(LogLevel l) {
  static const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (l >= 0 && l <= 7) return names[l];
  return std::to_string(l.value);
}

std::string LogLevel::String() const { return LevelName(*this); }

void LogLevel::Format(std::string& out, const core::FmtSpec& spec) const {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
      core::fmtdetail::fmtString(out, spec, LevelName(*this));
      break;
    default:
      core::fmtdetail::fmtInt(out, spec, value, "log.LogLevel");
  }
}

// Expects the caller to have checked the level. With everything switched on, a line reads "date
// time file.cpp:123: [WARN] pid[7] message". The sink is fetched once, so the date setting and the
// write belong to the same one.
void detail::emit(LogLevel msgLevel, std::string_view msg, const SourceLocation& loc) {
  auto sink = currentSink();
  std::string line;
  line.reserve(msg.size() + 64);
  if (sink->DateTime()) appendDateTime(line);
  if (sourceFlag.load(std::memory_order_relaxed)) {
    std::string_view file = loc.file_name();
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += file;
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += '[';
  line += LevelName(msgLevel);
  line += "] ";
  // Depends on the level of the logger, not of the message: at INFO even an ERROR line shows the
  // pid.
  if (level.load(std::memory_order_relaxed) >= INFO) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  line += msg;
  if (line.back() != '\n') line += '\n';
  sink->WriteLine(line);
}

void StdLine(std::string_view msg) {
  auto sink = currentSink();
  std::string line;
  line.reserve(msg.size() + 24);
  if (sink->DateTime()) appendDateTime(line);
  line += msg;
  // Without a date and with an empty msg the line is empty here, and back() would be undefined.
  if (line.empty() || line.back() != '\n') line += '\n';
  sink->WriteLine(line);
}

// No clean-up of any kind: no destructors, no atexit handlers, no stream flushing.
void detail::exitFatal() { std::_Exit(1); }

// Values are clamped first, so 9 acts as SOURCE. Since SOURCE is stored as DEBUG plus the flag,
// GetLevel returns 6 after SetLevel(7).
void SetLevel(LogLevel l) {
  std::lock_guard<std::mutex> g(levelMu);
  int v = l;
  if (v < 0) v = 0;
  if (v > 7) v = 7;
  if (v == SOURCE) {
    detail::sourceFlag.store(true);
    detail::level.store(DEBUG);
  } else {
    detail::sourceFlag.store(false);
    detail::level.store(v);
  }
}

LogLevel GetLevel() { return detail::level.load(); }

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> s) {
  std::lock_guard<std::mutex> l(sinkMu());
  auto prev = sinkRef();
  sinkRef() = std::move(s);
  return prev;
}

std::shared_ptr<Sink> GetSink() { return currentSink(); }

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<fdSink>(fd); }
std::shared_ptr<Sink> StderrSink() { return std::make_shared<fdSink>(2); }

core::Error UseLogfile(const std::string& path, logfile::Options opts) {
  auto [w, err] = logfile::New(path, opts);
  if (err) return err;
  // Reached only with the file open, so a failure leaves the old sink in place. A previous sink
  // without dates, such as the journal, makes the file undated as well.
  SetSink(std::make_shared<fileSink>(path, std::move(w), currentSink()->DateTime()));
  return {};
}

core::Error UseSyslog(const std::string& tag) {
  std::string path = SyslogSocketPath.Get();
  auto [fd, err] = dialSyslog(path);
  if (err) return err;
  // The sink keeps this path for redialing; a later change of SyslogSocketPath does not reach it.
  SetSink(std::make_shared<syslogSink>(path, fd, tag));
  return {};
}

std::shared_ptr<Reader> FdReader(int fd) { return std::make_shared<fdReader>(fd); }

core::Signal WriteStream(LogLevel level, std::shared_ptr<Reader> r, std::string prefix) {
  // Taken before r is moved into the task.
  int fd = r->Fd();
  bool drainOnly = fd >= 0 && currentSink()->WritesInto(fd);
  auto done = core::Signal::New();
  auto& owner = streams();
  std::lock_guard<std::mutex> l(owner.mu);
  // Joins only tasks whose signal is closed, so a new stream does not wait for running ones. This
  // keeps the list from growing with each child started.
  for (auto it = owner.tasks.begin(); it != owner.tasks.end();) {
    if (it->done.Closed()) {
      it->thread.join();
      it = owner.tasks.erase(it);
    } else {
      ++it;
    }
  }
  // prefix is copied, not moved, because the warning for a failed start still needs it.
  auto [t, err] = core::StartThread("log-copy", core::StackMedium,
                                    [level, r = std::move(r), prefix, drainOnly, done]() mutable {
                                      copyStream(level, r, std::move(prefix), drainOnly);
                                      r.reset();  // closes a descriptor the task owns
                                      // Closed last, so whoever waits on the signal finds the
                                      // copying finished and the task's hold on the reader given
                                      // up.
                                      done.Close();
                                    });
  if (err) {
    // Out of threads: the stream is not copied (its descriptor is closed with the reader).
    Warnf("%s: output not logged: %s", prefix, err);
    // Without this a caller waiting for the end of the stream would wait forever, as no task
    // exists to close the signal.
    done.Close();
    return done;
  }
  owner.tasks.push_back(streamTask{std::move(t), done});
  return done;
}

core::Signal WriteStream(LogLevel level, int fd, std::string prefix) {
  return WriteStream(level, FdReader(fd), std::move(prefix));
}

}  // namespace orv::log
