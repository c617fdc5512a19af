// A log file that rotates itself.
//
// The writer appends to one path. Before every write it looks the path up (one stat: device,
// inode, size): when the path names another file or none (moved or deleted by an outside tool)
// it reopens the path; when the coming write would make the file larger than MaxSize it moves the
// file aside to a backup named after the UTC minute of the rotation
//
//   agent.log.20240305.1407      first backup of that minute
//   agent.log.20240305.1407.1    second, and so on
//
// and starts a new file. At most MaxBackups backups are kept. With CaptureStderr/CaptureStdout
// descriptors 2/1 are pointed at the current file after every (re)opening, so whatever the process
// writes there lands in the log too.
//
// The writer has no lock of its own: its one user (the logger's file sink) serializes writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace orv::log::logfile {

struct Options {
  std::int64_t MaxSize = 0;  // bytes; 0 or less: never rotate
  int MaxBackups = 0;        // 0 or less: keep every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// Close() on a writer with no open file.
inline const core::Error ErrInvalid = core::Error::Fixed("invalid argument");

class LogFileWriter {
 public:
  virtual ~LogFileWriter() = default;
  // Checks the file (reopening or rotating it as needed), then appends all of data at once.
  // An error of the check is returned with count 0 and nothing is written.
  virtual core::Result<std::size_t> Write(std::string_view data) = 0;
  // Closes the open file; ErrInvalid when none is open. The next Write opens the path again.
  virtual core::Error Close() = 0;
};

// Makes the writer and opens (creating with mode 0640) the file at path.
core::Result<std::unique_ptr<LogFileWriter>> New(const std::string& path, Options opts);

// One backup: the rotation's UTC minute as "YYYYMMDD.hhmm" and its index within that minute.
struct backupInfo {
  std::string ts;
  std::int64_t index = 0;
  friend bool operator==(const backupInfo&, const backupInfo&) = default;
};

// The backups of path, newest first. Only names "<path>.YYYYMMDD.hhmm" or "<path>.YYYYMMDD.hhmm.N"
// count; anything else beside them (path.old, path.20240305.1407.gz) is ignored.
std::vector<backupInfo> listBackups(const std::string& path);

// The backup name for a stamp and index: path.ts, or path.ts.index when index >= 1.
std::string backupName(const std::string& path, const backupInfo& b);

// "YYYYMMDD.hhmm" of t in UTC.
std::string timeStamp(core::clock::Time t);

}  // namespace orv::log::logfile
