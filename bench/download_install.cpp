// download_install: the time to download, verify (SHA-256) and install a large release and to
// start it once, through Program::SetRelease and Program::Run and, in the same run, through the
// command-line tools doing the same.
//
// It writes a release of SIZE MiB (a copy of /bin/true followed by pseudo-random bytes, so that it
// runs and exits at once) into a temporary directory, starts the local service (orv-localservice
// beside this program, on a free loopback port) publishing it, and then alternates rounds of:
//
//   program        newProgram + SetRelease with the default controller: download into the
//                  download directory with the checksum computed on the way, move into the
//                  cache, install into the install directory (fresh directories each round);
//                  then Run, which checks the installed file before it starts it
//   program+keys   the same with release-keys: the signature fetched and checked too (the
//                  service signs with a key made by minisign -G -W; left out when minisign is
//                  not installed), and checked again before the start
//   curl+install   curl -s -o FILE URL && sha256sum -c && install -m 0700 FILE DEST && DEST
//   curl+mv        curl -s -o FILE URL && sha256sum -c && chmod 0700 FILE && mv FILE DEST && DEST
//
// after one warm-up round of each. It prints every round, the medians and the ratios of the
// program's median to the others. With --cpu=N the service is started first and then this
// program (the downloads, installs and command lines) keeps to CPU N, as the daemon keeps to one.
//
//   download_install [--size-mb=50] [--rounds=5] [--cpu=N] [--service=PATH]
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchutil.h"
#include "checksum/checksum.h"
#include "log/log.h"
#include "minisign/minisign.h"
#include "supervisor/process/process.h"
#include "supervisor/program/program.h"

namespace {

using namespace orv;
using bench::Steady;
using namespace std::chrono_literals;

const std::string kName = "orv-bench-release";
const std::string kVersion = "1.0.0";
const std::string kPath = "/orv-bench-release/1.0.0/orv-bench-release";

// A release of size bytes written to path: the executable head (a program that exits at once)
// followed by bytes from a xorshift generator (not compressible); its SHA-256, or empty.
std::string writeRelease(const std::string& path, const std::string& head, std::size_t size) {
  if (head.size() > size) return "";
  std::string bytes(size, '\0');
  std::memcpy(bytes.data(), head.data(), head.size());
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = head.size(); i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&bytes[i], &x, 8);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return "";
  return checksum::SHA256Hex(bytes);
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line and waits for it; its exit status, or -1.
int shell(const std::string& cmd) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  // curl is given --max-time, so this wait ends.
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool installedOK(const std::string& path, std::size_t size) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size && (st.st_mode & 0777) == 0700;
}

// The milliseconds of one round: to the release installed, and to its first run ended.
struct roundTimes {
  double installed = -1, ran = -1;
};

// One round in a fresh directory; negative times on failure.
roundTimes runProgram(const std::string& dir, const std::string& cdnURI, const std::string& sum, std::size_t size,
                      const minisign::KeysPtr& keys) {
  auto cfg = std::make_shared<bench::ProgramConfig>();
  cfg->keys = keys;
  cfg->installDir = dir + "/bin";
  cfg->downloadDir = dir + "/download";  // created by the program
  cfg->cdnURI = cdnURI;
  std::filesystem::create_directories(cfg->installDir);
  auto t0 = Steady::now();
  auto prg = supervisor::program::newProgram(kName, std::make_shared<checksum::sha256Hash>(), cfg);
  auto [subs, err] = prg->SetRelease(kVersion, sum, kPath, nullptr);
  auto t1 = Steady::now();
  if (err) {
    std::fprintf(stderr, "download_install: SetRelease: %s\n", err.text().c_str());
    return {};
  }
  if (!installedOK(cfg->installDir + "/" + kName, size)) {
    std::fprintf(stderr, "download_install: the program did not install the release\n");
    return {};
  }
  // The first start checks the installed file (and with keys its signature) before it runs it.
  auto [proc, rerr] = prg->Run({}, nullptr, nullptr);
  if (rerr) {
    std::fprintf(stderr, "download_install: Run: %s\n", rerr.text().c_str());
    return {};
  }
  auto [state, werr] = proc->Wait();  // the release exits at once
  auto t2 = Steady::now();
  if (werr || !state || !state->Success()) {
    std::fprintf(stderr, "download_install: the release did not run: %s\n", werr ? werr.text().c_str() : "failed");
    return {};
  }
  return {bench::Millis(t1 - t0), bench::Millis(t2 - t0)};
}

roundTimes runCurl(const std::string& dir, const std::string& url, const std::string& sum, std::size_t size, bool mv) {
  const std::string dl = dir + "/download", bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dl);
  std::filesystem::permissions(dl, std::filesystem::perms::owner_all);
  const std::string file = dl + "/" + kName + ".tmp", dest = bin + "/" + kName;
  std::string cmd = "curl -s --fail --noproxy '*' --max-time 300 -o " + quote(file) + " " + quote(url) +
                    " && echo " + quote(sum + "  " + file) + " | sha256sum -c --status && ";
  cmd += mv ? "chmod 0700 " + quote(file) + " && mv " + quote(file) + " " + quote(dest)
            : "install -m 0700 " + quote(file) + " " + quote(dest);
  auto t0 = Steady::now();
  int rc = shell(cmd);
  auto t1 = Steady::now();
  if (rc != 0 || !installedOK(dest, size)) {
    std::fprintf(stderr, "download_install: the command failed (status %d): %s\n", rc, cmd.c_str());
    return {};
  }
  // The start, timed on from the install as the program's round is.
  rc = shell(quote(dest));
  auto t2 = Steady::now();
  if (rc != 0) {
    std::fprintf(stderr, "download_install: %s did not run (status %d)\n", dest.c_str(), rc);
    return {};
  }
  return {bench::Millis(t1 - t0), bench::Millis(t2 - t0)};
}

int run(std::size_t sizeMB, int rounds, int cpu, const std::string& service) {
  bench::TempDir tmp("orv-download-install");
  const std::size_t size = sizeMB << 20;
  const std::string files = tmp / "files";
  std::filesystem::create_directories(files + "/" + kName + "/" + kVersion);
  std::ifstream trueIn("/bin/true", std::ios::binary);
  const std::string head((std::istreambuf_iterator<char>(trueIn)), std::istreambuf_iterator<char>());
  const std::string sum = head.empty() ? "" : writeRelease(files + "/" + kName + "/" + kVersion + "/" + kName, head, size);
  if (sum.empty()) {
    std::fprintf(stderr, "download_install: cannot write the release (from /bin/true and %zu MiB)\n", sizeMB);
    return 1;
  }

  // The signing key, made by the real tool.
  minisign::KeysPtr keys;
  std::vector<std::string> svcArgs{service, "--listen", "127.0.0.1:0", "--files", files};
  const std::string keyFile = tmp / "release.key", pubFile = tmp / "release.pub";
  if (shell("minisign -G -W -f -p " + quote(pubFile) + " -s " + quote(keyFile) + " >/dev/null 2>&1 </dev/null") == 0) {
    auto [k, kerr] = minisign::LoadKeys(pubFile);
    if (kerr) {
      std::fprintf(stderr, "download_install: %s\n", kerr.text().c_str());
      return 1;
    }
    keys = k;
    svcArgs.insert(svcArgs.end(), {"--sign-key", keyFile});
  } else {
    std::printf("minisign is not installed (package minisign): program+keys left out\n");
  }
  bench::Child svc(svcArgs);
  if (svc.pid() <= 0) return 1;
  std::string cdnURI;
  for (;;) {
    auto line = svc.ReadLine(20s);
    if (!line) {
      std::fprintf(stderr, "download_install: %s did not get ready\n", service.c_str());
      return 1;
    }
    if (line->rfind("cdn-uri=", 0) == 0) cdnURI = line->substr(8);
    if (*line == "ready") break;
  }
  auto [url, uerr] = supervisor::program::sanitizeURL(cdnURI, kPath);
  if (uerr) {
    std::fprintf(stderr, "download_install: %s\n", uerr.text().c_str());
    return 1;
  }

  if (cpu >= 0) {
    // The service keeps the CPUs it started on; from here this thread, the threads it starts and
    // the command lines run on one.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "download_install: cannot keep to CPU %d: %s\n", cpu, std::strerror(errno));
      return 1;
    }
  }
  log::SetLevel(log::WARN);
  std::printf("release of %zu MiB from %s%s\n", sizeMB, url.c_str(),
              cpu >= 0 ? (", on CPU " + std::to_string(cpu)).c_str() : "");
  std::vector<const char*> names = {"program", "curl+install", "curl+mv"};
  if (keys) names.push_back("program+keys");
  const int kinds = static_cast<int>(names.size());
  std::map<std::string, std::vector<double>> installed, ran;
  int n = 0;
  for (int r = -1; r < rounds; r++) {  // round -1 warms up
    for (int k = 0; k < kinds; k++) {
      int which = (k + (r < 0 ? 0 : r)) % kinds;  // rotate the order from round to round
      const std::string dir = tmp / ("round" + std::to_string(n++));
      roundTimes t = which == 0   ? runProgram(dir, cdnURI, sum, size, nullptr)
                     : which == 3 ? runProgram(dir, cdnURI, sum, size, keys)
                                  : runCurl(dir, url, sum, size, which == 2);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (t.ran < 0) return 1;
      if (r >= 0) {
        installed[names[which]].push_back(t.installed);
        ran[names[which]].push_back(t.ran);
        std::printf("round %d  %-13s installed %9.1f ms  ran %9.1f ms\n", r + 1, names[which], t.installed, t.ran);
      }
    }
  }
  std::printf("median over %d rounds (load average %s):\n", rounds, bench::LoadAverage().c_str());
  for (const char* name : names) {
    auto s = bench::Summarize(installed[name]);
    auto a = bench::Summarize(ran[name]);
    std::printf("  %-13s installed %9.1f ms (min %.1f, max %.1f)  ran %9.1f ms (min %.1f, max %.1f)  %6.1f MiB/s\n", name,
                s.median, s.min, s.max, a.median, a.min, a.max, static_cast<double>(sizeMB) / (a.median / 1000));
  }
  const double prog = bench::Summarize(ran["program"]).median;
  for (const char* name : {"curl+install", "curl+mv"}) {
    std::printf("ratio program / %-13s %.2f\n", name, prog / bench::Summarize(ran[name]).median);
  }
  std::printf("target: ratio within 1.5\n");
  if (keys) {
    const double progInstalled = bench::Summarize(installed["program"]).median;
    const double signedInstalled = bench::Summarize(installed["program+keys"]).median;
    const double signedRan = bench::Summarize(ran["program+keys"]).median;
    std::printf("release-keys add %.1f ms (%+.1f %%) to the program's median to installed\n",
                signedInstalled - progInstalled, 100 * (signedInstalled - progInstalled) / progInstalled);
    std::printf("release-keys add %.1f ms (%+.1f %%) to the program's median to ran; target: below 5 %%\n",
                signedRan - prog, 100 * (signedRan - prog) / prog);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sizeMB = 50;
  int rounds = 5;
  int cpu = -1;
  std::string service = orv::bench::OwnDirectory() + "/orv-localservice";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--size-mb=", 0) == 0) {
      sizeMB = static_cast<std::size_t>(std::atol(a.c_str() + 10));
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::atoi(a.c_str() + 9);
    } else if (a.rfind("--cpu=", 0) == 0) {
      cpu = std::atoi(a.c_str() + 6);
    } else if (a.rfind("--service=", 0) == 0) {
      service = a.substr(10);
    } else {
      std::fprintf(stderr, "usage: download_install [--size-mb=N] [--rounds=N] [--cpu=N] [--service=PATH]\n");
      return 2;
    }
  }
  if (sizeMB == 0 || sizeMB > 4096 || rounds <= 0 || cpu >= CPU_SETSIZE) {
    std::fprintf(stderr, "download_install: --size-mb must be 1..4096 and --rounds positive\n");
    return 2;
  }
  return run(sizeMB, rounds, cpu, service);
}
