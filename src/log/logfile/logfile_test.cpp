/*
 * Drives real writers on files in a fresh temporary directory and judges them by the names and
 * contents left on disk. The fixture swaps in a fake clock, so the minute in a backup's name is
 * known beforehand and moves only when a test moves it. A fixture case opens a writer through New,
 * lets its writes trigger the check that reopens or rotates, then compares the directory with
 * exact expectations. Sizes are counted in bytes with the line feed included, so changing a test
 * string can shift the point of rotation. The last case needs neither files nor the fake clock.
 */
#include "log/logfile/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orv::log::logfile {
namespace {

namespace fs = std::filesystem;
using core::clock::FakeClock;
using core::clock::Time;

// timegm reads the fields as UTC whatever the machine's time zone; mktime would make the expected
// stamps depend on it. struct tm counts years from 1900 and months from 0, hence the two
// subtractions.
Time utc(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A directory per test lets names() be compared with a complete list, so a stray or missing file
// fails the test as well as a wrong one.
class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer; afterwards tmpl holds the
    // real directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-logfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void touch(const std::string& name, const std::string& content = "old\n") const {
    std::ofstream(dir_ + "/" + name) << content;
  }
  // New opens the file at once, so agent.log exists as soon as this returns. The explicit move is
  // needed because a structured binding is not moved implicitly on return and a unique_ptr cannot
  // be copied.
  std::unique_ptr<LogFileWriter> open(Options o) {
    auto [w, err] = New(path_, o);
    EXPECT_FALSE(err) << err.text();
    return std::move(w);
  }
  void write(LogFileWriter& w, const std::string& s) {
    auto [n, err] = w.Write(s);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(n, s.size());
  }

  std::string dir_;
  std::string path_;
  // Rotations carry the stamp 20240305.1407 until a test moves the clock; 50 seconds remain in
  // that minute. Must stay declared before clockGuard_, whose initializer uses it.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(utc(2024, 3, 5, 14, 7, 10));
  core::Var<std::shared_ptr<core::clock::Clock>>::Override clockGuard_ = core::clock::provider.Swap(clock_);
};

// With MaxSize 0 the size branch of the check is skipped, so MaxBackups has no effect: pruning
// happens only inside a rotation.
TEST_F(LogfileTest, NoLimitNeverRotates) {
  auto w = open({.MaxSize = 0, .MaxBackups = 2});
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string line = "line " + std::to_string(i) + " of a file that never rotates\n";
    write(*w, line);
    all += line;
  }
  EXPECT_EQ(names(), std::vector<std::string>{"agent.log"});
  EXPECT_EQ(read("agent.log"), all);
}

// A backup is named after the minute it was moved aside, not the minute its lines were written:
// "gggg" goes in at 14:07 but ends up in the .1408 backup, because the rotation comes with "iiii".
TEST_F(LogfileTest, RotatesBeforeAWriteWouldCrossTheLimit) {
  auto w = open({.MaxSize = 10});
  write(*w, "aaaa\n");
  write(*w, "bbbb\n");  // exactly 10: still fits
  write(*w, "cccc\n");  // would make 15: rotation first
  write(*w, "dddd\n");
  write(*w, "eeee\n");  // 14:07 again -> .1
  write(*w, "ffff\n");
  write(*w, "gggg\n");  // -> .2
  clock_->Advance(std::chrono::minutes(1));
  write(*w, "hhhh\n");
  write(*w, "iiii\n");  // 14:08 -> index 0 again
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.20240305.1407", "agent.log.20240305.1407.1",
                                               "agent.log.20240305.1407.2", "agent.log.20240305.1408"}));
  EXPECT_EQ(read("agent.log.20240305.1407"), "aaaa\nbbbb\n");
  EXPECT_EQ(read("agent.log.20240305.1407.1"), "cccc\ndddd\n");
  EXPECT_EQ(read("agent.log.20240305.1407.2"), "eeee\nffff\n");
  EXPECT_EQ(read("agent.log.20240305.1408"), "gggg\nhhhh\n");
  EXPECT_EQ(read("agent.log"), "iiii\n");
}

// Data is never split to fit the limit. The 25 bytes go into the empty file; "a\n" then finds 25 +
// 2 > 10 and rotates, and the last write finds 2 + 26 > 10 and rotates again.
TEST_F(LogfileTest, WriteLargerThanLimitGoesWholeIntoAFreshFile) {
  auto w = open({.MaxSize = 10});
  std::string big(25, 'x');
  write(*w, big);  // the file is empty: nothing to move aside
  EXPECT_EQ(names(), std::vector<std::string>{"agent.log"});
  write(*w, "a\n");
  write(*w, big + "\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.20240305.1407", "agent.log.20240305.1407.1"}));
  EXPECT_EQ(read("agent.log.20240305.1407"), big);
  EXPECT_EQ(read("agent.log.20240305.1407.1"), "a\n");
  EXPECT_EQ(read("agent.log"), big + "\n");
}

// A new writer has no last backup in memory, so its first rotation takes the newest one from the
// directory: minute 1407, index 1. The minute is the same, so the index becomes 2; the higher
// index 5 belongs to 1406 and plays no part. The sizes are 22 + 29 > 30.
TEST_F(LogfileTest, RestartContinuesTheIndexOfTheNewestBackup) {
  touch("agent.log.20240305.1407");
  touch("agent.log.20240305.1407.1");
  touch("agent.log.20240305.1406.5");
  touch("agent.log", "from the previous run\n");
  auto w = open({.MaxSize = 30});
  write(*w, "this line makes it too large\n");
  EXPECT_EQ(read("agent.log.20240305.1407.2"), "from the previous run\n");
  EXPECT_EQ(read("agent.log.20240305.1407.1"), "old\n");
  EXPECT_EQ(read("agent.log.20240305.1407"), "old\n");
  EXPECT_EQ(read("agent.log"), "this line makes it too large\n");
}

TEST_F(LogfileTest, NeverReplacesAnExistingBackup) {
  auto w = open({.MaxSize = 5});
  write(*w, "one\n");
  write(*w, "two\n");  // -> .1407
  clock_->Advance(std::chrono::minutes(1));
  write(*w, "three\n");  // -> .1408
  // The clock is set back into a minute that already has a backup.
  auto back = std::make_shared<FakeClock>(utc(2024, 3, 5, 14, 7, 50));
  auto g = core::clock::provider.Swap(back);
  // The last stamp was 1408, so 1407 counts as a new minute and starts at index 0. That name is
  // taken, and the search for a free one stops at index 1.
  write(*w, "four\n");
  EXPECT_EQ(read("agent.log.20240305.1407"), "one\n");
  EXPECT_EQ(read("agent.log.20240305.1408"), "two\n");
  EXPECT_EQ(read("agent.log.20240305.1407.1"), "three\n");
  EXPECT_EQ(read("agent.log"), "four\n");
}

TEST_F(LogfileTest, PrunesOldestBackupsAndLeavesOtherFilesAlone) {
  const std::vector<std::string> backups = {
      "agent.log.20240301.0900",   "agent.log.20240302.0900",   "agent.log.20240302.0900.1",
      "agent.log.20240302.0900.2", "agent.log.20240302.0900.10", "agent.log.20240304.2359",
      "agent.log.20240305.1406",
  };
  // Each name fails a different part of the match: the end of the name, a suffix after the minute,
  // seven date digits, five time digits, an empty index, a second index, an index too big for 64
  // bits, another log's prefix.
  const std::vector<std::string> others = {
      "agent.log.old",
      "agent.log.20240301.0800.gz",
      "agent.log.2024030.0800",
      "agent.log.20240301.08001",
      "agent.log.20240301.0800.",
      "agent.log.20240301.0800.1.2",
      "agent.log.20240301.0800.99999999999999999999",  // index out of range
      "other.log.20240301.0800",
  };
  for (const auto& n : backups) touch(n);
  for (const auto& n : others) touch(n);

  auto listed = listBackups(path_);
  std::vector<std::string> listedNames;
  for (const auto& b : listed) listedNames.push_back(fs::path(backupName(path_, b)).filename().string());
  // Indexes are compared as numbers, so .10 is newer than .2; compared as text it would come out
  // older and be pruned first.
  EXPECT_EQ(listedNames, (std::vector<std::string>{"agent.log.20240305.1406", "agent.log.20240304.2359",
                                                   "agent.log.20240302.0900.10", "agent.log.20240302.0900.2",
                                                   "agent.log.20240302.0900.1", "agent.log.20240302.0900",
                                                   "agent.log.20240301.0900"}));

  touch("agent.log", "current\n");
  // The next write makes 8 + 10 > 10 and rotates. Pruning keeps the first MaxBackups - 1 = 4 of
  // the seven listed and deletes the other three; the new 1407 backup is the fifth.
  auto w = open({.MaxSize = 10, .MaxBackups = 5});
  write(*w, "next line\n");

  std::vector<std::string> want = {"agent.log", "agent.log.20240302.0900.10", "agent.log.20240302.0900.2",
                                   "agent.log.20240304.2359", "agent.log.20240305.1406", "agent.log.20240305.1407"};
  want.insert(want.end(), others.begin(), others.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  EXPECT_EQ(read("agent.log.20240305.1407"), "current\n");
}

// The writer still holds a descriptor to the old file, so without the path lookup "after" would
// follow "before" into the moved or deleted file.
TEST_F(LogfileTest, MovedOrDeletedFileIsRecreatedAtNextWrite) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "deleted");
    auto w = open({.MaxSize = 1000});
    write(*w, "before\n");
    if (move) {
      fs::rename(path_, dir_ + "/moved.log");
    } else {
      fs::remove(path_);
    }
    write(*w, "after\n");
    EXPECT_EQ(read("agent.log"), "after\n");
    if (move) {
      EXPECT_EQ(read("moved.log"), "before\n");
    }
    // The second round must start without a log: New appends to an existing file, and moved.log
    // would then begin with "after". Removing a moved.log that isn't there is no error.
    fs::remove(path_);
    fs::remove(dir_ + "/moved.log");
  }
}

TEST_F(LogfileTest, OpenErrorsAndClose) {
  // O_CREAT makes the file but not its directory. The expected text also pins the lower-case first
  // letter given to the system's message.
  auto [bad, err] = New(dir_ + "/missing/agent.log", {});
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err.text(), "open " + dir_ + "/missing/agent.log: no such file or directory");

  // A symbolic link in the log's place is not followed: its target stays as it was.
  {
    // The target doesn't exist, so an open that followed the link would create it; the lstat below
    // would then succeed.
    const std::string target = dir_ + "/elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    auto [linked, lerr] = New(path_, {});
    EXPECT_EQ(linked, nullptr);
    EXPECT_EQ(lerr.text(), "open " + path_ + ": too many levels of symbolic links");
    struct stat lst;
    EXPECT_NE(::lstat(target.c_str(), &lst), 0) << "nothing created through the link";
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }

  // The process umask is cut from the creation mode. 022 takes nothing from 0640, while an
  // inherited 077 would leave 0600 and fail the mode check.
  mode_t old = ::umask(022);
  auto w = open({});
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_FALSE(w->Close());
  EXPECT_EQ(w->Close(), ErrInvalid);
  EXPECT_EQ(w->Close().text(), "invalid argument");
  write(*w, "reopened\n");  // a closed writer opens the path again
  EXPECT_EQ(read("agent.log"), "reopened\n");
}

// Points descriptor fd back at what it was when the test began.
struct fdRestore {
  // The duplicate keeps the original stream open while fd points at the log; the destructor copies
  // it back even when an ASSERT leaves the test early.
  explicit fdRestore(int fd) : fd(fd), saved(::dup(fd)) {}
  ~fdRestore() {
    ::dup2(saved, fd);
    ::close(saved);
  }
  int fd;
  int saved;
};

TEST_F(LogfileTest, CapturesFollowTheCurrentFile) {
  // Declared outside the inner block so that they outlive the writer, whose destructor leaves 1
  // and 2 on the log. Both are also put back by hand before the final checks, so that failure
  // messages don't go into the log.
  fdRestore err(2), out(1);
  {
    auto w = open({.MaxSize = 20, .CaptureStderr = true, .CaptureStdout = true});
    write(*w, "first file\n");
    // These bytes bypass Write but still count towards MaxSize, since the check takes the size
    // from the file and keeps no count of its own.
    ASSERT_EQ(::write(2, "to stderr 1\n", 12), 12);
    write(*w, "second file\n");  // 11 + 12 + 12 > 20: rotation
    ASSERT_EQ(::write(2, "to stderr 2\n", 12), 12);
    ASSERT_EQ(::write(1, "to stdout 2\n", 12), 12);
    // The moved file holds 36 bytes, over the limit of 20, yet no rotation follows: a changed path
    // is handled before the size is looked at. Hence only one backup in the final list.
    fs::rename(path_, dir_ + "/moved.log");
    write(*w, "third file\n");
    ASSERT_EQ(::write(2, "to stderr 3\n", 12), 12);
  }
  ::dup2(err.saved, 2);
  ::dup2(out.saved, 1);
  EXPECT_EQ(read("agent.log.20240305.1407"), "first file\nto stderr 1\n");
  EXPECT_EQ(read("moved.log"), "second file\nto stderr 2\nto stdout 2\n");
  EXPECT_EQ(read("agent.log"), "third file\nto stderr 3\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.20240305.1407", "moved.log"}));
}

// Seconds are dropped, not rounded: 14:07:59 still gives 1407. Index 0 adds no suffix to the name.
TEST(LogfileNames, TimeStampIsUtcMinute) {
  EXPECT_EQ(timeStamp(utc(2024, 3, 5, 14, 7, 59)), "20240305.1407");
  EXPECT_EQ(timeStamp(utc(1999, 12, 31, 23, 59, 0)), "19991231.2359");
  EXPECT_EQ(backupName("/x/a.log", {"20240305.1407", 0}), "/x/a.log.20240305.1407");
  EXPECT_EQ(backupName("/x/a.log", {"20240305.1407", 12}), "/x/a.log.20240305.1407.12");
}

}  // namespace
}  // namespace orv::log::logfile
