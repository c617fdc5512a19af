// Unit tests of the main routine's pieces: the hand-off report encoding, the parent variable,
// the pid file, the runtime tuning list and the stop event text.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <thread>

#include "../../tools/localservice/service.h"
#include "agent/agent.h"
#include "agent/internal.h"
#include "agent/report.h"
#include "checksum/checksum.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/format.h"
#include "optionset/optionset.h"
#include "provider/api/api.h"
#include "provider/env/env.h"
#include "supervisor/instance/instance.h"
#include "testutil/testutil.h"
#include "xnet/xnet.h"

namespace orv::agent {
namespace {

namespace file = provider::file;
using ::testing::HasSubstr;

// An in-memory stream.
class memStream : public file::Reader, public file::Writer {
 public:
  explicit memStream(std::string data = {}) : data_(std::move(data)) {}
  // Hands out at most n bytes from the read position and reports EOF only once everything was
  // consumed, so a short last read still succeeds and the call after it gets the EOF.
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= data_.size()) return {0, file::ErrEOF};
    std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return {k, {}};
  }
  // Appends without moving the read position, so a test can write records first and then read them
  // back from the first byte on the same stream.
  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    data_.append(buf, n);
    return {n, {}};
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Big-endian, the byte order of the report: u16(258) gives the bytes 1 and 2. The braces build the
// string from a list of characters, so zero bytes are kept.
std::string u16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string u32(std::size_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A text as the type description holds it: two bytes of length, then the characters.
std::string str(const std::string& s) { return u16(s.size()) + s; }

TEST(AgentReport, RoundTripDescribesTheTypeOnce) {
  memStream s;
  reportWriter w(s);
  ASSERT_FALSE(w.Write({"md5a", "sha-a", "1.2.3"}));
  // Offset at which the second record starts; the checks below look only from there on.
  std::size_t first = s.data().size();
  ASSERT_FALSE(w.Write({"md5b", "", "1.2.4"}));
  // The second record carries no description: it is only the value frame.
  EXPECT_EQ(s.data()[first], 'V');
  EXPECT_EQ(s.data().find("SumSha256", first), std::string::npos);

  reportReader r(s);
  programSpec a, b, c;
  ASSERT_FALSE(r.Read(&a));
  ASSERT_FALSE(r.Read(&b));
  EXPECT_EQ(a.Sum, "md5a");
  EXPECT_EQ(a.SumSha256, "sha-a");
  EXPECT_EQ(a.Version, "1.2.3");
  EXPECT_EQ(b.Sum, "md5b");
  EXPECT_EQ(b.SumSha256, "");
  EXPECT_EQ(b.Version, "1.2.4");
  // The stream ends between two records here, which is a plain EOF; an end inside a frame is
  // "unexpected EOF", as the broken streams below show.
  EXPECT_EQ(r.Read(&c), file::ErrEOF);
}

TEST(AgentReport, ReaderMatchesFieldsByNameAndSkipsUnknownOnes) {
  // Another writer's layout: fields reordered, an extra text field and a field of a kind this
  // reader does not know, Sum missing.
  std::string t = str("programSpec") + u16(4) + str("Version") + "\x01" + str("Extra") + "\x01" + str("Blob") +
                  "\x07" + str("SumSha256") + "\x01";
  // The values follow in the order of the description, each after its own four-byte length. That
  // length is what lets the reader step over the field of unknown kind 7. The blob starts with a
  // zero byte, so its size 4 is given explicitly; as a plain literal it would be empty.
  std::string v = u32(5) + "2.0.0" + u32(3) + "xyz" + u32(4) + std::string("\0\1\2\3", 4) + u32(6) + "abcdef";
  memStream s("T" + u32(t.size()) + t + "V" + u32(v.size()) + v);
  reportReader r(s);
  programSpec got;
  ASSERT_FALSE(r.Read(&got));
  EXPECT_EQ(got.Version, "2.0.0");
  EXPECT_EQ(got.SumSha256, "abcdef");
  // A field the description does not mention keeps its initial empty value and is no error.
  EXPECT_EQ(got.Sum, "");
}

TEST(AgentReport, BrokenStreams) {
  memStream full;
  ASSERT_FALSE(reportWriter(full).Write({"m", "s", "1.0.0"}));
  const std::string bytes = full.data();
  // Length of the whole description frame: one kind byte, four length bytes, then the payload.
  // Only the two low length bytes (3 and 4) are read, which is enough while the description stays
  // below 65536 bytes. The unsigned casts keep a byte above 127 from turning negative.
  const std::size_t described = 5 + ((std::size_t(static_cast<unsigned char>(bytes[3])) << 8) |
                                     static_cast<unsigned char>(bytes[4]));

  struct Case {
    std::string name;
    std::string data;
    std::string want;  // error text
  };
  // Three bytes cannot hold a description: read as a text, "ab" would announce a name of 0x6162 =
  // 24930 bytes with a single byte left.
  std::string badType = "T" + u32(3) + "abc";
  // Well formed, with a name and zero fields, so that the name is the only thing the reader can
  // object to.
  std::string otherType = str("other") + u16(0);
  // The cut at 9 bytes leaves the five-byte frame header and four bytes of payload. The huge frame
  // consists of a header alone: its error must come from the announced length, since an attempt to
  // read the payload would end in "unexpected EOF" instead.
  std::vector<Case> cases = {
      {"empty stream", "", "EOF"},
      {"cut inside the description", bytes.substr(0, 9), "unexpected EOF"},
      {"cut inside the value", bytes.substr(0, bytes.size() - 2), "unexpected EOF"},
      {"description only", bytes.substr(0, described), "EOF"},
      {"unknown frame", "X" + u32(0), "unknown frame kind 0x58"},
      {"value first", "V" + u32(0), "value before its type description"},
      {"malformed description", badType, "malformed type description"},
      {"another type", "T" + u32(otherType.size()) + otherType + "V" + u32(0), "type mismatch: got other, want programSpec"},
      {"huge frame", "T" + u32(kMaxReportFrame + 1), "frame of 1048577 bytes exceeds the limit of 1048576"},
  };
  // Each case gets a new reader, because a reader remembers the type description it has seen and
  // would carry it into the next stream.
  for (const auto& c : cases) {
    memStream s(c.data);
    reportReader r(s);
    programSpec got;
    EXPECT_EQ(r.Read(&got).text(), c.want) << c.name;
  }
}

TEST(AgentParentVar, StartedOnlyByAValueForThisProcessOrItsParent) {
  // Builds the variable's text for a process id: the head "parent:<pid>", then the MD5 of exactly
  // that head.
  auto value = [](long long pid) {
    std::string head = core::Sprintf("parent:%d", pid);
    return head + ",sum:" + checksum::MD5Hex(head);
  };
  // Ties the helper above to the real encoder; the cases below mean something only while both
  // agree on the form.
  EXPECT_EQ(parentVarValue(), value(::getpid()));

  struct Case {
    std::string value;
    bool started, same;
  };
  const std::string parent = value(::getppid());
  // The process id and the checksum are tried separately: one value has a matching checksum but a
  // foreign id, others have the parent's id with a wrong, empty or absent checksum. Only this
  // process's own id sets the second result.
  std::vector<Case> cases = {
      {"", false, false},
      {value(::getpid()), true, true},
      {parent, true, false},
      {value(::getpid() + 100000), false, false},  // copied from another process
      {core::Sprintf("parent:%d,sum:%s", ::getppid(), checksum::MD5Hex("parent:1")), false, false},
      {core::Sprintf("parent:%d,sum:", ::getppid()), false, false},
      {core::Sprintf("parent:x%d", ::getppid()), false, false},
      {"garbage", false, false},
  };
  for (const auto& c : cases) {
    // An empty case value stands for an unset variable, so the lookup answers nullopt rather than
    // an empty text.
    auto g = provider::env::lookupEnv.Swap([&](const std::string& name) -> std::optional<std::string> {
      if (name == kParentVar && !c.value.empty()) return c.value;
      return std::nullopt;
    });
    auto [started, same] = startedBySupervisor();
    EXPECT_EQ(started, c.started) << c.value;
    EXPECT_EQ(same, c.same) << c.value;
  }
}

TEST(AgentHelpers, BaseNameAndTuningList) {
  std::vector<std::pair<std::string, std::string>> bases = {
      {"/usr/local/bin/orv-keeper", "orv-keeper"}, {"orv-keeper", "orv-keeper"}, {"/a/b/", "b"},
      {"///", "/"}, {"", "."}};
  for (const auto& [in, want] : bases) EXPECT_EQ(baseName(in), want) << in;

  struct Case {
    std::string current;
    std::string want;
  };
  // Entries are trimmed, blank ones dropped and repeated ones kept once, at their first place. The
  // defaults are appended in the given order, but one already listed stays where it is:
  // "async_preempt=off, x=y" gains only release_memory=eager.
  std::vector<Case> cases = {
      {"", "release_memory=eager,async_preempt=off"},
      {" a=1 , ,b=2,", "a=1,b=2,release_memory=eager,async_preempt=off"},
      {"async_preempt=off, x=y", "async_preempt=off,x=y,release_memory=eager"},
      {"a,a , a", "a,release_memory=eager,async_preempt=off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeTuningList(c.current, {kTuneReleaseMemory, kTuneAsyncPreempt}), c.want) << c.current;
  }
}

// The process-wide options parsed from args, restored afterwards.
class AgentOptions : public ::testing::Test {
 protected:
  // Parses args as a command line and installs the result as the current options. The program name
  // goes in front because the parser is given a full argument vector. A failed assertion leaves
  // only this function, not the calling test.
  void use(std::vector<std::string> args) {
    args.insert(args.begin(), "orv-keeper");
    auto g = optionset::osArgs.Swap(args);
    auto [o, err] = config::Options();
    ASSERT_FALSE(err) << err.text();
    SetOpts(o);
  }
  // The options are process-wide, so they are cleared for the tests that run next.
  void TearDown() override { SetOpts(nullptr); }
  testutil::TempDir dir;
};

// Names in a directory without "." and "..", in the order readdir gives them. A directory that
// cannot be opened yields an empty list too.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

TEST_F(AgentOptions, PidFileIsReplacedInOneRenameAndLeavesNothingBehind) {
  // Neither "run" nor "sub" exists yet, so the first write has to create both levels.
  const std::string pidDir = dir.Path() + "/run/sub";
  use({"--pid-dir=" + pidDir});
  ASSERT_EQ(pidfilePath(), pidDir + "/orv-keeper.pid");

  ASSERT_FALSE(writeCustomPidfile(4242));
  EXPECT_EQ(testutil::ReadFile(pidfilePath()), "4242\n");
  ASSERT_FALSE(writePidfile());
  EXPECT_EQ(testutil::ReadFile(pidfilePath()), core::Sprintf("%d\n", ::getpid()));
  EXPECT_THAT(entries(pidDir), ::testing::ElementsAre("orv-keeper.pid"));
  struct stat st;
  ASSERT_EQ(::stat(pidfilePath().c_str(), &st), 0);
  // Neither group nor others may write the pid file.
  EXPECT_EQ(st.st_mode & 0022, 0u);

  // A reader holding the old file sees it whole: the new content arrives as a new file.
  std::ifstream old(pidfilePath());
  ASSERT_FALSE(writeCustomPidfile(77));
  std::string seen;
  std::getline(old, seen);
  // The line is read only after the replacement, through the descriptor opened before it;
  // rewriting the file in place would show 77 here.
  EXPECT_EQ(seen, std::to_string(::getpid()));
  EXPECT_EQ(testutil::ReadFile(pidfilePath()), "77\n");

  removePidfile();
  EXPECT_TRUE(entries(pidDir).empty());
  removePidfile();  // a missing file is fine
}

TEST_F(AgentOptions, FailedPidFileWriteLeavesNoTemporaryFile) {
  use({"--pid-dir=" + dir.Path()});
  // The rename cannot replace a directory.
  ASSERT_EQ(::mkdir(pidfilePath().c_str(), 0755), 0);
  // Everything up to the rename succeeds, so this takes the error path on which a temporary file
  // already exists and must be removed.
  auto err = writeCustomPidfile(1);
  EXPECT_TRUE(err);
  // The one entry left is the directory created above under the pid file's name.
  EXPECT_THAT(entries(dir.Path()), ::testing::ElementsAre("orv-keeper.pid"));

  // A pid directory that cannot be created.
  std::ofstream(dir.Path() + "/plain") << "x";
  // "plain" is a regular file, so no directory can be made below it.
  use({"--pid-dir=" + dir.Path() + "/plain/sub"});
  EXPECT_TRUE(writeCustomPidfile(1));
}

// The temporary pid file is a new file of the daemon's own: a link planted at its name is
// neither followed nor removed, and the write fails.
TEST_F(AgentOptions, PidFileTemporaryIsNeverALinkOrAnOldFile) {
  use({"--pid-dir=" + dir.Path()});
  const std::string victim = dir.Path() + "/victim";
  testutil::WriteFile(victim, "keep\n", 0644);
  std::string planted;
  // Fetched before the swap, so that the replacement can pass calls on without calling itself.
  auto real = file::openFile.Get();
  // Plants the link at the last moment, between the choice of the temporary name and its opening,
  // and only for the first such name.
  auto g = file::openFile.Swap([&](const std::string& path, int flags, mode_t perm, mode_t dirPerm) {
    if (path.find(".tmp.") != std::string::npos && planted.empty()) {
      planted = path;
      EXPECT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
    return real(path, flags, perm, dirPerm);
  });
  EXPECT_TRUE(writeCustomPidfile(99));
  // Had the link been followed, this file would now hold "99".
  EXPECT_EQ(testutil::ReadFile(victim), "keep\n");
  struct stat st;
  // lstat looks at the link itself, not at its target.
  EXPECT_EQ(::lstat(planted.c_str(), &st), 0) << "someone else's file is left alone";
  EXPECT_NE(::stat(pidfilePath().c_str(), &st), 0);
}

// The log directory is checked like the daemon's other directories: one that others may write
// to is refused before anything is opened in it.
TEST_F(AgentOptions, LogDirectoryOthersMayWriteIsRefused) {
  const std::string logDir = dir.Path() + "/logs";
  ASSERT_EQ(::mkdir(logDir.c_str(), 0700), 0);
  // A separate chmod, because the umask may strip the write bits from the mode given to mkdir.
  ASSERT_EQ(::chmod(logDir.c_str(), 0777), 0);
  use({"--log-type=file", "--log-dir=" + logDir});
  auto err = logInit();
  // Finding the text at position 0 is a prefix check; the reason after the colon is left open.
  EXPECT_EQ(err.text().rfind("refusing log directory " + logDir + ": ", 0), 0u) << err.text();
  struct stat st;
  EXPECT_NE(::stat((logDir + "/orv-keeper.log").c_str(), &st), 0);
}

TEST_F(AgentOptions, StopEventText) {
  use({});
  const std::string v = config::Options().first->Version();
  struct Case {
    bool stopped;
    std::optional<std::string> reason;
    std::string want;
  };
  // The flag picks the subject, "service" or "orv-keeper". An absent reason and an empty one both
  // leave out the colon.
  std::vector<Case> cases = {
      {true, "signal received (terminated)", "service " + v + " stopped: signal received (terminated)"},
      {false, "signal received (interrupt)", "orv-keeper " + v + " stopped: signal received (interrupt)"},
      {false, std::nullopt, "orv-keeper " + v + " stopped"},
      {true, "", "service " + v + " stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(stopEventText(c.stopped, c.reason), c.want);
}

// A new executable that hangs, as a child of this test process.
provider::ps::ProcessPtr startHangingChild() {
  provider::ps::ProcAttr attr;
  attr.Env = provider::env::read(std::vector<std::string>{"HANDOFF_STUB_MODE=hang"});
  auto [child, err] = provider::ps::startProcess(ORV_BUILD_DIR "/handoff_stub", std::vector<std::string>{"handoff_stub"},
                                                 attr);
  // ASSERT cannot be used in a function that returns a value, so callers check the returned child
  // themselves.
  EXPECT_FALSE(err) << err.text();
  return child;
}

TEST(AgentHandoff, BlankVersionOrSumFailsAndDropsTheChild) {
  struct Case {
    std::string sum, version, want;
  };
  for (const auto& c : std::vector<Case>{{"", "1.0.0", "syncWithChild called with blank sum"},
                                         {"abc", "", "syncWithChild called with blank version"}}) {
    auto child = startHangingChild();
    ASSERT_TRUE(child);
    EXPECT_EQ(syncWithChild(child, c.sum, c.version, {}, false).text(), c.want);
    // The stub never ends by itself, so Wait returns with "killed" only because syncWithChild
    // killed it; the child is still there for the caller to reap.
    auto [state, err] = child->Wait();
    ASSERT_FALSE(err);
    EXPECT_EQ(state->String(), "signal: killed");
  }
}

TEST(AgentHandoff, ReportReadingThatHangsEndsWithTheChild) {
  testutil::LogCapture logs;
  // With a fake clock the 15 second watchdog fires when the test says so.
  auto fake = std::make_shared<core::clock::FakeClock>();
  auto g = core::clock::provider.Swap(fake);
  // The write end stays open here, as it would in a grandchild of the new process: the pipe
  // never ends, but the child's own end (its pidfd) ends the reading once the watchdog kills it.
  auto [r, w, err] = file::pipe();
  ASSERT_FALSE(err);
  auto child = startHangingChild();
  ASSERT_TRUE(child);

  core::Error result;
  auto done = std::make_shared<core::Signal>(core::Signal::New());
  // Runs in a thread because the call blocks until the reading ends. The pipe end is captured as r
  // = r since a structured binding cannot be captured portably by a default capture.
  std::thread t([&, r = r, done] {
    result = syncWithChild(child, "sum", "1.0.0", {r, nullptr}, false);
    done->Close();
  });
  // The timer must exist before the clock moves; advanced earlier, the clock would leave the
  // watchdog counting its 15 seconds from the later time.
  ASSERT_TRUE(fake->WaitForTimers(1));  // the watchdog
  fake->Advance(std::chrono::seconds(15));
  bool ended = done->WaitFor(std::chrono::seconds(10));
  if (!ended) {
    // Not ended by the child's end: the forced close after twice the wait still ends it.
    fake->Advance(std::chrono::seconds(15));
  }
  // The thread writes result, so it is read only after the join.
  t.join();
  EXPECT_TRUE(ended) << "the reading waited for the forced close";
  EXPECT_EQ(result.text(), "child didn't show up in 15s");
  EXPECT_THAT(logs.Text(), HasSubstr("child process exited with signal: killed (err = <nil>)"));
  (void)w;
}

// Once the run phase binds the senders, an instance's "Restart Loop" event goes through the
// queued event sender to the service.
TEST(AgentEvents, RestartLoopEventReachesTheService) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  localservice::Options o;
  o.token = o.ctlToken = token;
  o.tokenSource = localservice::Options::TokenSource::Option;
  localservice::Service svc(o);
  ASSERT_FALSE(svc.Start());
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  auto base = apiclient::APIBaseURL.Swap(svc.BaseURL() + "/api");
  auto events = provider::api::Events.Swap(provider::api::NewEventsService(apiclient::NewClient(token)));
  // Swapped only so that the previous sender returns when the test ends; bindEventSenders replaces
  // the value set here.
  auto restore = supervisor::instance::sendEvent.Swap(supervisor::instance::logEvent);

  bindEventSenders();
  const std::string msg = "orv-os-metrics repeatedly exited on its own: exit status 3";
  EXPECT_EQ(supervisor::instance::sendEvent(42, "Restart Loop", "warn", msg).size(), 32u) << "queued, with a UUID";

  httplib::Client ctl("127.0.0.1", svc.Port());
  ctl.set_bearer_token_auth(token);
  std::string seen;
  // The event is delivered in the background, so the service is polled: up to 250 rounds with 20
  // ms pauses, about 5 seconds.
  for (int i = 0; i < 250 && seen.find(msg) == std::string::npos; i++) {
    if (auto r = ctl.Get(std::string(localservice::kCtlPrefix) + "/events")) seen = r->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Parsing without exceptions turns a malformed or empty answer into a discarded value, which the
  // next assertion reports together with the text.
  auto j = apiclient::Json::parse(seen, nullptr, false);
  ASSERT_TRUE(j.is_object() && j.contains("data")) << seen;
  // Exactly one entry: the event is neither lost nor delivered twice.
  ASSERT_EQ(j["data"].size(), 1u) << seen;
  const auto& ev = j["data"][0]["event"];
  EXPECT_EQ(ev.value("type", ""), "Restart Loop") << seen;
  EXPECT_EQ(ev.value("level", ""), "warn") << seen;
  EXPECT_EQ(ev.value("message", ""), msg) << seen;
  EXPECT_EQ(ev.value("host", 0u), 42u) << seen;
  svc.Stop();
}

}  // namespace
}  // namespace orv::agent
