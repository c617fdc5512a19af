// The SOCKS5 client reading a proxy's replies: the first byte picks the credentials and the
// destination, the rest is everything the proxy sends back during the handshake.
#include <cstdlib>

#include "fuzzutil.h"
#include "xnet/proxy/proxy.h"

using namespace orv;

namespace {

// Hands out the near end of a prepared peer as the connection to the proxy.
class peerDialer : public xnet::Dialer {
 public:
  explicit peerDialer(fuzz::Peer& p) : peer_(p) {}
  core::Result<xnet::ConnPtr> Dial(std::string_view, std::string_view) override {
    auto c = peer_.Conn();
    if (!c) return {nullptr, core::Error::New("dialed twice")};
    return {std::move(c), core::Error()};
  }

 private:
  fuzz::Peer& peer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Bytes(data, size);
  const std::size_t pick = fuzz::Choose(in, 8);
  static const char* const targets[] = {"db1.example.com:5432", "10.0.0.5:3306", "[::1]:6379", "[fe80::1%eth0]:1"};
  fuzz::Peer proxy(in);
  auto dialer = std::make_shared<peerDialer>(proxy);
  const bool auth = pick & 4;
  xnet::proxy::socks5 s("127.0.0.1:1080", auth ? "user" : "", auth ? "secret" : "", dialer);
  auto [conn, err] = s.Dial("tcp", targets[pick % 4]);
  if (!err && !conn) std::abort();
  return 0;
}
