#include "supervisor/program/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include <algorithm>
#include <filesystem>

#include "core/format.h"
#include "supervisor/program/testutil/testutil.h"
#include "sys/errors.h"
#include "testutil/basics.h"

namespace orv::supervisor::program {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
namespace tu = ::orv::supervisor::program::testutil;

const std::string kName = "orv-sample-agent";
const std::string kPath1 = "/agents/orv-sample-agent/1.0";
const std::string kPath2 = "/agents/orv-sample-agent/2.0";

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t permOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Records the protocol calls and answers as told.
class recordingController : public UpdateController {
 public:
  bool install = true, commit = true;
  std::vector<std::string> calls;
  bool Commit(core::Error err) override {
    calls.push_back("Commit(" + (err ? err.text() : std::string()) + ")");
    return commit && !err;
  }
  bool Install(core::Error err) override {
    calls.push_back("Install(" + (err ? err.text() : std::string()) + ")");
    return install && !err;
  }
  void UpdateRequired(bool required) override { calls.push_back(required ? "UpdateRequired(true)" : "UpdateRequired(false)"); }
};

class countingSubscriber : public UpdateSubscriber {
 public:
  int updates = 0;
  void ProgramUpdated() override { updates++; }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg->installDir = tmp / "bin";
    cfg->downloadDir = tmp / "download";
    cfg->cdnURI = host.URI();
    ASSERT_EQ(::mkdir(cfg->installDir.c_str(), 0755), 0);
    v1 = tu::SampleAgentBytes();
    ASSERT_GT(v1.size(), 1000u) << "the sample agent is built as " << tu::SampleAgentPath();
    // A second release: the same program with bytes appended after its image.
    v2 = v1 + "\nrelease 2.0\n";
    sum1 = tu::Sha256Hex(v1);
    sum2 = tu::Sha256Hex(v2);
    host.Put(kPath1, v1);
    host.Put(kPath2, v2);
  }
  void TearDown() override {
    for (auto& p : started) EXPECT_TRUE(p->Kill().WaitFor(std::chrono::seconds(10)));
  }

  ProgramPtr make() { return newProgram(kName, std::make_shared<checksum::sha256Hash>(), cfg); }
  std::string exe() const { return cfg->installDir + "/" + kName; }
  std::string cached(const std::string& sum) const { return cfg->downloadDir + "/" + kName + "." + sum.substr(0, 6); }
  std::string installed() const { return orv::testutil::ReadFile(exe()); }

  // A program with release 1.0 installed.
  ProgramPtr withRelease1() {
    auto prg = make();
    auto [subs, err] = prg->SetRelease("1.0", sum1, kPath1, nullptr);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(installed(), v1);
    return prg;
  }

  // A locked lock file like the instance manager hands over.
  file::FilePtr lockFile(const std::string& base) {
    auto [f, err] = file::openFile(tmp / ("locks/" + base), O_RDONLY | O_CREAT, 0400, 0755);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(f->Lock(nullptr, 0));
    return f;
  }

  orv::testutil::TempDir tmp;
  tu::DownloadHost host;
  std::shared_ptr<tu::ProgramConfig> cfg = std::make_shared<tu::ProgramConfig>();
  std::string v1, v2, sum1, sum2;
  std::vector<process::ProcessPtr> started;
};

TEST(ProgramURLTest, SanitizeURL) {
  struct row {
    std::string base, path, want;
  } rows[] = {
      {"https://cdn.example/", "/agents/x/1.0", "https://cdn.example/agents/x/1.0"},
      {"https://cdn.example/", "/agents//x", "https://cdn.example/agents/x"},
      {"https://cdn.example", "////x", "https://cdn.example//x"},
      // Replacement scans left to right without overlap: three slashes leave two.
      {"http://h", "/a///b", "http://h/a//b"},
      {"https://user:secret@cdn.example:8443/base", "/x?token=1#frag", "https://cdn.example:8443/base/x"},
  };
  for (auto& r : rows) {
    auto [url, err] = sanitizeURL(r.base, r.path);
    EXPECT_FALSE(err) << r.base << r.path << ": " << err.text();
    EXPECT_EQ(url, r.want) << r.base << r.path;
  }
  auto [url, err] = sanitizeURL("http://[::1", "/x");
  EXPECT_THAT(err.text(), StartsWith("error sanitizing download URL (http://[::1/x): "));
}

// A fresh program downloads, verifies and installs; an update keeps the previous executable in
// the cache, so going back to it needs no download.
TEST_F(ProgramTest, DownloadInstallUpdateAndCachedRollForward) {
  tu::LogCapture logs(log::INFO);
  auto prg = make();
  EXPECT_EQ(prg->Sum(), "");
  auto sub = std::make_shared<countingSubscriber>();
  prg->AddSubscriber(sub);
  prg->AddSubscriber(sub);
  EXPECT_EQ(prg->SubscriberCount(), 1u);

  auto ctl = std::make_shared<recordingController>();
  auto [subs, err] = prg->SetRelease("1.0", sum1, kPath1, ctl);
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(ctl->calls, ElementsAre("UpdateRequired(true)", "Install()", "Commit()"));
  EXPECT_EQ(subs.size(), 1u);
  EXPECT_EQ(sub->updates, 1);
  EXPECT_EQ(installed(), v1);
  EXPECT_EQ(permOf(exe()), 0700u);
  EXPECT_EQ(permOf(cfg->downloadDir), 0700u);
  EXPECT_EQ(prg->Sum(), sum1);
  EXPECT_EQ(prg->CDNPath(), kPath1);
  EXPECT_EQ(host.Requests(kPath1), 1);
  // The verified download stays cached beside the installed copy.
  EXPECT_THAT(listDir(cfg->downloadDir), ElementsAre(kName + "." + sum1.substr(0, 6)));
  EXPECT_THAT(listDir(cfg->installDir), ElementsAre(kName));
  auto what = core::Sprintf("orv-sample-agent version 1.0 (%s)", sum1);
  EXPECT_EQ(logs.Matching("queue download of " + what).size(), 1u);
  EXPECT_EQ(logs.Matching("starting download of " + what).size(), 1u);
  EXPECT_EQ(logs.Matching("completed download of " + what).size(), 1u);
  EXPECT_EQ(logs.Matching("updated orv-sample-agent to 1.0 (" + sum1 + ")").size(), 1u);

  // The same release again: nothing to do.
  ctl = std::make_shared<recordingController>();
  std::tie(subs, err) = prg->SetRelease("1.0", sum1, kPath1, ctl);
  EXPECT_FALSE(err);
  EXPECT_THAT(ctl->calls, ElementsAre("UpdateRequired(false)"));
  EXPECT_EQ(host.Requests(kPath1), 1);

  // Update to 2.0: both releases are cached.
  std::tie(subs, err) = prg->SetRelease("2.0", sum2, kPath2, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(installed(), v2);
  EXPECT_THAT(listDir(cfg->downloadDir),
              UnorderedElementsAre(kName + "." + sum1.substr(0, 6), kName + "." + sum2.substr(0, 6)));
  EXPECT_THAT(listDir(cfg->installDir), ElementsAre(kName));
  EXPECT_EQ(permOf(cached(sum1)), 0600u);
  EXPECT_EQ(sub->updates, 2);

  // Back to 1.0: found in the cache, not downloaded.
  std::tie(subs, err) = prg->SetRelease("1.0", sum1, kPath1, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(installed(), v1);
  EXPECT_EQ(host.Requests(kPath1), 1);
  EXPECT_EQ(logs.Matching("using cached " + what).size(), 1u);

  // A new program sees the installed release's checksum.
  EXPECT_EQ(make()->Sum(), sum1);
  prg->RemoveSubscriber(sub);
  EXPECT_EQ(prg->SubscriberCount(), 0u);
}

// Of a program's cached releases only the one installed and the one it replaced stay after an
// update; partial downloads and other programs' files are not touched.
TEST_F(ProgramTest, OnlyTheInstalledAndTheReplacedReleaseStayCached) {
  auto prg = withRelease1();
  const std::string v3 = v1 + "\nrelease 3.0\n", sum3 = tu::Sha256Hex(v3);
  host.Put("/agents/orv-sample-agent/3.0", v3);
  const std::string stale = kName + ".abc123", partial = kName + ".tmp-12345", other = "orv-other.abcdef";
  for (const auto& f : {stale, partial, other}) orv::testutil::WriteFile(cfg->downloadDir + "/" + f, "x", 0600);

  auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(listDir(cfg->downloadDir),
              UnorderedElementsAre(other, kName + "." + sum1.substr(0, 6), kName + "." + sum2.substr(0, 6), partial));

  std::tie(subs, err) = prg->SetRelease("3.0", sum3, "/agents/orv-sample-agent/3.0", nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(installed(), v3);
  EXPECT_THAT(listDir(cfg->downloadDir),
              UnorderedElementsAre(other, kName + "." + sum2.substr(0, 6), kName + "." + sum3.substr(0, 6), partial));

  // The rollback to the release before comes from the cache.
  std::tie(subs, err) = prg->SetRelease("2.0", sum2, kPath2, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(installed(), v2);
  EXPECT_EQ(host.Requests(kPath2), 1);
}

TEST_F(ProgramTest, CorruptedCacheFileIsDownloadedAgain) {
  ASSERT_FALSE(file::mkdirAll(cfg->downloadDir, 0700));
  orv::testutil::WriteFile(cached(sum1), "not the release", 0600);
  auto prg = make();
  auto [subs, err] = prg->SetRelease("1.0", sum1, kPath1, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(host.Requests(kPath1), 1);
  EXPECT_EQ(installed(), v1);
  EXPECT_THAT(listDir(cfg->downloadDir), ElementsAre(kName + "." + sum1.substr(0, 6)));
}

// Download failures of every kind leave no file behind and the installed release in place.
TEST_F(ProgramTest, FailedDownloadsLeaveNothingAndKeepTheInstalledRelease) {
  // A stalled body ends at the download's time limit, here shortened.
  auto g = file::httpGet.Swap([](const std::string& uri, core::Duration, const file::BodyFunc& body) {
    return file::HttpGet(uri, std::chrono::milliseconds(300), body);
  });
  struct row {
    const char* name;
    tu::DownloadHost::Fault fault;
    std::string want, detail;
  } rows[] = {
      {"404", tu::DownloadHost::Fault::NotFound,
       "error downloading orv-sample-agent: got status 404 for uri " + host.URI() + "agents/orv-sample-agent/2.0", ""},
      {"500", tu::DownloadHost::Fault::ServerError, "error downloading orv-sample-agent: got status 500 for uri ", ""},
      {"truncated", tu::DownloadHost::Fault::Truncated, "error downloading orv-sample-agent: Get ",
       "transfer closed with"},
      {"slow", tu::DownloadHost::Fault::Slow, "error downloading orv-sample-agent: Get ", "Client.Timeout exceeded"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A program of its own for each: one that failed twice would hold the release back.
    auto prg = withRelease1();
    host.SetFault(kPath2, r.fault);
    auto ctl = std::make_shared<recordingController>();
    auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, ctl);
    EXPECT_THAT(err.text(), StartsWith(r.want));
    EXPECT_THAT(err.text(), HasSubstr(r.detail));
    EXPECT_NE(core::As<ErrInstallAborted>(err), nullptr);
    ASSERT_EQ(ctl->calls.size(), 2u);
    EXPECT_THAT(ctl->calls[1], StartsWith("Install(" + r.want));
    EXPECT_THAT(listDir(cfg->downloadDir), ElementsAre(kName + "." + sum1.substr(0, 6)));
    EXPECT_EQ(installed(), v1);
    EXPECT_EQ(prg->Sum(), sum1);
  }
}

// Polls of a release that keeps failing: downloaded on the first, second, fourth, eighth...;
// another release at once; nothing logged on a poll that holds it back.
TEST_F(ProgramTest, FailedReleaseIsHeldBackForDoublingPolls) {
  auto prg = withRelease1();
  host.SetFault(kPath2, tu::DownloadHost::Fault::ServerError);
  tu::LogCapture logs(log::INFO);
  std::vector<int> tried;
  for (int poll = 0; poll < 10; poll++) {
    const int before = host.Requests(kPath2);
    auto ctl = std::make_shared<recordingController>();
    auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, ctl);
    ASSERT_TRUE(err);
    if (host.Requests(kPath2) > before) {
      tried.push_back(poll);
      EXPECT_FALSE(core::Is(err, ErrDownloadHeldBack)) << err.text();
    } else {
      EXPECT_TRUE(core::Is(err, ErrDownloadHeldBack)) << err.text();
      EXPECT_EQ(ctl->calls, (std::vector<std::string>{"UpdateRequired(true)", "Install(" + ErrDownloadHeldBack.text() + ")"}));
    }
  }
  EXPECT_EQ(tried, (std::vector<int>{0, 1, 3, 7}));
  EXPECT_EQ(logs.Matching("queue download of orv-sample-agent version 2.0").size(), 4u);
  auto said = logs.Matching("download of orv-sample-agent version 2.0 (" + sum2 + ") failed");
  ASSERT_EQ(said.size(), 4u);
  EXPECT_THAT(said[3], HasSubstr("failed (4 in a row); next try after 8 poll(s) or an hour"));
  EXPECT_EQ(installed(), v1);

  // Another release: tried at once; then the first one again, mended, installed at once.
  const std::string v3 = v1 + "\nrelease 3.0\n";
  host.Put("/agents/orv-sample-agent/3.0", v3);
  host.SetFault("/agents/orv-sample-agent/3.0", tu::DownloadHost::Fault::NotFound);
  auto [s3, e3] = prg->SetRelease("3.0", tu::Sha256Hex(v3), "/agents/orv-sample-agent/3.0", nullptr);
  EXPECT_FALSE(core::Is(e3, ErrDownloadHeldBack)) << e3.text();
  EXPECT_EQ(host.Requests("/agents/orv-sample-agent/3.0"), 1);
  host.SetFault(kPath2, tu::DownloadHost::Fault::None);
  auto [s2, e2] = prg->SetRelease("2.0", sum2, kPath2, nullptr);
  EXPECT_FALSE(e2) << e2.text();
  EXPECT_EQ(installed(), v2);
}

TEST(DownloadBackoffTest, WaitsDoubleUpToAnHourAndEndWithAnotherRelease) {
  using namespace std::chrono_literals;
  DownloadBackoff b;
  EXPECT_FALSE(b.Hold("a", 0s));
  EXPECT_EQ(b.Failed("a", 0s), 1);
  EXPECT_FALSE(b.Hold("a", 15s));  // one poll later
  EXPECT_EQ(b.Failed("a", 15s), 2);
  EXPECT_TRUE(b.Hold("a", 30s));
  EXPECT_TRUE(b.Hold("b", 30s) == false);  // another release is not held
  EXPECT_FALSE(b.Hold("a", 45s));
  for (int i = 3; i <= 40; i++) b.Failed("a", 100s);
  EXPECT_EQ(b.Failed("a", 100s), std::int64_t{1} << 30);  // the count stops doubling
  EXPECT_TRUE(b.Hold("a", 100s + 59min));
  EXPECT_FALSE(b.Hold("a", 100s + 60min));  // an hour since the last failure
  EXPECT_EQ(b.Failed("b", 200s), 1);        // another release starts again from one poll
  EXPECT_FALSE(b.Hold("b", 215s));
  b.Failed("b", 215s);
  b.Succeeded();
  EXPECT_FALSE(b.Hold("b", 216s));
}

TEST_F(ProgramTest, WrongChecksumLeavesNoFileAndTheInstalledExecutable) {
  auto prg = withRelease1();
  host.Put(kPath2, v1 + "tampered");
  // A controller that goes on although the download failed: the program still stops.
  struct goOn : recordingController {
    bool Install(core::Error err) override {
      recordingController::Install(err);
      return true;
    }
  };
  auto go = std::make_shared<goOn>();
  tu::LogCapture logs(log::INFO);
  auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, go);
  EXPECT_EQ(err.text(), core::Sprintf("bad signature for orv-sample-agent version 2.0: %s wanted: %s",
                                      tu::Sha256Hex(v1 + "tampered"), sum2));
  EXPECT_EQ(core::As<ErrInstallAborted>(err), nullptr);
  EXPECT_EQ(logs.Matching("program orv-sample-agent unable to proceed").size(), 1u);
  EXPECT_THAT(listDir(cfg->downloadDir), ElementsAre(kName + "." + sum1.substr(0, 6)));
  EXPECT_EQ(installed(), v1);
  EXPECT_EQ(prg->Sum(), sum1);
}

// A refused commit puts the previous executable back and keeps the new release in the cache;
// a refused install changes nothing.
TEST_F(ProgramTest, RefusedInstallOrCommitKeepsThePreviousExecutable) {
  auto prg = withRelease1();
  auto sub = std::make_shared<countingSubscriber>();
  prg->AddSubscriber(sub);

  auto ctl = std::make_shared<recordingController>();
  ctl->install = false;
  auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, ctl);
  EXPECT_EQ(err.text(), "aborted");
  EXPECT_NE(core::As<ErrInstallAborted>(err), nullptr);
  EXPECT_THAT(ctl->calls, ElementsAre("UpdateRequired(true)", "Install()"));
  EXPECT_EQ(installed(), v1);
  const auto both = UnorderedElementsAre(kName + "." + sum1.substr(0, 6), kName + "." + sum2.substr(0, 6));
  EXPECT_THAT(listDir(cfg->downloadDir), both);

  ctl = std::make_shared<recordingController>();
  ctl->commit = false;
  std::tie(subs, err) = prg->SetRelease("2.0", sum2, kPath2, ctl);
  EXPECT_EQ(err.text(), "aborted");
  EXPECT_NE(core::As<ErrInstallAborted>(err), nullptr);
  EXPECT_THAT(ctl->calls, ElementsAre("UpdateRequired(true)", "Install()", "Commit()"));
  EXPECT_EQ(host.Requests(kPath2), 1);  // the second attempt found it in the cache
  EXPECT_EQ(installed(), v1);
  EXPECT_EQ(permOf(exe()), 0700u);
  EXPECT_THAT(listDir(cfg->downloadDir), both);
  EXPECT_THAT(listDir(cfg->installDir), ElementsAre(kName));
  EXPECT_EQ(orv::testutil::ReadFile(cached(sum2)), v2);
  EXPECT_EQ(permOf(cached(sum2)), 0600u);
  EXPECT_EQ(prg->Sum(), sum1);
  EXPECT_TRUE(subs.empty());
  EXPECT_EQ(sub->updates, 0);
}

TEST_F(ProgramTest, ValidationAndNoUpgrades) {
  auto prg = make();
  auto ctl = std::make_shared<recordingController>();
  EXPECT_EQ(prg->SetRelease("1.0", "", kPath1, ctl).second.text(),
            "SetRelease called with empty sum for orv-sample-agent version 1.0");
  EXPECT_EQ(prg->SetRelease("1.0", sum1, "", ctl).second.text(),
            "SetRelease called with an empty cdnPath for orv-sample-agent version 1.0 (" + sum1 + ")");
  EXPECT_THAT(ctl->calls, IsEmpty());

  // No upgrades and nothing installed: nothing is downloaded, and nothing can start.
  cfg->noUpgrades = true;
  auto [subs, err] = prg->SetRelease("1.0", sum1, kPath1, ctl);
  EXPECT_FALSE(err);
  EXPECT_THAT(ctl->calls, ElementsAre("UpdateRequired(false)"));
  EXPECT_EQ(host.TotalRequests(), 0);
  EXPECT_EQ(prg->CDNPath(), kPath1);
  auto lock = lockFile("orv-sample-agent_1");
  auto [p, rerr] = prg->Run({"--host-id=1"}, nullptr, lock);
  EXPECT_EQ(p, nullptr);
  EXPECT_THAT(rerr.text(), StartsWith(core::Sprintf(
                               "version (\"1.0\") and/or checksum (\"\") missing for %q; noUpgrades=true; Stat() failed: ",
                               exe())));
  EXPECT_EQ(host.TotalRequests(), 0);
  EXPECT_FALSE(exists(exe()));

  // An installed executable of unknown release: its size and mode are in the message.
  orv::testutil::WriteFile(exe(), "#!/bin/sh\n", 0755);
  auto other = make();
  std::tie(p, rerr) = other->Run({"--host-id=1"}, nullptr, lock);
  EXPECT_EQ(rerr.text(), core::Sprintf("version (\"\") and/or checksum (%q) missing for %q; noUpgrades=true "
                                       "size=10 exeMode=\"-rwxr-xr-x\"",
                                       tu::Sha256Hex("#!/bin/sh\n"), exe()));
}

// Argument 0, arguments, environment and descriptors of a started agent, and its standard
// error in the log.
TEST_F(ProgramTest, RunStartsTheAgentWithTheFixedLayout) {
  auto prg = withRelease1();
  tu::LogCapture logs(log::INFO);
  const std::string report = tmp / "report";
  auto environ = env::Read({"SAMPLE_AGENT_REPORT=" + report, "SAMPLE_AGENT_MAX_SECONDS=60", "__ORV_SUPERVISOR=old"});
  auto lock = lockFile("orv-sample-agent_42");
  auto [p, err] = prg->Run({"--host-id=42", "--config-file=/etc/a.conf,/etc/b.conf"}, environ, lock);
  ASSERT_FALSE(err) << err.text();
  started.push_back(p);
  EXPECT_EQ(p->Args(), (std::vector<std::string>{kName, "--host-id=42", "--config-file=/etc/a.conf,/etc/b.conf"}));
  EXPECT_EQ(p->Name(), exe());
  ASSERT_TRUE(logs.WaitFor("[orv-sample-agent_42 initlog] orv-sample-agent: started pid", std::chrono::seconds(10)));
  EXPECT_THAT(logs.Matching("initlog]")[0],
              HasSubstr(core::Sprintf("[WARN] pid[%d] [orv-sample-agent_42 initlog] orv-sample-agent: started pid %d "
                                      "for host 42",
                                      ::getpid(), p->Pid())));
  EXPECT_FALSE(lock->Close());

  auto reports = tu::ReadReports(report);
  ASSERT_EQ(reports.size(), 1u);
  auto& r = reports[0];
  EXPECT_EQ(r.pid, p->Pid());
  EXPECT_EQ(r.argv0, kName);
  EXPECT_THAT(r.args, ElementsAre("--host-id=42", "--config-file=/etc/a.conf,/etc/b.conf"));
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"__ORV_SUPERVISOR", "streams:1"}}));
  ASSERT_EQ(r.fds.size(), 4u);
  EXPECT_EQ(r.fds[0], "r /dev/null");
  EXPECT_EQ(r.fds[1], "r /dev/null");
  EXPECT_THAT(r.fds[2], StartsWith("w pipe:["));
  EXPECT_EQ(r.fds[3], "r " + tmp / "locks/orv-sample-agent_42");
  EXPECT_EQ(r.lock, "3 held");

  // The agent's last words reach the log too.
  EXPECT_TRUE(p->Kill().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(logs.WaitFor("[orv-sample-agent_42 initlog] orv-sample-agent: terminated", std::chrono::seconds(10)));
}

// A damaged installed executable is replaced before the next start, from the cache.
TEST_F(ProgramTest, CorruptedInstalledExecutableIsReplacedAtStart) {
  auto prg = withRelease1();
  orv::testutil::WriteFile(exe(), "damaged", 0700);
  tu::LogCapture logs(log::INFO);
  auto lock = lockFile("orv-sample-agent_7");
  auto [p, err] = prg->Run({"--host-id=7"}, env::Read({"SAMPLE_AGENT_MAX_SECONDS=60"}), lock);
  ASSERT_FALSE(err) << err.text();
  started.push_back(p);
  EXPECT_TRUE(logs.WaitFor("[orv-sample-agent_7 initlog] orv-sample-agent: started pid", std::chrono::seconds(10)));
  EXPECT_EQ(logs.Matching(core::Sprintf("wrong signature for orv-sample-agent: %s wanted: %s", tu::Sha256Hex("damaged"),
                                        sum1))
                .size(),
            1u);
  EXPECT_EQ(logs.Matching("using cached orv-sample-agent version 1.0").size(), 1u);
  EXPECT_EQ(host.Requests(kPath1), 1);
  EXPECT_EQ(installed(), v1);
  EXPECT_EQ(permOf(exe()), 0700u);
}

// Installing into a directory that is missing or read-only fails; nothing is half installed.
TEST_F(ProgramTest, InstallDirectoryMissingOrReadOnly) {
  {
    SCOPED_TRACE("missing");
    auto saved = cfg->installDir;
    cfg->installDir = tmp / "no/such/dir";
    auto prg = make();
    tu::LogCapture logs(log::INFO);
    auto [subs, err] = prg->SetRelease("1.0", sum1, kPath1, nullptr);
    EXPECT_NE(core::As<ErrInstallAborted>(err), nullptr);
    EXPECT_THAT(err.text(), HasSubstr("no such file or directory"));
    // Refused before anything is downloaded.
    EXPECT_EQ(logs.Matching("[ERROR] pid[").size(), 1u);
    EXPECT_EQ(logs.Matching("refusing agent install directory " + cfg->installDir + ": ").size(), 1u);
    EXPECT_EQ(host.TotalRequests(), 0);
    EXPECT_FALSE(exists(cfg->installDir));
    EXPECT_EQ(prg->Sum(), "");
    cfg->installDir = saved;
  }
  {
    // An executable in a directory others may write could be swapped between its check and its
    // start: neither installing nor running happens there.
    SCOPED_TRACE("writable by others");
    auto prg = withRelease1();
    ASSERT_EQ(::chmod(cfg->installDir.c_str(), 0777), 0);
    const std::string want = "refusing agent install directory " + cfg->installDir + ": it is writable by group or others";
    auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, nullptr);
    EXPECT_THAT(err.text(), HasSubstr(want));
    auto [proc, rerr] = prg->Run({"--host-id=1"}, nullptr, nullptr);
    EXPECT_EQ(proc, nullptr);
    EXPECT_THAT(rerr.text(), HasSubstr(want));
    EXPECT_EQ(installed(), v1);
    ASSERT_EQ(::chmod(cfg->installDir.c_str(), 0755), 0);
  }
  {
    // The agent runs as root here, which writes into read-only directories anyway: the file
    // system's answer is simulated for the install directory.
    SCOPED_TRACE("read-only");
    auto prg = withRelease1();
    const std::string dir = cfg->installDir;
    auto ro = [dir](const std::string& p) { return p.compare(0, dir.size() + 1, dir + "/") == 0; };
    auto g1 = file::renameFile.Swap([ro](const std::string& from, const std::string& to) -> core::Error {
      if (ro(from) || ro(to)) return sys::PathError("rename", to, EROFS);
      return file::Rename(from, to);
    });
    auto g2 = file::removeFile.Swap([ro](const std::string& p) -> core::Error {
      if (ro(p)) return sys::PathError("remove", p, EROFS);
      return file::Remove(p);
    });
    auto g3 = file::chmodFile.Swap([ro](const std::string& p, mode_t m) -> core::Error {
      if (ro(p)) return sys::PathError("chmod", p, EROFS);
      return file::Chmod(p, m);
    });
    auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, nullptr);
    EXPECT_NE(core::As<ErrInstallAborted>(err), nullptr);
    EXPECT_THAT(err.text(), HasSubstr("read-only file system"));
    EXPECT_EQ(installed(), v1);
    EXPECT_EQ(prg->Sum(), sum1);
  }
}

// A File whose writes fail with ENOSPC once the simulated disk is full.
class fullDiskFile : public file::File {
 public:
  fullDiskFile(file::FilePtr f, std::shared_ptr<std::int64_t> room) : f_(std::move(f)), room_(std::move(room)) {}
  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    if (static_cast<std::int64_t>(n) > *room_) return {0, sys::PathError("write", f_->Name(), ENOSPC)};
    *room_ -= static_cast<std::int64_t>(n);
    return f_->Write(buf, n);
  }
  core::Result<std::size_t> Read(char* buf, std::size_t n) override { return f_->Read(buf, n); }
  core::Error Close() override { return f_->Close(); }
  core::Error Lock(file::LockCallback cb, int ms) override { return f_->Lock(std::move(cb), ms); }
  std::string Name() const override { return f_->Name(); }
  int OsFile() const override { return f_->OsFile(); }
  core::Result<std::vector<std::string>> Readdirnames(int n) override { return f_->Readdirnames(n); }
  core::Result<std::int64_t> Seek(std::int64_t o, int w) override { return f_->Seek(o, w); }
  core::Result<file::FileInfo> Stat() override { return f_->Stat(); }
  core::Error TryLock() override { return f_->TryLock(); }
  core::Error Unlock() override { return f_->Unlock(); }

 private:
  file::FilePtr f_;
  std::shared_ptr<std::int64_t> room_;
};

// New files in the install directory get room for `room` bytes in all; the free-space check is
// told there is plenty (the disk fills after it, as when another writer takes the room).
struct fullDisk {
  fullDisk(const std::string& installDir, std::int64_t room)
      : room(std::make_shared<std::int64_t>(room)),
        temp(file::temp.Swap([installDir, r = this->room](const std::string& dir,
                                                          const std::string& pattern) -> core::Result<file::FilePtr> {
          auto [f, err] = file::Temp(dir, pattern);
          if (err || dir != installDir) return {f, err};
          return {std::make_shared<fullDiskFile>(f, r), {}};
        })),
        free(file::freeSpace.Swap([](const std::string&) -> core::Result<std::uint64_t> { return {1ull << 40, {}}; })) {}
  std::shared_ptr<std::int64_t> room;
  core::Var<std::function<core::Result<file::FilePtr>(const std::string&, const std::string&)>>::Override temp;
  core::Var<std::function<core::Result<std::uint64_t>(const std::string&)>>::Override free;
};

// The disk fills up while the new executable is copied: the old one was never touched, nothing is
// left half written, and the next update with room succeeds.
TEST_F(ProgramTest, DiskFullWhileInstalling) {
  auto prg = withRelease1();
  {
    tu::LogCapture logs(log::INFO);
    fullDisk disk(cfg->installDir, static_cast<std::int64_t>(v2.size()) / 2);
    auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, nullptr);
    EXPECT_NE(core::As<ErrInstallAborted>(err), nullptr);
    EXPECT_THAT(err.text(), HasSubstr("no space left on device"));
    EXPECT_EQ(logs.Matching("error installing orv-sample-agent version 2.0 (" + sum2 + "): ").size(), 1u);
    EXPECT_TRUE(logs.Matching("failed to restore binary").empty());
    EXPECT_EQ(installed(), v1);
    EXPECT_EQ(permOf(exe()), 0700u);
    EXPECT_EQ(prg->Sum(), sum1);
    EXPECT_THAT(listDir(cfg->installDir), ElementsAre(kName));
  }
  auto [subs, err] = prg->SetRelease("2.0", sum2, kPath2, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(installed(), v2);
  EXPECT_THAT(listDir(cfg->installDir), ElementsAre(kName));
  EXPECT_EQ(host.Requests(kPath2), 1);
}

// Answers like the supervisor's update controller for a group of programs: each waits until all
// have reported; install when every download succeeded, keep when every install did.
class groupController {
 public:
  explicit groupController(int n) : n_(n) {}
  ControllerPtr member() {
    struct m : UpdateController {
      explicit m(groupController* g) : g(g) {}
      bool Commit(core::Error err) override { return g->meet(g->installs_, std::move(err)); }
      bool Install(core::Error err) override { return g->meet(g->downloads_, std::move(err)); }
      void UpdateRequired(bool) override {}
      groupController* g;
    };
    return std::make_shared<m>(this);
  }
  // Called once every member has downloaded and before any installs.
  std::function<void()> beforeInstall;

 private:
  bool meet(std::vector<core::Error>& results, core::Error err) {
    std::unique_lock<std::mutex> l(mu_);
    results.push_back(std::move(err));
    if (static_cast<int>(results.size()) == n_) {
      if (&results == &downloads_ && beforeInstall) beforeInstall();
      cv_.notify_all();
    }
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return static_cast<int>(results.size()) == n_; }));
    return std::all_of(results.begin(), results.end(), [](const core::Error& e) { return !e; });
  }
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Error> downloads_, installs_;
};

// A two-program update on an install directory of its own small file system (a tmpfs the test
// mounts): refused before anything is installed when both new releases do not fit; when the
// disk fills after that check, the program that did install is rolled back, and both programs
// keep their previous executables whole, with nothing left beside them.
TEST_F(ProgramTest, TwoProgramUpdateOnAFullFileSystem) {
  const std::string dir = cfg->installDir;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs on " << dir << " (" << std::strerror(errno)
                 << "): the full-disk case needs root";
  }
  struct unmount {
    std::string d;
    ~unmount() { ::umount2(d.c_str(), MNT_DETACH); }
  } um{dir};

  // Releases of 1.25 MiB: two installed leave 1.5 MiB free, room for one more file but not for two.
  const std::vector<std::string> names{"orv-a", "orv-b"};
  std::map<std::string, std::pair<std::string, std::string>> rel;  // name -> (1.0 bytes, 2.0 bytes)
  std::vector<ProgramPtr> prgs;
  for (const auto& n : names) {
    std::string b1(1280 * 1024, n.back()), b2 = b1;
    b2.back() = '2';
    rel[n] = {b1, b2};
    host.Put("/" + n + "/1.0", b1);
    host.Put("/" + n + "/2.0", b2);
    prgs.push_back(newProgram(n, std::make_shared<checksum::sha256Hash>(), cfg));
    auto [subs, err] = prgs.back()->SetRelease("1.0", tu::Sha256Hex(b1), "/" + n + "/1.0", nullptr);
    ASSERT_FALSE(err) << err.text();
  }
  auto update = [&](groupController& g) {
    std::vector<core::Error> errs(names.size());
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < names.size(); i++) {
      ts.emplace_back([&, i, ctl = g.member()] {
        const auto& n = names[i];
        errs[i] = prgs[i]->SetRelease("2.0", tu::Sha256Hex(rel[n].second), "/" + n + "/2.0", ctl).second;
      });
    }
    for (auto& t : ts) t.join();
    return errs;
  };
  auto unchanged = [&] {
    for (std::size_t i = 0; i < names.size(); i++) {
      EXPECT_EQ(tu::Sha256Hex(orv::testutil::ReadFile(dir + "/" + names[i])), tu::Sha256Hex(rel[names[i]].first))
          << names[i];
      EXPECT_EQ(permOf(dir + "/" + names[i]), 0700u);
      EXPECT_EQ(prgs[i]->Sum(), tu::Sha256Hex(rel[names[i]].first));
    }
    EXPECT_THAT(listDir(dir), ElementsAre("orv-a", "orv-b"));
  };
  {
    SCOPED_TRACE("refused by the free-space check");
    tu::LogCapture logs(log::INFO);
    groupController g(2);
    auto errs = update(g);
    for (const auto& e : errs) EXPECT_NE(core::As<ErrInstallAborted>(e), nullptr) << e.text();
    bool named = false;
    for (const auto& e : errs) named = named || e.text().find("not enough space to install orv-") == 0;
    EXPECT_TRUE(named) << errs[0].text() << " / " << errs[1].text();
    EXPECT_TRUE(logs.Matching("error installing").empty());
    unchanged();
  }
  {
    SCOPED_TRACE("the disk fills after the check");
    tu::LogCapture logs(log::INFO);
    auto g1 = file::freeSpace.Swap([](const std::string&) -> core::Result<std::uint64_t> { return {1ull << 40, {}}; });
    groupController g(2);
    auto errs = update(g);
    for (const auto& e : errs) EXPECT_NE(core::As<ErrInstallAborted>(e), nullptr) << e.text();
    // Both copies may be under way when the room runs out.
    EXPECT_FALSE(logs.Matching("no space left on device").empty());
    EXPECT_TRUE(logs.Matching("failed to restore binary").empty());
    unchanged();
  }
  // With room again the same update goes through.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=8m,mode=0755"), 0);
  groupController g(2);
  for (const auto& e : update(g)) EXPECT_FALSE(e) << e.text();
  for (const auto& n : names) {
    EXPECT_EQ(tu::Sha256Hex(orv::testutil::ReadFile(dir + "/" + n)), tu::Sha256Hex(rel[n].second)) << n;
  }
}

// The download directory must be one that only the agent's user controls.
TEST_F(ProgramTest, UnsafeDownloadDirectoryIsRefused) {
  struct row {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::string reason;
  } rows[] = {
      {"symbolic link",
       [&](const std::string& dir) {
         ASSERT_EQ(::mkdir((tmp / "elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), dir.c_str()), 0);
       },
       "it is a symbolic link"},
      {"writable by others",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       "it is writable by group or others (drwxrwxrwx)"},
      {"writable by group",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
       },
       "it is writable by group or others (drwxrwx---)"},
      {"parent writable by others",
       [](const std::string& dir) {
         ASSERT_EQ(::chmod(file::Dir(dir).c_str(), 0777), 0);
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
       },
       "is writable by group or others (drwxrwxrwx)"},
      {"owned by another user",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         }
       },
       "it is owned by uid"},
  };
  int i = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    cfg->downloadDir = tmp / core::Sprintf("dl%d/download", i++);
    ASSERT_EQ(::mkdir(file::Dir(cfg->downloadDir).c_str(), 0700), 0) << r.name;
    r.prepare(cfg->downloadDir);
    // Without root the directory cannot be given away: the agent is made to be someone else.
    auto g = file::effectiveUID.Swap([real = ::geteuid(), name = std::string(r.name)] {
      return (name == "owned by another user" && real != 0) ? real + 1 : real;
    });
    auto prg = make();
    tu::LogCapture logs(log::INFO);
    auto [subs, err] = prg->SetRelease("1.0", sum1, kPath1, nullptr);
    EXPECT_THAT(err.text(), StartsWith("refusing download directory " + cfg->downloadDir + ": "));
    EXPECT_THAT(err.text(), HasSubstr(r.reason));
    auto refused = logs.Matching("[ERROR] pid[");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_THAT(refused[0], HasSubstr("refusing download directory " + cfg->downloadDir + ": "));
    EXPECT_EQ(host.TotalRequests(), 0);
    EXPECT_FALSE(exists(exe()));
  }

  // A missing directory is created for the agent alone.
  cfg->downloadDir = tmp / "fresh/cache/download";
  auto [subs, err] = make()->SetRelease("1.0", sum1, kPath1, nullptr);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(permOf(cfg->downloadDir), 0700u);
  EXPECT_EQ(permOf(tmp / "fresh"), 0700u);
}

// The start-up clean-up keeps, of each named program, the cached release it has installed and
// the newest other (the one before); partial downloads, older releases and what a crash left in
// the install directory go; other files stay.
TEST_F(ProgramTest, CleanupDownloadDirKeepsTheInstalledReleaseAndTheOneBefore) {
  ASSERT_FALSE(file::mkdirAll(cfg->downloadDir, 0700));
  auto put = [&](const std::string& name, const std::string& bytes, int age) {
    const std::string path = cfg->downloadDir + "/" + name;
    orv::testutil::WriteFile(path, bytes, 0600);
    struct timespec t[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  };
  orv::testutil::WriteFile(exe(), v2, 0700);
  put(kName + "." + sum2.substr(0, 6), v2, 300);  // installed: kept although the oldest
  put(kName + "." + sum1.substr(0, 6), v1, 60);   // the one before
  put(kName + ".abcdef", "x", 200);               // older still
  for (auto n : {"orv-sample-agent.tmp-123", "orv-keeper.123456", "other.123456", "orv-sample-agent",
                 ".orv-sample-agent.x", "orv-sample-agent-2.abcdef"}) {
    put(n, "x", 0);
  }
  for (auto n : {".orv-sample-agent.tmp-99", ".orv-sample-agent.prev", ".other.prev"}) {
    orv::testutil::WriteFile(cfg->installDir + "/" + n, "x", 0700);
  }
  checksum::sha256Hash hf;
  tu::LogCapture logs(log::INFO);
  CleanupDownloadDir(*cfg, {"orv-sample-agent", "orv-keeper"}, hf);
  EXPECT_THAT(listDir(cfg->downloadDir),
              UnorderedElementsAre(".orv-sample-agent.x", "orv-keeper.123456", "orv-sample-agent",
                                   "orv-sample-agent-2.abcdef", kName + "." + sum1.substr(0, 6),
                                   kName + "." + sum2.substr(0, 6), "other.123456"));
  EXPECT_THAT(listDir(cfg->installDir), ElementsAre(".other.prev", kName));
  EXPECT_EQ(logs.Matching("cleaning up downloads directory").size(), 1u);

  // A second clean-up keeps the same; a refused directory is left alone.
  CleanupDownloadDir(*cfg, {"orv-sample-agent", "orv-keeper"}, hf);
  EXPECT_EQ(listDir(cfg->downloadDir).size(), 7u);
  auto saved = cfg->downloadDir;
  cfg->downloadDir = tmp / "missing";
  CleanupDownloadDir(*cfg, {"orv-sample-agent"}, hf);
  EXPECT_FALSE(exists(cfg->downloadDir));
  ASSERT_EQ(::chmod(saved.c_str(), 0777), 0);
  cfg->downloadDir = saved;
  CleanupDownloadDir(*cfg, {"other"}, hf);
  EXPECT_TRUE(exists(saved + "/other.123456"));
  EXPECT_EQ(logs.Matching("cleaning up downloads directory").size(), 2u);
}

TEST_F(ProgramTest, FixCDNPathOnlyFillsAMissingPath) {
  tu::LogCapture logs(log::DEBUG);
  auto prg = make();
  EXPECT_EQ(prg->FilePath(), exe());
  EXPECT_EQ(prg->Name(), kName);
  prg->FixCDNPath("/a");
  prg->FixCDNPath("/b");
  EXPECT_EQ(prg->CDNPath(), "/a");
  EXPECT_EQ(logs.Matching("set orv-sample-agent cdnPath to /a").size(), 1u);
  EXPECT_EQ(logs.Matching("cdnPath non-blank for orv-sample-agent").size(), 1u);
}

}  // namespace
}  // namespace orv::supervisor::program
