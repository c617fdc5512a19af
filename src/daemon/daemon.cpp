/*
 * Carries the process through three executions of its own program until it runs in the background.
 * MakeDaemon reads the stage from the environment, prepares the descriptor table and, in stages 0
 * and 1, writes the marker for the next stage, spawns it and exits. Descriptor positions and
 * environment variables are the only channel between stages, so each stage must number the files
 * the same way. Stage 2 restores the variables and returns to its caller.
 */
#include "daemon/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>

#include "checksum/checksum.h"
#include "core/clock.h"
#include "core/format.h"
#include "provider/env/env.h"
#include "provider/file/file.h"
#include "provider/ps/ps.h"
#include "sys/kernel.h"
#include "sys/process.h"

namespace orv::daemon {
namespace {

namespace env = provider::env;
namespace file = provider::file;

// -1 means not read yet. Stage fills it on first use, and MakeDaemon sets it to 2 in the
// background process.
std::atomic<int> currentStage{-1};

[[noreturn]] void exitWith(int status) {
  // _exit skips exit handlers and static destructors and does not flush stdio, so buffered output
  // is written here first.
  std::fflush(nullptr);
  ::_exit(status);
}

[[noreturn]] void reportAndExit(const std::string& msg) {
  std::fputs(msg.c_str(), stderr);
  exitWith(1);
}

core::Result<std::string> executable() {
  auto [path, err] = sys::Readlink("/proc/self/exe");
  if (err) return {"", err};
  // Linux appends this suffix to the link target once the running file has been unlinked; with it,
  // the path could not be executed.
  static const std::string_view deleted = " (deleted)";
  if (path.size() >= deleted.size() && std::string_view(path).substr(path.size() - deleted.size()) == deleted) {
    path.resize(path.size() - deleted.size());
  }
  return {path, {}};
}

}  // namespace

bool DecodeHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned b = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    // from_chars stops at a bad second digit without an error, so "4g" is caught only by the
    // position check. On failure out may hold the bytes decoded so far.
    if (ec != std::errc() || p != hex.data() + i + 2) return false;
    out->push_back(static_cast<char>(b));
  }
  return true;
}

StageInfo ReadStage(const std::optional<std::string>& value) {
  StageInfo info;
  const std::string v = value.value_or("");
  // The split is at the first colon, so the prior value may itself contain colons.
  auto colon = v.find(':');
  std::string_view head = std::string_view(v).substr(0, colon);
  auto s1 = head.find('/');
  if (s1 != std::string_view::npos) {
    auto s2 = head.find('/', s1 + 1);
    if (s2 != std::string_view::npos) {
      std::string_view first = head.substr(0, s1), second = head.substr(s1 + 1, s2 - s1 - 1), third = head.substr(s2 + 1);
      // The digest covers the stage and time with both slashes, just as Marker hashes them: for
      // stage 1 and 42 ns that is "1/000000042/". The prior value is not covered.
      if (third == checksum::SHA1Hex(std::string(first) + "/" + std::string(second) + "/")) {
        int n = 0;
        auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
        info.stage = (ec == std::errc() && p == first.data() + first.size()) ? n : 0;
        info.prior = colon == std::string::npos ? "" : v.substr(colon + 1);
        return info;
      }
    }
  }
  // Anything that is not a marker is the user's own value, kept whole so that it can be restored.
  info.stage = 0;
  info.prior = v;
  return info;
}

std::string Marker(int stage, long nanos, const std::string& prior) {
  std::string head = core::Sprintf("%d/%09d/", stage, nanos);
  return head + checksum::SHA1Hex(head) + ":" + prior;
}

int Stage() {
  int s = currentStage.load();
  if (s < 0) {
    s = ReadStage(env::lookupEnv(StageVar)).stage;
    int expected = -1;
    // If another thread or MakeDaemon stored a stage meanwhile, that value wins, so a finished 2
    // is not overwritten by an older reading.
    if (!currentStage.compare_exchange_strong(expected, s)) s = expected;
  }
  return s;
}

std::tuple<file::ReaderPtr, file::ReaderPtr, core::Error> MakeDaemon(const Attr& attr) {
  const StageInfo info = ReadStage(env::lookupEnv(StageVar));
  const int stage = info.stage;
  // Stage 0 still has a caller to report to, so it restores the variable and returns the error.
  // Later stages have none and exit with status 1.
  auto fail = [&](core::Error err) -> std::tuple<file::ReaderPtr, file::ReaderPtr, core::Error> {
    if (stage == 0) {
      (void)env::setEnv(StageVar, info.prior);  // a valid constant name: fails only without memory
      return {nullptr, nullptr, err};
    }
    exitWith(1);
  };
  const int carried = static_cast<int>(attr.Files.size());
  std::vector<int> fds(static_cast<std::size_t>(3 + carried), -1);
  file::FilePtr devNull;

  if (stage == 0) {
    // All handles are checked before the loop below changes any variable.
    for (const Handle* h : attr.Files) {
      if (h == nullptr || h->fd < 0) return fail(core::Error::New("can't carry a file that is not open"));
    }
    auto [dn, err] = file::openFile("/dev/null", O_RDONLY, 0, 0);
    if (err) return fail(err);
    devNull = dn;
    fds[0] = fds[1] = fds[2] = devNull->OsFile();
    for (int i = 0; i < carried; i++) {
      int n = 3 + i;
      fds[static_cast<std::size_t>(n)] = attr.Files[static_cast<std::size_t>(i)]->fd;
      std::string var = core::Sprintf("%s%d", FdVarPrefix, n);
      std::string prev = env::lookupEnv(var).value_or("");
      // Hex keeps a colon in the name from being taken for the separator. A file named "p1" with
      // the previous value "x" is stored as "7031:x".
      if (auto err = env::setEnv(var, checksum::Hex(attr.Files[static_cast<std::size_t>(i)]->name) + ":" + prev)) {
        reportAndExit(core::Sprintf("can't set %s: %s\n", var, err));
      }
    }
  } else {
    fds[0] = 0;
    fds[1] = 1;
    fds[2] = 2;
    for (int i = 0; i < carried; i++) {
      int n = 3 + i;
      std::string var = core::Sprintf("%s%d", FdVarPrefix, n);
      std::string value = env::lookupEnv(var).value_or("");
      auto colon = value.find(':');
      // An unset variable reads as empty and so ends here too.
      if (colon == std::string::npos) reportAndExit(core::Sprintf("bad fd var %s\n", var));
      std::string name;
      if (!DecodeHex(std::string_view(value).substr(0, colon), &name)) {
        reportAndExit(core::Sprintf("error decoding %s\n", var));
      }
      ::fcntl(n, F_SETFD, FD_CLOEXEC);
      if (Handle* h = attr.Files[static_cast<std::size_t>(i)]) {
        h->fd = n;
        h->name = name;
      }
      // The file keeps its number, so stage 1 passes it to stage 2 at the same position.
      fds[static_cast<std::size_t>(n)] = n;
    }
  }

  if (stage < 2) {
    auto [exe, err] = executable();
    if (err) return fail(core::Errorf("can't determine full path to executable: %s", err));
    if (exe.empty()) return fail(core::Error::New("can't determine full path to executable"));
    // Declared outside the block so that they last until Spawn, since fds holds only bare numbers.
    file::FilePtr outR, outW, errR, errW;
    if (stage == 1 && attr.CaptureOutput) {
      core::Error perr;
      std::tie(outR, outW, perr) = file::pipe();
      if (perr) return fail(perr);
      std::tie(errR, errW, perr) = file::pipe();
      if (perr) return fail(perr);
      fds[1] = outW->OsFile();
      fds[2] = errW->OsFile();
      // The read ends land right after the carried files, at 3 + carried and 4 + carried, where
      // stage 2 looks for them.
      fds.push_back(outR->OsFile());
      fds.push_back(errR->OsFile());
    }
    long nanos = static_cast<long>(core::clock::UnixNano(core::clock::Now()) % 1000000000LL);
    // Must come before OsList below, which collects the environment for the child. The original
    // value travels along in the marker.
    if (auto serr = env::setEnv(StageVar, Marker(stage + 1, nanos, info.prior))) {
      return fail(core::Errorf("can't set %s: %s", StageVar, serr));
    }
    const auto& args = sys::Args();
    std::vector<std::string> argv;
    argv.push_back(!attr.ProgramName.empty() ? attr.ProgramName : (args.empty() ? exe : args[0]));
    for (std::size_t i = 1; i < args.size(); i++) argv.push_back(args[i]);
    provider::ps::SpawnAttr sa;
    sa.env = env::OsList();
    sa.fds = fds;
    sa.setsid = stage == 0;
    core::Result<pid_t> started;
    {
      auto lock = sys::OpenLock();
      started = provider::ps::Spawn(exe, argv, sa);
    }
    if (started.second) return fail(core::Errorf("can't create process %s: %s", exe, started.second));
    exitWith(0);
  }

  // Stage 2: the background process.
  if (::chdir("/") != 0) return fail(core::Errorf("can't change directory to /"));
  ::umask(0);
  (void)env::setEnv(StageVar, info.prior);  // a valid constant name: fails only without memory
  for (int n = 3; n < 3 + carried; n++) {
    std::string var = core::Sprintf("%s%d", FdVarPrefix, n);
    std::string value = env::lookupEnv(var).value_or("");
    auto colon = value.find(':');
    // Puts back what followed the colon: "7031:x" becomes "x". A variable that was unset ends up
    // empty, not unset.
    if (env::setEnv(var, colon == std::string::npos ? "" : value.substr(colon + 1))) {
      reportAndExit(core::Sprintf("can't reset %s\n", var));
    }
  }
  // The stage variable holds the user's value again, so a first call to Stage would no longer find
  // the marker there.
  currentStage.store(2);
  if (!attr.CaptureOutput) return {file::EmptyReader(), file::EmptyReader(), {}};
  // With one carried file these are 4 and 5. Close-on-exec keeps programs started later from
  // inheriting the read ends.
  int outFd = 3 + carried, errFd = 4 + carried;
  ::fcntl(outFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(errFd, F_SETFD, FD_CLOEXEC);
  return {file::newFile(outFd, "stdout"), file::newFile(errFd, "stderr"), {}};
}

}  // namespace orv::daemon
