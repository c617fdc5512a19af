// Helpers for tests that use real files and processes: temporary directories, the test
// programs built beside the test binary, and bounded reads and waits.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/duration.h"
#include "provider/ps/ps.h"

namespace orv::hosttest {

// Path of a program built from tests/programs.
std::string Program(const std::string& name);

// A fresh directory, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads one line (without its line feed) within the time limit; nullopt on time-out or end.
std::optional<std::string> ReadLine(int fd, core::Duration limit);
// Reads until the end of the stream within the time limit; *complete tells whether it ended.
std::string ReadToEnd(int fd, core::Duration limit, bool* complete = nullptr);

// Waits for a child within the time limit; on time-out kills it (SIGKILL), reaps it and returns
// nullopt.
std::optional<provider::ps::ProcessStatePtr> WaitFor(const provider::ps::ProcessPtr& p, core::Duration limit);
// The same for a child known only by its process ID; the raw wait status.
std::optional<int> WaitPidFor(pid_t pid, core::Duration limit);

// Writes a file with the given bytes and permission bits.
void WriteFile(const std::string& path, const std::string& data, mode_t perm = 0644);
std::string ReadFile(const std::string& path);

}  // namespace orv::hosttest
