#include "provider/file/file.h"

#include <dirent.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/loop.h"
#include "core/thread.h"
#include "sys/errors.h"
#include "sys/kernel.h"
#include "sys/random.h"

namespace orv::provider::file {

std::string FileMode::String() const {
  std::string s;
  if (S_ISDIR(bits)) s += 'd';
  if (S_ISLNK(bits)) s += 'L';
  if (S_ISBLK(bits) || S_ISCHR(bits)) s += 'D';
  if (S_ISFIFO(bits)) s += 'p';
  if (S_ISSOCK(bits)) s += 'S';
  if (bits & S_ISUID) s += 'u';
  if (bits & S_ISGID) s += 'g';
  if (S_ISCHR(bits)) s += 'c';
  if (bits & S_ISVTX) s += 't';
  // No known type matches, which includes bits of 0: a default FileMode prints as "?---------".
  if (!S_ISREG(bits) && !S_ISDIR(bits) && !S_ISLNK(bits) && !S_ISBLK(bits) && !S_ISCHR(bits) && !S_ISFIFO(bits) &&
      !S_ISSOCK(bits)) {
    s += '?';
  }
  // The dash appears only when no letter was added before it, so a regular file with mode 04755
  // prints as "urwxr-xr-x".
  if (s.empty()) s += '-';
  static const char rwx[] = "rwxrwxrwx";
  // Position i tests bit 8 - i, from owner read (0400) down to others execute (0001): 0644 gives
  // "rw-r--r--".
  for (int i = 0; i < 9; i++) s += (bits & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

// Cuts at the last slash and drops the slashes left at the end: "/a//b" gives "/a", "/a" gives
// "/", "a" gives ".", and "a/b/" gives "a/b".
std::string Dir(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "/";
  return std::string(d);
}

// Trailing slashes are ignored, unlike in Dir: "/a/b//" gives "b", "///" gives "/", and an empty
// path gives ".".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

FileInfo infoOf(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = Base(name);
  fi.size = st.st_size;
  fi.mode.bits = st.st_mode;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

// Blocking exclusive flock, resumed after signals.
int flockRetry(int fd, int op) {
  for (;;) {
    // Returns 0 or the errno value itself. The operation is passed through, so TryLock and Unlock
    // use this as well with LOCK_NB and LOCK_UN.
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Owns one descriptor, which is -1 once closed; operations that need it then return a "file
// already closed" error. It cannot be copied, because two owners would close the same descriptor
// number twice.
class osFile : public File {
 public:
  osFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~osFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  osFile(const osFile&) = delete;
  osFile& operator=(const osFile&) = delete;

  core::Error Close() override {
    if (fd_ < 0) return closedErr("close");
    int fd = fd_;
    // Cleared before the close, so neither a second Close nor the destructor can close this number
    // again after the system has given it to another file.
    fd_ = -1;
    // The descriptor is released even when close reports an error; never retry it.
    if (::close(fd) != 0 && errno != EINTR) return sys::PathError("close", name_, errno);
    return {};
  }

  core::Error Lock(LockCallback callback, int pollMs) override;

  std::string Name() const override { return name_; }
  int OsFile() const override { return fd_; }

  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return {0, closedErr("read")};
    // A zero-length read returns 0 from the system, which the test below would take for the end of
    // the file.
    if (n == 0) return {0, {}};
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r > 0) return {static_cast<std::size_t>(r), {}};
      if (r == 0) return {0, ErrEOF};
      if (errno != EINTR) return {0, sys::PathError("read", name_, errno)};
    }
  }

  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    if (fd_ < 0) return {0, closedErr("write")};
    std::size_t done = 0;
    // A single write may take only part of the data, so the rest is sent again from the new
    // offset. On failure the count tells how many bytes did go out.
    while (done < n) {
      ssize_t r = ::write(fd_, buf + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return {done, sys::PathError("write", name_, errno)};
      }
      done += static_cast<std::size_t>(r);
    }
    return {done, {}};
  }

  core::Result<std::vector<std::string>> Readdirnames(int n) override {
    std::vector<std::string> names;
    if (fd_ < 0) return {names, closedErr("readdirent")};
    for (;;) {
      // Records not yet handed out stay in dirBuf_, and the next call goes on from dirPos_ without
      // asking the kernel.
      if (n > 0 && static_cast<int>(names.size()) >= n) return {names, {}};
      if (dirPos_ >= dirBuf_.size()) {
        dirBuf_.resize(8192);
        long r = ::syscall(SYS_getdents64, fd_, dirBuf_.data(), dirBuf_.size());
        if (r < 0) {
          if (errno == EINTR) continue;
          int e = errno;
          dirBuf_.clear();
          dirPos_ = 0;
          return {names, sys::PathError("readdirent", name_, e)};
        }
        dirBuf_.resize(static_cast<std::size_t>(r));
        dirPos_ = 0;
        if (r == 0) {
          // With a limit, the end is reported only by a call that found no names: five entries
          // read with n = 3 give three names, then two without an error, then ErrEOF. Without a
          // limit the end is plain success, even for an empty directory.
          if (n > 0 && names.empty()) return {names, ErrEOF};
          return {names, {}};
        }
      }
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name...
      const char* rec = dirBuf_.data() + dirPos_;
      unsigned short reclen = 0;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      const char* nm = rec + 19;
      // Advanced before the "." and ".." test, or the continue would read the same record forever.
      dirPos_ += reclen;
      if (std::strcmp(nm, ".") == 0 || std::strcmp(nm, "..") == 0) continue;
      names.emplace_back(nm);
    }
  }

  core::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (fd_ < 0) return {0, closedErr("seek")};
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return {0, sys::PathError("seek", name_, errno)};
    // The buffered records belong to the old position; without dropping them Readdirnames would
    // return stale entries after a rewind.
    dirBuf_.clear();
    dirPos_ = 0;
    return {r, {}};
  }

  core::Result<FileInfo> Stat() override {
    if (fd_ < 0) return {{}, closedErr("stat")};
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {{}, sys::PathError("stat", name_, errno)};
    return {infoOf(name_, st), {}};
  }

  core::Error TryLock() override {
    if (fd_ < 0) return closedErr("flock");
    if (int e = flockRetry(fd_, LOCK_EX | LOCK_NB)) return sys::Errno(e);
    return {};
  }

  core::Error Unlock() override {
    if (fd_ < 0) return closedErr("flock");
    if (int e = flockRetry(fd_, LOCK_UN)) return sys::Errno(e);
    return {};
  }

 private:
  core::Error closedErr(std::string_view op) const {
    return core::Errorf("%s %s: file already closed", op, name_);
  }
  void watch(const LockCallback& callback, core::Duration poll, const core::Signal& stop,
             const core::Chan<bool>& result) const;

  int fd_;
  std::string name_;
  // Raw getdents64 records from the last system call; dirPos_ is the offset of the next one to
  // hand out.
  std::vector<char> dirBuf_;
  std::size_t dirPos_ = 0;
};

// The polling watcher of a blocking Lock, where inotify is not available: reports true on
// `result` when the path stopped naming the locked file and the callback accepted that, or, when
// stopped, whether that was ever seen.
void osFile::watch(const LockCallback& callback, core::Duration poll, const core::Signal& stop,
                   const core::Chan<bool>& result) const {
  // The identity comes from the descriptor, not the path, so a path that was already replaced
  // differs from it at the first look.
  struct stat own;
  if (::fstat(fd_, &own) != 0) {
    result.Send(true);
    return;
  }
  auto ticker = core::clock::NewTicker(poll);
  bool changed = false;
  for (;;) {
    bool stopped = false;
    core::Select().On(stop, [&] { stopped = true; }).Recv(ticker->C(), [](auto) {}).Wait();
    if (stopped) break;
    struct stat cur;
    // A failed stat counts as a change too, since a removed path no longer names the file.
    if (::stat(name_.c_str(), &cur) == 0 && cur.st_dev == own.st_dev && cur.st_ino == own.st_ino) continue;
    if (!callback()) {
      ticker->Stop();
      result.Send(true);
      return;
    }
    // Stays set even if the path names the locked file again later, so Lock still reports the
    // change.
    changed = true;
  }
  ticker->Stop();
  result.Send(changed);
}

class lockWatch;

// The one inotify instance behind the watches of every waiting Lock. A watch adds its marks when
// it starts and removes them when it ends; the instance lives as long as the process, since
// closing an instance that had marks waits for the kernel to reap them (many milliseconds), and
// that wait would sit between an agent's death and the start of its replacement. Its events are
// read on the event loop and handed to the watches whose marks they name.
class lockInotify {
 public:
  static lockInotify& get() {
    static auto* shared = new lockInotify;  // never destroyed: the loop may still call it at exit
    return *shared;
  }

  // Marks path for w: the watch descriptor, or -1 (errno set) when inotify cannot serve it.
  int add(const std::string& path, std::uint32_t mask, const std::shared_ptr<lockWatch>& w) {
    std::lock_guard<std::mutex> l(mu_);
    if (!readyLocked()) return -1;
    int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) return -1;
    auto& subs = subs_[wd];
    subs.erase(std::remove_if(subs.begin(), subs.end(), [](const auto& s) { return s.expired(); }), subs.end());
    subs.push_back(w);
    return wd;
  }

  // Whether an instance can be had (tests make that fail through inotifyInit).
  bool available() {
    std::lock_guard<std::mutex> l(mu_);
    return readyLocked();
  }

  // Drops w's interest in wd; the mark goes when nobody else shares it.
  void remove(int wd, const lockWatch* w) {
    if (wd < 0) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = subs_.find(wd);
    if (it == subs_.end()) return;  // the kernel dropped the mark already (the file went)
    auto& subs = it->second;
    subs.erase(std::remove_if(subs.begin(), subs.end(),
                              [w](const auto& s) {
                                auto p = s.lock();
                                return !p || p.get() == w;
                              }),
               subs.end());
    if (subs.empty()) {
      subs_.erase(it);
      ::inotify_rm_watch(fd_, wd);
    }
  }

 private:
  lockInotify() = default;

  bool readyLocked() {
    auto init = inotifyInit.Load();
    if (fd_ >= 0) {
      if (init == init_) return true;
      // Another inotifyInit than the one that made the instance: it decides whether inotify is
      // available, and the instance serves as before.
      int probe = (*init)(IN_CLOEXEC | IN_NONBLOCK);
      if (probe < 0) return false;
      ::close(probe);
      return true;
    }
    fd_ = (*init)(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) return false;
    init_ = init;
    core::loop::Watch(
        fd_, POLLIN,
        [this](short) {
          onEvents();
          return true;
        },
        "lock file watch");
    return true;
  }

  void onEvents();

  std::mutex mu_;  // never held while a watch checks its path
  int fd_ = -1;
  std::shared_ptr<const std::function<int(int)>> init_;
  std::map<int, std::vector<std::weak_ptr<lockWatch>>> subs_;  // watch descriptor -> watches
};

// Watches the path of a locked file with inotify while Lock waits, without a thread of its own:
// the event loop runs the check whenever the lock directory or the file reports a change that
// may concern the path (removed, renamed, replaced). While the callback refuses, the check
// is repeated every poll interval; besides, the path is checked at every multiple of the
// recheck interval on the monotonic clock, for a change that no event tells (an ancestor
// directory renamed): every watch at the same instants, so that the loop wakes once for all.
class lockWatch : public std::enable_shared_from_this<lockWatch> {
 public:
  static constexpr core::Duration recheck = std::chrono::minutes(1);

  // nullptr when inotify cannot serve the watch: the caller polls instead.
  static std::shared_ptr<lockWatch> start(int fd, const std::string& path, const LockCallback& callback,
                                          core::Duration poll) {
    auto& in = lockInotify::get();
    if (!in.available()) return nullptr;
    auto w = std::shared_ptr<lockWatch>(new lockWatch(path, callback, poll));
    if (::fstat(fd, &w->own_) != 0) {
      // As the polling watcher: the file is taken as changed at once.
      w->changed_ = w->done_ = true;
      return w;
    }
    w->dirWd_ = in.add(Dir(path),
                       IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF,
                       w);
    if (w->dirWd_ < 0) return nullptr;
    // Fails when the path is gone already; the first check below sees that.
    w->fileWd_ = in.add(path, IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF, w);
    w->timer_ = core::clock::AfterFunc(untilRecheck(), [weak = w->weak_from_this()](core::clock::Time) {
      if (auto self = weak.lock()) self->onTimer();
    });
    std::lock_guard<std::mutex> l(w->mu_);
    w->checkLocked();
    return w;
  }

  // Ends the watch (a running callback is waited for); true when the path was seen changed.
  bool stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
    }
    auto& in = lockInotify::get();
    in.remove(dirWd_, this);
    in.remove(fileWd_, this);
    if (timer_) timer_->Stop();
    std::lock_guard<std::mutex> l(mu_);
    return changed_;
  }

  // Something happened to the directory or the file; the path itself tells what. Once the path
  // was seen changed and the callback refused, only the poll timer asks again (the events of one
  // change may come in several reads).
  void onEvent() {
    std::lock_guard<std::mutex> l(mu_);
    if (changed_) return;
    checkLocked();
  }

 private:
  lockWatch(std::string path, const LockCallback& callback, core::Duration poll)
      : path_(std::move(path)), callback_(callback), poll_(poll) {}

  void onTimer() {
    std::lock_guard<std::mutex> l(mu_);
    checkLocked();
    if (!stopped_ && !done_) timer_->Reset(changed_ ? poll_ : untilRecheck());
  }

  // Until the next multiple of recheck on the monotonic clock (at most recheck).
  static core::Duration untilRecheck() {
    const auto into = core::clock::Monotonic() % recheck;
    return into.count() > 0 ? recheck - into : recheck;
  }

  // The caller must hold mu_. The callback is called only while the path differs from the locked
  // file, and never again after it accepted or after stop().
  void checkLocked() {
    if (stopped_ || done_) return;
    struct stat cur;
    if (::stat(path_.c_str(), &cur) == 0 && cur.st_dev == own_.st_dev && cur.st_ino == own_.st_ino) return;
    changed_ = true;
    if (!callback_()) {
      done_ = true;
      return;
    }
    // Refused: ask again every poll interval while the path still differs.
    timer_->Reset(poll_);
  }

  const std::string path_;
  const LockCallback& callback_;  // the caller's, which outlives the watch
  const core::Duration poll_;
  struct stat own_ {};
  int dirWd_ = -1, fileWd_ = -1;
  std::shared_ptr<core::clock::Timer> timer_;
  std::mutex mu_;  // guards the flags; held while the callback runs
  bool stopped_ = false;
  bool done_ = false;  // the callback accepted the change: no more checks
  bool changed_ = false;
};

void lockInotify::onEvents() {
  std::vector<std::shared_ptr<lockWatch>> due;
  {
    std::lock_guard<std::mutex> l(mu_);
    alignas(struct inotify_event) char buf[4096];
    bool all = false;
    std::set<int> wds, dropped;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        if (ev->mask & IN_Q_OVERFLOW) all = true;
        if (ev->wd >= 0) wds.insert(ev->wd);
        if (ev->mask & IN_IGNORED) dropped.insert(ev->wd);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
    auto collect = [&](std::vector<std::weak_ptr<lockWatch>>& subs) {
      for (auto& s : subs) {
        if (auto w = s.lock()) due.push_back(std::move(w));
      }
    };
    if (all) {
      for (auto& [wd, subs] : subs_) collect(subs);
    } else {
      for (int wd : wds) {
        if (auto it = subs_.find(wd); it != subs_.end()) collect(it->second);
      }
    }
    // IN_IGNORED: the kernel has dropped the mark (its file went), so nobody removes it again.
    for (int wd : dropped) subs_.erase(wd);
  }
  // A watch named by several events (the directory's and the file's) checks its path once.
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  for (auto& w : due) w->onEvent();
}

core::Error osFile::Lock(LockCallback callback, int pollMs) {
  if (fd_ < 0) return closedErr("flock");
  if (!callback) {
    if (int e = flockRetry(fd_, LOCK_EX)) return sys::Errno(e);
    return {};
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return sys::PathError("stat", name_, errno);
  if (!S_ISREG(st.st_mode)) return ErrOnlyRegularFiles;

  core::Duration poll = std::chrono::milliseconds(pollMs > 0 ? pollMs : 1000);
  if (auto w = lockWatch::start(fd_, name_, callback, poll)) {
    int e = flockRetry(fd_, LOCK_EX);
    bool changed = w->stop();
    if (e) return sys::Errno(e);
    if (changed) return ErrFileChanged;
    return {};
  }
  // Without inotify: a watcher thread polls the path.
  core::Signal stop = core::Signal::New();
  core::Chan<bool> result(1);
  auto [watcher, terr] =
      core::StartThread("lock-watch", core::StackSmall, [this, &callback, poll, stop, result] { watch(callback, poll, stop, result); });
  if (terr) return terr;  // the caller tries again
  int e = flockRetry(fd_, LOCK_EX);
  stop.Close();
  auto changed = result.Recv();
  watcher.join();
  if (e) return sys::Errno(e);
  if (changed.value_or(false)) return ErrFileChanged;
  return {};
}

// Opens with close-on-exec; on old kernels the flag is also set explicitly (the caller holds the
// open lock so that no child starts in between).
int openCloexec(const std::string& path, int flags, mode_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && !sys::KernelSupported()) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

FilePtr NewFile(int fd, std::string name) { return std::make_shared<osFile>(fd, std::move(name)); }

FilePtr NewFromFd(int fd, std::string name) {
  if (fd < 0) return nullptr;
  return std::make_shared<osFile>(fd, std::move(name));
}

// Works from the deepest existing directory down. For "/a/b/c" with only "/a" present, the calls
// go up to "/a", which returns at once, then create "/a/b" and "/a/b/c". The process's umask
// applies to perm.
core::Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sys::PathError("mkdir", path, ENOTDIR);
  }
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.find_last_of('/');
  // Ends the recursion at "/x" and at a relative name without a slash, whose parents are not ours
  // to create.
  if (slash != std::string_view::npos && slash > 0) {
    if (auto err = MkdirAll(std::string(p.substr(0, slash)), perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // Another process may have created the directory since the stat above, which counts as
    // success. The errno was saved first because lstat can overwrite it.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sys::PathError("mkdir", path, e);
  }
  return {};
}

core::Result<FilePtr> OpenFile(const std::string& path, int flags, mode_t perm, mode_t dirPerm) {
  auto lock = sys::OpenLock();
  int fd = openCloexec(path, flags, perm);
  if (fd < 0) {
    int e = errno;
    // Parents are created only for a creating open with a non-zero dirPerm. Any failure of the
    // first open leads there, not just a missing directory; if the cause is something else, the
    // second open reports it.
    if (!(flags & O_CREAT) || dirPerm == 0) {
      return {nullptr, core::Errorf("error opening %s: %w", path, sys::PathError("open", path, e))};
    }
    if (auto err = MkdirAll(Dir(path), dirPerm)) return {nullptr, core::Errorf("unable to create directory: %w", err)};
    fd = openCloexec(path, flags, perm);
    if (fd < 0) return {nullptr, core::Errorf("error creating %s: %w", path, sys::PathError("open", path, errno))};
  }
  return {NewFile(fd, path), {}};
}

std::tuple<FilePtr, FilePtr, core::Error> Pipe() {
  int fds[2];
  auto lock = sys::OpenLock();
  if (::pipe2(fds, O_CLOEXEC) != 0) return {nullptr, nullptr, sys::SyscallError("pipe", errno)};
  return {NewFile(fds[0], "|0"), NewFile(fds[1], "|1"), {}};
}

core::Result<FilePtr> Temp(const std::string& dir, const std::string& pattern) {
  std::string d = dir;
  if (d.empty()) {
    const char* t = std::getenv("TMPDIR");
    d = (t && *t) ? t : "/tmp";
  }
  std::string prefix = pattern, suffix;
  // The random number replaces the last star: "agent-*.bin" becomes "agent-", the number and
  // ".bin". Without a star the number goes at the end.
  if (auto star = pattern.find_last_of('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  auto lock = sys::OpenLock();
  if (auto err = MkdirAll(d, 0755)) return {nullptr, core::Errorf("unable to create dir: %w", err)};
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string name = d + "/" + prefix + std::to_string(sys::RandUint32()) + suffix;
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so an existing file
    // is never reused. Only that failure leads to another number; other errors end the search.
    int fd = openCloexec(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return {NewFile(fd, name), {}};
    if (errno == EEXIST) continue;
    return {nullptr, core::Errorf("unable to create temp file: %w", sys::PathError("open", name, errno))};
  }
  return {nullptr, core::Errorf("unable to create temp file: %w",
                                sys::PathError("open", d + "/" + prefix + "*" + suffix, EEXIST))};
}

core::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    // The errno is kept as the cause, because MoveFile looks for EXDEV in it.
    return core::Error::Wrap(core::Sprintf("rename %s %s: %s", from, to, sys::ErrnoText(e)), sys::Errno(e));
  }
  return {};
}

core::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  // The path may be a directory, which unlink refuses. For a non-empty one, the ENOTEMPTY from
  // rmdir is reported, as it says more than the unlink error.
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a non-directory says ENOTDIR: then the unlink error is the real one.
  if (errno != ENOTDIR) e = errno;
  return sys::PathError("remove", path, e);
}

core::Error Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return sys::PathError("chmod", path, errno);
  return {};
}

core::Result<FileInfo> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, sys::PathError("stat", path, errno)};
  return {infoOf(path, st), {}};
}

core::Result<std::string> StageCopy(const std::string& src, const std::string& dir, const std::string& pattern,
                                    mode_t perm) {
  auto [in, err] = openFile(src, O_RDONLY, 0, 0);
  if (err) return {"", err};
  // The source is only read: a failed close of it loses nothing.
  auto [info, serr] = in->Stat();
  if (serr) {
    (void)in->Close();
    return {"", serr};
  }
  if (!info.mode.IsRegular()) {
    (void)in->Close();
    return {"", core::Errorf("unable to copy non-regular file (%s)", info.mode.String())};
  }
  auto [out, oerr] = temp(dir, pattern);
  if (oerr) {
    (void)in->Close();
    return {"", oerr};
  }
  const std::string name = out->Name();
  core::Error copyErr;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [n, rerr] = in->Read(buf.data(), buf.size());
    if (n > 0) {
      if (auto [_, werr] = out->Write(buf.data(), n); werr) {
        copyErr = werr;
        break;
      }
    }
    if (rerr == ErrEOF) break;
    if (rerr) {
      copyErr = rerr;
      break;
    }
  }
  (void)in->Close();
  if (!copyErr && ::fchmod(out->OsFile(), perm) != 0) copyErr = sys::PathError("chmod", name, errno);
  if (!copyErr && ::fsync(out->OsFile()) != 0) copyErr = sys::PathError("fsync", name, errno);
  // A failed close of the copy can mean lost data: treat it as a failed copy.
  if (auto cerr = out->Close(); cerr && !copyErr) copyErr = cerr;
  if (copyErr) {
    (void)removeFile(name);  // best effort: the partial copy is useless, copyErr says why
    return {"", copyErr};
  }
  return {name, {}};
}

core::Error CopyFile(const std::string& src, const std::string& dst) {
  auto [info, serr] = statFile(src);
  mode_t perm = serr ? 0600 : info.mode.Perm();
  auto [tmp, err] = stageCopy(src, Dir(dst), "." + Base(dst) + ".tmp-*", perm);
  if (err) return err;
  if (auto rerr = renameFile(tmp, dst)) {
    (void)removeFile(tmp);  // best effort: rerr says what failed
    return rerr;
  }
  // The copy is whole and in place; a directory entry not yet on disk is only the crash case.
  (void)syncDir(Dir(dst));
  return {};
}

core::Error MoveFile(const std::string& src, const std::string& dst) {
  core::Error err = renameFile(src, dst);
  // A rename cannot cross file systems and fails with EXDEV; only then is the file copied. Unlike
  // a rename, the copy is visible at dst while still incomplete. If it fails, src is left in
  // place.
  if (err && sys::ErrnoOf(err) == EXDEV) {
    err = copyFile(src, dst);
    // The file is in place at dst; a source that stays behind only takes room.
    if (!err) (void)removeFile(src);
  }
  return err;
}

namespace {

core::Result<checksum::Digest> sumOf(File& f, checksum::Hash& hash) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [n, rerr] = f.Read(buf.data(), buf.size());
    if (n > 0) hash.Write(buf.data(), n);
    if (rerr == ErrEOF) break;
    if (rerr) return {{}, rerr};
  }
  return {hash.Sum(), {}};
}

// What tells one version of a file from another.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime{};

  static fileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const fileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct rememberedDigest {
  fileIdentity id;
  std::chrono::steady_clock::time_point at;
  checksum::Digest digest;
};

constexpr std::size_t kRememberedSums = 64;

std::mutex& rememberedMu() {
  static std::mutex mu;
  return mu;
}

// (path, hash kind) -> digest
std::map<std::pair<std::string, std::string>, rememberedDigest>& remembered() {
  static auto* m = new std::map<std::pair<std::string, std::string>, rememberedDigest>;
  return *m;
}

}  // namespace

core::Error Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return core::Error::Wrap(core::Sprintf("link %s %s: %s", from, to, sys::ErrnoText(e)), sys::Errno(e));
  }
  return {};
}

core::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys::PathError("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return sys::PathError("fsync", dir, e);
  return {};
}

core::Result<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return {0, sys::PathError("statvfs", path, errno)};
  return {static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, {}};
}

core::Result<checksum::Digest> Sum(const std::string& path, checksum::Hash& hash) {
  auto [f, err] = openFile(path, O_RDONLY, 0, 0);
  if (err) return {{}, err};
  auto r = sumOf(*f, hash);
  (void)f->Close();  // only read
  return r;
}

namespace {

// Writes each byte to every hash.
class multiHash : public Writer {
 public:
  explicit multiHash(std::vector<checksum::Hash*> hashes) : hashes_(std::move(hashes)) {}
  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    for (auto* h : hashes_) (void)h->Write(buf, n);  // a hash takes every byte
    return {n, {}};
  }

 private:
  std::vector<checksum::Hash*> hashes_;
};

void rememberLocked(const std::pair<std::string, std::string>& key, const fileIdentity& id,
                    std::chrono::steady_clock::time_point now, const checksum::Digest& d) {
  auto& m = remembered();
  if (m.size() >= kRememberedSums && m.find(key) == m.end()) {
    auto oldest = std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    m.erase(oldest);
  }
  m[key] = rememberedDigest{id, now, d};
}

}  // namespace

core::Result<checksum::Digest> RememberedSum(const std::string& path, checksum::Hash& hash) {
  auto [ds, err] = RememberedSums(path, {&hash});
  if (err) return {{}, err};
  return {ds.front(), {}};
}

core::Result<std::vector<checksum::Digest>> RememberedSums(const std::string& path,
                                                           const std::vector<checksum::Hash*>& hashes) {
  auto [f, err] = openFile(path, O_RDONLY, 0, 0);
  if (err) return {{}, err};
  struct stat before;
  if (::fstat(f->OsFile(), &before) != 0) {
    int e = errno;
    (void)f->Close();  // only read
    return {{}, sys::PathError("stat", path, e)};
  }
  const auto id = fileIdentity::of(before);
  const auto now = std::chrono::steady_clock::now();
  std::vector<checksum::Digest> out(hashes.size());
  std::vector<checksum::Hash*> missing;
  std::vector<std::size_t> missingAt;
  {
    std::lock_guard<std::mutex> l(rememberedMu());
    for (std::size_t i = 0; i < hashes.size(); i++) {
      auto it = remembered().find(std::make_pair(path, hashes[i]->Kind()));
      if (it != remembered().end() && it->second.id == id && now - it->second.at < rememberedSumMaxAge.Get()) {
        out[i] = it->second.digest;
      } else {
        missing.push_back(hashes[i]);
        missingAt.push_back(i);
      }
    }
  }
  if (missing.empty()) {
    (void)f->Close();  // only read
    return {out, {}};
  }
  multiHash all(missing);
  std::vector<char> buf(64 * 1024);
  core::Error serr;
  for (;;) {
    auto [n, rerr] = f->Read(buf.data(), buf.size());
    if (n > 0) (void)all.Write(buf.data(), n);
    if (rerr == ErrEOF) break;
    if (rerr) {
      serr = rerr;
      break;
    }
  }
  struct stat after;
  const bool same = !serr && ::fstat(f->OsFile(), &after) == 0 && fileIdentity::of(after) == id;
  (void)f->Close();  // only read
  if (serr) return {{}, serr};
  struct timespec wall;
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const bool settled = wall.tv_sec - before.st_ctim.tv_sec >= 2;
  std::lock_guard<std::mutex> l(rememberedMu());
  for (std::size_t j = 0; j < missing.size(); j++) {
    out[missingAt[j]] = missing[j]->Sum();
    const auto key = std::make_pair(path, missing[j]->Kind());
    if (!same || !settled) {
      remembered().erase(key);
    } else {
      rememberLocked(key, id, now, out[missingAt[j]]);
    }
  }
  return {out, {}};
}

core::Error RememberSum(const std::string& path, const std::string& kind, const checksum::Digest& digest) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys::PathError("stat", path, errno);
  std::lock_guard<std::mutex> l(rememberedMu());
  rememberLocked(std::make_pair(path, kind), fileIdentity::of(st), std::chrono::steady_clock::now(), digest);
  return {};
}

core::Result<std::string> ReadAllUpTo(Reader& r, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [n, err] = r.Read(buf, sizeof buf);
    out.append(buf, n);
    if (out.size() > limit) return {"", core::Errorf("larger than %d bytes", limit)};
    if (err == ErrEOF || (!err && n == 0)) return {out, {}};
    if (err) return {"", err};
  }
}

core::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = r.Read(buf, sizeof buf);
    out.append(buf, n);
    if (err == ErrEOF) return {out, {}};
    // The text read before the failure is returned with the error.
    if (err) return {out, err};
  }
}

ReaderPtr EmptyReader() {
  struct empty : Reader {
    core::Result<std::size_t> Read(char*, std::size_t) override { return {0, ErrEOF}; }
  };
  return std::make_shared<empty>();
}

std::string UnsafeDirReason(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return core::Sprintf("%s", sys::PathError("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  uid_t me = effectiveUID();
  if (st.st_uid != me) return core::Sprintf("it is owned by uid %d, not by uid %d", st.st_uid, me);
  // 022 covers the write bits of group and others: 0775 leaves 020 and is reported, 0755 leaves 0
  // and passes.
  if (st.st_mode & 022) return core::Sprintf("it is writable by group or others (%s)", FileMode{st.st_mode}.String());
  // Parents: another user must not be able to rename or replace the directory.
  char resolved[PATH_MAX];
  std::string parent = Dir(dir);
  if (::realpath(parent.c_str(), resolved) == nullptr) {
    return core::Sprintf("%s", sys::PathError("realpath", parent, errno));
  }
  // Symbolic links in the parent path are resolved first, so the walk checks the directories that
  // really hold dir: from "/srv/app" it goes to "/srv" and then "/".
  std::string p = resolved;
  for (;;) {
    if (::lstat(p.c_str(), &st) != 0) return core::Sprintf("%s", sys::PathError("lstat", p, errno));
    if (S_ISLNK(st.st_mode)) return core::Sprintf("its parent %s is a symbolic link", p);
    if (st.st_uid != 0 && st.st_uid != me) return core::Sprintf("its parent %s is owned by uid %d", p, st.st_uid);
    // A sticky directory such as /tmp with mode 01777 passes, because there only the owner of an
    // entry, the owner of the directory or root may rename or delete it.
    if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
      return core::Sprintf("its parent %s is writable by group or others (%s)", p, FileMode{st.st_mode}.String());
    }
    // The root is checked as well before the walk ends; Dir("/") is "/" again, so without this the
    // loop would not stop.
    if (p == "/") break;
    p = Dir(p);
  }
  return "";
}

core::Error CheckPrivateDir(const std::string& kind, const std::string& dir, bool create) {
  struct stat st;
  // Only a missing path is created. A dangling symbolic link exists for lstat, so it is not
  // followed but refused below, and other lstat errors are reported there too. A new directory
  // goes through the same check.
  if (create && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = mkdirAll(dir, 0700)) return core::Errorf("unable to create %s directory %s: %w", kind, dir, err);
  }
  std::string reason = UnsafeDirReason(dir);
  if (reason.empty()) return {};
  return core::Errorf("refusing %s directory %s: %s", kind, dir, reason);
}

const FilePtr& Stdin() {
  // One handle shared by the whole process, made on the first call: closing it closes descriptor 0
  // for everyone who uses it.
  static const FilePtr f = NewFile(0, "/dev/stdin");
  return f;
}
const FilePtr& Stdout() {
  static const FilePtr f = NewFile(1, "/dev/stdout");
  return f;
}
const FilePtr& Stderr() {
  static const FilePtr f = NewFile(2, "/dev/stderr");
  return f;
}

}  // namespace orv::provider::file
