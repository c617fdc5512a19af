/*
 * Carries the read ends of agents' standard-error pipes from one process to another as text. For a
 * hand-over, descriptors and tags are joined into one string, and the new process parses it back,
 * checking each descriptor against the kernel before accepting it. For a stop, duplicates of the
 * live pipes are spawned into a drain process, which gets only descriptor numbers and discards
 * what it reads until each pipe ends.
 */
#include "supervisor/program/initlog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/format.h"
#include "log/log.h"
#include "provider/ps/ps.h"
#include "sys/errors.h"
#include "sys/kernel.h"

namespace orv::supervisor::program {

namespace {

constexpr std::size_t kMaxInitlogs = 1024;
constexpr std::size_t kMaxTag = 256;

// Keeps "," and ":" out of tags, so an encoded list such as "5:a_1,7:b_2" splits back in one way
// only.
bool plainTag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTag) return false;
  for (char c : tag) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool parseFd(std::string_view text, int* fd) {
  // Nine digits at most, so 999999999 is the largest value and fits an int. A minus sign still
  // parses; pipeReadEnd turns negative numbers away.
  if (text.empty() || text.size() > 9) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *fd);
  return ec == std::errc() && end == text.data() + text.size();
}

// A descriptor above standard error open for reading on a pipe.
bool pipeReadEnd(int fd) {
  if (fd <= 2) return false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Splits text at sep, calling fn for every piece until it answers false.
template <class Fn>
void eachPiece(std::string_view text, char sep, Fn fn) {
  // An empty piece between separators is passed on, but a trailing separator adds none: "3,,4,"
  // gives "3", "" and "4".
  while (!text.empty()) {
    auto at = text.find(sep);
    if (!fn(text.substr(0, at))) return;
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::string EncodeInitlogs(const std::vector<Initlog>& logs) {
  std::string out;
  for (const auto& l : logs) {
    if (l.fd < 0 || !plainTag(l.tag)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(l.fd) + ":" + l.tag;
  }
  return out;
}

std::vector<Initlog> DecodeInitlogs(std::string_view value) {
  std::vector<Initlog> out;
  eachPiece(value, ',', [&](std::string_view entry) {
    if (out.size() >= kMaxInitlogs) {
      log::Warnf("inherited initlog pipes: more than %d, the rest is ignored", kMaxInitlogs);
      return false;
    }
    auto colon = entry.find(':');
    int fd = -1;
    if (colon == std::string_view::npos || !parseFd(entry.substr(0, colon), &fd) ||
        !plainTag(entry.substr(colon + 1))) {
      log::Warnf("inherited initlog pipe %q: malformed, ignored", std::string(entry.substr(0, kMaxTag)));
      return true;
    }
    bool dup = false;
    // The first entry for a descriptor wins, as two readers of one descriptor would each close it.
    for (const auto& l : out) dup = dup || l.fd == fd;
    if (dup || !pipeReadEnd(fd)) {
      log::Warnf("inherited initlog pipe %q: descriptor %d is no pipe read end, ignored", std::string(entry), fd);
      return true;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    out.push_back({fd, std::string(entry.substr(colon + 1))});
    return true;
  });
  return out;
}

core::Result<int> DrainInitlogs(const std::string& exe, const std::string& name) {
  auto logs = DupInitlogs();
  if (logs.empty()) return {0, {}};
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  provider::ps::SpawnAttr sa;
  sa.setsid = true;
  sa.fds = {devnull, devnull, devnull};
  std::string list;
  for (const auto& l : logs) {
    if (!list.empty()) list += ',';
    // The index in sa.fds is the descriptor number in the child. Three entries are already there,
    // so two pipes give "3,4".
    list += std::to_string(sa.fds.size());
    sa.fds.push_back(l.fd);
  }
  sa.env = {std::string(kDrainVar) + "=" + list};
  core::Result<pid_t> r;
  {
    auto lock = sys::OpenLock();
    r = provider::ps::Spawn(exe, {name}, sa);
  }
  auto [pid, err] = r;
  if (devnull >= 0) ::close(devnull);
  // These are this call's own duplicates, closed whether or not the spawn worked.
  for (const auto& l : logs) ::close(l.fd);
  if (err) return {0, err};
  return {static_cast<int>(pid), {}};
}

int DrainMain(std::string_view fds) {
  std::vector<pollfd> pfds;
  eachPiece(fds, ',', [&](std::string_view entry) {
    int fd = -1;
    if (parseFd(entry, &fd) && pipeReadEnd(fd) && pfds.size() < kMaxInitlogs) pfds.push_back({fd, POLLIN, 0});
    return true;
  });
  if (pfds.empty()) return 2;
  // Started through /proc/self/exe, it would show as "exe" in ps and top.
  (void)::prctl(PR_SET_NAME, "orv-drain");
  // A session of its own already; the terminal's and a stopping daemon's signals are not for it.
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
  std::size_t open = pfds.size();
  char buf[16384];
  while (open > 0) {
    int n = ::poll(pfds.data(), pfds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (auto& p : pfds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      // EAGAIN can occur because initlogReader sets O_NONBLOCK, a flag that duplicated descriptors
      // share. The pipe is still open, so it must not be counted as ended.
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        ::close(p.fd);
        // poll skips negative descriptors and clears their revents, so the vector keeps its size
        // while "open" counts down to the end of the loop.
        p.fd = -1;
        open--;
      }
    }
  }
  return 0;
}

}  // namespace orv::supervisor::program
