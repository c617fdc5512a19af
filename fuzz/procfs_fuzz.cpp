// What the agent reads under /proc, given as the input: the TCP tables (of the host and of a
// process in another network namespace), a process's I/O counters, environment and cgroups, its
// stat line, status and kernel release, and the bindings texts made from them. The files live in
// a private copy of /proc below the scratch directory; each of them is a link to one file that
// holds the input.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/strings.h"
#include "fuzzutil.h"
#include "provider/ps/ps.h"
#include "sys/ps/ps.h"
#include "sys/kernel.h"
#include "sys/process.h"

using namespace orv;
namespace sps = orv::sys::ps;

namespace {

constexpr int kPid = 7;

void procFile(const std::string& rel, std::string_view bytes) { fuzz::WriteScratch("proc/" + rel, bytes); }

}  // namespace

extern "C" void OrvFuzzSetUp() {
  const auto root = fuzz::ScratchDir() / "proc";
  sps::procRoot.Set(root.string());
  sps::osRelease.Set([]() -> core::Result<std::string> { return {"5.10.0", {}}; });
  // Two network namespaces (process 1's is the agent's own), and the descriptors of process 7:
  // two sockets and a file.
  procFile("1/ns/net", "");
  procFile(std::to_string(kPid) + "/ns/net", "");
  const auto proc = root / std::to_string(kPid);
  std::filesystem::create_directories(proc / "fd");
  std::filesystem::create_symlink("socket:[1000]", proc / "fd/3");
  std::filesystem::create_symlink("socket:[1001]", proc / "fd/4");
  std::filesystem::create_symlink("/dev/null", proc / "fd/5");
  procFile("input", "");
  std::filesystem::create_directories(root / "net");
  for (const char* table : {"tcp", "tcp6"}) std::filesystem::create_symlink("../input", root / "net" / table);
  std::filesystem::create_directory_symlink("../net", proc / "net");
  for (const char* name : {"io", "environ", "cgroup"}) std::filesystem::create_symlink("../input", proc / name);
  sps::EnableNamespaces();
  if (!sps::NamespacesEnabled()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::Bytes(data, size);
  procFile("input", in);

  for (const auto& row : sps::GetAllSocketData()) {
    if (row.size() < 10) std::abort();
    (void)sps::parseAddrFromProc(row[1]);
  }
  (void)sps::getProcessBindingsNS(kPid, false, false);
  (void)sps::getContainerName(kPid);
  sps::LineReader reader;
  (void)sps::ReadIOStats(kPid, reader);

  for (const auto& line : core::Split(in, "\n")) {
    (void)sps::parseAddrFromProc(line);
    (void)sps::socketInode(line);
    if (auto b = sps::ParseBindings(line, false)) {
      // A bindings text reads back as itself.
      auto again = sps::ParseBindings(b->String(), false);
      if (!again || !again->Equal(*b)) std::abort();
    }
    (void)sys::detail::ParseRelease(line);
    (void)provider::ps::TrimExeFilename(line);
  }
  (void)sys::detail::StatusHasCap13(in);
  (void)provider::ps::ParentFromStat(in);
  return 0;
}
