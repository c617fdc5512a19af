// A stand-in for a new agent executable in hand-off tests; HANDOFF_STUB_MODE picks what it does:
//
//   exit      exits with status 3 at once
//   hang      writes its allowed processors (the Cpus_allowed_list line of its status) to the
//             file HANDOFF_STUB_CPUS when that is set, then sleeps (30 s at most)
//   md5-only  reports as an older release would, with only the MD5 digest of its executable and
//             version HANDOFF_STUB_VERSION, waits for the parent to let go, then sleeps (30 s at
//             most)
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/agent.h"
#include "agent/report.h"
#include "checksum/checksum.h"
#include "provider/file/file.h"
#include "provider/ps/ps.h"

using namespace orv;

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main() {
  std::string mode = envOr("HANDOFF_STUB_MODE");
  if (mode == "exit") return 3;
  if (mode == "hang") {
    if (std::string out = envOr("HANDOFF_STUB_CPUS"); !out.empty()) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) std::ofstream(out) << line << "\n";
      }
    }
    ::sleep(30);
    return 0;
  }
  if (mode == "md5-only") {
    const int out = envOr("ORV_FOREGROUND") == "true" ? 4 : 6;
    auto toParent = provider::file::newFromFd(out, "|0");
    auto fromParent = provider::file::newFromFd(out + 1, "|1");
    auto [self, err] = provider::ps::findProcess(::getpid());
    if (err) return 1;
    agent::programSpec spec;
    auto [d, serr] = self->Sum(*checksum::NewMD5());
    if (serr) return 1;
    spec.Sum = checksum::Hex(d);
    spec.Version = envOr("HANDOFF_STUB_VERSION");
    agent::reportWriter w(*toParent);
    if (w.Write(spec)) return 1;
    (void)provider::file::ReadAll(*fromParent);
    ::sleep(30);
    return 0;
  }
  return 2;
}
