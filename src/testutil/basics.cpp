/*
 * Gives tests bounded reads, bounded waits for children, and files and directories to work on.
 * Time limits become deadlines on the steady clock, so changes of the wall clock do not affect
 * them. Both descriptor readers wait for input before each read, and both child waits run the
 * blocking call on a thread of their own. Failed set-up of a file or directory throws.
 */
#include "testutil/basics.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/chan.h"

namespace orv::testutil {

std::string Program(const std::string& name) { return std::string(ORV_BUILD_DIR) + "/" + name; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload reports failure without throwing, which a destructor must not do; the
  // result is ignored.
  std::filesystem::remove_all(path_, ec);
}

namespace {
// Waits until fd is readable or the deadline passes.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew each round, so signals do not extend the limit. It is cut
    // to whole milliseconds: 0.9 ms left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or an error also makes poll return a positive number; the caller's read then tells
    // which it is.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}
}  // namespace

std::optional<std::string> ReadLine(int fd, core::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    if (!readable(fd, deadline)) return std::nullopt;
    char c;
    // Reading single bytes leaves whatever follows the line feed in the descriptor for the next
    // call.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string ReadToEnd(int fd, core::Duration limit, bool* complete) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  if (complete) *complete = false;
  for (;;) {
    if (!readable(fd, deadline)) return out;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // Only a read of 0 bytes marks a complete stream; after a time-out or read error the flag
      // stays false and the partial output is returned.
      if (complete) *complete = n == 0;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<provider::ps::ProcessStatePtr> WaitFor(const provider::ps::ProcessPtr& p, core::Duration limit) {
  core::Chan<provider::ps::ProcessStatePtr> done(1);
  std::thread t([&] {
    auto [state, err] = p->Wait();
    done.Send(state);
  });
  auto state = done.RecvFor(limit);
  if (!state) {
    ::kill(p->Pid(), SIGKILL);
    // The kill lets the blocked wait return. Its late result is taken and dropped, and state stays
    // empty to report the time-out.
    done.Recv();
  }
  // The thread refers to locals of this call, so it must end before they do.
  t.join();
  return state;
}

std::optional<int> WaitPidFor(pid_t pid, core::Duration limit) {
  core::Chan<int> done(1);
  std::thread t([&] {
    // A waitpid that fails for a reason other than a signal leaves -1 here, which the caller
    // receives as the status.
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    done.Send(status);
  });
  auto status = done.RecvFor(limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    done.Recv();
  }
  t.join();
  return status;
}

void WriteFile(const std::string& path, const std::string& data, mode_t perm) {
  {
    // The inner block closes the file before chmod; a program still open for writing could not be
    // executed.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  // Setting the bits afterwards makes them exact whatever the umask, and covers a file that
  // already existed.
  if (::chmod(path.c_str(), perm) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tried before the deadline is looked at, so it runs at least once even with
    // a limit of 0.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace orv::testutil
