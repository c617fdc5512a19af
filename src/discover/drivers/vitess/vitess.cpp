#include "discover/drivers/vitess/vitess.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/format.h"
#include "core/strings.h"
#include "discover/drivers/driver.h"
#include "log/log.h"
#include "optionset/optionset.h"
#include "sys/ps/ps.h"
#include "xnet/conn.h"
#include "xnet/http.h"

namespace orv::discover::drivers::vitess {

namespace {

using namespace std::chrono_literals;

// Every probe (connect, greeting, status page) gets this long.
constexpr core::Duration probeTimeout = 500ms;
// The status page says "ok" or "not ok"; anything longer is not it.
constexpr std::size_t maxHealthBody = 4096;
// A greeting is read into this many bytes at most.
constexpr std::size_t greetingBuffer = 1024;
// A greeting is at least this long, both in all and by the payload length its header declares.
constexpr std::uint64_t minGreeting = 21;

// Returned by the redirect hook in healthPage, so a page that answers 302 counts as failed instead
// of being followed elsewhere.
const core::Error errRedirect = core::Error::Fixed("HTTP redirects attempted");

// The IPv4 loopback address in place of an IPv6 one the host cannot reach; none when the address
// or the failure is of another kind.
std::optional<std::string> ipv4Fallback(const std::string& addr, const core::Error& err) {
  static const std::string v6 = "[::1]:";
  if (addr.rfind(v6, 0) != 0) return std::nullopt;
  auto text = err.text();
  if (text.find("no route to host") == std::string::npos &&
      text.find("cannot assign requested address") == std::string::npos) {
    return std::nullopt;
  }
  return "127.0.0.1:" + addr.substr(v6.size());
}

std::string shortError(const core::Error& err) {
  auto text = err.text();
  if (text.find("malformed") != std::string::npos) return "malformed";
  // Cutting at 97 leaves room for the dots, so the result is at most 100 characters; a text of
  // exactly 100 stays whole.
  if (text.size() > 100) return text.substr(0, 97) + "...";
  return text;
}

// The body of http://addr/debug/health when it answers 200. The server is on this host: never
// through a proxy.
core::Result<std::string> healthPage(const std::string& addr) {
  xnet::HttpClient client{
      .transport = xnet::LocalTransport(),
      .timeout = probeTimeout,
      .checkRedirect = [](const xnet::Request&, int) { return errRedirect; },
  };
  xnet::Request req;
  req.url = "http://" + addr + "/debug/health";
  req.maxBodyBytes = maxHealthBody;
  auto [resp, err] = client.Do(std::move(req));
  if (err) return {"", err};
  if (!resp) return {"", core::Error::New("null response")};
  if (resp->StatusCode != 200) return {"", core::Errorf("HTTP %d", resp->StatusCode)};
  return {std::move(resp->Body), {}};
}

// The MySQL header is a 3-byte length and a sequence number, read here as one number. The bytes 25
// 00 00 00 (hex) give 37. A sequence other than 0 adds at least 2^24, which can't match the bytes
// read, so isMySQL refuses such a packet.
std::uint64_t le32(const unsigned char* p) {
  return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 | std::uint64_t(p[3]) << 24;
}

}  // namespace

// The names here are tied to code below: "vttablet" is compared in validateBindings, and a capture
// choice added here needs a branch in HostAgents, or it ends there as a bad query capture.
void Register() {
  RegisterFinderDriver({.name = "vitess",
                        .product = "Vitess",
                        .procNames = {"vtgate", "vttablet"},
                        .validators = {.bindings = validateBindings},
                        .agents = {"orv-vitess-metrics", "orv-mysql-query"},
                        .hidden = true,
                        .hostAgents = HostAgents,
                        .captureChoices = {{"sniff", 1}, {"query-log", 2}},
                        .captureDefault = "sniff",
                        .captureUsage = "Default to 'sniff' or 'slow-log' to capture Vitess queries"});
}

core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const std::map<std::string, std::string>& options) {
  // Read quietly because a server without a MySQL part ignores the choice; it is logged once it
  // matters.
  auto [choice, err] = QueryCaptureQuiet(options);
  if (err) return {{}, err};
  auto pieces = core::Split(binding, ",");
  // Appended as a further piece, so it completes a binding with one part, but makes three pieces
  // of a full "MYSQL,HTTP" pair, which is then refused. An empty option is ignored.
  if (auto it = options.find("binding-http"); it != options.end() && !it->second.empty()) pieces.push_back(it->second);
  if (pieces.size() != 2) return {{}, core::Errorf("bindings should be MySQL,HTTP and received '%s'", binding)};
  const auto& mysql = pieces[0];
  const auto& http = pieces[1];
  // This comes before the choice is examined, so even an unknown choice is accepted here.
  // "h:1,h:1" names a single address and is treated as having no MySQL part.
  if (mysql.empty() || mysql == http) {
    return {{{"orv-vitess-metrics", {{"binding", ""}, {"enable-offhost", "query-log"}, {"binding-http", http}}}}, {}};
  }
  LogQueryCapture(choice);
  if (choice == "sniff") {
    return {{{"orv-vitess-metrics", {{"binding", mysql}, {"binding-http", http}}},
             {"orv-mysql-query", {{"metrics-agent-name", "orv-vitess-metrics"}, {"binding", mysql}}}},
            {}};
  }
  if (choice == "query-log") {
    return {{{"orv-vitess-metrics", {{"binding", mysql}, {"binding-http", http}, {"enable-offhost", "query-log"}}}}, {}};
  }
  return {{}, BadQueryCapture(choice)};
}

core::Result<std::string> validateBindings(const std::string& base, const std::string& bindings) {
  const bool tablet = base == "vttablet";
  std::string mysql, http;
  for (const auto& addr : sys::ps::Addresses(bindings)) {
    if (!tablet && isMySQL(addr)) {
      if (!mysql.empty()) return {"", core::Error::New("multiple MySQL bindings")};
      mysql = addr;
      continue;
    }
    auto url = isVitessHTTP(addr);
    if (url.empty()) continue;
    if (!http.empty()) return {"", core::Error::New("multiple HTTP bindings")};
    http = url;
  }
  if (!http.empty() && (tablet || !mysql.empty())) return {mysql + "," + http, {}};
  log::Debugf("Vitess validator failed validatingVttablet=%v mysqlBinding=%q httpBinding=%q", tablet, mysql, http);
  return {"", xnet::ErrUnexpectedEOF};
}

bool isMySQL(const std::string& address) {
  auto [addr, err] = finder::GetConnectableHostAndPort(address);
  if (err) return false;
  auto [conn, dialErr] = xnet::Dial(nullptr, "tcp", addr, probeTimeout, core::Duration::zero());
  if (dialErr) {
    auto alt = ipv4Fallback(addr, dialErr);
    if (!alt) return false;
    std::tie(conn, dialErr) = xnet::Dial(nullptr, "tcp", *alt, probeTimeout, core::Duration::zero());
    if (dialErr) return false;
  }
  // The one deadline covers both reads below, so a server that sends the header and then stalls
  // can't double the wait.
  conn->SetDeadline(std::chrono::steady_clock::now() + probeTimeout);
  unsigned char buf[greetingBuffer];
  auto [n, readErr] = conn->Read(buf, sizeof buf);
  if (readErr) return false;
  std::uint64_t total = n;
  std::uint64_t declared = n >= 4 ? le32(buf) : 0;
  // The header may come alone; the rest of the packet follows it.
  if (n == 4 && declared >= minGreeting && declared <= greetingBuffer) {
    auto [more, moreErr] = conn->Read(buf + 4, sizeof buf - 4);
    if (moreErr) return false;
    total += more;
  }
  // The packet must fill the bytes read exactly: a payload of 37 needs a total of 41, so a cut or
  // trailing data fails. The length test comes first, so buf[4] is read only once it has been
  // filled.
  return total >= minGreeting && total == declared + 4 && buf[4] == 10;
}

std::string isVitessHTTP(const std::string& address) {
  auto [addr, err] = finder::GetConnectableHostAndPort(address);
  if (err) return "";
  auto answered = addr;
  auto [body, httpErr] = healthPage(addr);
  if (httpErr) {
    auto alt = ipv4Fallback(addr, httpErr);
    if (!alt) {
      log::Debugf("isVitessHTTP could not connect to %q: %s", addr, httpErr);
      return "";
    }
    auto [altBody, altErr] = healthPage(*alt);
    if (altErr) {
      log::Debugf("isVitessHTTP could not connect to %q (%s), and %q also failed: %s", addr, httpErr, *alt,
                  shortError(altErr));
      return "";
    }
    log::Debugf("isVitessHTTP could not connect to %q (%s), but %q succeeded; resp=%q", addr, httpErr, *alt, altBody);
    body = std::move(altBody);
    answered = *alt;
  }
  // The comparison is exact, so "OK" or a trailing newline is refused. The URL carries the address
  // that answered, which may be the IPv4 one.
  if (body == "ok" || body == "not ok") return "http://" + answered;
  log::Debugf("isVitessHTTP received an unexpected response on %q: %q", answered, body);
  return "";
}

}  // namespace orv::discover::drivers::vitess
