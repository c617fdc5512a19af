/*
 * Turns the argument list into one checked Options value and produces the help text. ParseOptions
 * walks the arguments once, hands address, size and duration values to the small parsers above it,
 * and stops at the first error. Rules that involve several options wait until the walk is over,
 * because options may come in any order: certificate and key pairing, where the tokens come from,
 * and the ban on using the built-in token beyond loopback. The environment is reached only through
 * the function passed in, and only for tokens the command line did not give.
 */
#include "options.h"

#include <charconv>
#include <optional>

#include "core/duration.h"
#include "core/format.h"
#include "core/version/version.h"

namespace orv::localservice {

namespace {

// Splits HOST:PORT and writes both parts to o only once everything has been checked, so a bad
// address leaves o as it was. The host is kept as text and is not resolved here. Port 0 is
// accepted and means a free port.
core::Error parseListen(std::string_view text, Options& o) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed directly by a colon. "[::1]:8080" gives host "::1" and port
    // "8080", while "[::1]" has its closing bracket as the last character and is rejected. The
    // size test has to come before text[close + 1] is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return core::Errorf("bad --listen address %q: want HOST:PORT", text);
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so any earlier colons stay in the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return core::Errorf("bad --listen address %q: want HOST:PORT", text);
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars skips no spaces and takes no plus sign, and comparing end with the end of the text
  // refuses trailing characters: "80x" parses as 80 but stops one character early. An empty port,
  // as in "localhost:", fails through ec, and "-1" parses but falls to the range check.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return core::Errorf("bad --listen address %q: want HOST:PORT", text);
  }
  o.listenHost = host;
  o.listenPort = p;
  return {};
}

// Reads a byte count with an optional binary suffix. "64M" sets mult to 1048576, leaves "64" as
// the digits and yields 67108864. out is written only on success.
core::Error parseSize(std::string_view text, std::size_t& out) {
  std::size_t mult = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k': case 'K': mult = 1u << 10; break;
      case 'm': case 'M': mult = 1u << 20; break;
      case 'g': case 'G': mult = 1u << 30; break;
      default: break;
    }
    // A multiplier other than 1 means a suffix letter was found and must go before the digits are
    // parsed. A lone "K" leaves nothing and is caught by the empty test below.
    if (mult != 1) digits.remove_suffix(1);
  }
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The limit is 2^40 bytes in total. Dividing it by mult, instead of multiplying n first, keeps a
  // huge n from wrapping around and passing: with G the quotient is 1024, so "1024G" is accepted
  // and "1025G" is not.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0 ||
      n > (std::size_t{1} << 40) / mult) {
    return core::Errorf("bad --max-body %q: want a positive number of bytes (suffix K, M or G allowed)", text);
  }
  out = n * mult;
  return {};
}

// A whole number of seconds from 0 to an hour, written as a duration ("30s", "2m", "0s").
core::Error parseKeepAlive(std::string_view text, int& out) {
  auto [d, err] = core::ParseDuration(text);
  // The remainder test refuses fractions of a second, which the conversion to whole seconds below
  // would otherwise drop silently. The one-hour ceiling keeps the count at 3600 or less, so it
  // fits an int.
  if (err || d < core::Duration::zero() || d > std::chrono::hours(1) || d % std::chrono::seconds(1) != core::Duration::zero()) {
    return core::Errorf("bad --keep-alive %q: want whole seconds from 0s to 1h, such as 30s or 10m", text);
  }
  out = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return {};
}

}  // namespace

// An error comes back together with the options read so far, so callers must check the error
// before using them. When an option is repeated, the later value replaces the earlier one. getenv
// is expected to return an empty string for an unset variable.
core::Result<Options> ParseOptions(const std::vector<std::string>& args, const Getenv& getenv) {
  Options o;
  bool tokenSet = false;
  bool ctlTokenSet = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // rfind with position 0 tests the prefix only. A bare "--" is refused too, as are single-dash
    // forms: "-h" is an error although "--h" asks for help.
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) return {o, core::Errorf("unexpected argument %q", arg)};
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Only the first '=' splits, so "--token=a=b" gives the value "a=b". "--files=" sets value to
    // an empty string, which is different from no value at all: need() then returns the empty text
    // and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // For switches without a value: "--https=true" is an error, not a way to set the switch.
    auto flag = [&](bool& b) -> core::Error {
      if (value) return core::Errorf("option --%s takes no value", name);
      b = true;
      return {};
    };
    // Returns the inline value if there is one, else consumes the next argument by advancing the
    // loop's own i, so the loop does not see that argument again. It takes the argument whatever
    // it starts with, and must be called only once per option.
    auto need = [&]() -> core::Result<std::string> {
      if (value) return {*value, {}};
      if (i + 1 >= args.size()) return {"", core::Errorf("option --%s needs a value", name)};
      return {args[++i], {}};
    };
    core::Error err;
    if (name == "help" || name == "h") {
      err = flag(o.help);
    } else if (name == "https") {
      err = flag(o.https);
    } else if (name == "verbose") {
      err = flag(o.verbose);
    } else if (name == "demo") {
      // need() is not called here, so a following argument is never taken as the program: "--demo
      // prog" turns the demo on and then fails on "prog" as an unexpected argument.
      o.demo = true;
      if (value) {
        if (value->empty()) err = core::Error::New("option --demo= needs a program path");
        o.demoProgram = *value;
      }
    } else if (name == "listen" || name == "cert" || name == "key" || name == "write-cert" || name == "token" ||
               name == "ctl-token" || name == "files" || name == "sign-key" || name == "max-body" || name == "demo-agent" ||
               name == "demo-version" || name == "keep-alive") {
      auto [v, verr] = need();
      if (verr) return {o, verr};
      if (name == "listen") {
        err = parseListen(v, o);
      } else if (name == "cert") {
        o.certFile = v;
      } else if (name == "key") {
        o.keyFile = v;
      } else if (name == "write-cert") {
        o.writeCert = v;
      } else if (name == "token") {
        // The assignments below still run after this error, but the check at the end of the loop
        // body returns before the token can be used.
        if (v.empty()) err = core::Error::New("option --token must not be empty");
        o.token = v;
        o.tokenSource = Options::TokenSource::Option;
        tokenSet = true;
      } else if (name == "ctl-token") {
        if (v.empty()) err = core::Error::New("option --ctl-token must not be empty");
        o.ctlToken = v;
        ctlTokenSet = true;
      } else if (name == "files") {
        o.filesDir = v;
      } else if (name == "sign-key") {
        if (v.empty()) err = core::Error::New("option --sign-key needs a file");
        o.signKey = v;
      } else if (name == "max-body") {
        err = parseSize(v, o.maxBody);
      } else if (name == "keep-alive") {
        err = parseKeepAlive(v, o.keepAliveSeconds);
      } else if (name == "demo-agent") {
        // The name becomes two segments of the download path "/NAME/VERSION/NAME", so a slash in
        // it would change the number of segments.
        if (v.empty() || v.find('/') != std::string::npos) err = core::Errorf("bad --demo-agent %q", v);
        o.demoAgent = v;
      } else if (name == "demo-version") {
        auto [ver, verr2] = core::version::New(v);
        if (verr2) err = core::Errorf("bad --demo-version: %s", verr2);
        // Stores the parsed version's own text rather than the argument, because this string
        // becomes part of the download path.
        o.demoVersion = ver.String();
      }
    } else {
      err = core::Errorf("unknown option --%s", name);
    }
    // Checked after each option, so the first mistake is the one reported. "--help" does not end
    // the walk: "--help --bogus" gives the error, not the help text.
    if (err) return {o, err};
  }
  // True when exactly one of the two is set.
  if (o.certFile.empty() != o.keyFile.empty()) return {o, core::Error::New("--cert and --key go together")};
  // A given certificate turns HTTPS on by itself, with or without --https. --write-cert is refused
  // beside it because no certificate is generated then.
  if (!o.certFile.empty()) {
    if (!o.writeCert.empty()) return {o, core::Error::New("--write-cert is for a generated certificate, not with --cert")};
    o.https = true;
  }
  if (!o.writeCert.empty()) o.https = true;
  // Precedence is option, then environment, then built-in token. An environment variable that is
  // set but empty counts as unset.
  if (!tokenSet) {
    if (std::string env = getenv(std::string(kTokenEnv)); !env.empty()) {
      o.token = env;
      o.tokenSource = Options::TokenSource::Environment;
    } else {
      // tokenSource keeps its initial Default here. The loopback rule below and the start-up
      // notice in main both depend on that.
      o.token = std::string(kDemoToken);
    }
  }
  // The demo token is public: it only guards a service that nothing beyond this machine reaches.
  bool loopback = o.listenHost == "localhost" || o.listenHost == "::1" || o.listenHost.rfind("127.", 0) == 0;
  if (!loopback && o.tokenSource == Options::TokenSource::Default) {
    return {o, core::Errorf("listening on %s needs a token of your own (--token or %s)", o.listenHost, kTokenEnv)};
  }
  // Has to follow the choice of the API token, since o.token is the fallback: with only "--token
  // abc" given, the control API accepts "abc" as well.
  if (!ctlTokenSet) {
    std::string env = getenv(std::string(kCtlTokenEnv));
    o.ctlToken = env.empty() ? o.token : env;
  }
  return {o, {}};
}

// The arguments after the text fill its %s marks strictly by position, six of each, so adding or
// moving a mark means changing the argument list to match. The text is a raw string: quotes and
// line breaks are printed as typed, and a closing parenthesis directly followed by a double quote
// would end it.
std::string Usage() {
  return core::Sprintf(R"(Usage: orv-localservice [options]

A stand-in on this machine for the monitoring service's REST API and its download host, with a
control API for tests. State is kept in memory and lost when the service stops.

Options:
  --listen HOST:PORT   address to listen on (default 127.0.0.1:0, a free port); [::1]:PORT for IPv6;
                       an address beyond loopback needs --token
  --https              serve HTTPS with a self-signed certificate made at start
  --write-cert FILE    where the generated certificate goes (PEM; implies --https); default: a
                       file in a new temporary directory, printed at start
  --cert FILE          serve HTTPS with this PEM certificate (chain) ...
  --key FILE           ... and this PEM private key
  --token TOKEN        the API token accepted in "Authorization: Bearer TOKEN"; default: the
                       environment variable %s, else the demo-only token
                       %s (printed at start)
  --ctl-token TOKEN    the control API's token; default: %s, else the API token
  --files DIR          publish the agent programs found as DIR/NAME/VERSION/NAME
  --sign-key FILE      sign every release published with this minisign secret key (one without a
                       password: minisign -G -W) and serve the signature as NAME/VERSION/NAME.minisig,
                       trusted comment "orv-release NAME VERSION"; prints release-key (the public key)
  --demo[=PROGRAM]     publish PROGRAM (default: %s beside this executable) as agent
                       --demo-agent (default %s) version --demo-version (default %s), and
                       configure that agent for every OS host that registers
  --demo-agent NAME    the agent name of the demo program
  --demo-version VER   the version of the demo program (three numbers)
  --max-body BYTES     largest request body, as sent and after decompression (default 64M;
                       suffix K, M or G); larger bodies are answered with 413
  --keep-alive DURATION
                       how long an idle connection stays open for the client's next request
                       (default 5s, at most 1h; 0s: closed after every answer); a connection
                       also closes after 100 requests
  --verbose            one line per request on standard error, with the connection's number
  --help               this text

On start it prints lines of the form key=value on standard output: api-uri (the agent's
--api-uri; it appends /v2/...), cdn-uri (the agent's --cdn-uri), ctl-uri, sg-uri (the agent's
--security-gateway: a stand-in that answers GET /v1/queries/ping), cert-file (HTTPS with
a generated certificate), api-token (only the default demo token), release-key (with
--sign-key) and finally "ready". SIGTERM
or SIGINT stops it.

Service API (under api-uri + /v2; every request needs the bearer token except HEAD /ping, and
request bodies must be gzip-compressed): hosts, the multiple registration, agents, check-ins,
commands, agent configuration, log and profile uploads, events, ping and install tokens.
Download host (under cdn-uri, no token): GET NAME/VERSION/NAME of every published program, and
NAME/VERSION/NAME.minisig of every signed one.
An agent list holds the agents registered for the host's OS host whose program is published,
with the release of their version when there is one, else the latest; commandsPending counts
the commands queued for the instance.

Control API (under ctl-uri; bearer control token; JSON bodies, gzip optional):
  GET    /info                                       base URLs and counters: hosts, requests,
                                                     connections accepted, TLS handshakes
                                                     completed (tlsResumed: of them, resumed
                                                     sessions)
  GET    /hosts                                      every host
  GET    /hosts/{host}/agents                        the agent list answered to {host}
  PUT    /hosts/{host}/agents                        {"data":[Agent...], "expires":N}: answer this
                                                     list as it is ("data":null: back to the
                                                     registered agents); either member optional
  PATCH  /hosts/{target}/agents/{agent}              merge the members given into that record
  PUT    /hosts/{host}/agents/{agent}/config         the map answered by the agent's config
  PUT    /hosts/{host}/agents/{agent}/config/current the map answered by its current config
  POST   /hosts/{host}/agents/{agent}/commands       {"command":"..."}: queue a command
  GET    /hosts/{host}/agents/{agent}/commands       its commands with state and result
  GET    /commands                                   every command
  GET    /requests[?since=SEQ]   DELETE /requests    the request log (token values masked;
                                                     "conn": the number of the connection
                                                     that carried the request)
  GET    /events  /checkins  /logs  /profiles  /configs     what agents sent
  POST   /faults  GET /faults  DELETE /faults        fault injection (below)
  POST   /deactivate                                 {"deactivated":true|false} (default true):
                                                     401 with X-ORV-Status-Reason: deactivated
  GET    /releases                                   published programs
  PUT    /releases/{name}/{version}                  publish the request body as a program (with
                                                     --sign-key signed, unless ?signature=none: no
                                                     signature, ?signature=bad: a signature of other
                                                     bytes, ?comment=TEXT: that trusted comment)
  PUT    /installtoken                               {"id":N,"hash":"...","env":N}: the answer
                                                     of GET /installtokens (by default the
                                                     token itself, id 0, env 1); a hash that
                                                     differs from the token is then accepted as
                                                     a token too. An unknown token gets 404
                                                     from /installtokens, 401 elsewhere.

A fault applies to the next "count" requests (default 1, -1: until removed) whose method
("method", empty or "*" for any) and path ("path": "*" matches within one path segment, "**"
across segments) match, outside the control API: {"path":"/api/v2/hosts/*/agents",
"status":401, "headers":{"X-ORV-Status-Reason":"deactivated"}, "body":"...", "delayMs":N,
"redirect":"URL", "drop":true, "nonJson":true, "size":N}. A delay comes first; then the
connection is dropped, redirected (302 unless "status" says otherwise), answered with a body that
is not JSON, answered with "status", or (delay alone) handled as usual. "size" repeats the body
sent (the given one or the default) until it is N bytes long (at most 1G), status 200 unless
"status" says otherwise: an oversized answer. A client may send a request again
when a kept-alive connection closes without an answer: give "drop" a count of 2 to drop that too.

Stored items are bounded: the last 5000 requests (bodies cut at 16 KiB in the log), events and
check-ins, and the last 200 uploaded logs and profiles. In the request log the API token reads
[token], and host credentials and sensitive configuration values read [masked].
)",
                       kTokenEnv, kDemoToken, kCtlTokenEnv, kDemoProgram, kDemoAgent, kDemoVersion);
}

}  // namespace orv::localservice
