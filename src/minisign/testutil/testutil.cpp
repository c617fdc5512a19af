/*
 * Runs the installed minisign program for the tests. The public helpers look up the binary, build
 * its argument list and hand it to run, which waits for the child and gives back its exit status.
 * Only status 0 counts as success, and a helper gives up early when the binary is not found.
 */
#include "minisign/testutil/testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "testutil/basics.h"
#include "testutil/testutil.h"

extern char** environ;

namespace orv::minisign::testutil {
namespace {

// The failure recorded here does not stop the test, so callers must check for an empty path before
// running it.
std::string minisign() {
  std::string bin = orv::testutil::FindBinary("minisign");
  if (bin.empty()) ADD_FAILURE() << "minisign is not installed (package minisign, scripts/install-deps.sh)";
  return bin;
}

// Runs argv with standard input and output on /dev/null; its exit status, or -1. Bounded: a
// program that hangs is killed after 20 seconds.
int run(std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The pointers refer to argv's own strings, which must stay unchanged until the spawn.
  // posix_spawn needs the closing null and does not search PATH, hence the full path in args[0].
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  auto st = orv::testutil::WaitPidFor(pid, std::chrono::seconds(20));
  // A timeout or death by signal gives -1, which no real exit status can equal.
  if (!st || !WIFEXITED(*st)) return -1;
  return WEXITSTATUS(*st);
}

}  // namespace

KeyPair MakeKey(const std::string& dir, const std::string& name) {
  KeyPair k;
  k.pubFile = dir + "/" + name + ".pub";
  k.keyFile = dir + "/" + name + ".key";
  std::string bin = minisign();
  if (bin.empty()) return k;
  int rc = run({bin, "-G", "-W", "-f", "-p", k.pubFile, "-s", k.keyFile});
  EXPECT_EQ(rc, 0) << "minisign -G failed";
  std::string text = orv::testutil::ReadFile(k.pubFile);
  auto nl = text.find('\n');
  if (rc != 0 || nl == std::string::npos) return k;
  // The key is what follows the comment line, without line endings. ok is set only after this, so
  // callers check it before using pub.
  k.pub = text.substr(nl + 1);
  while (!k.pub.empty() && (k.pub.back() == '\n' || k.pub.back() == '\r')) k.pub.pop_back();
  k.ok = true;
  return k;
}

bool Sign(const std::string& keyFile, const std::string& file, const std::string& comment, const std::string& sigFile) {
  std::string bin = minisign();
  if (bin.empty()) return false;
  return run({bin, "-S", "-s", keyFile, "-m", file, "-t", comment, "-x", sigFile.empty() ? file + ".minisig" : sigFile}) == 0;
}

bool MinisignVerifies(const std::string& pubFile, const std::string& file, const std::string& sigFile) {
  std::string bin = minisign();
  if (bin.empty()) return false;
  return run({bin, "-V", "-q", "-p", pubFile, "-m", file, "-x", sigFile}) == 0;
}

}  // namespace orv::minisign::testutil
