#include "discover/drivers/rules.h"

#include "core/format.h"
#include "log/log.h"

namespace orv::discover::drivers {

core::Result<std::string> QueryCaptureQuiet(const HostOptions& options) {
  auto it = options.find("query-capture");
  if (it == options.end()) return {"", core::Error::New("missing option query-capture")};
  return {it->second, {}};
}

void LogQueryCapture(const std::string& choice) { log::Debugf("query capture set to %s", choice); }

core::Result<std::string> QueryCapture(const HostOptions& options) {
  auto r = QueryCaptureQuiet(options);
  if (!r.second) LogQueryCapture(r.first);
  return r;
}

core::Error BadQueryCapture(const std::string& choice) { return core::Errorf("bad query capture '%s'", choice); }

}  // namespace orv::discover::drivers
