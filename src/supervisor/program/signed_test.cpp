// Programs with pinned release keys: releases signed by the real minisign program are installed
// and started; every other release is refused with its reason and installs nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/format.h"
#include "minisign/testutil/testutil.h"
#include "supervisor/program/program.h"
#include "supervisor/program/testutil/testutil.h"
#include "testutil/basics.h"

namespace orv::supervisor::program::signed_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace tu = ::orv::supervisor::program::testutil;
namespace mtu = ::orv::minisign::testutil;
using orv::testutil::ReadFile;
using orv::testutil::WriteFile;

const std::string kName = "orv-sample-agent";
const std::string kPath1 = "/agents/orv-sample-agent/1.0";
const std::string kPath2 = "/agents/orv-sample-agent/2.0";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class SignedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg->installDir = tmp / "bin";
    cfg->downloadDir = tmp / "download";
    cfg->cdnURI = host.URI();
    ASSERT_EQ(::mkdir(cfg->installDir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "keys").c_str(), 0700), 0);
    key = mtu::MakeKey(tmp / "keys", "release");
    other = mtu::MakeKey(tmp / "keys", "other");
    ASSERT_TRUE(key.ok && other.ok);
    auto [keys, err] = minisign::LoadKeys(key.pubFile);
    ASSERT_FALSE(err) << err.text();
    cfg->keys = keys;
    v1 = tu::SampleAgentBytes();
    v2 = v1 + "\nrelease 2.0\n";
    sum1 = tu::Sha256Hex(v1);
    sum2 = tu::Sha256Hex(v2);
    host.Put(kPath1, v1);
    sig1 = sign(key.keyFile, v1, "orv-release orv-sample-agent 1.0");
    host.Put(kPath1 + ".minisig", sig1);
    host.Put(kPath2, v2);
    told = std::make_shared<std::vector<std::string>>();
    auto t = told;
    guard.emplace(releaseRefused.Swap([t](const std::string& m) { t->push_back(m); }));
  }
  void TearDown() override {
    for (auto& p : started) EXPECT_TRUE(p->Kill().WaitFor(std::chrono::seconds(10)));
  }

  // A signature by the real tool.
  std::string sign(const std::string& keyFile, const std::string& bytes, const std::string& comment) {
    const std::string f = tmp / ("to-sign-" + std::to_string(n++));
    WriteFile(f, bytes);
    EXPECT_TRUE(mtu::Sign(keyFile, f, comment));
    return ReadFile(f + ".minisig");
  }
  ProgramPtr make() { return newProgram(kName, std::make_shared<checksum::sha256Hash>(), cfg); }
  std::string exe() const { return cfg->installDir + "/" + kName; }
  std::string cached(const std::string& sum) const { return cfg->downloadDir + "/" + kName + "." + sum.substr(0, 6); }
  file::FilePtr lockFile(const std::string& base) {
    auto [f, err] = file::openFile(tmp / ("locks/" + base), O_RDONLY | O_CREAT, 0400, 0755);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(f->Lock(nullptr, 0));
    return f;
  }
  core::Result<process::ProcessPtr> run(const ProgramPtr& prg) {
    auto r = prg->Run({"--host-id=3"}, env::Read({"SAMPLE_AGENT_MAX_SECONDS=60"}), lockFile("orv-sample-agent_3"));
    if (r.first) started.push_back(r.first);
    return r;
  }

  orv::testutil::TempDir tmp;
  tu::DownloadHost host;
  std::shared_ptr<tu::ProgramConfig> cfg = std::make_shared<tu::ProgramConfig>();
  mtu::KeyPair key, other;
  std::string v1, v2, sum1, sum2, sig1;
  int n = 0;
  std::shared_ptr<std::vector<std::string>> told;
  std::optional<decltype(releaseRefused)::Override> guard;
  std::vector<process::ProcessPtr> started;
};

// A signed release is installed and started; its signature stays beside the cache name through a
// restart's clean-up, so later starts check the installed file without downloading anything.
TEST_F(SignedProgramTest, SignedReleaseInstallsAndStarts) {
  auto prg = make();
  auto [subs, err] = prg->SetRelease("1.0", sum1, kPath1, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(exe()), v1);
  EXPECT_EQ(ReadFile(SignaturePath(cached(sum1))), sig1);
  checksum::sha256Hash hf;
  CleanupDownloadDir(*cfg, {kName}, hf);
  EXPECT_TRUE(exists(SignaturePath(cached(sum1))));
  auto [p, rerr] = run(prg);
  ASSERT_FALSE(rerr) << rerr.text();
  EXPECT_EQ(host.Requests(kPath1), 1);
  EXPECT_EQ(host.Requests(kPath1 + ".minisig"), 1);
  EXPECT_FALSE(prg->VerifyInstalled("1.0", sum1));
  EXPECT_TRUE(told->empty());
}

// Every release not signed as it must be is refused before anything is installed: the previous
// executable stays, the download directory holds no trace of it, and the refusal is told once.
TEST_F(SignedProgramTest, UnsignedOrWronglySignedReleasesInstallNothing) {
  const std::string changed = v2 + "changed";
  struct Case {
    std::string name, served, sig, want;
  } cases[] = {
      {"no signature", v2, "", "no signature"},
      {"another key", v2, sign(other.keyFile, v2, "orv-release orv-sample-agent 2.0"), ""},
      {"changed file", changed, sign(key.keyFile, v2, "orv-release orv-sample-agent 2.0"), "bad signature"},
      {"other version", v2, sign(key.keyFile, v2, "orv-release orv-sample-agent 1.0"),
       "signature is for orv-sample-agent 1.0"},
      {"other name", v2, sign(key.keyFile, v2, "orv-release orv-mysql-metrics 2.0"),
       "signature is for orv-mysql-metrics 2.0"},
      {"truncated", v2, sign(key.keyFile, v2, "orv-release orv-sample-agent 2.0").substr(0, 60),
       "malformed signature: fewer than four lines"},
      {"malformed", v2, "untrusted comment: x\nnot base64\ntrusted comment: y\nz\n",
       "malformed signature: bad base64 length"},
  };
  auto otherID = minisign::ParsePublicKey(ReadFile(other.pubFile)).first.id;
  cases[1].want = "signed by unknown key " + minisign::KeyIDText(otherID);
  auto prg = make();
  ASSERT_FALSE(prg->SetRelease("1.0", sum1, kPath1, nullptr).second);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told->clear();
    host.Put(kPath2, c.served);
    host.Put(kPath2 + ".minisig", c.sig);
    host.SetFault(kPath2 + ".minisig", c.sig.empty() ? tu::DownloadHost::Fault::NotFound : tu::DownloadHost::Fault::None);
    const std::string sum = tu::Sha256Hex(c.served);
    const int fetched = host.Requests(kPath2);
    tu::LogCapture logs(log::INFO);
    const std::string want = "release orv-sample-agent version 2.0 refused: " + c.want;
    for (int i = 0; i < 2; i++) {
      auto [subs, err] = prg->SetRelease("2.0", sum, kPath2, nullptr);
      EXPECT_EQ(err.text(), want);
    }
    auto errors = logs.Matching("[ERROR]");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr(want));
    EXPECT_THAT(*told, ElementsAre(want));
    EXPECT_EQ(ReadFile(exe()), v1);
    EXPECT_FALSE(exists(cached(sum)));
    EXPECT_FALSE(exists(SignaturePath(cached(sum))));
    for (const auto& e : std::filesystem::directory_iterator(cfg->downloadDir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
    // Refused before the file is fetched when the signature alone tells.
    if (c.name != "changed file" && c.name.rfind("other", 0) != 0) {
      EXPECT_EQ(host.Requests(kPath2), fetched);
    }
  }
}

// Before each start the installed executable is checked against its kept signature. One without a
// sound signature (the keys were pinned after it was installed, or the signature was damaged) is
// fetched again with its signature; when the download host has none, it is not started.
TEST_F(SignedProgramTest, InstalledExecutableIsCheckedBeforeEveryStart) {
  cfg->keys = nullptr;
  auto prg = make();
  ASSERT_FALSE(prg->SetRelease("1.0", sum1, kPath1, nullptr).second);
  ASSERT_FALSE(exists(SignaturePath(cached(sum1))));
  auto [keys, kerr] = minisign::LoadKeys(key.pubFile);
  ASSERT_FALSE(kerr);
  cfg->keys = keys;
  EXPECT_EQ(prg->VerifyInstalled("1.0", sum1).text(), "release orv-sample-agent version 1.0 refused: no signature");

  // The signature is fetched with the release again.
  auto [p, err] = run(prg);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(host.Requests(kPath1), 2);
  EXPECT_TRUE(exists(SignaturePath(cached(sum1))));
  EXPECT_TRUE(p->Kill().WaitFor(std::chrono::seconds(10)));

  // A kept signature that no longer fits, and a host without one: no start.
  WriteFile(SignaturePath(cached(sum1)), sign(key.keyFile, v1, "orv-release orv-sample-agent 0.9"), 0600);
  EXPECT_EQ(prg->VerifyInstalled("1.0", sum1).text(),
            "release orv-sample-agent version 1.0 refused: signature is for orv-sample-agent 0.9");
  EXPECT_EQ(prg->VerifyInstalled("1.0", sum2).text(),
            core::Sprintf("wrong signature for orv-sample-agent: %s wanted: %s", sum1, sum2));
  host.SetFault(kPath1 + ".minisig", tu::DownloadHost::Fault::NotFound);
  told->clear();
  auto [none, rerr] = run(prg);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(rerr.text(), "release orv-sample-agent version 1.0 refused: no signature");
  EXPECT_THAT(*told, ElementsAre(rerr.text()));
}

// Counts the bytes given to the hash it wraps.
class countingHash : public checksum::Hash {
 public:
  countingHash(checksum::Hash& h, std::size_t& n) : h_(h), n_(n) {}
  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    n_ += n;
    return h_.Write(buf, n);
  }
  void Reset() override { h_.Reset(); }
  checksum::Digest Sum() override { return h_.Sum(); }
  std::string Kind() const override { return h_.Kind(); }

 private:
  checksum::Hash& h_;
  std::size_t& n_;
};

// A release just installed is started without reading it again: its checksum, and with keys its
// signed digest, are known from the download. Its kept signature is still checked.
TEST_F(SignedProgramTest, FreshlyInstalledReleaseIsStartedWithoutReadingItAgain) {
  std::size_t hashed = 0;  // bytes of the installed executable hashed to check it
  const std::string path = exe();
  auto g = file::rememberedSums.Swap([&hashed, path](const std::string& p, const std::vector<checksum::Hash*>& hashes) {
    if (p != path) return file::RememberedSums(p, hashes);
    std::vector<std::unique_ptr<countingHash>> counted;
    std::vector<checksum::Hash*> given;
    for (auto* h : hashes) {
      counted.push_back(std::make_unique<countingHash>(*h, hashed));
      given.push_back(counted.back().get());
    }
    return file::RememberedSums(p, given);
  });
  host.Put(kPath2 + ".minisig", sign(key.keyFile, v2, "orv-release orv-sample-agent 2.0"));
  const auto keys = cfg->keys;
  struct Case {
    const char* name;
    minisign::KeysPtr keys;
    std::string version, sum, path;
  } cases[] = {{"without keys", nullptr, "1.0", sum1, kPath1}, {"with keys", keys, "2.0", sum2, kPath2}};
  auto prg = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg->keys = c.keys;
    ASSERT_FALSE(prg->SetRelease(c.version, c.sum, c.path, nullptr).second);
    hashed = 0;
    auto [p, err] = run(prg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(hashed, 0u);
    EXPECT_TRUE(p->Kill().WaitFor(std::chrono::seconds(10)));
  }
  EXPECT_EQ(host.Requests(kPath2), 1);
  // The kept signature is what the start checks.
  WriteFile(SignaturePath(cached(sum2)), sign(key.keyFile, v2, "orv-release orv-sample-agent 1.9"), 0600);
  EXPECT_EQ(prg->VerifyInstalled("2.0", sum2).text(),
            "release orv-sample-agent version 2.0 refused: signature is for orv-sample-agent 1.9");
}

}  // namespace
}  // namespace orv::supervisor::program::signed_test
