// Runs the agent's listening-socket lookup, as the agent chooses it, in a process of its own (so
// that a test can run it as another user): prints "[BINDINGS]" on standard output and its log
// on standard error.
//
//   bindings_probe HELPER PID    HELPER "" means no helper (the in-process lookup)
//   bindings_probe HELPER --names=a,b
//                                the name search with the same helper: one line "PID NAME" for
//                                each process whose executable's base name is a or b
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "core/chan.h"
#include "procclient/procclient.h"
#include "provider/ps/ps.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bindings_probe HELPER PID\n");
    return 2;
  }
  auto ctx = orv::core::Signal::New();
  // No service here: the event of a misconfigured helper goes to standard error instead.
  auto g = orv::procclient::sendEvent.Swap(
      [](std::uint64_t, const std::string& type, const std::string& level, const std::string& msg) {
        std::fprintf(stderr, "event %s %s %s\n", type.c_str(), level.c_str(), msg.c_str());
      });
  auto lookup = orv::procclient::GetProcessBindings(ctx, argv[1], 0);
  const std::string arg = argv[2];
  if (arg.rfind("--names=", 0) == 0) {
    auto exes = orv::provider::ps::processExecutables.Swap(orv::procclient::helperExes(lookup));
    std::vector<std::string> names;
    for (std::size_t from = 8; from <= arg.size();) {
      auto comma = std::min(arg.find(',', from), arg.size());
      names.push_back(arg.substr(from, comma - from));
      from = comma + 1;
    }
    auto [procs, err] = orv::provider::ps::FindProcsByName(1, names);
    if (err) std::fprintf(stderr, "%s\n", err.text().c_str());
    for (const auto& p : procs) std::printf("%d %s\n", p->Pid(), p->Name().c_str());
    ctx.Close();
    return 0;
  }
  auto b = lookup(std::atoi(argv[2]), 0, "probe", false);
  std::printf("[%s]\n", orv::sys::ps::String(b).c_str());
  ctx.Close();
  return 0;
}
