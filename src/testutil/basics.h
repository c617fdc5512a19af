// Basic test helpers: a temporary directory, whole-file reads and writes, bounded reads of a
// descriptor, bounded waits for processes and conditions, and the test programs built beside the
// test binaries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/duration.h"
#include "provider/ps/ps.h"

namespace orv::testutil {

// Path of a program built from tests/programs (or a tool, "orv-NAME") in the build directory.
std::string Program(const std::string& name);

// A new private directory, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a file with the given bytes and permission bits; throws when it cannot.
void WriteFile(const std::string& path, const std::string& data, mode_t perm = 0644);

// Reads one line (without its line feed) within the time limit; nullopt on time-out or end.
std::optional<std::string> ReadLine(int fd, core::Duration limit);
// Reads until the end of the stream within the time limit; *complete tells whether it ended.
std::string ReadToEnd(int fd, core::Duration limit, bool* complete = nullptr);

// Waits for a child within the time limit; on time-out kills it (SIGKILL), reaps it and returns
// nullopt.
std::optional<provider::ps::ProcessStatePtr> WaitFor(const provider::ps::ProcessPtr& p, core::Duration limit);
// The same for a child known only by its process ID; the raw wait status.
std::optional<int> WaitPidFor(pid_t pid, core::Duration limit);

// Calls pred every 20 ms until it holds or the limit passes; whether it held.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orv::testutil
