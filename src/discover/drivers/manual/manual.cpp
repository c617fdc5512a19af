/*
 * Turns the host URIs given by the user into registered hosts with credentials and agents, without
 * looking for processes. In the first round each list entry is parsed, plain or with a leading
 * name, into a hostAttrs or an error; every round then declares all parsed hosts through the
 * registrar and warns of all errors again. The schema table picks host type, product and agent
 * rule, while query parameters add credentials or replace the bindings and the capture method. The
 * registrar must be set before the first round.
 */
#include "discover/drivers/manual/manual.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <set>

#include "checksum/checksum.h"
#include "core/format.h"
#include "core/strings.h"
#include "discover/drivers/es/es.h"
#include "discover/drivers/mongo/mongo.h"
#include "discover/drivers/mssql/mssql.h"
#include "discover/drivers/mysql/mysql.h"
#include "discover/drivers/pgsql/pgsql.h"
#include "discover/drivers/redis/redis.h"
#include "discover/drivers/vitess/vitess.h"
#include "log/log.h"
#include "optionset/optionset.h"
#include "sys/ps/ps.h"
#include "xnet/conn.h"
#include "xnet/ip.h"

namespace orv::discover::drivers::manual {

namespace {

// The one error of a URI that does not parse. It never quotes the URI: the text may hold a
// password that was not percent-encoded, and then the parser cannot tell where it ends.
const core::Error ErrMalformedDSN = core::Error::Fixed("malformed DSN, make sure that parts are urlencoded");

core::Result<int> systemLookupPort(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  char buf[2048];
  // A name that is not found can come with a return of 0 and a null result, so both are tested.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return {0, core::Errorf("unknown port tcp/%s", name)};
  }
  // s_port is in network byte order.
  return {ntohs(static_cast<std::uint16_t>(found->s_port)), {}};
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An "@" outside the user information: a "/", "?" or "#" written raw in a password ended the
// authority early and moved the password's tail, "@" and host into the path, query or fragment.
bool strayAt(std::string_view text) { return contains(xnet::StripUserinfo(text), "@"); }

// A decimal port as written ("3306", "+80", "-1"); false for anything else, a service name
// included.
bool decimalPort(const std::string& text, std::int64_t& port) {
  // from_chars takes a leading "-" but no "+", so the plus is removed by hand; "+-1" is refused,
  // since the rest would otherwise be read as -1.
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits[0] == '-')) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text must be used up: "80a" stops at "a" and gives false, as does a number too large
  // for 64 bits.
  return ec == std::errc() && end == digits.data() + digits.size();
}

// An IPv6 address in canonical form with its zone kept; other hosts unchanged.
std::string canonicalHost(const std::string& host) {
  // Without a colon it is a name or an IPv4 address. "fe80:0:0::1%eth0" becomes "fe80::1%eth0";
  // text that does not parse is returned as it came.
  if (!contains(host, ":")) return host;
  auto pct = host.find('%');
  auto ip = xnet::ParseIP(std::string_view(host).substr(0, pct));
  if (!ip) return host;
  return ip->String() + (pct == std::string::npos ? "" : host.substr(pct));
}

core::Result<std::vector<Agent>> docdbAgents(const std::string&, const HostOptions&) {
  return {{Agent{"orv-docdb-control", {}}}, {}};
}

// One row of the schema table. credentials holds values that a host of that schema starts with,
// such as protocolType for mongodb+srv.
struct schemaInfo {
  const char* hostType;
  const char* product;
  AgentRule agents;
  std::map<std::string, std::string> credentials{};
};

const std::map<std::string, schemaInfo>& schemas() {
  static const std::map<std::string, schemaInfo> table = {
      {"mysql", {"mysql", "MySQL", mysql::HostAgents}},
      {"postgres", {"pgsql", "PostgreSQL", pgsql::HostAgents}},
      {"postgresql", {"pgsql", "PostgreSQL", pgsql::HostAgents}},
      {"mongo", {"mongo", "MongoDB", mongo::HostAgents}},
      {"mongodb", {"mongo", "MongoDB", mongo::HostAgents}},
      {"mongodb+srv", {"mongo", "MongoDB", mongo::HostAgents, {{"protocolType", "srv"}}}},
      {"redis", {"redis", "Redis", redis::HostAgents}},
      {"es", {"es", "Elasticsearch", es::HostAgents}},
      {"vitess", {"vitess", "Vitess", vitess::HostAgents}},
      {"mssql", {"mssql", "MsSQLServer", mssql::HostAgents}},
      {"docdb", {"docdb", "DocumentDB", docdbAgents}},
  };
  return table;
}

// Parameters that become a credential; some also switch TLS on.
struct credentialParam {
  const char* key;
  bool enablesTLS;
};

// Keys are in lower case because addURIParams lowers the name before the lookup. Several spellings
// lead to one credential: sslCAFile and tlsCAFile both set sslCA.
const std::map<std::string, credentialParam>& credentialParams() {
  static const std::map<std::string, credentialParam> table = {
      {"arn", {"arn", false}},
      {"ssl", {"sslEnabled", false}},
      {"tls", {"sslEnabled", false}},
      {"sslenabled", {"sslEnabled", false}},
      {"sslca", {"sslCA", true}},
      {"sslcafile", {"sslCA", true}},
      {"tlscafile", {"sslCA", true}},
      {"sslkey", {"sslKey", true}},
      {"sslpemkeyfile", {"sslKey", true}},
      {"tlscertificatekeyfile", {"sslKey", true}},
      {"sslcert", {"sslCert", true}},
      {"sslmode", {"sslMode", true}},
  };
  return table;
}

const std::set<std::string> captureMethods = {"top",      "poll",      "sniff",      "profiler",
                                              "slow-log", "query-log", "query-cache"};

// The list option cuts its text at every ",", so a "," written raw in a password splits one URI
// into several entries. The entry with the "@" then has no "://" of its own; it and the entries
// before it back to the one that starts the URI are refused whole, since the first piece would
// otherwise read as a host whose port is the start of the password.
std::vector<bool> cutAtPassword(const std::vector<std::string>& uris) {
  std::vector<bool> cut(uris.size());
  for (std::size_t i = 0; i < uris.size(); i++) {
    if (contains(uris[i], "://") || !contains(uris[i], "@")) continue;
    cut[i] = true;
    for (std::size_t j = i; j-- > 0;) {
      if (contains(uris[j], "@")) break;
      cut[j] = true;
      if (contains(uris[j], "://")) break;
    }
  }
  return cut;
}

// Holds the option values, the hosts parsed from them and the registrar. options() hands out
// pointers to the option members, so the driver must live as long as the option set is in use.
class manualDriver : public Driver {
 public:
  void Discover() override {
    // Parsing waits for the first round because the option values are filled in after
    // registration. It happens once, so later changes of the URI list are not seen.
    if (!parsed_) {
      parse();
      parsed_ = true;
    }
    for (const auto& h : hosts_) addInstance(h);
    for (const auto& err : errors_) log::Warnf("%s", err);
  }

  DriverOpts options() {
    return {
        {"host-uri",
         {.Usage = "Host URIs: [<hname>=]<schema>://[<user>[:<password>]@]<host>:<port>[/<db>][?key1=value1&...]",
          .VarPtr = &hostURIs_,
          .Sensitive = true}},
        {"query-capture",
         {.Usage = "Default to 'sniff', 'poll' or 'slow-log' (when available) to capture queries",
          .VarPtr = &queryCapture_,
          .Hidden = true}},
        {"log-source",
         {.Usage = "Slow log source can be 'local' or 'aws'. Ignored if query-capture is not 'slow-log'",
          .VarPtr = &logSource_,
          .Hidden = true}},
    };
  }

  void setRegistrar(DriverRegistrarPtr r) { registrar_ = std::move(r); }

 private:
  void parse() {
    const auto& uris = hostURIs_.Values();
    auto cut = cutAtPassword(uris);
    for (std::size_t i = 0; i < uris.size(); i++) {
      if (cut[i]) {
        errors_.push_back(ErrMalformedDSN);
        continue;
      }
      auto [h, err] = parseURI(uris[i]);
      if (err) {
        auto [named, nerr] = parseNameURI(uris[i]);
        if (nerr) {
          errors_.push_back(err);
          continue;
        }
        h = std::move(named);
      }
      hosts_.push_back(std::move(h));
    }
  }

  // Runs in every round for every parsed host, so a host that is already known is normal and still
  // gets its credentials and agents.
  void addInstance(const hostAttrs& h) {
    log::Debugf("manual request for %s bound to %s", h.product, h.bindings);
    // The uuid depends on the OS host and the bindings only, so the same URI gives the same host
    // in each round, and a changed name or user does not make a new one.
    const std::string uuid = checksum::MD5Hex(core::Sprintf("%d/%s", registrar_->OsHostID(), h.bindings));
    const std::string name = h.name.empty() ? registrar_->OsHostName() : h.name;
    const std::string capture = h.captureMethod.empty() ? queryCapture_.String() : h.captureMethod;
    HostOptions options{{"query-capture", capture}};
    if (capture == "slow-log") options["log-source"] = logSource_.String();
    for (const auto& [k, v] : h.extraArgs) options[k] = v;

    Host host{uuid, name, h.hostType, core::Sprintf("%s on %s listening on %s", h.product, name, h.bindings), options,
              false, true};
    auto [handle, rerr] = registrar_->RegisterHost(host);
    // The capture already stored is only compared here. SetupAgents later reads the handle's
    // options, so those decide the agents, not this URI's choice.
    if (rerr == ErrAlreadyRegistered && handle) {
      auto [known, kerr] = handle->Options();
      auto it = known.find("query-capture");
      if (!kerr && it != known.end() && !it->second.empty() && it->second != capture) {
        log::Warnf("uuid %s is already known with id %d but a different query-capture: %q instead of %q", uuid,
                   handle->ID(), it->second, capture);
      } else {
        log::Debugf("uuid %s is already known with id %d", uuid, handle->ID());
      }
    } else if (rerr || !handle) {
      // ErrAlreadyRegistered without a handle ends here too, so the handle is not null in what
      // follows.
      log::Warnf("unable to register uuid %s (%s %s): %s", uuid, h.product, h.bindings, rerr);
      return;
    } else {
      log::Printf("%s scheduled for registration as %q with uuid %s using method %q", h.product, name, uuid, capture);
    }

    if (!h.credentials.empty()) {
      if (auto err = handle->SetCredentials(h.credentials)) {
        log::Warnf("error setting credentials for host %s: %s", handle->String(), err);
      } else {
        log::Printf("credentials set for host %s", handle->String());
      }
    }

    SetupAgents(*handle, h.product, [&](const std::map<std::string, std::string>& options) {
      return h.agents(h.bindings, options);
    });
  }

  DriverRegistrarPtr registrar_;
  optionset::StringSlice hostURIs_;
  optionset::StringChoose queryCapture_{{{"poll", 1},
                                         {"sniff", 2},
                                         {"slow-log", 3},
                                         {"top", 4},
                                         {"profiler", 5},
                                         {"query-log", 6},
                                         {"query-cache", 7}},
                                        "poll"};
  optionset::StringChoose logSource_{{{"local", 1}, {"aws", 2}}, "local"};
  std::vector<hostAttrs> hosts_;
  std::vector<core::Error> errors_;
  bool parsed_ = false;
};

}  // namespace

core::Var<std::function<core::Result<int>(const std::string&)>> lookupPort{systemLookupPort};

// Applies the query parameters to a host whose credentials and bindings parseURI has already set.
// It stops at the first bad parameter and leaves earlier ones applied, so the object must be
// dropped on error, as parseURI does.
core::Error hostAttrs::addURIParams(const xnet::Values& params) {
  // A value given for sslEnabled itself wins over the "true" that the other TLS parameters imply,
  // whichever comes first.
  bool explicitTLS = false;
  for (const auto& [name, values] : params) {
    const std::string key = lower(name);
    // Repeated parameters become one text: bindings given twice are split again below, while
    // query-capture=poll&query-capture=sniff gives "poll,sniff" and is refused.
    const std::string value = join(values, ",");
    if (auto it = credentialParams().find(key); it != credentialParams().end()) {
      credentials[it->second.key] = value;
      if (std::string_view(it->second.key) == "sslEnabled") explicitTLS = true;
      // For tls=false with sslca=/ca.pem the result is "false" in either order: tls first blocks
      // this assignment, tls last overwrites its "true".
      if (it->second.enablesTLS && !explicitTLS) credentials["sslEnabled"] = "true";
    } else if (key == "bindings") {
      auto binds = sys::ps::sanitizedBinds(core::Split(value, ","), true);
      if (binds.empty()) return core::Errorf("invalid manual bindings: %q", value);
      // Replaces only the bindings; the host and port credentials keep the values from the URI.
      bindings = join(binds, ",");
    } else if (key == "binding-http") {
      if (!value.empty()) extraArgs["binding-http"] = value;
    } else if (key == "query-capture") {
      if (!captureMethods.count(value)) return core::Errorf("invalid manual capture-method: %q", value);
      captureMethod = value;
    } else {
      return core::Errorf("unsupported manual parameter: %q", name);
    }
  }
  return {};
}

void Register() {
  if (HasDriver("manual")) return;
  auto d = std::make_shared<manualDriver>();
  // The list has to cover whatever the schema rules can return, since the registry refuses an
  // agent that is not declared here.
  auto reg = RegisterDriver("manual", d,
                            {"orv-docdb-control", "orv-docdb-query", "orv-docdb-metrics", "orv-es-metrics",
                             "orv-es-query", "orv-mongo-metrics", "orv-mongo-query", "orv-mssql-metrics",
                             "orv-mysql-metrics", "orv-mysql-query", "orv-vitess-metrics", "orv-pgsql-metrics",
                             "orv-pgsql-query", "orv-redis-metrics", "orv-redis-query"},
                            d->options(), false);
  d->setRegistrar(reg);
}

core::Result<hostAttrs> hostAttrsBase(const std::string& schema) {
  auto it = schemas().find(schema);
  if (it == schemas().end()) return {{}, core::Errorf("unsupported schema: '%s'", schema)};
  const auto& s = it->second;
  hostAttrs h;
  h.hostType = s.hostType;
  h.product = s.product;
  h.agents = s.agents;
  h.credentials = s.credentials;
  return {h, {}};
}

std::tuple<std::string, int, core::Error> getHostPort(const std::string& hostport) {
  auto [hp, err] = xnet::SplitHostPort(hostport);
  if (err) return {"", 0, core::Errorf("unable to read host/port: %s", err)};
  auto [host, portText] = hp;
  if (host.empty() || portText.empty()) return {"", 0, core::Error::New("empty host or port")};
  std::int64_t port = 0;
  // A service name goes to lookupPort. "-1" counts as decimal and so fails the range check below,
  // not the lookup.
  if (!decimalPort(portText, port)) {
    auto [named, lerr] = lookupPort(portText);
    if (lerr) return {"", 0, core::Errorf("bad port: %s", portText)};
    port = named;
  }
  if (port < 0 || port > 65535) return {"", 0, core::Errorf("invalid port number: %d", port)};
  return {canonicalHost(host), static_cast<int>(port), {}};
}

// The order of steps matters: the check for a stray "@" comes first, because later messages quote
// the schema, port or parameter they refuse.
core::Result<hostAttrs> parseURI(const std::string& text) {
  if (strayAt(text)) return {{}, ErrMalformedDSN};
  auto [u, perr] = xnet::ParseURL(text, {.namedPort = true});
  // A scheme without "//" ("mysql:h:3306") has no authority to take host and port from.
  if (perr || !u.opaque.empty()) return {{}, ErrMalformedDSN};
  auto [params, qerr] = xnet::ParseQuery(u.rawQuery);
  if (qerr) return {{}, ErrMalformedDSN};

  auto [h, serr] = hostAttrsBase(u.scheme);
  if (serr) return {{}, serr};
  auto [host, port, herr] = getHostPort(u.host);
  if (herr) return {{}, herr};

  h.credentials["host"] = host;
  h.credentials["port"] = std::to_string(port);
  if (u.user) {
    h.credentials["user"] = *u.user;
    if (u.password) h.credentials["pass"] = *u.password;
  }
  // A path of "/" alone names no database; "/shop" gives "shop".
  if (u.path.size() > 1) h.credentials["db"] = u.path.substr(1);
  // Built from the canonical host, so two spellings of one IPv6 address give the same bindings and
  // the same uuid.
  h.bindings = xnet::JoinHostPort(host, std::to_string(port));
  if (auto err = h.addURIParams(params)) return {{}, err};
  return {h, {}};
}

core::Result<hostAttrs> parseNameURI(const std::string& text) {
  static const core::Error noName = core::Error::Fixed("no name found");
  auto eq = text.find('=');
  // A name holding "://" means the "=" belongs to a URI that did not parse; what comes before it
  // may be part of the user information.
  if (eq == std::string::npos || eq == 0 || contains(std::string_view(text).substr(0, eq), "://")) {
    return {{}, noName};
  }
  auto [h, err] = parseURI(text.substr(eq + 1));
  if (err) return {{}, noName};
  h.name = text.substr(0, eq);
  return {h, {}};
}

}  // namespace orv::discover::drivers::manual
