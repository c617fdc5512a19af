#include "supervisor/program/initlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "supervisor/program/testutil/testutil.h"
#include "testutil/basics.h"

namespace orv::supervisor::program {
namespace {

namespace tu = ::orv::supervisor::program::testutil;
using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

bool hasTag(const std::vector<Initlog>& logs, const std::string& tag) {
  bool found = false;
  for (const auto& l : logs) {
    found = found || l.tag == tag;
    ::close(l.fd);
  }
  return found;
}

TEST(InitlogHandover, EncodedEntriesAndOnlyPipeReadEndsAreTakenBack) {
  EXPECT_EQ(EncodeInitlogs({{5, "orv-a_1"}, {6, "bad;tag"}, {7, "b-2.x"}, {8, ""}, {-1, "neg_1"}}),
            "5:orv-a_1,7:b-2.x");

  Pipe p;
  int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ::fcntl(p.r, F_SETFD, 0);
  auto s = [](int fd) { return std::to_string(fd); };
  // Kept: the read end once. Skipped: the write end, a device, standard input, a closed or
  // malformed descriptor, a tag with other characters, a repeated descriptor.
  std::string value = s(p.w) + ":w_1," + s(p.r) + ":orv-a_1," + s(file) + ":dev_1,0:in_1,999999:gone_1,x:bad_1," +
                      s(p.r) + ":orv-b_2,:empty," + s(p.r) + ":a b" + ",junk";
  auto got = DecodeInitlogs(value);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fd, p.r);
  EXPECT_EQ(got[0].tag, "orv-a_1");
  EXPECT_EQ(::fcntl(p.r, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(DecodeInitlogs("").empty());
  ::close(file);
}

// An inherited pipe is logged like an agent's own, counts among the pipes a hand-over passes on
// while it is open, and is closed at its end.
TEST(InitlogHandover, InheritedPipeIsLoggedAndPassedOnWhileOpen) {
  Pipe p;
  tu::LogCapture logs(log::INFO);
  ReadInitlogs({{p.r, "orv-inherited_9"}});
  p.r = -1;  // the reader owns it now
  ASSERT_EQ(::write(p.w, "first line\nsecond", 17), 17);
  EXPECT_TRUE(logs.WaitFor("[orv-inherited_9 initlog] first line", std::chrono::seconds(5)));
  EXPECT_TRUE(hasTag(DupInitlogs(), "orv-inherited_9"));
  ::close(p.w);
  p.w = -1;
  // The unfinished line is logged at the end.
  EXPECT_TRUE(logs.WaitFor("[orv-inherited_9 initlog] second", std::chrono::seconds(5)));
  EXPECT_TRUE(orv::testutil::Eventually([] { return !hasTag(DupInitlogs(), "orv-inherited_9"); }, 5s));
}

// Writes n bytes without ever blocking for more than the limit; what it wrote.
std::size_t writeBounded(int fd, std::size_t n, std::chrono::milliseconds limit) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string chunk(4096, 'x');
  std::size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (done < n && std::chrono::steady_clock::now() < deadline) {
    ssize_t w = ::write(fd, chunk.data(), std::min(chunk.size(), n - done));
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 100);
    }
  }
  return done;
}

TEST(InitlogDrain, ReadsEveryPipeUntilItsWritersAreGone) {
  struct sigaction saved[4];
  const int sigs[] = {SIGINT, SIGQUIT, SIGHUP, SIGPIPE};
  for (int i = 0; i < 4; i++) ::sigaction(sigs[i], nullptr, &saved[i]);

  EXPECT_EQ(DrainMain(""), 2);
  EXPECT_EQ(DrainMain("0,1,2,x,999999"), 2);

  // Far more than a pipe holds: a drain that stopped reading would leave the writers stuck.
  constexpr std::size_t kBytes = 4 << 20;
  Pipe a, b;
  std::size_t wroteA = 0, wroteB = 0;
  std::thread ta([&] {
    wroteA = writeBounded(a.w, kBytes, 20s);
    ::close(a.w);
    a.w = -1;
  });
  std::thread tb([&] {
    std::this_thread::sleep_for(200ms);  // ends later than the other
    wroteB = writeBounded(b.w, kBytes, 20s);
    ::close(b.w);
    b.w = -1;
  });
  int status = DrainMain(std::to_string(a.r) + "," + std::to_string(b.r));
  ta.join();
  tb.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(wroteA, kBytes);
  EXPECT_EQ(wroteB, kBytes);
  a.r = b.r = -1;  // closed by the drain

  for (int i = 0; i < 4; i++) ::sigaction(sigs[i], &saved[i], nullptr);
}

}  // namespace
}  // namespace orv::supervisor::program
