/*
 * Tests the agent's side of the process helper from the bytes up: the record streams, the
 * permission check, the choice of lookup, and lookups through a running helper. The wire tests
 * make streams with an Encoder or by hand and pass them to DecodeAll, so they start no process.
 * ChooserTest swaps the effective user ID and the event sender, so the choice does not depend on
 * the account running the tests and events are collected in memory. HelperTest runs fake_orvproc
 * in several modes to see what a lookup returns and logs when the answer is bad.
 */
#include "procclient/procclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/format.h"
#include "log/log.h"
#include "procclient/testutil/wiretest.h"
#include "procclient/wire.h"
#include "sys/ps/testutil/listener.h"
#include "testutil/basics.h"
#include "testutil/testutil.h"

namespace orv::procclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sys::ps::testutil::Listener;
using namespace std::chrono_literals;

// ---- the record streams -------------------------------------------------------------------------

using procclient::testutil::DecodeAll;

TEST(WireTest, RoundTripDescribesEachTypeOnce) {
  // Encode only builds bytes and never touches the descriptor, so -1 will do.
  wire::Encoder enc(-1);
  wire::GetProcessBindingsArgs a{12, 1, "mysqld", true};
  wire::GetProcessBindingsResponse r{{"127.0.0.1:3306", "[::1]:3306"}, "HN=0123456789ab"};
  std::string bytes = enc.Encode(a.ToRecord());
  // A second value of the same type: it must add no second description, and its negative pid must
  // survive the trip through unsigned bytes.
  bytes += enc.Encode(wire::GetProcessBindingsArgs{-5, 0, "", false}.ToRecord());
  bytes += enc.Encode(r.ToRecord());
  // Counts the places where s occurs in the stream so far; the search resumes one byte after each
  // match.
  auto count = [&](const std::string& s) {
    int n = 0;
    for (auto p = bytes.find(s); p != std::string::npos; p = bytes.find(s, p + 1)) n++;
    return n;
  };
  // Names stand in descriptions and not in values, so one occurrence for two values proves that
  // the description was not repeated.
  EXPECT_EQ(count(wire::kGetProcessBindingsArgs), 1);
  EXPECT_EQ(count("NameForLog"), 1);
  EXPECT_EQ(count("ORVP"), 1);

  auto got = DecodeAll(bytes);
  // Three values and the closing error; the two descriptions are taken in by the decoder and do
  // not show up as results.
  ASSERT_EQ(got.size(), 4u);
  auto [a1, e1] = wire::GetProcessBindingsArgs::From(got[0].first);
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(std::tie(a1.Pid, a1.Ppid, a1.NameForLog, a1.SortBinds), std::tie(a.Pid, a.Ppid, a.NameForLog, a.SortBinds));
  EXPECT_EQ(wire::GetProcessBindingsArgs::From(got[1].first).first.Pid, -5);
  auto [r1, e3] = wire::GetProcessBindingsResponse::From(got[2].first);
  ASSERT_FALSE(e3) << e3.text();
  EXPECT_EQ(r1.Bind, r.Bind);
  EXPECT_EQ(r1.Namespace, r.Namespace);
  EXPECT_EQ(got[3].second, wire::ErrClosed) << "the end at a record boundary";

  // A record of another type, or of the right name with a field of the wrong kind, is refused.
  EXPECT_THAT(wire::GetVersionResponse::From(got[2].first).second.text(), HasSubstr("unexpected record"));
  // The type name is right, but Bind holds a text where a list of texts is expected.
  wire::Record odd{wire::kGetProcessBindingsResponse, {{"Bind", std::string("x")}}};
  EXPECT_THAT(wire::GetProcessBindingsResponse::From(odd).second.text(), HasSubstr("wrong kind"));
  EXPECT_EQ(wire::GetVersionResponse::From(wire::ErrorRecord("boom")).second.text(), "orv-proc: boom");
}

// Written out by hand rather than through the Encoder, so that the byte order is checked
// independently: 258 gives the bytes 02 01 00 00.
std::string u32(std::uint32_t v) { return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)}; }
std::string str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }
// The length counts the payload alone, not its own four bytes.
std::string frame(const std::string& p) { return u32(static_cast<std::uint32_t>(p.size())) + p; }

TEST(WireTest, DecoderRefusesMalformedStreams) {
  // The magic and version 1; the cases below put it first so that they get past the header check
  // and fail later.
  const std::string hdr = "ORVP\x01";
  // One type with a list field, described as type 1.
  const std::string desc = frame("D\x01" + str("T") + "\x01" + str("L") + "L");
  // A hand-made stream and a part of the error text it must end with. In the text length case, the
  // count of 1 passes because 6 bytes are left and 6 / 4 is 1; the length of 50 then fails against
  // the 2 bytes that follow it.
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"bad magic", "ORVX\x01", "bad stream header"},
      {"other version", "ORVP\x02", "unsupported stream version 2"},
      {"oversized frame", hdr + u32(wire::kMaxResponse + 1), "exceeds the limit of 1048576"},
      {"empty frame", hdr + u32(0), "empty frame"},
      {"frame cut short", hdr + u32(100) + "D", "truncated record"},
      {"unknown frame kind", hdr + frame("X"), "unknown frame kind"},
      {"value before description", hdr + frame(std::string("V\x01", 2)), "undescribed type"},
      {"list count beyond the frame", hdr + desc + frame(std::string("V\x01", 2) + u32(1000000)), "bad field value"},
      {"text length beyond the frame", hdr + desc + frame(std::string("V\x01", 2) + u32(1) + u32(50) + "ab"),
       "bad field value"},
      {"trailing bytes", hdr + desc + frame(std::string("V\x01", 2) + u32(0) + "zz"), "trailing bytes"},
      {"bool of 2", hdr + frame("D\x01" + str("T") + "\x01" + str("B") + "b") + frame(std::string("V\x01\x02", 3)),
       "bad field value"},
      {"field kind unknown", hdr + frame("D\x01" + str("T") + "\x01" + str("B") + "q"), "unknown field kind"},
      {"type described twice", hdr + desc + desc, "type described twice"},
      {"name length beyond the frame", hdr + frame("D\x01" + u32(70000) + "T"), "bad type description"},
  };
  for (const auto& c : cases) {
    // DecodeAll stops at the first error, so the last result is the refusal.
    auto got = DecodeAll(c.bytes);
    ASSERT_FALSE(got.empty());
    EXPECT_THAT(got.back().second.text(), HasSubstr(c.want)) << c.name;
  }

  // Every cut of a good stream is an error, never a value made up from what is there.
  wire::Encoder enc(-1);
  // Header, description and one value, so the cuts fall inside each of these and also on the
  // boundaries between them.
  std::string good = enc.Encode(wire::GetProcessBindingsResponse{{"127.0.0.1:1", "[::1]:2"}, "LX=a"}.ToRecord());
  for (std::size_t n = 0; n < good.size(); n++) {
    auto got = DecodeAll(good.substr(0, n));
    EXPECT_TRUE(got.back().second) << "cut at " << n;
    // A single result means that no value came out before the error. A cut just after the header
    // or the description counts too: it gives the closed-stream error.
    EXPECT_EQ(got.size(), 1u) << "cut at " << n;
  }
}

// ---- the permission check and the choice of lookup ----------------------------------------------

TEST(CheckExePermissionsTest, OwnerReadAndExecuteOnly) {
  ::orv::testutil::TempDir dir;
  // In want, "%s" stands for the path, which is filled in below. 04500 is accepted because the
  // set-user-ID bit lies outside the nine permission bits that are compared.
  struct Case {
    mode_t mode;
    std::string want;  // "" for success
  } cases[] = {
      {0500, ""},
      {04500, ""},
      {0700, "File permissions for \"%s\" are \"rwx------\" and expected \"r-x------\""},
      {0555, "File permissions for \"%s\" are \"r-xr-xr-x\" and expected \"r-x------\""},
      {0510, "are \"r-x--x---\""},
      {0400, "are \"r--------\""},
  };
  for (const auto& c : cases) {
    std::string path = dir / core::Sprintf("helper-%o", c.mode);
    ::orv::testutil::WriteFile(path, "#!/bin/sh\n", c.mode);
    // Sets the exact mode again, since the umask can take bits away from the mode given when a
    // file is created.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto err = CheckExePermissions(path);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // Only the patterns with a "%s" go through Sprintf; the shorter ones are compared as they
      // are.
      std::string want = c.want.find("%s") != std::string::npos ? core::Sprintf(c.want, path) : c.want;
      EXPECT_THAT(err.text(), HasSubstr(want)) << std::oct << c.mode;
    }
  }
  EXPECT_THAT(CheckExePermissions(dir / "missing").text(),
              HasSubstr(core::Sprintf("Could not stat() file %q: ", dir / "missing")));
}

// The arguments of one sendEvent call, kept for the checks.
struct sentEvent {
  std::uint64_t host;
  std::string type, level, message;
};

// Catches the events a lookup choice sends and gives each test its own directory and context. The
// members' order matters: events is declared before sendGuard, so it is destroyed after the guard
// whose function writes to it.
class ChooserTest : public ::testing::Test {
 protected:
  std::vector<sentEvent> events;
  core::Var<std::function<void(std::uint64_t, const std::string&, const std::string&, const std::string&)>>::Override
      sendGuard = sendEvent.Swap([this](std::uint64_t h, const std::string& t, const std::string& l, const std::string& m) {
        events.push_back({h, t, l, m});
      });
  ::orv::testutil::TempDir dir;
  core::Signal ctx = core::Signal::New();
  // Ends a helper that a test leaves running, also when an ASSERT has left the test early.
  void TearDown() override { ctx.Close(); }
};

// The helper path does not exist, so an event or an empty answer here would show that the path was
// looked at although the agent is root.
TEST_F(ChooserTest, RootUsesTheInProcessLookupWithoutStartingTheHelper) {
  auto uid = effectiveUID.Swap([] { return uid_t{0}; });
  // Port 0 lets the kernel pick a free port; Addrs() gives the address to expect.
  auto l = Listener::Start({"127.0.0.1:0"});
  ASSERT_TRUE(l->Ok()) << l->Err();
  auto lookup = GetProcessBindings(ctx, dir / "no-such-helper", 1);
  EXPECT_EQ(sys::ps::String(lookup(l->Pid(), 1, "probe", false)), l->Addrs()[0]);
  EXPECT_EQ(helperPid(lookup), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(ChooserTest, MisconfiguredHelperWarnsSendsTheCriticalEventAndFindsNothing) {
  // A fixed user ID other than 0 leads to the permission check even when the tests run as root.
  auto uid = effectiveUID.Swap([] { return uid_t{1000}; });
  std::string helper = dir / "orv-proc";
  ::orv::testutil::WriteFile(helper, "#!/bin/sh\nexit 0\n", 0700);
  // A real listener, so that finding nothing below comes from the refused helper and not from a
  // process without sockets.
  auto l = Listener::Start({"127.0.0.1:0"});
  ASSERT_TRUE(l->Ok()) << l->Err();
  ::orv::testutil::LogCapture logs(log::INFO);
  auto lookup = GetProcessBindings(ctx, helper, 42);
  std::string msg = core::Sprintf("File permissions for %q are \"rwx------\" and expected \"r-x------\"", helper);
  // Exactly one line, and an ASSERT because the next checks index into the list.
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Text();
  EXPECT_THAT(logs.Lines()[0], HasSubstr("[WARN] "));
  EXPECT_THAT(logs.Lines()[0], HasSubstr("] Process Helper Misconfigured: " + msg + "\n"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].host, 42u);
  EXPECT_EQ(events[0].type, "Process Helper Misconfigured");
  EXPECT_EQ(events[0].level, "crit");
  EXPECT_EQ(events[0].message, msg);
  // The lookup is still callable after the refusal; it answers none with and without sorting.
  EXPECT_EQ(lookup(l->Pid(), 1, "probe", false), std::nullopt);
  EXPECT_EQ(lookup(l->Pid(), 1, "probe", true), std::nullopt);
}

// ---- lookups through a helper --------------------------------------------------------------------

TEST_F(ChooserTest, HelperAnswersAndIsStartedAgainAfterItExits) {
  auto uid = effectiveUID.Swap([] { return uid_t{1000}; });
  std::string helper = dir / "orv-proc";
  // A private copy of the real helper, so the mode can be changed without touching the built
  // program.
  std::filesystem::copy_file(::orv::testutil::Program("orv-proc"), helper);
  ASSERT_EQ(::chmod(helper.c_str(), 0500), 0);
  auto l = Listener::Start({"[::1]:0", "127.0.0.1:0"});
  ASSERT_TRUE(l->Ok()) << l->Err();
  ::orv::testutil::LogCapture logs(log::INFO);
  auto lookup = GetProcessBindings(ctx, helper, 42);
  EXPECT_TRUE(events.empty()) << events[0].message;
  EXPECT_EQ(helperPid(lookup), 0) << "not started before the first lookup";

  EXPECT_EQ(sys::ps::String(lookup(l->Pid(), 1, "probe", false)), l->Addrs()[0] + "," + l->Addrs()[1]);
  EXPECT_EQ(sys::ps::String(lookup(l->Pid(), 1, "probe", true)), l->Addrs()[1] + "," + l->Addrs()[0]);
  // Remembered to kill this very process and to compare with its successor.
  pid_t first = helperPid(lookup);
  ASSERT_GT(first, 0);
  EXPECT_THAT(logs.Text(), HasSubstr("orv-proc process helper version " ORV_VERSION " build # Built "));
  // The helper's standard error is copied into the log by a thread of its own: its line may come
  // after the answer.
  EXPECT_TRUE(::orv::testutil::Eventually(
      [&] {
        auto lines = logs.Lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& s) {
          return s.find("orv-proc  ") != std::string::npos && s.find("GPB found ") != std::string::npos;
        });
      },
      30s))
      << "the helper's log comes through:\n" << logs.Text();

  ::kill(first, SIGKILL);
  // The exit is noticed some time after the signal, so the pid is polled until it reads 0.
  EXPECT_TRUE(::orv::testutil::Eventually([&] { return helperPid(lookup) == 0; }, 30s));
  EXPECT_THAT(logs.Text(), HasSubstr("Process Helper finished with exit code: signal: killed"));

  // The next lookup must start a new helper by itself and give the same answer as before.
  EXPECT_EQ(sys::ps::String(lookup(l->Pid(), 1, "probe", false)), l->Addrs()[0] + "," + l->Addrs()[1]);
  pid_t second = helperPid(lookup);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  auto lines = logs.Lines();
  // The version is logged once for each start, so two lines mean exactly two starts; the lookups
  // in between reused the running helper.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& s) { return s.find("orv-proc process helper version") != std::string::npos; }),
            2);

  // Closing the context ends the helper, and no new one starts.
  ctx.Close();
  EXPECT_TRUE(::orv::testutil::Eventually([&] { return helperPid(lookup) == 0; }, 30s));
  // Without a helper the lookup answers none instead of waiting.
  EXPECT_EQ(lookup(l->Pid(), 1, "probe", false), std::nullopt);
  EXPECT_THAT(logs.Text(), HasSubstr(core::Sprintf("Process Helper exec %q failed: context canceled", helper)));
}

// mode is the argument given to fake_orvproc, want the printed bindings and warning a part of the
// log, empty where no warning may appear. The oversized case announces 2097152 bytes, twice
// kMaxResponse.
TEST(HelperTest, BadAnswersAreErrorsNotCrashes) {
  struct Case {
    std::string mode, want, warning;
  } cases[] = {
      {"good", "HN=0123456789ab@(127.0.0.1:1)", ""},
      {"noversion", "", "Process Helper GetVersion decoding failed: stream closed"},
      {"truncated", "", "Process Helper GetProcessBindings decoding failed: truncated record"},
      {"oversized", "", "Process Helper GetProcessBindings decoding failed: record of 2097152 bytes exceeds the limit"},
      {"error", "", "Process Helper GetProcessBindings decoding failed: orv-proc: no such thing"},
      {"wrongtype", "", "Process Helper GetProcessBindings decoding failed: unexpected record"},
      {"badbind", "", ""},
  };
  ::orv::testutil::TempDir dir;
  for (const auto& c : cases) {
    // Each mode gets a small script, because a helper is named by its path alone. The exec
    // replaces the shell, so the process started is the one that answers.
    std::string helper = dir / c.mode;
    ::orv::testutil::WriteFile(helper, "#!/bin/sh\nexec " + ::orv::testutil::Program("fake_orvproc") + " " + c.mode + "\n", 0500);
    auto ctx = core::Signal::New();
    ::orv::testutil::LogCapture logs(log::INFO);
    {
      auto lookup = newHelperLookup(ctx, helper);
      EXPECT_EQ(sys::ps::String(lookup(10, 1, "x", false)), c.want) << c.mode;
      if (!c.warning.empty()) {
        EXPECT_THAT(logs.Text(), HasSubstr(c.warning)) << c.mode;
      }
      // Ends the helper before the lookup that owns it goes out of scope.
      ctx.Close();
    }
    // Looked at after the lookup is gone, so that a warning logged while the helper ends counts as
    // well.
    if (c.warning.empty()) {
      EXPECT_THAT(logs.Text(), Not(HasSubstr("[WARN]"))) << c.mode;
    }
  }

  // With container discovery switched off in the agent, a labelled answer counts for nothing.
  sys::ps::DisableNamespaces();
  auto ctx = core::Signal::New();
  {
    // Uses the script the loop left in dir for the "good" mode, whose answer carries the label
    // HN=0123456789ab and was accepted above.
    auto lookup = newHelperLookup(ctx, dir / "good");
    EXPECT_EQ(lookup(10, 1, "x", false), std::nullopt);
    ctx.Close();
  }
  // The switch holds for the whole process, so it is set back for the tests that follow.
  sys::ps::EnableNamespaces();
}

}  // namespace
}  // namespace orv::procclient
