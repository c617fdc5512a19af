/*
 * Checks the logger by what comes out of it: whole lines gathered in memory, files, pipes and a
 * datagram socket are compared with the expected text. Level, sink and clock are state of the
 * whole process, so the LogTest fixture replaces them before a test and puts level and sink back
 * afterwards. Cases that end the process run in death-test children and are judged by exit status
 * and standard error. Stream tests start a copier, let its input end, wait on the channel they got
 * back and then read the sink; reading sooner would race with the copier.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/chan.h"
#include "core/loop.h"

namespace orv::log {
namespace {

namespace fs = std::filesystem;
using core::clock::FakeClock;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects lines in memory.
class memSink : public Sink {
 public:
  explicit memSink(bool dateTime = false) : dateTime_(dateTime) {}
  void WriteLine(std::string_view line) override {
    // The stream copiers and the event loop log while the test's own thread may be reading, so
    // both sides take the lock.
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  // Decides whether the header starts with a time stamp; UseLogfile also takes this setting over
  // from the sink it replaces.
  bool DateTime() const override { return dateTime_; }
  std::vector<std::string> lines() {
    // Hands out a copy made under the lock, so a caller can walk the lines while others are still
    // being added.
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool dateTime_;
};

std::string pid() { return std::to_string(::getpid()); }

// Local "YYYY/MM/DD hh:mm:ss " of a clock time, as the header shows it.
std::string localStamp(core::clock::Time t, const char* fmt = "%Y/%m/%d %H:%M:%S ") {
  // Fractions of a second are lost here, as they are in the header. The default format yields 20
  // characters including the trailing space, well within the buffer.
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test starts at level INFO with a sink of its own and gets the previous state back.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old level has to be read before SetLevel overwrites it; SetSink returns the old sink
    // itself.
    prevLevel_ = GetLevel();
    SetLevel(INFO);
    prevSink_ = SetSink(sink_);
  }
  void TearDown() override {
    // The log leaves its sink first, so a log file in the temporary directory is out of use before
    // the directory is removed.
    SetSink(prevSink_);
    SetLevel(prevLevel_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Creates the directory on the first call and returns the same one from then on; a test that
  // does not ask for it leaves nothing to remove.
  const std::string& tempDir() {
    if (dir_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "orv-log-XXXXXX").string();
      // mkdtemp replaces the X's in place, so it needs the string's writable buffer, and the
      // result is the real path.
      EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
    }
    return dir_;
  }

  std::shared_ptr<memSink> sink_ = std::make_shared<memSink>();
  std::shared_ptr<Sink> prevSink_;
  LogLevel prevLevel_;
  std::string dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Must stay below clock_: members are initialised in order of declaration, and Swap needs the
  // fake clock to exist already.
  core::Var<std::shared_ptr<core::clock::Clock>>::Override clockGuard_ = core::clock::provider.Swap(clock_);
};

TEST_F(LogTest, PidPartFollowsTheCurrentLevel) {
  // Below INFO the header has no pid part, and the two INFO calls leave no line.
  SetLevel(WARN);
  Printf("info %d", 1);
  Warnf("warn %d", 2);
  Print("dropped");
  Warn("w", 3);
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{"[WARN] warn 2\n", "[WARN] w3\n"}));

  // A fresh sink limits the second comparison to lines written at INFO.
  sink_ = std::make_shared<memSink>();
  SetSink(sink_);
  SetLevel(INFO);
  Printf("info %d", 1);
  Warnf("warn %d", 2);
  Debugf("debug");
  // VERBOSE lies above the current level INFO, as does DEBUG, so neither line is expected.
  Writef(VERBOSE, "verbose");
  Writef(ERROR, "error %q", "x");
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{"[INFO] pid[" + pid() + "] info 1\n",
                                                      "[WARN] pid[" + pid() + "] warn 2\n",
                                                      "[ERROR] pid[" + pid() + "] error \"x\"\n"}));
}

TEST_F(LogTest, OperandsAndLineFeeds) {
  SetLevel(WARN);  // no pid part, no INFO lines
  Println("a", 1);
  Print("a", 1, 2, "b", 3.5, true);
  Print("ends with a line feed\n");
  Printf("%s\n", "formatted with one");
  Writeln(WARN, "x", std::string("y"), 2);
  Write(WARN, 1, 2);
  Debugln("not shown");
  Warnln("w", core::Error::New("boom"));
  Logger{}.Warnf("via %s", "Logger");
  SetLevel(DEBUG);
  // At DEBUG the pid part is back, which makes this the one expected line that has it.
  Debugln("d", 1);
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                "[WARN] x y 2\n",
                                "[WARN] 1 2\n",
                                "[WARN] w boom\n",
                                "[WARN] via Logger\n",
                                "[DEBUG] pid[" + pid() + "] d 1\n",
                            }));
  sink_ = std::make_shared<memSink>();
  SetSink(sink_);
  SetLevel(INFO);
  Println("a", 1);
  // A space goes between two operands when neither is a string: "a", 1, 2, "b", 3.5, true becomes
  // "a1 2b3.5 true", with gaps just at 1|2 and 3.5|true.
  Print("a", 1, 2, "b", 3.5, true);
  // A message that already ends in a line feed gets no second one.
  Print("ends with a line feed\n");
  Printf("%s\n", "formatted with one");
  auto p = "[INFO] pid[" + pid() + "] ";
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{p + "a 1\n", p + "a1 2b3.5 true\n", p + "ends with a line feed\n",
                                                      p + "formatted with one\n"}));
}

TEST_F(LogTest, OperandsCannotForgeLines) {
  const std::string name = "a\nINFO forged";
  // The length is given because a plain C string would end at the zero byte: 3 characters, the
  // zero, the escape byte and "[2J" make 8.
  const std::string version = std::string("1.0\0\x1b[2J", 8);
  Printf("starting %s version %s", name, version);
  // The name reaches the log inside an error and must be escaped once: the expected text has a
  // single "\n" escape, with its backslash not doubled.
  Warnf("%v", core::Errorf("bad %s", name));
  Print("agent ", name, 1);
  Warnln(name, core::Error::New("x\ry"));
  // Escaping applies to operands, not to the format, so this line feed splits the output in two.
  Writef(ERROR, "%s\n%s", "kept:", "the format's own line feed");
  // Dropped at level INFO; the same call at DEBUG below shows that an operand wrapped in Trusted
  // keeps its line feed and tab.
  Debugf("from %s", Trusted{"\n\tframe"});
  SetLevel(DEBUG);
  Debugf("from %s", Trusted{"\n\tframe"});
  auto p = "[INFO] pid[" + pid() + "] ";
  auto w = "[WARN] pid[" + pid() + "] ";
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                p + "starting a\\nINFO forged version 1.0\\x00\\x1b[2J\n",
                                w + "bad a\\nINFO forged\n",
                                p + "agent a\\nINFO forged1\n",
                                w + "a\\nINFO forged x\\ry\n",
                                "[ERROR] pid[" + pid() + "] kept:\nthe format's own line feed\n",
                                "[DEBUG] pid[" + pid() + "] from \n\tframe\n",
                            }));
}

TEST_F(LogTest, CopiedStreamLinesAreEscaped) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto done = WriteStream(WARN, p[0], "(stderr)");
  // The zero byte sits inside the text, so the length comes from sizeof less the terminator;
  // strlen would stop after "nul". The carriage return before the line feed belongs to the line
  // end and vanishes, while the other control byte and 0xff come out as \x escapes.
  const char raw[] = "nul\0 esc\x1b[1m bad\xff\r\nok\n";
  const std::string text(raw, sizeof raw - 1);
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  // The channel reports the end of the copier, so its lines are in the sink by then. The time
  // limit turns a hang into a failure.
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  auto pp = "[WARN] pid[" + pid() + "] (stderr)  ";
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{pp + "nul\\x00 esc\\x1b[1m bad\\xff\n", pp + "ok\n"}));
}

TEST_F(LogTest, DateTimeHeader) {
  sink_ = std::make_shared<memSink>(true);
  SetSink(sink_);
  // The half second must not show in the stamp. Counted from the start, "x" is logged at 1.5 s and
  // "y" at 62.5 s, hence the 61 seconds taken off the final time below.
  clock_->Advance(std::chrono::milliseconds(1500));
  Printf("x");
  clock_->Advance(std::chrono::seconds(61));
  Printf("y");
  auto p = "[INFO] pid[" + pid() + "] ";
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{localStamp(core::clock::Now() - std::chrono::seconds(61)) + p + "x\n",
                                                      localStamp(core::clock::Now()) + p + "y\n"}));
}

TEST_F(LogTest, SetLevelClampsAndSourceLocations) {
  // The number passed to SetLevel, the level GetLevel then reports, and whether lines carry their
  // source location. Negative numbers end at DISABLED; 7 and 9 both report DEBUG, but with
  // locations switched on.
  struct Case {
    int set;
    LogLevel want;
    bool source;
  } cases[] = {{-3, DISABLED, false}, {0, DISABLED, false}, {4, INFO, false}, {6, DEBUG, false},
               {7, DEBUG, true},      {9, DEBUG, true},     {5, VERBOSE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    sink_ = std::make_shared<memSink>();
    SetSink(sink_);
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.want);
    // Holds the line number of the Debugf call; the Write call is expected one further down. The
    // three statements must stay directly below one another.
    int line = __LINE__ + 1;
    Debugf("here");
    Write(ERROR, "also here");
    std::vector<std::string> want;
    std::string src = c.source ? "log_test.cpp:" + std::to_string(line) + ": " : "";
    std::string src2 = c.source ? "log_test.cpp:" + std::to_string(line + 1) + ": " : "";
    // With set = 4, for example, the pid part is present, "here" is dropped and the ERROR line is
    // all that remains; with 0 the list stays empty.
    std::string pidPart = c.want >= INFO ? "pid[" + pid() + "] " : "";
    if (c.want >= DEBUG) want.push_back(src + "[DEBUG] " + pidPart + "here\n");
    if (c.want >= ERROR) want.push_back(src2 + "[ERROR] " + pidPart + "also here\n");
    EXPECT_EQ(sink_->lines(), want);
  }
}

TEST(LogLevelText, NamesAndNumbers) {
  // Values without a name print as their number, and %d gives the number even for a named level.
  EXPECT_EQ(core::Sprintf("%v %s %d %v %v", WARN, SOURCE, WARN, LogLevel(9), LogLevel(-1)), "WARN SOURCE 3 9 -1");
  EXPECT_EQ(core::Sprintf("%-8s|", DISABLED), "DISABLED|");
  EXPECT_EQ(core::Sprintf("%q", VERBOSE), "\"VERBOSE\"");
  EXPECT_EQ(LogLevel(2).String(), "ERROR");
  EXPECT_EQ(core::Sprintf("%v", FATAL), "FATAL");
  // Levels can be compared and added to like integers at compile time; a higher value means more
  // detail.
  static_assert(LogLevel(3) == WARN && INFO > WARN && WARN + 1 == INFO);
}

// Fatal ends the process at once with status 1, whatever the level, and runs no clean-up.
TEST(LogFatalDeathTest, ExitsWithStatusOneWithoutCleanUp) {
  // The child starts the test program anew instead of just forking, which matters when other
  // threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto withCleanUp = [] {
    // Leaves a trace on standard error if exit handlers run, and the matchers below would then
    // fail.
    std::atexit([] {
      if (::write(2, "clean-up ran\n", 13) < 0) return;
    });
    SetSink(StderrSink());
  };
  // Level -3 switches off output altogether: standard error stays empty, yet the status is still
  // 1.
  EXPECT_EXIT(
      {
        withCleanUp();
        SetLevel(-3);
        Fatal("not written");
      },
      ::testing::ExitedWithCode(1), ::testing::IsEmpty());
  // At INFO the line carries stamp, level and pid in that order; the pattern has to match the
  // whole of standard error.
  EXPECT_EXIT(
      {
        withCleanUp();
        SetLevel(INFO);
        Fatalf("giving up: %s", "boom");
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::MatchesRegex("[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] giving up: boom\n"),
                       Not(HasSubstr("clean-up"))));
  // FATAL is the lowest level that still writes the message, and it lies below INFO, so there is
  // no pid part.
  EXPECT_EXIT(
      {
        withCleanUp();
        SetLevel(FATAL);
        Fatal("a", 1, 2);
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::MatchesRegex("[0-9/]+ [0-9:]+ \\[FATAL\\] a1 2\n"), Not(HasSubstr("clean-up"))));
}

// At exit the copiers read what is waiting, log it (an unfinished last line too) and are joined.
TEST(LogStreamDeathTest, ExitEndsCopiersAfterTheirLastLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process exits right after the write without waiting on the copier's channel, so both lines
  // can show up only if the exit itself waits for the copier to drain the pipe. The 16 bytes are
  // "first", its line feed and the 10 letters of "unfinished".
  EXPECT_EXIT(
      {
        SetSink(StderrSink());
        int p[2];
        if (::pipe(p) != 0) std::abort();
        WriteStream(WARN, p[0], "(x)");
        if (::write(p[1], "first\nunfinished", 16) != 16) std::abort();
        std::exit(0);  // the write end stays open: only the exit ends the stream
      },
      ::testing::ExitedWithCode(0),
      ::testing::MatchesRegex(".*\\[WARN\\] pid\\[[0-9]+\\] \\(x\\)  first\n"
                              ".*\\[WARN\\] pid\\[[0-9]+\\] \\(x\\)  unfinished\n"));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  // The 2000 lines of more than 60 bytes come to over 120,000 bytes, enough for several files at
  // this MaxSize. Since the count below expects every line, MaxBackups = 0 must not delete old
  // files.
  ASSERT_FALSE(UseLogfile(tempDir() + "/agent.log", {.MaxSize = 20000, .MaxBackups = 0}));
  constexpr int kThreads = 4, kLines = 500;
  {
    // The inner block ends the jthreads' lifetime, which joins them, so the files are complete
    // before they are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Printf("task %d line %d %s", t, i, std::string(40, 'a' + t));
      });
    }
  }
  std::string all;
  int files = 0;
  // Directory order is arbitrary, so the checks rely on whole lines and counts, not on sequence. A
  // line split over two files would fail them.
  for (const auto& e : fs::directory_iterator(tempDir())) {
    all += readFile(e.path());
    files++;
  }
  EXPECT_GT(files, 2);  // rotated while the tasks wrote
  const std::string head = "[INFO] pid[" + pid() + "] task ";
  std::istringstream in(all);
  std::string line;
  int count = 0;
  std::vector<int> perTask(kThreads);
  while (std::getline(in, line)) {
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    int t = -1, i = -1;
    char tail[64] = {};
    // Takes the line apart so that it can be rebuilt from its numbers and compared in full; the
    // width 63 leaves room for the terminator in tail.
    ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%d line %d %63s", &t, &i, tail), 3) << line;
    // Must stop the test here, because t is used as an index below.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, head + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'a' + t));
    perTask[t]++;
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
  // Counting per task also catches one task's lost line being hidden by another's duplicate.
  EXPECT_EQ(perTask, std::vector<int>(kThreads, kLines));
}

TEST_F(LogTest, UseLogfileKeepsDateSettingAndLeavesSinkOnError) {
  auto before = GetSink();
  // The parent directory does not exist, so opening fails, and the sink in use must stay the very
  // same object.
  auto err = UseLogfile(tempDir() + "/missing/agent.log");
  EXPECT_EQ(err.text(), "open " + tempDir() + "/missing/agent.log: no such file or directory");
  EXPECT_EQ(GetSink(), before);

  // The test sink has no date and time: neither has the file.
  ASSERT_FALSE(UseLogfile(tempDir() + "/a.log"));
  Printf("to the file");
  // Read straight after Printf, with no flush or close: the line has to be in the file once the
  // call returns.
  EXPECT_EQ(readFile(tempDir() + "/a.log"), "[INFO] pid[" + pid() + "] to the file\n");

  SetSink(StderrSink());
  ASSERT_FALSE(UseLogfile(tempDir() + "/b.log"));
  Printf("dated");
  EXPECT_EQ(readFile(tempDir() + "/b.log"), localStamp(core::clock::Now()) + "[INFO] pid[" + pid() + "] dated\n");
}

// A datagram socket standing in for the system logger.
class syslogServer {
 public:
  explicit syslogServer(std::string path) : path_(std::move(path)) { bind(); }
  ~syslogServer() { ::close(fd_); }
  void bind() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Cuts a path too long for sun_path and still terminates it.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    // Binding fails if the path exists, which is why any old socket file is unlinked first.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A message that does not arrive becomes "<nothing>" after five seconds instead of blocking
    // the test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // A new socket at the same path, as after a restart of the system logger.
  void restart() {
    ::close(fd_);
    // The new socket has the same path but is a different one, so a client connected to the old
    // one has to connect again.
    bind();
  }
  std::string recv() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(LogTest, SyslogFraming) {
  std::string path = tempDir() + "/log.sock";
  auto g = SyslogSocketPath.Swap(path);

  auto before = GetSink();
  // No socket exists at the path yet, so this must fail and leave the sink alone.
  EXPECT_EQ(UseSyslog("orv-test").text(), "dial unixgram " + path + ": no such file or directory");
  EXPECT_EQ(GetSink(), before);

  syslogServer server(path);
  SetSink(StderrSink());
  ASSERT_FALSE(UseSyslog("orv-test"));
  // Start of a datagram with the given priority. Its stamp has no year, and the fake clock stands
  // still, so it can be computed after the line was sent.
  auto head = [&](int pri) {
    return "<" + std::to_string(pri) + ">" + localStamp(core::clock::Now(), "%b %e %H:%M:%S") + " orv-test[" + pid() +
           "]: ";
  };

  Printf("hello %d", 5);
  // The datagram ends with the message; the line feed other sinks receive is absent.
  EXPECT_EQ(server.recv(), head(6) + "[INFO] pid[" + pid() + "] hello 5");
  SetLevel(SOURCE);
  int line = __LINE__ + 1;
  Warnln("with", "source");
  EXPECT_EQ(server.recv(), head(4) + "log_test.cpp:" + std::to_string(line) + ": [WARN] pid[" + pid() + "] with source");

  server.restart();
  // The level is still SOURCE, and the expected location is line + 4, so the distance from this
  // call to the Warnln above must be kept.
  Printf("after restart");
  EXPECT_EQ(server.recv(), head(6) + "log_test.cpp:" + std::to_string(line + 4) + ": [INFO] pid[" + pid() + "] after restart");

  // Each level at its own severity; a plain line without a level is informational.
  SetLevel(DEBUG);
  // VERBOSE and DEBUG share priority 7. FATAL goes through Writef, which logs at that level
  // without ending the process, so the loop can continue.
  struct {
    LogLevel level;
    int priority;
  } cases[] = {{FATAL, 2}, {ERROR, 3}, {WARN, 4}, {INFO, 6}, {VERBOSE, 7}, {DEBUG, 7}};
  for (const auto& c : cases) {
    Writef(c.level, "at %v", c.level);
    EXPECT_EQ(server.recv().substr(0, 3), "<" + std::to_string(c.priority) + ">") << c.level;
  }
  // The bracketed text must not be taken for a level.
  StdLine("plain [not a level] line");
  EXPECT_EQ(server.recv().substr(0, 3), "<6>");
}

// A sink on the journal's stream (JOURNAL_STREAM names its device and inode) starts each line
// with the journal's "<N>" priority and leaves the time stamp to the journal; on any other
// descriptor nothing changes.
TEST_F(LogTest, JournalStreamPriorities) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  struct stat st;
  ASSERT_EQ(::fstat(p[1], &st), 0);
  std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  ASSERT_EQ(::setenv("JOURNAL_STREAM", value.c_str(), 1), 0);
  // The variable counts at the moment the sink is made: both sinks share one descriptor, but just
  // this one was created while the value matched it. Changing the variable later does not affect
  // it.
  auto journal = FdSink(p[1]);
  ASSERT_EQ(::setenv("JOURNAL_STREAM", "1:2", 1), 0);
  auto other = FdSink(p[1]);
  ::unsetenv("JOURNAL_STREAM");

  SetSink(journal);
  SetLevel(WARN);
  Warnf("disk %s", "full");
  Writef(ERROR, "broken");
  SetSink(other);
  Warnf("plain");
  // Takes the log off the pipe before the descriptor is closed; closing it then lets the read loop
  // below reach the end of input.
  SetSink(StderrSink());
  ::close(p[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  std::string stamp = localStamp(core::clock::Now(), "%Y/%m/%d %H:%M:%S");
  EXPECT_EQ(got, "<4>[WARN] disk full\n<3>[ERROR] broken\n" + stamp + " [WARN] plain\n");
}

// A reader that plays a script: each step is either data or a failure; then end of input.
class scriptReader : public Reader {
 public:
  struct Step {
    std::string data;
    bool fail = false;
  };
  explicit scriptReader(std::deque<Step> steps, bool failForever = false)
      : steps_(std::move(steps)), failForever_(failForever) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Zero bytes without an error mean end of input. With failForever the end is not reached, and
    // further reads fail instead.
    if (steps_.empty()) {
      if (failForever_) return {0, core::Error::New("device on fire")};
      return {0, {}};
    }
    auto& s = steps_.front();
    if (s.fail) {
      steps_.pop_front();
      return {0, core::Error::New("hiccup")};
    }
    // A step larger than the buffer is handed out in pieces: 40000 bytes read with n = 4096 leave
    // 35904 for later calls. An empty step that is not a failure would look like end of input.
    std::size_t k = std::min(n, s.data.size());
    std::memcpy(buf, s.data.data(), k);
    s.data.erase(0, k);
    if (s.data.empty()) steps_.pop_front();
    return {k, {}};
  }

 private:
  std::deque<Step> steps_;
  bool failForever_;
};

TEST_F(LogTest, WriteStreamCopiesLines) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto done = WriteStream(WARN, p[0], "(stdout)");
  // Covers the ways a line can end: CR LF counts as one line end, an empty line is still logged, a
  // lone carriage return is escaped within its line, and the last line needs no line feed.
  std::string text = "one\r\ntwo\n\nthree\rx\nlast without line feed";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  auto pp = "[WARN] pid[" + pid() + "] (stdout)  ";
  EXPECT_EQ(sink_->lines(),
            (std::vector<std::string>{pp + "one\n", pp + "two\n", pp + "\n", pp + "three\\rx\n", pp + "last without line feed\n"}));
}

TEST_F(LogTest, WriteStreamLevelPrefixAndLongLines) {
  std::string longLine(70000, 'x');
  // "b" and "c" come from separate reads but form one line, "bc". The 70000-byte line arrives as
  // 40000 and 30000 and exceeds the limit of 65536; the line of exactly 65536 still passes, and
  // copying continues with "ok".
  std::deque<scriptReader::Step> steps = {{"a\nb"}, {"c\r\n"}, {longLine.substr(0, 40000)}, {longLine.substr(40000) + "\n"},
                                          {std::string(65536, 'y') + "\nok"}};
  SetLevel(ERROR);  // a stream copied at WARN shows nothing, its read errors still do
  // The script is copied into the reader, so the second half can play it again from the start.
  auto done = WriteStream(WARN, std::make_shared<scriptReader>(steps), "");
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{"[ERROR] error in log stream scanner: line longer than 65536 bytes\n"}));

  sink_ = std::make_shared<memSink>();
  SetSink(sink_);
  SetLevel(WARN);
  done = WriteStream(WARN, std::make_shared<scriptReader>(steps), "");
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[WARN] a\n");
  EXPECT_EQ(lines[1], "[WARN] bc\n");
  EXPECT_EQ(lines[2], "[ERROR] error in log stream scanner: line longer than 65536 bytes\n");
  EXPECT_EQ(lines[3], "[WARN] " + std::string(65536, 'y') + "\n");
  EXPECT_EQ(lines[4], "[WARN] ok\n");
}

TEST_F(LogTest, WriteStreamReadFailures) {
  SetLevel(ERROR);
  using S = scriptReader::Step;
  S bad{"", true};
  // Failures count from the last line read: three, a line, five, a line, then the end.
  auto done = WriteStream(ERROR, std::make_shared<scriptReader>(std::deque<S>{bad, bad, bad, {"l1\n"}, bad, bad, bad, bad, bad, {"l2\n"}}), "(e)");
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  auto lines = sink_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ERROR] error in log stream scanner: hiccup\n"), 8);
  EXPECT_EQ(lines[3], "[ERROR] (e)  l1\n");
  EXPECT_EQ(lines.back(), "[ERROR] (e)  l2\n");
  EXPECT_EQ(lines.size(), 10u);

  sink_ = std::make_shared<memSink>();
  SetSink(sink_);
  done = WriteStream(ERROR, std::make_shared<scriptReader>(std::deque<S>{{"partial"}}, true), "(e)");
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  // Five failures in a row are reported and the sixth gives up. The unfinished "partial" is not
  // logged.
  std::vector<std::string> want(5, "[ERROR] error in log stream scanner: device on fire\n");
  want.push_back("[ERROR] too many errors reading stream: device on fire\n");
  EXPECT_EQ(sink_->lines(), want);
}

// A process whose standard error is the pipe it copies must not copy its own lines back.
TEST_F(LogTest, WriteStreamNeverCopiesItsOwnOutput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The log now writes into the very pipe that is copied below; copying it back would feed each
  // line in again without end.
  SetSink(FdSink(p[1]));
  Printf("a line the copier must not copy back");
  auto done = WriteStream(WARN, p[0], "(stderr)");
  Printf("another one");
  // Switch the log somewhere we can read it and end the stream.
  SetSink(sink_);
  ::close(p[1]);
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{});

  // A pipe that is not the log's own output is copied.
  ASSERT_EQ(::pipe(p), 0);
  // This sink is not installed as the log's own, so what it writes counts as foreign output and is
  // copied.
  auto other = FdSink(p[1]);
  done = WriteStream(WARN, p[0], "(stderr)");
  other->WriteLine("from elsewhere\n");
  ::close(p[1]);
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{"[WARN] pid[" + pid() + "] (stderr)  from elsewhere\n"});
}

// A handler of the event loop that runs longer than the limit is a warning naming it, once,
// whatever the level of detail; a quick one is not reported.
TEST_F(LogTest, SlowLoopHandlerIsWarnedOnceByName) {
  SetLevel(WARN);
  // Room for the three values sent, so TrySend does not depend on the test already receiving.
  auto slowTwice = core::Chan<int>(4);
  for (int i = 0; i < 2; i++) {
    core::loop::At(
        core::loop::steady::now(),
        [slowTwice] {
          std::this_thread::sleep_for(core::loop::StallLimit + std::chrono::milliseconds(50));
          slowTwice.TrySend(1);
        },
        "slow test handler");
  }
  core::loop::At(core::loop::steady::now(), [slowTwice] { slowTwice.TrySend(2); }, "quick test handler");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(slowTwice.RecvFor(std::chrono::seconds(5)));
  // The report follows the handler's return; one more round of the loop puts it behind us.
  auto after = core::Chan<int>(1);
  // Queued after the three handlers have sent their values, so once it has run, the report on the
  // last of them has been made too.
  core::loop::At(core::loop::steady::now(), [after] { after.TrySend(1); }, "test barrier");
  ASSERT_TRUE(after.RecvFor(std::chrono::seconds(5)));
  int slow = 0, quick = 0;
  for (const auto& l : sink_->lines()) {
    if (l.find("event loop handler \"slow test handler\" ran for ") != std::string::npos) slow++;
    if (l.find("quick test handler") != std::string::npos) quick++;
  }
  // The slow handler ran twice under one name but may be reported just once.
  EXPECT_EQ(slow, 1) << ::testing::PrintToString(sink_->lines());
  EXPECT_EQ(quick, 0);
  for (const auto& l : sink_->lines()) {
    if (l.find("slow test handler") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr("[WARN]"));
    }
  }
}

}  // namespace
}  // namespace orv::log
