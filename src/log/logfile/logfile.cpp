#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/format.h"

namespace orv::log::logfile {

namespace {

// The system's text for an errno value, starting in lower case like our other error texts.
std::string errnoText(int e) {
  char buf[128];
  std::string s = ::strerror_r(e, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

core::Error pathError(std::string_view op, const std::string& path, int e) {
  return core::Errorf("%s %s: %s", op, path, errnoText(e));
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether s matches ^\d{8}\.\d{4}(?:\.\d+)?$ .
bool isBackupSuffix(std::string_view s) {
  if (s.size() < 13 || s[8] != '.') return false;
  if (!isDigits(s.substr(0, 8)) || !isDigits(s.substr(9, 4))) return false;
  if (s.size() == 13) return true;
  return s[13] == '.' && isDigits(s.substr(14));
}

class logFileWriter : public LogFileWriter {
 public:
  logFileWriter(std::string path, Options opts) : fileName_(std::move(path)), opts_(opts) {}
  ~logFileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  core::Result<std::size_t> Write(std::string_view data) override {
    if (auto err = check(data.size())) return {0, err};
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(fd_, data.data() + done, data.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return {done, pathError("write", fileName_, errno)};
      }
      done += static_cast<std::size_t>(w);
    }
    return {done, {}};
  }

  core::Error Close() override {
    if (fd_ < 0) return ErrInvalid;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return pathError("close", fileName_, errno);
    return {};
  }

  // The check made before every write of n bytes; also opens the file the first time.
  core::Error check(std::size_t n) {
    if (fd_ >= 0) {
      struct stat st;
      if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
        // Moved or deleted from outside: start a new file at the path.
        closeFile();
      } else if (opts_.MaxSize > 0 && st.st_size > 0 &&
                 static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(n) > opts_.MaxSize) {
        // An empty file is never rotated: a backup of nothing would only push a real one out.
        closeFile();
        rotate(core::clock::Now());
      }
    }
    if (fd_ < 0) return open();
    return {};
  }

 private:
  void closeFile() {
    ::close(fd_);
    fd_ = -1;
  }

  core::Error open() {
    // Never through a symbolic link put in the log's place.
    int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return pathError("open", fileName_, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return pathError("stat", fileName_, e);
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Renewed after every (re)opening so the captured streams follow the current file.
    if (opts_.CaptureStderr) (void)::dup2(fd_, 2);
    if (opts_.CaptureStdout) (void)::dup2(fd_, 1);
    return {};
  }

  void rotate(core::clock::Time now) {
    std::optional<std::vector<backupInfo>> backups;
    if (opts_.MaxBackups >= 1) {
      backups = listBackups(fileName_);
      // Keep MaxBackups-1 old ones; the one made below completes the set.
      for (std::size_t i = static_cast<std::size_t>(opts_.MaxBackups) - 1; i < backups->size(); ++i) {
        (void)::unlink(backupName(fileName_, (*backups)[i]).c_str());
      }
    }
    std::string ts = timeStamp(now);
    if (!lastBackup_) {
      if (!backups) backups = listBackups(fileName_);
      lastBackup_ = backups->empty() ? backupInfo{} : backups->front();
    }
    if (lastBackup_->ts == ts) {
      lastBackup_->index++;
    } else {
      lastBackup_ = backupInfo{ts, 0};
    }
    // Never replace an existing file (say the clock went back to a minute that has backups).
    struct stat st;
    while (::lstat(backupName(fileName_, *lastBackup_).c_str(), &st) == 0) lastBackup_->index++;
    // A failed rename leaves the file in place; it is reopened and the next write over the
    // limit tries again.
    (void)::rename(fileName_.c_str(), backupName(fileName_, *lastBackup_).c_str());
  }

  std::string fileName_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
};

}  // namespace

core::Result<std::unique_ptr<LogFileWriter>> New(const std::string& path, Options opts) {
  auto w = std::make_unique<logFileWriter>(path, opts);
  if (auto err = w->check(0)) return {nullptr, err};
  return {std::unique_ptr<LogFileWriter>(std::move(w)), core::Error{}};
}

std::string timeStamp(core::clock::Time t) {
  auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

std::string backupName(const std::string& path, const backupInfo& b) {
  std::string name = path + "." + b.ts;
  if (b.index >= 1) name += "." + std::to_string(b.index);
  return name;
}

std::vector<backupInfo> listBackups(const std::string& path) {
  std::vector<backupInfo> out;
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!isBackupSuffix(rest)) continue;
    backupInfo b;
    b.ts = std::string(rest.substr(0, 13));
    if (rest.size() > 13) {
      std::string_view idx = rest.substr(14);
      auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
      if (ec != std::errc() || p != idx.data() + idx.size()) continue;  // index out of range
    }
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

}  // namespace orv::log::logfile
