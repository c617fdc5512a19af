// The check-in service: one check-in when the services are initialised, then one per check-in
// interval at a second of the interval fixed by the API token and the host ID, so that hosts with
// the same interval spread their check-ins.
//
//   auto svc = service::checkin::newCheckin.Get()(hostID, opts);
//   svc->SendStartupEvent();
//   set.Add(svc);  // the supervisor inits, starts and stops it with the set
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "core/provider.h"
#include "service/service.h"

namespace orv::service::checkin {

class CheckinService : public Service {
 public:
  virtual void SendStartupEvent() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
};

// Bytes 4 to 7 (big-endian) of the MD5 digest of "token:hostID": the per-host spread value.
std::uint32_t Entropy(const std::string& token, std::uint64_t hostID);

// Builds the service and sets up the check-in state with the configured name and versions. cfg
// must outlive the service.
std::shared_ptr<CheckinService> NewCheckin(std::uint64_t hostID, config::CheckinConfig& cfg);
inline core::Var<std::function<std::shared_ptr<CheckinService>(std::uint64_t, config::CheckinConfig&)>> newCheckin{
    NewCheckin};

}  // namespace orv::service::checkin
