#include "sys/notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/format.h"

namespace orv::sys::notify {

namespace {

struct State {
  bool read = false;
  std::string socket;                 // as given, "@name" for an abstract socket
  std::optional<core::Duration> watchdog;
  std::vector<std::pair<int, std::string>> listen;
};

std::mutex mu;
State& state() {
  static auto* s = new State;
  return *s;
}
std::atomic<bool> held{false};

std::optional<std::string> take(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s = v;
  ::unsetenv(name);
  return s;
}

bool parseUnsigned(const std::string& s, unsigned long long& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Whether a *_PID variable names this process (an absent one counts as this process).
bool forUs(const std::optional<std::string>& pid) {
  if (!pid) return true;
  unsigned long long p = 0;
  return parseUnsigned(*pid, p) && p == static_cast<unsigned long long>(::getpid());
}

void readLocked(State& s) {
  if (s.read) return;
  s.read = true;
  if (auto v = take("NOTIFY_SOCKET")) s.socket = *v;
  auto wusec = take("WATCHDOG_USEC");
  auto wpid = take("WATCHDOG_PID");
  unsigned long long usec = 0;
  if (wusec && forUs(wpid) && parseUnsigned(*wusec, usec) && usec > 0) {
    s.watchdog = std::chrono::microseconds(usec);
  }
  auto fds = take("LISTEN_FDS");
  auto lpid = take("LISTEN_PID");
  auto names = take("LISTEN_FDNAMES");
  unsigned long long n = 0;
  if (fds && lpid && forUs(lpid) && parseUnsigned(*fds, n) && n > 0 && n < 4096) {
    std::vector<std::string> split;
    if (names) {
      std::size_t start = 0;
      for (;;) {
        auto colon = names->find(':', start);
        split.push_back(names->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
    for (unsigned long long i = 0; i < n; i++) {
      int fd = 3 + static_cast<int>(i);
      // Moved above the low numbers the daemon gives fixed meanings (the lock file is 3), and
      // ours alone: no program we start inherits them.
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      if (moved < 0) continue;
      ::close(fd);
      s.listen.emplace_back(moved, i < split.size() && !split[i].empty() ? split[i] : "unknown");
    }
  }
}

}  // namespace

void Init() {
  std::lock_guard<std::mutex> l(mu);
  readLocked(state());
}

bool Enabled() {
  std::lock_guard<std::mutex> l(mu);
  readLocked(state());
  return !state().socket.empty();
}

void Hold(bool h) { held.store(h); }

core::Error Send(std::string_view msg, const std::vector<int>& fds) {
  std::string path;
  {
    std::lock_guard<std::mutex> l(mu);
    readLocked(state());
    path = state().socket;
  }
  if (path.empty() || held.load()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || path.size() < 2 || path.size() >= sizeof addr.sun_path) {
    return core::Errorf("notify socket %q: not an absolute path or abstract name", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Errorf("notify socket: %s", std::strerror(errno));
  iovec iov{const_cast<char*>(msg.data()), msg.size()};
  msghdr mh{};
  mh.msg_name = &addr;
  mh.msg_namelen = len;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return core::Errorf("notify %s: %s", path, std::strerror(e));
  return {};
}

std::optional<core::Duration> WatchdogInterval() {
  std::lock_guard<std::mutex> l(mu);
  readLocked(state());
  return state().socket.empty() ? std::nullopt : state().watchdog;
}

std::vector<std::pair<int, std::string>> TakeListenFds() {
  std::lock_guard<std::mutex> l(mu);
  readLocked(state());
  return std::exchange(state().listen, {});
}

std::vector<std::pair<std::string, std::string>> HandoffEnv() {
  std::lock_guard<std::mutex> l(mu);
  readLocked(state());
  std::vector<std::pair<std::string, std::string>> out;
  if (state().socket.empty()) return out;
  out.emplace_back("NOTIFY_SOCKET", state().socket);
  if (state().watchdog) {
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(*state().watchdog).count();
    out.emplace_back("WATCHDOG_USEC", std::to_string(usec));
  }
  return out;
}

std::string StatusLine(std::string_view text) {
  std::string out(text.substr(0, 512));
  for (auto& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

void detail::Reset() {
  std::lock_guard<std::mutex> l(mu);
  state() = State{};
  held.store(false);
}

}  // namespace orv::sys::notify
