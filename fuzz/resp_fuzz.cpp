// The Redis protocol client reading whatever a server sends: the input is the byte stream of the
// server's replies, read reply after reply on one connection until the connection dies.
#include <algorithm>
#include <cstdlib>

#include "fuzzutil.h"
#include "redisclient/redisclient.h"

namespace {

using namespace orv;

// Nesting depth of a reply (a scalar is 0).
int depth(const redisclient::Reply& r) {
  int d = 0;
  for (const auto& e : r.elements) d = std::max(d, depth(e) + 1);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Peer server(fuzz::Bytes(data, size));
  auto dial = redisclient::dialNet.Swap(
      [&server](const core::Signal*, std::string_view, std::string_view, core::Duration,
                core::Duration) -> core::Result<xnet::ConnPtr> { return {server.Conn(), core::Error()}; });
  using namespace std::chrono_literals;
  auto [c, err] = redisclient::DialTimeout("tcp", "127.0.0.1:6379", 1s, 1s, 1s);
  if (err) std::abort();
  for (int i = 0; i < 64; i++) {
    auto [reply, rerr] = c->Do(i % 2 ? "PING" : "ECHO", "fuzz");
    // The client promises replies nested at most 8 arrays deep.
    if (depth(reply) > 8) std::abort();
    if (rerr && c->Err()) break;
  }
  (void)c->Close();  // the replies above are what is under test
  return 0;
}
