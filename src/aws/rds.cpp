// The RDS listings: instances and clusters, a page at a time.
#include <pugixml.hpp>

#include "aws/aws.h"
#include "aws/internal.h"
#include "core/format.h"

namespace orv::aws {
namespace {

using internal::findElement;
using internal::trim;
using internal::xmlText;

// The API version sent with both listings. The element names read below must match what the
// service answers for this version.
constexpr const char* kVersion = "2014-10-31";

// Fields that are not set are left out of the call, so the service applies its own page size and
// starts at the first page. MaxRecords 20 with an empty Marker gives the single pair
// MaxRecords=20.
std::vector<std::pair<std::string, std::string>> pageParams(const DescribeInput& in) {
  std::vector<std::pair<std::string, std::string>> p;
  if (in.MaxRecords > 0) p.emplace_back("MaxRecords", std::to_string(in.MaxRecords));
  if (!in.Marker.empty()) p.emplace_back("Marker", in.Marker);
  return p;
}

// A missing child is a null node in pugixml, which the chain passes through, so an absent element
// and one without a number both read as 0.
std::int64_t xmlInt(const pugi::xml_node& n, const char* child) { return n.child(child).text().as_llong(0); }
bool xmlBool(const pugi::xml_node& n, const char* child) { return n.child(child).text().as_bool(false); }

// Calls operation and hands each <item> below <listName> of the result to read. An empty answer
// is no page.
template <class Out>
core::Result<std::optional<Out>> describe(Client& c, const std::string& operation, const DescribeInput& in,
                                          const char* listName, const char* item,
                                          const std::function<void(Out&, const pugi::xml_node&)>& read) {
  auto [body, err] = c.CallQuery(operation, kVersion, pageParams(in));
  if (err) return {std::nullopt, err};
  // This return has neither a page nor an error, so callers must test the optional as well as the
  // error before they use the result.
  if (trim(body).empty()) return {std::nullopt, {}};
  pugi::xml_document doc;
  // The result element is the operation name plus "Result", such as DescribeDBInstancesResult, and
  // is searched at any depth because a response element wraps it. Text that does not parse yields
  // a null node too, so the one check below covers both cases.
  auto result = doc.load_string(body.c_str()) ? findElement(doc, (operation + "Result").c_str()) : pugi::xml_node();
  if (!result) return {std::nullopt, core::Errorf("operation error RDS: %s, deserialization failed", operation)};
  Out out;
  // An absent Marker reads as empty and means the last page. A caller that pages on must stop
  // there: pageParams would drop the empty Marker and fetch the first page again.
  out.Marker = xmlText(result, "Marker");
  // A missing list element has no children to visit, so it gives a page with no entries and not an
  // error.
  for (auto n : result.child(listName).children(item)) read(out, n);
  return {std::move(out), {}};
}

}  // namespace

RDSClient::RDSClient(const Config& cfg) : c_(cfg, "RDS", "rds", cfg.ServiceEndpoint("RDS", "rds")) {}

std::shared_ptr<RDSClient> NewRDSClient(const Config& cfg) { return std::make_shared<RDSClient>(cfg); }

core::Result<std::optional<DescribeDBInstancesOutput>> RDSClient::DescribeDBInstances(const DescribeInput& in) {
  return describe<DescribeDBInstancesOutput>(
      c_, "DescribeDBInstances", in, "DBInstances", "DBInstance",
      [](DescribeDBInstancesOutput& out, const pugi::xml_node& n) {
        DBInstance d;
        d.DBInstanceIdentifier = xmlText(n, "DBInstanceIdentifier");
        d.DBInstanceStatus = xmlText(n, "DBInstanceStatus");
        d.Engine = xmlText(n, "Engine");
        d.EngineVersion = xmlText(n, "EngineVersion");
        d.MultiAZ = xmlBool(n, "MultiAZ");
        // An instance entry nests address and port in its Endpoint element. Without that element
        // the field keeps its default, so a reader can tell "no endpoint yet" from an endpoint
        // with port 0.
        if (auto e = n.child("Endpoint")) d.Endpoint = RDSEndpoint{xmlText(e, "Address"), xmlInt(e, "Port")};
        d.DbInstancePort = xmlInt(n, "DbInstancePort");
        d.DBClusterIdentifier = xmlText(n, "DBClusterIdentifier");
        out.DBInstances.push_back(std::move(d));
      });
}

core::Result<std::optional<DescribeDBClustersOutput>> RDSClient::DescribeDBClusters(const DescribeInput& in) {
  return describe<DescribeDBClustersOutput>(c_, "DescribeDBClusters", in, "DBClusters", "DBCluster",
                                            [](DescribeDBClustersOutput& out, const pugi::xml_node& n) {
                                              DBCluster d;
                                              d.DBClusterIdentifier = xmlText(n, "DBClusterIdentifier");
                                              d.Status = xmlText(n, "Status");
                                              d.Engine = xmlText(n, "Engine");
                                              d.EngineVersion = xmlText(n, "EngineVersion");
                                              d.MultiAZ = xmlBool(n, "MultiAZ");
                                              // Unlike an instance entry, a cluster entry holds
                                              // the host name as plain text here, with Port beside
                                              // it and not inside it.
                                              d.Endpoint = xmlText(n, "Endpoint");
                                              d.Port = xmlInt(n, "Port");
                                              out.DBClusters.push_back(std::move(d));
                                            });
}

}  // namespace orv::aws
