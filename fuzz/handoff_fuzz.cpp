// What one agent process hands to the next: the report a new version sends back over its pipe,
// the __ORV_PARENT variable it is started with, and the daemonizer's __DAEMON_STAGE marker and
// __DAEMON_FD_<n> values. The first byte picks which one the rest of the input is.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "agent/agent.h"
#include "agent/report.h"
#include "checksum/checksum.h"
#include "core/format.h"
#include "daemon/daemon.h"
#include "fuzzutil.h"
#include "provider/env/env.h"

using namespace orv;

namespace {

// The input as a stream, handed out in pieces of varying size.
class chunkedReader : public provider::file::Reader {
 public:
  explicit chunkedReader(std::string_view data) : data_(data) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (data_.empty()) return {0, provider::file::ErrEOF};
    std::size_t k = std::min({n, data_.size(), std::size_t{1} + (calls_++ % 7) * 3});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view data_;
  std::size_t calls_ = 0;
};

void report(std::string_view in) {
  chunkedReader r(in);
  agent::reportReader reader(r);
  for (int i = 0; i < 16; i++) {
    agent::programSpec spec;
    if (reader.Read(&spec)) break;
  }
}

void parentVar(const std::string& value) {
  auto env = provider::env::lookupEnv.Swap([&](const std::string& name) -> std::optional<std::string> {
    if (name == agent::kParentVar) return value;
    return std::nullopt;
  });
  auto [started, self] = agent::startedBySupervisor();
  if (self && !started) std::abort();
}

// A value that carries a correct digest of the text before it, so the reading goes past the
// digest check.
std::string signedParentVar(std::string_view pidText) {
  std::string head = "parent:" + std::string(pidText);
  return head + ",sum:" + checksum::MD5Hex(head);
}

void stageMarker(std::string_view in) {
  const std::string value(in);
  (void)daemon::ReadStage(value);
  std::string name;
  (void)daemon::DecodeHex(value.substr(0, value.find(':')), &name);
}

// A marker written by the daemonizer reads back as its stage and prior value, whatever the prior
// value holds.
void markerRoundTrip(std::string_view in) {
  const std::string prior(in);
  for (int stage : {0, 1, 2}) {
    auto info = daemon::ReadStage(daemon::Marker(stage, static_cast<long>(in.size()) * 7919 % 1000000000, prior));
    if (info.stage != stage || info.prior != prior) std::abort();
  }
  // And a marker with a correct digest around any first and second field.
  std::string text(in);
  std::erase(text, ':');
  auto slash = text.find('/');
  std::string first = text.substr(0, slash);
  std::string second = slash == std::string::npos ? "" : text.substr(slash + 1);
  std::erase(second, '/');
  const std::string head = first + "/" + second + "/";
  (void)daemon::ReadStage(head + checksum::SHA1Hex(head) + ":x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Bytes(data, size);
  switch (fuzz::Choose(in, 5)) {
    case 0: report(in); break;
    case 1: parentVar(std::string(in)); break;
    case 2: parentVar(signedParentVar(in)); break;
    case 3: stageMarker(in); break;
    default: markerRoundTrip(in); break;
  }
  return 0;
}
