/*
 * Supplies the finder-based Elasticsearch driver with its two checks and its agent rule. A java
 * process has to pass the command-line check and have its bindings cut down to a single REST
 * address. The rule copies the binding text it is given into each agent's options and can also be
 * called on its own.
 */
#include "discover/drivers/es/es.h"

#include <memory>

#include "discover/drivers/driver.h"
#include "log/log.h"
#include "sys/ps/ps.h"
#include "xnet/xnet.h"

namespace orv::discover::drivers::es {

namespace {

// The HTTP (REST) port of a node; its transport port (9300) and any other port are not used.
constexpr int restPort = 9200;


}  // namespace

void Register() {
  // No capture choices are given, so found hosts are proposed "sniff" and get both agents; the
  // "poll" branch of HostAgents serves callers with other options.
  RegisterFinderDriver({.name = "es",
                        .product = "Elasticsearch",
                        .procNames = {"java"},
                        .validators = {.cmdline = validateCmdline, .bindings = validateBindings},
                        .agents = {"orv-es-metrics", "orv-es-query"},
                        .hidden = true,
                        .hostAgents = HostAgents});
}

core::Result<std::vector<Agent>> HostAgents(const std::string& binding, const std::map<std::string, std::string>& options) {
  auto [choice, err] = QueryCapture(options);
  if (err) return {{}, err};
  if (choice == "sniff") {
    return {{{"orv-es-metrics", {{"binding", binding}}}, {"orv-es-query", {{"binding", binding}}}}, {}};
  }
  if (choice == "poll") return {{{"orv-es-metrics", {{"binding", binding}}}}, {}};
  return {{}, BadQueryCapture(choice)};
}

bool validateCmdline(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line.find("org.elasticsearch.bootstrap.Elasticsearch") != std::string::npos;
}

// The first argument is not used. Bindings that cannot be parsed leave both the list and the label
// empty and so end as "REST validation failed".
core::Result<std::string> validateBindings(const std::string&, const std::string& bindings) {
  auto parsed = sys::ps::ParseBindings(bindings, true);
  std::vector<std::string> rest;
  std::string label;
  if (parsed) {
    label = parsed->Namespace;
    for (const auto& addr : parsed->Bind) {
      if (xnet::GetIPandPortStr(addr).second == restPort) rest.push_back(addr);
    }
  }
  if (rest.size() > 1) return {"", core::Error::New("multiple REST ports")};
  if (rest.size() == 1) return {sys::ps::Bindings{rest, label}.String(), {}};
  if (!label.empty()) {
    log::Debugf("validatorBindings: can't probe non-std port in a namespace");
    return {"", core::Error::New("non-std port in a namespace")};
  }
  return {"", core::Error::New("REST validation failed")};
}

}  // namespace orv::discover::drivers::es
