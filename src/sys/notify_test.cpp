#include "sys/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace orv::sys::notify {
namespace {

// A datagram socket standing in for the service manager's, bound to a path or (name starting
// with "@") to an abstract name.
class managerSocket {
 public:
  explicit managerSocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    if (name[0] == '/') ::unlink(name.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + name.size()), 0)
        << std::strerror(errno);
  }
  ~managerSocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  // The next message and the descriptors that came with it; "<nothing>" after 2 s.
  std::string recv(std::vector<int>* fds = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return "<nothing>";
    char buf[4096];
    char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0) return "<error>";
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; i++) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (fds != nullptr) {
          fds->push_back(fd);
        } else {
          ::close(fd);
        }
      }
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"}) {
      ::unsetenv(v);
    }
    detail::Reset();
  }
  static std::string pid() { return std::to_string(::getpid()); }
};

TEST_F(NotifyTest, MessagesReachPathAndAbstractSockets) {
  std::string path = ::testing::TempDir() + "notify-" + pid() + ".sock";
  for (const std::string& name : {path, "@orv-notify-test-" + pid()}) {
    SCOPED_TRACE(name);
    detail::Reset();
    managerSocket mgr(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    Init();
    EXPECT_EQ(::getenv("NOTIFY_SOCKET"), nullptr) << "a program started later would inherit it";
    EXPECT_TRUE(Enabled());
    ASSERT_FALSE(Send("READY=1\nSTATUS=supervising 2 agents"));
    EXPECT_EQ(mgr.recv(), "READY=1\nSTATUS=supervising 2 agents");

    // While held (a new daemon before the old one has handed over) nothing is sent.
    Hold(true);
    EXPECT_FALSE(Send("STATUS=early"));
    Hold(false);
    ASSERT_FALSE(Send("STATUS=later"));
    EXPECT_EQ(mgr.recv(), "STATUS=later");
  }
}

TEST_F(NotifyTest, DescriptorsTravelWithTheMessage) {
  managerSocket mgr("@orv-notify-fds-" + pid());
  ::setenv("NOTIFY_SOCKET", ("@orv-notify-fds-" + pid()).c_str(), 1);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_FALSE(Send("FDSTORE=1\nFDNAME=stderr-x_1", {p[0]}));
  std::vector<int> got;
  EXPECT_EQ(mgr.recv(&got), "FDSTORE=1\nFDNAME=stderr-x_1");
  ASSERT_EQ(got.size(), 1u);
  ::close(p[0]);
  // The copy the manager holds reads what is written after our own read end is gone.
  ASSERT_EQ(::write(p[1], "line\n", 5), 5);
  char buf[8] = {};
  EXPECT_EQ(::read(got[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "line\n");
  ::close(got[0]);
  ::close(p[1]);
}

TEST_F(NotifyTest, WithoutAManagerNothingIsSent) {
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Send("READY=1"));
  EXPECT_FALSE(WatchdogInterval());
  EXPECT_TRUE(HandoffEnv().empty());
  // A socket that is not there is an error to report, not a crash.
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  detail::Reset();
  EXPECT_TRUE(Send("READY=1"));
  ::setenv("NOTIFY_SOCKET", "relative", 1);
  detail::Reset();
  EXPECT_TRUE(Send("READY=1"));
}

TEST_F(NotifyTest, WatchdogIsOursOnlyAndGoesToTheNextDaemonWithoutItsPid) {
  struct {
    const char* usec;
    std::string wpid;
    bool enabled;
  } cases[] = {
      {"60000000", pid(), true},
      {"60000000", "", true},  // no WATCHDOG_PID: for whoever has the variable
      {"60000000", "1", false},
      {"0", pid(), false},
      {"sixty", pid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec) + " pid " + c.wpid);
    clear();
    ::setenv("NOTIFY_SOCKET", "@x", 1);
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.wpid.empty()) ::setenv("WATCHDOG_PID", c.wpid.c_str(), 1);
    Init();
    EXPECT_EQ(::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(::getenv("WATCHDOG_PID"), nullptr);
    EXPECT_EQ(WatchdogInterval().has_value(), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(*WatchdogInterval(), std::chrono::seconds(60));
      EXPECT_EQ(HandoffEnv(), (std::vector<std::pair<std::string, std::string>>{{"NOTIFY_SOCKET", "@x"},
                                                                                {"WATCHDOG_USEC", "60000000"}}));
    }
  }
}

TEST_F(NotifyTest, ListenFdsMoveAboveTheLowNumbersWithTheirNames) {
  // Descriptors 3 and 4 as the manager would pass them; whatever the test process has there is
  // kept aside and put back.
  int saved[2] = {::fcntl(3, F_DUPFD_CLOEXEC, 100), ::fcntl(4, F_DUPFD_CLOEXEC, 100)};
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  // Out of the way of 3 and 4 first (the pipes may have got those very numbers).
  for (int* e : {&a[0], &a[1], &b[0], &b[1]}) {
    int high = ::fcntl(*e, F_DUPFD_CLOEXEC, 100);
    ::close(*e);
    *e = high;
  }
  ASSERT_EQ(::dup2(a[0], 3), 3);
  ASSERT_EQ(::dup2(b[0], 4), 4);
  ::close(a[0]);
  ::close(b[0]);
  ::setenv("LISTEN_FDS", "2", 1);
  ::setenv("LISTEN_PID", pid().c_str(), 1);
  ::setenv("LISTEN_FDNAMES", "stderr-x_1:", 1);
  Init();
  auto fds = TakeListenFds();
  EXPECT_EQ(::getenv("LISTEN_FDS"), nullptr);
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_EQ(fds[0].second, "stderr-x_1");
  EXPECT_EQ(fds[1].second, "unknown");
  for (auto& [fd, name] : fds) {
    EXPECT_GE(fd, 10) << name;
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << name;
  }
  EXPECT_EQ(::fcntl(3, F_GETFD), -1) << "descriptor 3 is free for the lock file";
  // They are the very pipes.
  ASSERT_EQ(::write(a[1], "a", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(fds[0].first, &c, 1), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_TRUE(TakeListenFds().empty());
  for (auto& [fd, name] : fds) ::close(fd);
  ::close(a[1]);
  ::close(b[1]);
  for (int i = 0; i < 2; i++) {
    if (saved[i] >= 0) {
      ::dup2(saved[i], 3 + i);
      ::close(saved[i]);
    } else {
      ::close(3 + i);
    }
  }

  // Passed to another process (LISTEN_PID not ours): left alone.
  clear();
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", "1", 1);
  Init();
  EXPECT_TRUE(TakeListenFds().empty());
}

}  // namespace
}  // namespace orv::sys::notify
