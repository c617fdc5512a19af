// The daemon binary's one-shot modes: run with exactly the given environment and arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace orv::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two of the tests start the built daemon through runDaemon and compare the exit status and output
// streams, returned in a runResult, with expected text. The third reads the bytes of the binary
// that daemonPath names and does not run it. The tests share no state, so their order does not
// matter. A status of -1 means there was no normal exit: the pipes could not be made, or a signal
// ended the child, as at the deadline.
struct runResult {
  int status = -1;
  std::string out, err;
};

// Looks beside the running test executable, so the working directory has no influence: a test at
// /b/t/x gives /b/t/orv-keeper.
std::string daemonPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "orv-keeper").string();
}

// Runs the daemon with exactly the given environment, collecting its output (at most 20 s).
runResult runDaemon(const std::vector<std::string>& args, const std::vector<std::string>& envv) {
  runResult r;
  int outp[2], errp[2];
  // Close-on-exec drops the child's original pipe ends at execve; the copies dup2 makes on 1 and 2
  // do not inherit the flag and stay open.
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) return r;
  std::string path = daemonPath();
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  // These vectors hold pointers into argv and envCopy, so neither may change before execve. Both
  // lists end in a null pointer, as execve requires.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envCopy = envv;
  for (auto& e : envCopy) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    execve(path.c_str(), av.data(), ev.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output the child
    // inherited from the test process.
    _exit(127);
  }
  // The parent must give up its write ends, or the reads below would never see end of file and
  // each run would last until the deadline.
  close(outp[1]);
  close(errp[1]);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // A timeout or an interrupted poll leads back to the deadline check, so a silent child
    // overruns the 20 s by about a second at most.
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // Both streams are drained together so that the child cannot block on one full pipe while
      // the other is being read. A closed pipe with nothing left may report POLLHUP alone, and
      // that read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, which keeps a finished stream from waking the loop
        // again.
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // A stream still open here means the deadline passed; without the kill, waitpid would go on
  // waiting for a hung daemon.
  if (open > 0) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ConfigDaemon, OneShotModes) {
  ASSERT_TRUE(fs::exists(daemonPath())) << daemonPath();
  const std::vector<std::string> baseEnv = {"PATH=/usr/bin:/bin", "ORV_API_TOKEN=tok-55e1d0"};
  struct modeCase {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output ("*" = not checked here)
    std::string err;  // exact standard error
  };
  // Failing rows expect status 2, the message on standard error and nothing on standard output.
  // The row with --version and --bogus shows that a bad flag wins over a valid mode before it.
  // /dev/zero never ends, so that row passes only if reading stops at the size limit.
  const std::vector<modeCase> cases = {
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
      {{"--silent", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
      {{"--log-level=DEBUG"}, 2, "", "invalid value \"DEBUG\" for flag -log-level: parse error\n"},
      {{"--config-file=/nonexistent/orv.conf"}, 2, "", "open /nonexistent/orv.conf: no such file or directory\n"},
      {{"--config-file=/dev/zero"}, 2, "", "/dev/zero: configuration file larger than 1048576 bytes\n"},
      {{"--version"}, 0, "orv-keeper version 1.9.124\n", ""},
      {{"--version", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
      {{"--build-version"}, 0, "*", ""},
      {{"--license"}, 0, "*", ""},
      {{"--help"}, 0, "*", ""},
      {{"--help-secret"}, 0, "*", ""},
      {{"--help-json"}, 0, "*", ""},
  };
  for (const auto& c : cases) {
    auto r = runDaemon(c.args, baseEnv);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label << r.err;
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out) << label;
    }
    // Checked for the "*" rows too: a mode that succeeds must leave standard error empty.
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out.find("tok-55e1d0"), std::string::npos) << label;
  }

  auto bv = runDaemon({"--build-version"}, baseEnv).out;
  EXPECT_EQ(bv.rfind("# Built ", 0), 0u) << bv;
  // The first newline is the last character, so there is exactly one line. Empty output would pass
  // this check, as both sides become npos, but fails the prefix check above.
  EXPECT_EQ(bv.find('\n'), bv.size() - 1) << bv;

  auto lic = runDaemon({"--license"}, baseEnv).out;
  EXPECT_GT(lic.size(), 40u);
  EXPECT_EQ(lic.back(), '\n');

  auto json = nlohmann::json::parse(runDaemon({"--help-json"}, baseEnv).out);
  EXPECT_EQ(json["name"], "orv-keeper");
  // The agent's own 29 and, of the visible drivers (mysql, pgsql, mongo, redis, manual),
  // use-drv-NAME, the query-capture choice of mysql, pgsql and mongo, and manual's host-uri.
  EXPECT_EQ(json["options"].size(), 38u);
  // The total of 38 is 29 + 5 + 3 + 1; since one option could replace another without changing it,
  // some names are checked as well.
  std::set<std::string> names;
  for (const auto& opt : json["options"]) names.insert(opt["name"].get<std::string>());
  for (const char* n : {"use-drv-mysql", "use-drv-redis", "drv-mongo-query-capture", "drv-pgsql-query-capture",
                        "drv-manual-host-uri"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  EXPECT_FALSE(names.count("use-drv-es")) << "hidden driver";
  for (const auto& opt : json["options"]) {
    EXPECT_FALSE(opt.contains("scope"));
  }

  auto secret = runDaemon({"--help-secret"}, baseEnv).out;
  EXPECT_NE(secret.find("  -checkin-interval=\"1m0s\"     Interval between successive checkins\n"), std::string::npos);
  EXPECT_NE(secret.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
}

// The usage text of the real binary, byte for byte for a few options.
TEST(ConfigDaemon, HelpLayout) {
  // The level differs from its default of 4, so the text must show both: "4" in the option list
  // and "6" in the table of current values.
  auto r = runDaemon({"--help", "--log-level=6"}, {"PATH=/usr/bin:/bin", "ORV_API_TOKEN=tok-55e1d0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& help = r.out;
  // Descriptions start after 31 characters. The -api-token entry takes 15 and is padded with 16
  // spaces; the -agent-install-dir entry takes 38, so its description moves to the next line.
  const std::string head =
      "orv-keeper is Orvane's supervisory and registration agent.\n"
      "See --license for the terms governing your usage of this program.\n"
      "\n"
      "  -agent-install-dir=\"/usr/local/bin/\"\n"
      "                               Directory where agent binaries will be installed\n"
      "  -api-token=\"\"                The token to use for API communications\n";
  const std::string mid =
      "  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n"
      "  -log-max-backups=\"5\"         Max. number of logs to keep (0=infinite)\n";
  const std::string mid2 =
      "  -register-retry-interval=\"1m0s\"\n"
      "                               Interval between host registration retries\n"
      "  -release-keys=\"\"             File of minisign public keys, one of which must have signed every program "
      "installed (set on this host only)\n"
      "  -silent=\"false\"              Silence startup messages to standard error\n";
  const std::string tail =
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -agent-install-dir           \"/usr/local/bin/\"\n"
      "  -api-token                   \"<sensitive>\"\n";
  const std::string cv =
      "  -log-level                   \"6\"\n"
      "  -log-max-backups             \"5\"\n";
  EXPECT_EQ(help.rfind(head, 0), 0u) << help;
  for (const auto* part : {&mid, &mid2, &tail, &cv}) {
    EXPECT_NE(help.find(*part), std::string::npos) << *part << "\n---\n" << help;
  }
  EXPECT_EQ(help.back(), '\n');
  EXPECT_EQ(help.find("tok-55e1d0"), std::string::npos);
  // This option is listed by --help-secret, as the previous test checks, and must stay out of the
  // ordinary help.
  EXPECT_EQ(help.find("checkin-interval"), std::string::npos);
}

// The certificates embedded in the built daemon are Debian's public web roots, nothing else: not
// a local CA of the build machine's merged store.
TEST(ConfigDaemon, BuiltinRootsArePublicRootsOnly) {
  const fs::path publicDir = "/usr/share/ca-certificates/mozilla";
  ASSERT_TRUE(fs::is_directory(publicDir)) << publicDir << " missing: install the ca-certificates package";
  // A certificate block with its base64 body reduced to the characters that matter.
  auto blocks = [](const std::string& text) {
    static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
      auto stop = text.find(end, at);
      // Without an end marker after this point, no later block can be complete either.
      if (stop == std::string::npos) break;
      std::string body;
      for (std::size_t i = at + begin.size(); i < stop; i++) {
        // Dropping whitespace makes the comparison independent of how the base64 lines are
        // wrapped.
        if (!std::isspace(static_cast<unsigned char>(text[i]))) body += text[i];
      }
      out.push_back(body);
    }
    return out;
  };
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::set<std::string> known;
  for (const auto& e : fs::directory_iterator(publicDir)) {
    if (e.path().extension() != ".crt") continue;
    for (auto& b : blocks(slurp(e.path()))) known.insert(b);
  }
  // Guards against an empty pass: with no known roots and none embedded, the checks below would
  // all hold.
  ASSERT_GT(known.size(), 100u);

  auto embedded = blocks(slurp(daemonPath()));
  std::set<std::string> seen;
  for (const auto& b : embedded) {
    EXPECT_TRUE(known.count(b)) << "embedded certificate not among " << publicDir << ": " << b.substr(0, 80) << "...";
    seen.insert(b);
  }
  // Every embedded block was checked to be a known one, so equal sizes mean the two sets are the
  // same.
  EXPECT_EQ(seen.size(), known.size()) << "every public root is embedded once";
  // The set hides repeats; a root embedded twice would make the list one longer than the set.
  EXPECT_EQ(embedded.size(), seen.size());
}

}  // namespace
}  // namespace orv::config
