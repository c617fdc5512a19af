#include "discover/drivers/rds/rds.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <vector>

#include "aws/aws.h"
#include "checksum/checksum.h"
#include "core/format.h"
#include "discover/discover.h"
#include "discover/drivers/mysql/mysql.h"
#include "discover/drivers/pgsql/pgsql.h"
#include "log/log.h"

namespace orv::discover::drivers::rds {

core::Var<std::function<bool(const std::string&)>> fileExists{[](const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}};

namespace {

constexpr const char* kRootCredentials = "/root/.aws/credentials";
// More entries than this is not a fleet the driver should register host by host.
constexpr std::size_t kMaxEntries = 1000;
// A listing follows at most this many markers.
constexpr std::size_t kMaxPages = 1000;

using agentRule = core::Result<std::vector<Agent>> (*)(const std::string&, const HostOptions&);

struct engineInfo {
  const char* hostType;
  const char* product;
  agentRule rule;
};

const engineInfo* engineOf(const std::string& engine) {
  static const std::map<std::string, engineInfo> table = {
      {"mysql", {"mysql", "MySQL", mysql::HostAgents}},
      {"aurora", {"mysql", "Aurora MySQL", mysql::HostAgents}},
      {"mariadb", {"mysql", "MariaDB MySQL", mysql::HostAgents}},
      {"postgres", {"pgsql", "PostgreSQL", pgsql::HostAgents}},
      {"aurora-postgresql", {"pgsql", "Aurora PostgreSQL", pgsql::HostAgents}},
  };
  auto it = table.find(engine);
  return it == table.end() ? nullptr : &it->second;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// An instance or a cluster as far as registering it goes.
struct hostAttrs {
  std::string hostType;
  std::string product;
  std::string name;
  std::string bindings;
  agentRule agents;
};

// What an instance or a cluster of a listing offers.
struct candidate {
  std::string status, engine, version, id, address;
  std::int64_t port = 0;
  bool multiAZ = false;
  std::string cluster;  // instances only: the cluster it belongs to
};

// The entry for an available candidate of a supported engine with a usable endpoint; suffix
// follows the version in the product (" cluster" for clusters).
std::optional<hostAttrs> keep(const candidate& c, const char* suffix) {
  if (c.status != "available") return std::nullopt;
  std::string version = trim(c.version);
  if (c.multiAZ) version += " MultiAZ";
  version += suffix;
  const engineInfo* e = engineOf(c.engine);
  if (!e) {
    log::Debugf("unsupported engine: %q version %q", c.engine, version);
    return std::nullopt;
  }
  std::string name = trim(c.id);
  std::string address = trim(c.address);
  if (name.empty() || address.empty() || c.port < 1 || c.port > 65534) return std::nullopt;
  version = trim(version);
  hostAttrs h;
  h.hostType = e->hostType;
  h.product = version.empty() ? std::string(e->product) : core::Sprintf("%s %s", e->product, version);
  h.name = name;
  h.bindings = address.find(':') != std::string::npos ? core::Sprintf("[%s]:%d", address, c.port)
                                                      : core::Sprintf("%s:%d", address, c.port);
  h.agents = e->rule;
  return h;
}

struct page {
  std::vector<candidate> items;
  std::string marker;
};
using pageFunc = std::function<core::Result<std::optional<page>>(const std::string& marker)>;

pageFunc instancePages(aws::RDSClient& c) {
  return [&c](const std::string& marker) -> core::Result<std::optional<page>> {
    auto [out, err] = c.DescribeDBInstances({.Marker = marker});
    if (err || !out) return {std::nullopt, err};
    page p;
    p.marker = out->Marker;
    for (const auto& d : out->DBInstances) {
      candidate x{d.DBInstanceStatus, d.Engine, d.EngineVersion, d.DBInstanceIdentifier, "", 0, d.MultiAZ,
                  trim(d.DBClusterIdentifier)};
      if (d.Endpoint) {
        x.address = d.Endpoint->Address;
        x.port = d.DbInstancePort >= 1 && d.DbInstancePort <= 65534 ? d.DbInstancePort : d.Endpoint->Port;
      }
      p.items.push_back(std::move(x));
    }
    return {std::move(p), {}};
  };
}

pageFunc clusterPages(aws::RDSClient& c) {
  return [&c](const std::string& marker) -> core::Result<std::optional<page>> {
    auto [out, err] = c.DescribeDBClusters({.Marker = marker});
    if (err || !out) return {std::nullopt, err};
    page p;
    p.marker = out->Marker;
    for (const auto& d : out->DBClusters) {
      p.items.push_back({d.Status, d.Engine, d.EngineVersion, d.DBClusterIdentifier, d.Endpoint, d.Port, d.MultiAZ, ""});
    }
    return {std::move(p), {}};
  };
}

struct listKind {
  const char* what;    // in the failure message
  const char* plural;  // in the limit warning
  const char* suffix;  // after the version in the product
};
constexpr listKind kInstances{"instance", "instances", ""};
constexpr listKind kClusters{"cluster", "clusters", " cluster"};

struct listing {
  std::vector<hostAttrs> kept;
  bool clustered = false;  // some kept instance belongs to a cluster
};

class awsRdsDriver : public Driver {
 public:
  void Discover() override {
    if (disabled_) return;
    if (!examined_) {
      envDiagnostics_ = ExamineEnvVars();
      examined_ = true;
    }
    auto [cfg, err] = aws::LoadDefaultConfig();
    if (err) {
      log::Warnf("AWS RDS setup failed: %v\n%s", err, envDiagnostics_);
      disabled_ = true;
      return;
    }
    auto client = aws::NewRDSClient(cfg);
    listing found = list(kInstances, instancePages(*client));
    if (found.clustered && !disabled_) {
      listing clusters = list(kClusters, clusterPages(*client));
      found.kept.insert(found.kept.end(), clusters.kept.begin(), clusters.kept.end());
    }
    if (disabled_) return;
    for (const auto& h : found.kept) addInstance(h);
  }

  DriverRegistrarPtr registrar;

 private:
  // Every page of a listing, to the last marker (a page that keeps nothing may be followed by
  // one that does); any failure gives an empty listing. A marker that comes back, or more pages
  // than any account has, ends it.
  listing list(const listKind& kind, const pageFunc& next) {
    listing out;
    std::string marker;
    std::set<std::string> seen;
    for (std::size_t pages = 1;; pages++) {
      auto [p, err] = next(marker);
      if (err || !p) {
        failed(kind, err ? err : core::Error::New("empty answer"));
        return {};
      }
      for (const auto& c : p->items) {
        auto h = keep(c, kind.suffix);
        if (!h) continue;
        out.kept.push_back(std::move(*h));
        if (!c.cluster.empty()) out.clustered = true;
      }
      if (out.kept.size() > kMaxEntries) {
        log::Warnf("found %d+ RDS %s, disabling driver", kMaxEntries, kind.plural);
        disabled_ = true;
        return {};
      }
      if (p->marker.empty()) return out;
      if (!seen.insert(p->marker).second || pages >= kMaxPages) {
        log::Debugf("AWS RDS %s listing ends at page %d: marker %q", kind.what, pages, p->marker);
        return out;
      }
      marker = p->marker;
    }
  }

  // The first failure of the process is logged in full, with the credential summary.
  void failed(const listKind& kind, const core::Error& err) {
    if (verboseErr_) {
      verboseErr_ = false;
      log::Printf("AWS RDS %s discovery failed: %v\n%s", kind.what, err, envDiagnostics_);
    } else {
      log::Debugf("AWS RDS %s discovery failed: %v", kind.what, err);
    }
  }

  void addInstance(const hostAttrs& h) {
    log::Debugf("AWS RDS %s bound to %s", h.product, h.bindings);
    const std::string uuid = checksum::MD5Hex(core::Sprintf("%d/%s", registrar->OsHostID(), h.bindings));
    Host host{uuid, h.name, h.hostType, core::Sprintf("%s on %s listening on %s", h.product, h.name, h.bindings),
              {{"query-capture", "poll"}}, false};
    auto [handle, rerr] = registrar->RegisterHost(host);
    if (rerr == ErrAlreadyRegistered && handle) {
      log::Debugf("uuid %s is already known with id %d", uuid, handle->ID());
    } else if (rerr || !handle) {
      log::Warnf("unable to register uuid %s (%s %s): %s", uuid, h.product, h.bindings,
                 rerr ? rerr : core::Error::New("no handle"));
      return;
    } else {
      log::Printf("%s scheduled for registration as '%s' with uuid %s", h.product, h.name, uuid);
    }

    SetupAgents(*handle, h.product, [&](const std::map<std::string, std::string>& options) {
      return h.agents(h.bindings, options);
    });
  }

  std::string envDiagnostics_;
  bool examined_ = false;
  bool verboseErr_ = true;
  bool disabled_ = false;
};

}  // namespace

std::string ExamineEnvVars() {
  auto env = [](const char* name) { return aws::getenv(name).value_or(""); };
  std::string first;
  if (env("AWS_ACCESS_KEY_ID").empty() && env("AWS_ACCESS_KEY").empty()) {
    first = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (!env("AWS_SECRET_ACCESS_KEY").empty() || !env("AWS_SECRET_KEY").empty()) {
    first = "AWS_*_KEY set";
  } else {
    first = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  }
  if (auto file = env("AWS_SHARED_CREDENTIALS_FILE"); !file.empty()) {
    if (!fileExists(file)) return core::Sprintf("%s; AWS_SHARED_CREDENTIALS_FILE %s does not exist", first, file);
    return core::Sprintf("%s; using AWS_SHARED_CREDENTIALS_FILE = %s", first, file);
  }
  if (!env("AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !env("AWS_ROLE_ARN").empty()) {
    first += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  }
  for (const char* var : {"HOME", "USERPROFILE"}) {
    auto dir = env(var);
    if (dir.empty()) continue;
    auto file = (std::filesystem::path(dir) / ".aws" / "credentials").string();
    if (!fileExists(file)) return core::Sprintf("%s; %s is %s but %s does not exist", first, var, dir, file);
    return core::Sprintf("%s; using %s for %s", first, var, file);
  }
  if (!fileExists(kRootCredentials)) return first + "; creds file not found";
  // A daemon without a home directory (started by init) still gets root's credentials file. The
  // AWS client is pointed at it through its own setting rather than by setting
  // AWS_SHARED_CREDENTIALS_FILE in the process environment: other threads read the environment
  // at any time, and changing it under them is not safe. The setting cannot fail.
  aws::SharedCredentialsFile.Set(kRootCredentials);
  return core::Sprintf("%s; forced AWS_SHARED_CREDENTIALS_FILE to %s", first, kRootCredentials);
}

void Register() {
  if (HasDriver("awsrds")) return;
  auto d = std::make_shared<awsRdsDriver>();
  d->registrar = RegisterDriver("awsrds", d, {"orv-mysql-metrics", "orv-pgsql-metrics"}, {}, /*hidden=*/true);
}

}  // namespace orv::discover::drivers::rds
