// Texts that name places: URLs and their queries, the host URIs of the manual driver (a list as
// the option gives it), proxy URLs and the proxy exception list. The first byte picks the reader.
#include <cstdlib>

#include "core/strings.h"
#include "discover/drivers/manual/manual.h"
#include "fuzzutil.h"
#include "xnet/proxy/proxy.h"
#include "xnet/url.h"
#include "xnet/xnet.h"

using namespace orv;
namespace manual = discover::drivers::manual;

namespace {

void urls(std::string_view text) {
  for (bool named : {false, true}) {
    auto [u, err] = xnet::ParseURL(text, {.namedPort = named});
    if (err) continue;
    (void)u.Hostname();
    (void)u.Port();
    auto [q, qerr] = xnet::ParseQuery(u.rawQuery);
    (void)qerr;
    std::map<std::string, std::string> firsts;
    for (const auto& [k, v] : q) {
      if (!v.empty()) firsts[k] = v.front();
    }
    auto [back, berr] = xnet::ParseQuery(xnet::EncodeQuery(firsts));
    if (berr) std::abort();
  }
  (void)xnet::StripUserinfo(text);
  (void)xnet::MaskPassword(text);
  // Escaping is undone exactly.
  auto [plain, err] = xnet::QueryUnescape(xnet::QueryEscape(text));
  if (err || plain != text) std::abort();
  (void)xnet::QueryUnescape(text);
  (void)xnet::GetBindStr(text);
  (void)xnet::SplitHostPort(text);
}

void hostURIs(std::string_view text) {
  for (const auto& uri : core::Split(text, ",")) {
    auto [h, err] = manual::parseURI(uri);
    if (err) std::tie(h, err) = manual::parseNameURI(uri);
    if (err) continue;
    const std::string capture = h.captureMethod.empty() ? "poll" : h.captureMethod;
    if (h.agents) (void)h.agents(h.bindings, {{"query-capture", capture}});
  }
}

void proxies(std::string_view text) {
  auto [u, err] = xnet::ParseURL(text);
  if (!err) (void)xnet::proxy::FromURL(u, xnet::proxy::Direct.Get());
  auto direct = xnet::proxy::Direct.Get();
  xnet::proxy::PerHost perHost(nullptr, direct);
  perHost.AddFromString(text);
  for (const char* host : {"10.1.2.3", "db.example.com", "example.com", "::1", "localhost"}) {
    (void)perHost.DialerFor(host);
  }
  for (const auto& piece : core::Split(text, ",")) (void)perHost.DialerFor(piece);
}

}  // namespace

extern "C" void OrvFuzzSetUp() {
  // Service names without the system's services database.
  manual::lookupPort.Set([](const std::string& name) -> core::Result<int> {
    if (name == "mysql") return {3306, {}};
    if (name == "postgresql") return {5432, {}};
    return {0, core::Error::New("unknown port")};
  });
  // Host names in bindings resolve without the network.
  xnet::LookupHost.Set([](const std::string& host) -> core::Result<std::vector<std::string>> {
    if (host == "localhost") return {{"127.0.0.1", "::1"}, {}};
    return {{}, core::Error::New("no such host")};
  });
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Bytes(data, size);
  switch (fuzz::Choose(in, 3)) {
    case 0: urls(in); break;
    case 1: hostURIs(in); break;
    default: proxies(in); break;
  }
  return 0;
}
