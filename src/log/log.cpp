#include "log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orv::log {
namespace detail {
std::atomic<int> level{INFO};
std::atomic<bool> sourceFlag{false};
}  // namespace detail

namespace {

class fdSink : public Sink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    const char* p = line.data();
    std::size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w <= 0) return;  // write errors are ignored
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  bool DateTime() const override { return true; }

 private:
  int fd_;
  std::mutex mu_;
};

std::mutex& sinkMu() {
  static std::mutex m;
  return m;
}
std::mutex levelMu;

std::shared_ptr<Sink>& sinkRef() {
  static std::shared_ptr<Sink> s = std::make_shared<fdSink>(2);
  return s;
}

std::shared_ptr<Sink> currentSink() {
  std::lock_guard<std::mutex> l(sinkMu());
  return sinkRef();
}

}  // namespace

std::string LevelName(LogLevel l) {
  static const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (l >= 0 && l <= 7) return names[l];
  return std::to_string(l);
}

void detail::emit(LogLevel msgLevel, std::string_view msg, const std::source_location& loc) {
  auto sink = currentSink();
  std::string line;
  line.reserve(msg.size() + 64);
  if (sink->DateTime()) {
    std::time_t t = std::time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line += buf;
  }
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
  if (level.load(std::memory_order_relaxed) >= INFO) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  sink->WriteLine(line);
}

void detail::exitFatal() { std::_Exit(1); }

void SetLevel(LogLevel l) {
  std::lock_guard<std::mutex> g(levelMu);
  if (l < 0) l = 0;
  if (l > 7) l = 7;
  if (l == SOURCE) {
    detail::level.store(DEBUG);
    detail::sourceFlag.store(true);
  } else {
    detail::level.store(l);
    detail::sourceFlag.store(false);
  }
}

LogLevel GetLevel() { return detail::level.load(); }

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> s) {
  std::lock_guard<std::mutex> l(sinkMu());
  auto prev = sinkRef();
  sinkRef() = std::move(s);
  return prev;
}

std::shared_ptr<Sink> StderrSink() { return std::make_shared<fdSink>(2); }

}  // namespace orv::log
