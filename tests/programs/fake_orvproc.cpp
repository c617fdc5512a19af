// A misbehaving process helper for the helper-client tests. It answers the version request
// properly (unless told otherwise) and then each bindings request the way MODE says:
//
//   fake_orvproc MODE
//     noversion   reads the version request and exits without answering
//     truncated   a bindings answer cut off in the middle, then exits
//     oversized   a frame header announcing 2 MiB, then waits for its input to end
//     badbind     Bind holds a text that is not an address
//     error       an error record
//     wrongtype   a version answer instead of a bindings answer
//     good        Bind ["127.0.0.1:1"], label "HN=0123456789ab"
#include <unistd.h>

#include <cstring>
#include <string>

#include "procclient/wire.h"

namespace wire = orv::procclient::wire;

namespace {

void writeAll(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);
  std::string mode = argc > 1 ? argv[1] : "good";
  wire::Decoder dec(0, wire::kMaxRequest);
  wire::Encoder enc(1);
  auto [req, err] = dec.Read();
  if (err) return 4;
  if (mode == "noversion") return 3;
  writeAll(enc.Encode(wire::GetVersionResponse{"9.9.9", "fake " + mode}.ToRecord()));
  for (;;) {
    auto [r, rerr] = dec.Read();
    if (rerr) return 0;
    wire::GetProcessBindingsResponse good{{"127.0.0.1:1"}, "HN=0123456789ab"};
    if (mode == "truncated") {
      std::string bytes = enc.Encode(good.ToRecord());
      writeAll(bytes.substr(0, bytes.size() - 5));
      return 0;
    }
    if (mode == "oversized") {
      writeAll(std::string("\x00\x00\x20\x00", 4));
      continue;
    }
    if (mode == "badbind") good.Bind = {"127.0.0.1:1", "not-an-address"};
    if (mode == "error") {
      writeAll(enc.Encode(wire::ErrorRecord("no such thing")));
      continue;
    }
    if (mode == "wrongtype") {
      writeAll(enc.Encode(wire::GetVersionResponse{"1", "2"}.ToRecord()));
      continue;
    }
    writeAll(enc.Encode(good.ToRecord()));
  }
}
