// A preloaded library that kills its process at a chosen file operation, for crash tests.
//
// Counted are the operations that change files or make them durable (open with O_CREAT, rename,
// link, unlink, chmod, fchmod, fsync) on paths below one of the directories in KILLPOINT_DIRS
// (colon-separated), once the file KILLPOINT_ARM exists. Each counted operation is appended to
// KILLPOINT_TRACE as "N OP PATH"; after the operation numbered KILLPOINT_AT has completed, the
// process sends itself SIGKILL. Without KILLPOINT_AT nothing is killed, which lists the points.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> counted{0};

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool watched(const std::string& path) {
  const char* dirs = std::getenv("KILLPOINT_DIRS");
  if (dirs == nullptr || path.empty()) return false;
  std::string list = dirs;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string d = list.substr(start, end - start);
    if (!d.empty() && path.compare(0, d.size(), d) == 0 && (path.size() == d.size() || path[d.size()] == '/')) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool armed() {
  const char* arm = std::getenv("KILLPOINT_ARM");
  return arm != nullptr && ::access(arm, F_OK) == 0;
}

std::string fdPath(int fd) {
  char link[64], buf[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Called after a successful operation on path (shown as `shown` when given).
void point(const char* op, const std::string& path, const std::string& shown = "") {
  if (!watched(path) || !armed()) return;
  const int saved = errno;
  const long n = ++counted;
  if (const char* trace = std::getenv("KILLPOINT_TRACE")) {
    int fd = next<int (*)(const char*, int, ...)>("open")(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = std::to_string(n) + " " + op + " " + (shown.empty() ? path : shown) + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  const char* at = std::getenv("KILLPOINT_AT");
  if (at != nullptr && std::atol(at) == n) ::kill(::getpid(), SIGKILL);
  errno = saved;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int fd = next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT)) point("create", path);
  return fd;
}

int rename(const char* from, const char* to) {
  int rc = next<int (*)(const char*, const char*)>("rename")(from, to);
  if (rc == 0) point("rename", watched(to) ? to : from, std::string(from) + " -> " + to);
  return rc;
}

int link(const char* from, const char* to) {
  int rc = next<int (*)(const char*, const char*)>("link")(from, to);
  if (rc == 0) point("link", to);
  return rc;
}

int unlink(const char* path) {
  int rc = next<int (*)(const char*)>("unlink")(path);
  if (rc == 0) point("unlink", path);
  return rc;
}

int chmod(const char* path, mode_t mode) {
  int rc = next<int (*)(const char*, mode_t)>("chmod")(path, mode);
  if (rc == 0) point("chmod", path);
  return rc;
}

int fchmod(int fd, mode_t mode) {
  int rc = next<int (*)(int, mode_t)>("fchmod")(fd, mode);
  if (rc == 0) point("fchmod", fdPath(fd));
  return rc;
}

int fsync(int fd) {
  int rc = next<int (*)(int)>("fsync")(fd);
  if (rc == 0) point("fsync", fdPath(fd));
  return rc;
}

}  // extern "C"
