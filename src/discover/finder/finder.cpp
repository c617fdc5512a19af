#include "discover/finder/finder.h"

#include "core/format.h"
#include "xnet/xnet.h"

namespace orv::discover::finder {

core::Result<std::string> GetConnectableHostAndPort(const std::string& binding) {
  auto [host, port] = xnet::SplitHostAndPort(binding);
  if (host.empty() || port == 0 || port == 65535) {
    return {"", core::Errorf("cannot parse host:port from {%s}", binding)};
  }
  if (host == "0" || host == "0.0.0.0") {
    host = "127.0.0.1";
  } else if (host == "::") {
    host = "::1";
  }
  if (host.find(':') != std::string::npos) return {core::Sprintf("[%s]:%d", host, port), {}};
  return {core::Sprintf("%s:%d", host, port), {}};
}

}  // namespace orv::discover::finder
