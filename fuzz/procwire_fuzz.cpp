// The record streams of the process helper: the input is one stream as the agent reads it from
// the helper (or, by the first byte, as the helper reads it from the agent), decoded record by
// record until it ends, each record taken as every record type of the exchange.
#include <unistd.h>

#include <cstdlib>

#include "fuzzutil.h"
#include "procclient/wire.h"

using namespace orv;
namespace wire = procclient::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Bytes(data, size);
  const bool helperSide = fuzz::Choose(in, 2) == 1;
  int fd = fuzz::MemFd(in);
  wire::Decoder dec(fd, helperSide ? wire::kMaxRequest : wire::kMaxResponse);
  for (;;) {
    auto [rec, err] = dec.Read();
    if (err) break;
    if (rec.type.empty()) std::abort();
    (void)wire::GetVersionResponse::From(rec);
    (void)wire::GetProcessBindingsArgs::From(rec);
    auto [resp, rerr] = wire::GetProcessBindingsResponse::From(rec);
    if (!rerr) {
      // What decodes must encode again and decode to the same fields.
      wire::Encoder enc(-1);
      std::string bytes = enc.Encode(resp.ToRecord());
      int back = fuzz::MemFd(bytes);
      wire::Decoder again(back, wire::kMaxResponse + 64);
      auto [rec2, err2] = again.Read();
      ::close(back);
      if (err2) std::abort();
      auto [resp2, rerr2] = wire::GetProcessBindingsResponse::From(rec2);
      if (rerr2 || resp2.Bind != resp.Bind || resp2.Namespace != resp.Namespace) std::abort();
    }
  }
  ::close(fd);
  return 0;
}
