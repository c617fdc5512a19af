#include "provider/file/file.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "core/clock.h"
#include "core/format.h"
#include "provider/ps/ps.h"
#include "sys/errors.h"
#include "sys/host.h"
#include "sys/kernel.h"
#include "testutil/basics.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::provider::file {
namespace {

using testutil::TempDir;

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(FileTest, ModeText) {
  struct Case {
    mode_t bits;
    std::string text;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},     {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},    {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0600, "prw-------"},     {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},     {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileMode{c.bits}.String(), c.text);
}

// Every descriptor the provider hands out is close-on-exec, also when the kernel is treated as
// one that ignores the open flag.
TEST(FileTest, DescriptorsAreCloseOnExec) {
  TempDir dir;
  for (const char* release : {"2.6.18-400.el5", "5.15.0-91-generic"}) {
    SCOPED_TRACE(release);
    sys::SetRelease(release);
    auto [f, err] = openFile(dir / "a", O_RDWR | O_CREAT, 0600, 0);
    ASSERT_FALSE(err);
    EXPECT_TRUE(cloexec(f->OsFile()));
    auto [t, terr] = temp(dir.Path(), "t-*");
    ASSERT_FALSE(terr);
    EXPECT_TRUE(cloexec(t->OsFile()));
    auto [r, w, perr] = pipe();
    ASSERT_FALSE(perr);
    EXPECT_TRUE(cloexec(r->OsFile()));
    EXPECT_TRUE(cloexec(w->OsFile()));
    EXPECT_EQ(r->Name(), "|0");
    EXPECT_EQ(w->Name(), "|1");
  }
  sys::SetRelease(sys::GetOsRelease().first);
}

TEST(FileTest, OpenFileCreatesMissingDirectoriesOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir / "a/b/c/lock";
  auto [none, err] = openFile(path, O_RDONLY | O_CREAT, 0400, 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.text(), "error opening " + path + ": open " + path + ": no such file or directory");

  auto [f, cerr] = openFile(path, O_RDONLY | O_CREAT, 0400, 0755);
  ASSERT_FALSE(cerr) << cerr.text();
  EXPECT_EQ(f->Name(), path);
  auto [info, serr] = f->Stat();
  ASSERT_FALSE(serr);
  EXPECT_EQ(info.name, "lock");
  EXPECT_EQ(info.mode.String(), "-r--------");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(f->Close().text(), "close " + path + ": file already closed");

  // A parent that cannot be a directory.
  testutil::WriteFile(dir / "plain", "");
  auto [g, perr] = openFile(dir / "plain/x", O_RDONLY | O_CREAT, 0400, 0755);
  EXPECT_EQ(perr.text(), "unable to create directory: mkdir " + (dir / "plain") + ": not a directory");
}

TEST(FileTest, TempNamesAndPermissions) {
  TempDir dir;
  auto [f, err] = temp(dir / "cache/downloads", "agent.tmp-*");
  ASSERT_FALSE(err);
  std::string base = Base(f->Name());
  EXPECT_EQ(Dir(f->Name()), dir / "cache/downloads");
  EXPECT_EQ(base.rfind("agent.tmp-", 0), 0u);
  EXPECT_GT(base.size(), std::string("agent.tmp-").size());
  auto [info, serr] = f->Stat();
  ASSERT_FALSE(serr);
  EXPECT_EQ(info.mode.Perm(), 0600u);

  auto [g, gerr] = temp(dir.Path(), "a*b.x");
  ASSERT_FALSE(gerr);
  EXPECT_EQ(Base(g->Name()).rfind("a", 0), 0u);
  EXPECT_EQ(Base(g->Name()).substr(Base(g->Name()).size() - 3), "b.x");
  EXPECT_NE(f->Name(), g->Name());

  testutil::WriteFile(dir / "file", "");
  auto [h, herr] = temp(dir / "file", "x");
  EXPECT_EQ(herr.text(), "unable to create dir: mkdir " + (dir / "file") + ": not a directory");
}

TEST(FileTest, ReadWriteSeekAndDirectoryNames) {
  TempDir dir;
  auto [f, err] = openFile(dir / "data", O_RDWR | O_CREAT | O_TRUNC, 0644, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(WriteString(*f, "hello world").first, 11u);
  EXPECT_EQ(f->Seek(6, SEEK_SET).first, 6);
  auto [rest, rerr] = ReadAll(*f);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(rest, "world");
  char c;
  EXPECT_EQ(f->Read(&c, 1).second, ErrEOF);

  for (int i = 0; i < 5; i++) testutil::WriteFile(dir / ("n" + std::to_string(i)), "");
  auto [d, derr] = openFile(dir.Path(), O_RDONLY, 0, 0);
  ASSERT_FALSE(derr);
  auto [two, e1] = d->Readdirnames(2);
  EXPECT_FALSE(e1);
  EXPECT_EQ(two.size(), 2u);
  auto [others, e2] = d->Readdirnames(0);
  EXPECT_FALSE(e2);
  EXPECT_EQ(two.size() + others.size(), 6u);  // n0..n4 and data
  auto [none, e3] = d->Readdirnames(1);
  EXPECT_EQ(e3, ErrEOF);
}

TEST(FileTest, TryLockAndLockOnRegularFilesOnly) {
  TempDir dir;
  auto [a, e1] = openFile(dir / "lock", O_RDONLY | O_CREAT, 0400, 0);
  auto [b, e2] = openFile(dir / "lock", O_RDONLY, 0, 0);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_FALSE(a->TryLock());
  auto busy = b->TryLock();
  EXPECT_EQ(busy.text(), "resource temporarily unavailable");
  EXPECT_EQ(sys::ErrnoOf(busy), EWOULDBLOCK);
  EXPECT_FALSE(a->Close());  // closing releases the lock
  EXPECT_FALSE(b->TryLock());

  auto [d, e3] = openFile(dir.Path(), O_RDONLY, 0, 0);
  ASSERT_FALSE(e3);
  EXPECT_EQ(d->Lock([] { return core::Error(); }, 10), ErrOnlyRegularFiles);
  auto [n, e4] = openFile("/dev/null", O_RDONLY, 0, 0);
  ASSERT_FALSE(e4);
  EXPECT_EQ(n->Lock([] { return core::Error(); }, 10), ErrOnlyRegularFiles);
  // Without a callback it is a plain lock.
  EXPECT_FALSE(d->Lock(nullptr, 0));
}

// A helper process holding the lock of `path` on its descriptor 3 until it is killed.
ps::ProcessPtr startHolder(const std::string& path) {
  auto [f, err] = openFile(path, O_RDONLY | O_CREAT, 0400, 0);
  EXPECT_FALSE(err);
  EXPECT_FALSE(f->TryLock());
  auto [r, w, perr] = pipe();
  EXPECT_FALSE(perr);
  ps::ProcAttr attr;
  attr.Files = {provider::file::Stdin(), w, provider::file::Stderr(), f};
  auto [p, serr] = ps::startProcess(testutil::Program("proc_probe"), std::vector<std::string>{"proc_probe", "sleep", "30"}, attr);
  EXPECT_FALSE(serr);
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(testutil::ReadLine(r->OsFile(), std::chrono::seconds(10)), "ready");
  return p;  // our own handle on the lock file closes here; the holder keeps the lock
}

// Where inotify is not available, Lock polls the path instead.
decltype(inotifyInit)::Override withoutInotify() {
  return inotifyInit.Swap([](int) {
    errno = ENOSYS;
    return -1;
  });
}

// A Lock with a callback, taken on a fake clock on a file whose lock a helper process holds. The
// callback counts its calls on `calls` and refuses until call `accept`, which kills the holder.
class heldLock {
 public:
  heldLock(int accept, int pollMs) : path(dir / "agent_1"), holder(startHolder(path)) {
    auto [file, err] = openFile(path, O_RDONLY, 0, 0);
    EXPECT_FALSE(err);
    f = file;
    clockGuard.emplace(core::clock::provider.Swap(fake));
    if (!holder || !f) return;
    locker = std::thread([this, accept, pollMs] {
      result.Send(f->Lock(
          [this, accept]() -> core::Error {
            calls.Send(++n);
            if (n < accept) return core::Error::New("holder still running");
            EXPECT_FALSE(holder->Kill(SIGKILL));
            return {};
          },
          pollMs));
    });
  }
  ~heldLock() {
    if (locker.joinable()) locker.join();
    if (holder) {
      EXPECT_TRUE(testutil::WaitFor(holder, std::chrono::seconds(10)).has_value());
    }
  }
  bool ready() const { return holder && f; }
  // What Lock returned, or nullopt when it did not return within 10 seconds.
  std::optional<core::Error> outcome() {
    auto got = result.RecvFor(std::chrono::seconds(10));
    if (got && locker.joinable()) locker.join();
    return got;
  }

  TempDir dir;
  const std::string path;
  const ps::ProcessPtr holder;
  FilePtr f;
  std::shared_ptr<core::clock::FakeClock> fake = std::make_shared<core::clock::FakeClock>();
  std::optional<decltype(core::clock::provider)::Override> clockGuard;
  core::Chan<int> calls{10};

 private:
  int n = 0;
  core::Chan<core::Error> result{1};
  std::thread locker;
};

// The path of a locked file is removed, renamed away or replaced while another process holds the
// lock: inotify tells the watch at once (the fake clock stands still), the watch asks again every
// poll interval while the callback refuses, and the lock ends in "file changed" once the holder
// is gone.
TEST(FileTest, LockWatchNoticesChangedFileThroughInotify) {
  struct {
    const char* name;
    std::function<void(const std::string& dir, const std::string& path)> change;
  } cases[] = {
      {"removed", [](const std::string&, const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"renamed", [](const std::string& dir, const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (dir + "/moved").c_str()), 0);
       }},
      {"replaced", [](const std::string& dir, const std::string& path) {
         testutil::WriteFile(dir + "/new", "");
         ASSERT_EQ(::rename((dir + "/new").c_str(), path.c_str()), 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    heldLock h(2, 250);
    ASSERT_TRUE(h.ready());
    ASSERT_TRUE(h.fake->WaitForTimers(1));  // the watch is set up
    EXPECT_FALSE(h.calls.RecvFor(std::chrono::milliseconds(100))) << "the path has not changed yet";
    c.change(h.dir.Path(), h.path);
    EXPECT_EQ(h.calls.RecvFor(std::chrono::seconds(5)), 1);
    EXPECT_FALSE(h.calls.RecvFor(std::chrono::milliseconds(200))) << "asked again before the poll interval";
    h.fake->Advance(std::chrono::milliseconds(250));
    EXPECT_EQ(h.calls.RecvFor(std::chrono::seconds(5)), 2);
    EXPECT_EQ(h.outcome(), std::optional<core::Error>(ErrFileChanged));
  }
}

// Without inotify the path of a locked file that is removed (or replaced) while another process
// holds the lock is seen on the next poll; the watcher calls back again on every poll while the
// callback fails, and the lock ends in "file changed" once the holder is gone.
TEST(FileTest, LockWatcherReportsChangedFile) {
  auto polling = withoutInotify();
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    heldLock h(3, 250);
    ASSERT_TRUE(h.ready());
    ASSERT_TRUE(h.fake->WaitForTimers(1));
    // Nothing happens while the path still names the locked file. (The watcher takes the tick on
    // its own thread; the pause gives it time to stat before the path changes below.)
    h.fake->Advance(std::chrono::milliseconds(250));
    EXPECT_FALSE(h.calls.RecvFor(std::chrono::milliseconds(300)));
    if (replace) {
      testutil::WriteFile(h.dir / "new", "");
      ASSERT_EQ(::rename((h.dir / "new").c_str(), h.path.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(h.path.c_str()), 0);
    }
    // Each following poll sees the change and calls back, until the callback says go on.
    for (int want = 1; want <= 3; want++) {
      h.fake->Advance(std::chrono::milliseconds(250));
      EXPECT_EQ(h.calls.RecvFor(std::chrono::seconds(5)), want);
    }
    EXPECT_EQ(h.outcome(), std::optional<core::Error>(ErrFileChanged));
  }
}

// A Lock on a fake clock, taken on path while a helper process holds its lock; the callback
// reports its call on `calls`, kills the holder and accepts.
class acceptingLock {
 public:
  acceptingLock(const std::string& path, int pollMs, std::optional<core::Duration> into = std::nullopt)
      : holder(startHolder(path)) {
    auto [file, err] = openFile(path, O_RDONLY, 0, 0);
    EXPECT_FALSE(err);
    f = file;
    guard.emplace(core::clock::provider.Swap(fake));
    // Optionally the fake monotonic clock is first moved this far into a minute.
    if (into) fake->Advance(std::chrono::minutes(1) - fake->Monotonic() % std::chrono::minutes(1) + *into);
    if (!holder || !f) return;
    locker = std::thread([this, pollMs] {
      result.Send(f->Lock(
          [this]() -> core::Error {
            calls.Send(1);
            EXPECT_FALSE(holder->Kill(SIGKILL));
            return {};
          },
          pollMs));
    });
  }
  ~acceptingLock() {
    if (locker.joinable()) locker.join();
    if (holder) testutil::WaitFor(holder, std::chrono::seconds(10));
  }
  bool ready() const { return holder && f; }
  // What Lock returned, or nullopt when it did not return within 10 seconds.
  std::optional<core::Error> outcome() {
    auto got = result.RecvFor(std::chrono::seconds(10));
    if (got && locker.joinable()) locker.join();
    return got;
  }

  const ps::ProcessPtr holder;
  FilePtr f;
  std::shared_ptr<core::clock::FakeClock> fake = std::make_shared<core::clock::FakeClock>();
  core::Chan<int> calls{10};

 private:
  std::optional<decltype(core::clock::provider)::Override> guard;
  core::Chan<core::Error> result{1};
  std::thread locker;
};

TEST(FileTest, LockWatcherPollsEverySecondByDefault) {
  auto polling = withoutInotify();
  TempDir dir;
  const std::string path = dir / "agent_2";
  acceptingLock l(path, 0);
  ASSERT_TRUE(l.ready());
  ASSERT_TRUE(l.fake->WaitForTimers(1));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  l.fake->Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(l.calls.TryRecv());
  l.fake->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(l.calls.RecvFor(std::chrono::seconds(5)));
  EXPECT_EQ(l.outcome(), std::optional<core::Error>(ErrFileChanged));
}

// A change that no event tells (an ancestor directory renamed) is found by the recheck, which
// runs at the multiples of its interval on the monotonic clock, whenever the watch began: every
// lock watch rechecks in the same wake of the loop.
TEST(FileTest, LockWatchRechecksAtTheIntervalsMultiples) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/locks");
  acceptingLock l(dir / "a/locks/agent_4", 250, std::chrono::seconds(20));
  ASSERT_TRUE(l.ready());
  ASSERT_TRUE(l.fake->WaitForTimers(1));
  // The watch checks the path once after arming its timer; the pause lets that check pass first.
  EXPECT_FALSE(l.calls.RecvFor(std::chrono::milliseconds(500))) << "the path has not changed yet";
  ASSERT_EQ(::rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_FALSE(l.calls.RecvFor(std::chrono::milliseconds(200))) << "no event tells this change";
  l.fake->Advance(std::chrono::seconds(39));
  EXPECT_FALSE(l.calls.RecvFor(std::chrono::milliseconds(200))) << "rechecked before the next multiple";
  l.fake->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(l.calls.RecvFor(std::chrono::seconds(5))) << "not rechecked at the next multiple";
  EXPECT_EQ(l.outcome(), std::optional<core::Error>(ErrFileChanged));
}

// The holder exits on its own while the path is untouched: the lock is a plain success.
TEST(FileTest, LockWatcherQuietWhenFileStays) {
  TempDir dir;
  const std::string path = dir / "agent_3";
  auto holder = startHolder(path);
  ASSERT_NE(holder, nullptr);
  auto [f, err] = openFile(path, O_RDONLY, 0, 0);
  ASSERT_FALSE(err);
  core::Chan<core::Error> result(1);
  bool called = false;
  std::thread locker([&] { result.Send(f->Lock([&] { called = true; return core::Error(); }, 20)); });
  EXPECT_FALSE(result.RecvFor(std::chrono::milliseconds(100)).has_value());  // still held
  EXPECT_FALSE(holder->Kill(SIGTERM));
  auto got = result.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  locker.join();
  EXPECT_FALSE(called);
  testutil::WaitFor(holder, std::chrono::seconds(10));
}

// The inotify descriptors of this process.
std::vector<std::string> inotifyFds() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify") {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

// Waits on two locks of one directory at once share one inotify instance, which stays when they
// end (closing an instance is slow); the end of one wait leaves the other's watch working.
TEST(FileTest, LockWatchesShareOneInotifyInstance) {
  TempDir dir;
  const std::string p1 = dir / "agent_1", p2 = dir / "agent_2";
  auto h1 = startHolder(p1), h2 = startHolder(p2);
  ASSERT_TRUE(h1 && h2);
  auto [f1, e1] = openFile(p1, O_RDONLY, 0, 0);
  auto [f2, e2] = openFile(p2, O_RDONLY, 0, 0);
  ASSERT_FALSE(e1 || e2);
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  core::Chan<int> calls(10);
  core::Chan<core::Error> r1(1), r2(1);
  std::thread t1([&] { r1.Send(f1->Lock([&] { calls.Send(1); return core::Error(); }, 250)); });
  std::thread t2([&] {
    r2.Send(f2->Lock(
        [&] {
          calls.Send(2);
          EXPECT_FALSE(h2->Kill(SIGKILL));
          return core::Error();
        },
        250));
  });
  ASSERT_TRUE(fake->WaitForTimers(2));  // both watches are set up
  EXPECT_EQ(inotifyFds().size(), 1u);

  // The first holder ends with its path untouched: a plain lock.
  EXPECT_FALSE(h1->Kill(SIGKILL));
  auto got1 = r1.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(got1.has_value());
  EXPECT_FALSE(*got1);
  t1.join();
  const auto shared = inotifyFds();
  EXPECT_EQ(shared.size(), 1u) << "the instance stays after a wait";

  // The second watch still sees its path replaced.
  testutil::WriteFile(dir / "new", "");
  ASSERT_EQ(::rename((dir / "new").c_str(), p2.c_str()), 0);
  EXPECT_EQ(calls.RecvFor(std::chrono::seconds(5)), 2);
  auto got2 = r2.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(got2.has_value());
  EXPECT_EQ(*got2, ErrFileChanged);
  t2.join();
  EXPECT_FALSE(calls.TryRecv()) << "the first wait's callback was never asked";
  EXPECT_EQ(inotifyFds(), shared);
  testutil::WaitFor(h1, std::chrono::seconds(10));
  testutil::WaitFor(h2, std::chrono::seconds(10));
}

TEST(FileTest, CopyRefusesNonRegularFiles) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  EXPECT_EQ(copyFile(dir.Path(), dir / "x").text(), "unable to copy non-regular file (drwxr-xr-x)");
  EXPECT_EQ(copyFile("/dev/null", dir / "x").text(), "unable to copy non-regular file (Dcrw-rw-rw-)");
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  auto err = copyFile(dir / "missing", dir / "x");
  EXPECT_EQ(err.text(), "error opening " + (dir / "missing") + ": open " + (dir / "missing") + ": no such file or directory");
}

TEST(FileTest, MoveAcrossFileSystemsCopiesWithPermissions) {
  TempDir dir;
  struct stat a, b;
  if (::stat("/dev/shm", &a) != 0 || ::stat(dir.Path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs a writable /dev/shm on another file system than " << dir.Path();
  }
  std::string src = "/dev/shm/orv-move-" + std::to_string(::getpid());
  std::string data(200000, 'z');
  testutil::WriteFile(src, data, 0640);
  // The plain rename really fails here.
  EXPECT_EQ(sys::ErrnoOf(renameFile(src, dir / "moved")), EXDEV);
  ASSERT_FALSE(moveFile(src, dir / "moved"));
  EXPECT_FALSE(std::filesystem::exists(src));
  EXPECT_EQ(testutil::ReadFile(dir / "moved"), data);
  struct stat st;
  ASSERT_EQ(::stat((dir / "moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Within one file system it is a rename.
  ASSERT_FALSE(moveFile(dir / "moved", dir / "again"));
  EXPECT_EQ(testutil::ReadFile(dir / "again"), data);
  EXPECT_EQ(moveFile(dir / "gone", dir / "x").text(),
            "rename " + (dir / "gone") + " " + (dir / "x") + ": no such file or directory");
}

TEST(FileTest, SumOfFile) {
  TempDir dir;
  testutil::WriteFile(dir / "f", "abc");
  auto h = checksum::NewSHA256();
  auto [d, err] = sum(dir / "f", *h);
  ASSERT_FALSE(err);
  EXPECT_EQ(checksum::Hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto [none, merr] = sum(dir / "missing", *h);
  EXPECT_TRUE(merr);
}

// A hash (SHA-256 unless told) that counts the bytes it is given.
class countingHash : public checksum::Hash {
 public:
  explicit countingHash(std::unique_ptr<checksum::Hash> h = checksum::NewSHA256()) : h_(std::move(h)) {}
  core::Result<std::size_t> Write(const char* p, std::size_t n) override {
    written += n;
    return h_->Write(p, n);
  }
  void Reset() override { h_->Reset(); }
  checksum::Digest Sum() override { return h_->Sum(); }
  std::string Kind() const override { return h_->Kind(); }
  std::size_t written = 0;

 private:
  std::unique_ptr<checksum::Hash> h_;
};

// A remembered checksum is computed again whenever the file's identity changes (here: rewritten
// in place with the same size), when it is older than the maximum age, and always for a file
// changed within the last two seconds.
TEST(FileTest, RememberedSumFollowsTheFile) {
  TempDir dir;
  testutil::WriteFile(dir / "a", "abc");
  testutil::WriteFile(dir / "b", "xyz");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // both settled
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto sumOf = [](const std::string& path) {
    countingHash h;
    auto [d, err] = rememberedSum(path, h);
    EXPECT_FALSE(err);
    return std::make_pair(checksum::Hex(d), h.written);
  };
  EXPECT_EQ(sumOf(dir / "a"), std::make_pair(abc, std::size_t{3}));
  EXPECT_EQ(sumOf(dir / "a"), std::make_pair(abc, std::size_t{0})) << "remembered";
  testutil::WriteFile(dir / "a", "abd");
  const std::string abd = checksum::SHA256Hex("abd");
  EXPECT_EQ(sumOf(dir / "a"), std::make_pair(abd, std::size_t{3})) << "changed in place";
  EXPECT_EQ(sumOf(dir / "a"), std::make_pair(abd, std::size_t{3})) << "changed just now";

  EXPECT_EQ(sumOf(dir / "b").second, 3u);
  EXPECT_EQ(sumOf(dir / "b").second, 0u);
  {
    auto g = rememberedSumMaxAge.Swap(core::Duration::zero());
    EXPECT_EQ(sumOf(dir / "b"), std::make_pair(checksum::SHA256Hex("xyz"), std::size_t{3})) << "too old";
  }
  countingHash h;
  EXPECT_TRUE(rememberedSum(dir / "missing", h).second);
}

// Several digests come from one reading of the file, and only those not remembered are computed.
// A digest remembered for a file just written is used while the file stays as it was then.
TEST(FileTest, RememberedSumsReadTheFileOnceAndUseWhatWasRemembered) {
  TempDir dir;
  const std::string path = dir / "exe";
  testutil::WriteFile(path, "abc");
  int opens = 0;
  auto g = openFile.Swap([&opens, path](const std::string& p, int flags, mode_t perm, mode_t dirPerm) {
    if (p == path) opens++;
    return OpenFile(p, flags, perm, dirPerm);
  });
  auto sums = [&](std::size_t wantSha, std::size_t wantBlake) {
    countingHash sha, blake(checksum::NewBLAKE2b512());
    auto [ds, err] = rememberedSums(path, std::vector<checksum::Hash*>{&sha, &blake});
    EXPECT_FALSE(err);
    EXPECT_EQ(sha.written, wantSha);
    EXPECT_EQ(blake.written, wantBlake);
    return ds.size() == 2 ? std::make_pair(checksum::Hex(ds[0]), checksum::Hex(ds[1])) : std::make_pair(std::string(), std::string());
  };
  auto blakeHex = [](const std::string& text) {
    auto h = checksum::NewBLAKE2b512();
    (void)h->Write(text.data(), text.size());
    return checksum::Hex(h->Sum());
  };
  EXPECT_EQ(sums(3, 3), std::make_pair(checksum::SHA256Hex("abc"), blakeHex("abc")));
  EXPECT_EQ(opens, 1);

  // Remembered from the writer's side (here a made-up digest, to tell it from a computed one).
  const checksum::Digest told(32, 0x5a);
  ASSERT_FALSE(rememberSum(path, "sha256", told));
  EXPECT_EQ(sums(0, 3).first, checksum::Hex(told));
  ASSERT_FALSE(rememberSum(path, "blake2b512", checksum::Digest(64, 0x5b)));
  opens = 0;
  EXPECT_EQ(sums(0, 0).second, checksum::Hex(checksum::Digest(64, 0x5b)));
  EXPECT_EQ(opens, 1) << "opened to take its identity, not read";

  // Any change of the file makes them computed again.
  testutil::WriteFile(path, "abcd");
  EXPECT_EQ(sums(4, 4), std::make_pair(checksum::SHA256Hex("abcd"), blakeHex("abcd")));
  EXPECT_TRUE(rememberSum(dir / "missing", "sha256", told));
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    body_.resize(300000);
    for (std::size_t i = 0; i < body_.size(); i++) body_[i] = static_cast<char>('a' + i % 23);
    srv_.Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // Announces the whole body, sends a part and drops the connection.
    srv_.Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body_.data(), 5000);
                                 return true;
                               });
    });
    // Sends without end (until the client goes away, at most 64 MiB).
    srv_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        static const std::string block(65536, 'x');
        return offset < (64u << 20) && sink.write(block.data(), block.size());
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() only takes effect once the server runs.
    for (int i = 0; i < 5000 && !srv_.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(srv_.is_running());
  }
  void TearDown() override {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::string body_;
  TempDir dir_;
};

TEST_F(DownloadTest, OkWithChecksum) {
  auto h = checksum::NewSHA256();
  auto [f, n, err] = download(url("/ok"), dir_ / "downloads", "agent.tmp-*", h.get());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(n, static_cast<std::int64_t>(body_.size()));
  EXPECT_EQ(checksum::Hex(h->Sum()), checksum::SHA256Hex(body_));
  EXPECT_EQ(Base(f->Name()).rfind("agent.tmp-", 0), 0u);
  EXPECT_EQ(f->Seek(0, SEEK_CUR).first, n);  // positioned at its end
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(testutil::ReadFile(f->Name()), body_);
  EXPECT_EQ(listDir(dir_ / "downloads").size(), 1u);
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  auto h = checksum::NewMD5();
  auto [f, n, err] = download(url("/missing"), dir_.Path(), "agent.tmp-*", h.get());
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(err.text(), "got status 404 for uri " + url("/missing"));
  EXPECT_TRUE(listDir(dir_.Path()).empty());

  auto [g, m, cerr] = download(url("/cut"), dir_.Path(), "agent.tmp-*", h.get());
  EXPECT_EQ(g, nullptr);
  EXPECT_TRUE(cerr);
  EXPECT_TRUE(listDir(dir_.Path()).empty());

  // Nobody listening.
  srv_.stop();
  thread_.join();
  auto [k, l, nerr] = download(url("/ok"), dir_.Path(), "agent.tmp-*", nullptr);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(nerr.text().rfind("Get \"" + url("/ok") + "\": ", 0), 0u) << nerr.text();
  EXPECT_TRUE(listDir(dir_.Path()).empty());
}

// A body beyond the size limit is stopped there and leaves no file; up to the limit it is taken.
TEST_F(DownloadTest, SizeLimitStopsTheBodyAndLeavesNoFile) {
  const auto size = static_cast<std::int64_t>(body_.size());
  {
    auto g = DownloadMaxBytes.Swap(size);
    auto [f, n, err] = download(url("/ok"), dir_.Path(), "agent.tmp-*", nullptr);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(n, size);
    (void)f->Close();
    (void)removeFile(f->Name());
  }
  struct limitCase {
    std::string path;
    std::int64_t limit;
  };
  for (const auto& c : std::vector<limitCase>{{"/ok", size - 1}, {"/endless", 1 << 20}}) {
    auto g = DownloadMaxBytes.Swap(c.limit);
    auto [f, n, err] = download(url(c.path), dir_.Path(), "agent.tmp-*", nullptr);
    EXPECT_EQ(f, nullptr) << c.path;
    EXPECT_NE(err.text().find(core::Sprintf("download larger than %d bytes; stopped", c.limit)), std::string::npos)
        << c.path << ": " << err.text();
    EXPECT_TRUE(listDir(dir_.Path()).empty()) << c.path;
  }
}

TEST(DownloadViaGetTest, RunsOverTheReplaceableGet) {
  TempDir dir;
  core::Duration seen{};
  auto g = httpGet.Swap([&](const std::string&, core::Duration timeout, const BodyFunc& body) -> core::Result<int> {
    seen = timeout;
    if (auto err = body(200, "abc")) return {200, err};
    return {200, core::Error::New("connection reset")};
  });
  auto [f, n, err] = download("http://example.invalid/x", dir.Path(), "p-*", nullptr);
  EXPECT_EQ(seen, std::chrono::seconds(600));
  EXPECT_EQ(err.text(), "connection reset");
  EXPECT_TRUE(listDir(dir.Path()).empty());
}

// A download is a request of the shared HTTP client: the proxy (HTTP or SOCKS5 with a password)
// and the certificate settings of the agent apply to it, as to every API request.
TEST(DownloadTransport, ProxyAndCertificateSettingsApply) {
  TempDir dir;
  const std::string release = "release bytes of an agent program";
  testutil::TestServer plain(false, 10), tls(true, 10);
  for (auto* srv : {&plain, &tls}) {
    srv->Handle([&](const httplib::Request&, httplib::Response& res) {
      res.set_content(release, "application/octet-stream");
    });
  }
  auto tiny = testutil::StartTinyproxy(dir.Path());
  auto socks = testutil::StartMicrosocks(dir.Path(), {"-u", "orv", "-P", "s3cret"});
  ASSERT_TRUE(tiny.proc && socks.proc);
  auto fetch = [&](const std::string& url) -> core::Error {
    auto h = checksum::NewSHA256();
    auto [f, n, err] = download(url, dir / "dl", "agent.tmp-*", h.get());
    if (err) return err;
    EXPECT_FALSE(f->Close());
    EXPECT_FALSE(removeFile(f->Name()));
    EXPECT_EQ(checksum::Hex(h->Sum()), checksum::SHA256Hex(release)) << url;
    return {};
  };

  ASSERT_FALSE(xnet::NetSetup(core::Sprintf("http://127.0.0.1:%d", tiny.port), false, false));
  EXPECT_FALSE(fetch(plain.URL() + "/dl/a/1.0/a"));
  EXPECT_NE(tiny.Output().find(core::Sprintf("GET http://127.0.0.1:%d/dl/a/1.0/a HTTP/1.1", plain.Port())),
            std::string::npos)
      << tiny.Output();

  ASSERT_FALSE(xnet::NetSetup(core::Sprintf("socks5://orv:s3cret@127.0.0.1:%d", socks.port), false, false));
  EXPECT_FALSE(fetch(plain.URL() + "/dl/b/1.0/b"));
  EXPECT_NE(socks.Output().find(core::Sprintf("connected to 127.0.0.1:%d", plain.Port())), std::string::npos)
      << socks.Output();

  // A download host whose certificate only the agent's own settings trust.
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  auto refused = fetch(tls.URL() + "/dl/c/1.0/c");
  EXPECT_NE(refused.text().find("certificate"), std::string::npos) << refused.text();
  {
    auto roots = xnet::BuiltinRoots.Swap(tls.Cert().caPEM);
    ASSERT_FALSE(xnet::NetSetup("", true, false));
    EXPECT_FALSE(fetch(tls.URL() + "/dl/c/1.0/c"));
  }
  ASSERT_FALSE(xnet::NetSetup("", false, true));
  EXPECT_FALSE(fetch(tls.URL() + "/dl/c/1.0/c"));
  EXPECT_TRUE(listDir(dir / "dl").empty());
  ASSERT_FALSE(xnet::NetSetup("", false, false));  // no kept-alive connection outlives the servers
}

}  // namespace
}  // namespace orv::provider::file
