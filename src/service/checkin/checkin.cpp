/*
 * Sends check-ins on the ticks of a boundary ticker, driven by a timed runner that is given three
 * callbacks. onStart opens the ticker's channel, onTick sends one check-in and onStop ends a wait
 * that is still pending. Init sends one directly, without the runner, and the public controls pass
 * straight through to the runner.
 */
#include "service/checkin/checkin.h"

#include <optional>

#include "checksum/checksum.h"
#include "checkin/checkin.h"
#include "core/format.h"
#include "log/log.h"
#include "provider/api/api.h"

namespace orv::service::checkin {
namespace {

class checkinService : public CheckinService {
 public:
  // The runner gets its own copy of the run options here, while the interval and token are read
  // from cfg_ again on every onStart.
  checkinService(std::uint64_t hostID, config::CheckinConfig& cfg)
      : hostID_(hostID),
        cfg_(cfg),
        timed_([this](core::Signal quit) { return onStart(std::move(quit)); }, [this] { onStop(); },
               [this](core::ts::Ts ts) { onTick(ts); }, std::optional<robustly::RunOptions>(cfg.RobustlyRunOpts())) {
    ::orv::checkin::setup(cfg_.AppName(), cfg_.Version(), cfg_.BuildVersion());
    timed_.SetName("checkin");
  }

  ~checkinService() override {
    // The runner goes first because its callbacks use the ticker.
    timed_.Stop();
    ticker_.Stop();
  }

  void Init() override {
    log::Debugln("initializing checkin service");
    ::orv::checkin::update("Started", "OK", "");
    ::orv::checkin::send(hostID_);
  }
  void Start() override { timed_.Start(); }
  void Stop() override { timed_.Stop(); }
  void Suspend() override { timed_.Suspend(); }
  void Resume() override { timed_.Resume(); }

  void SendStartupEvent() override { ::orv::checkin::sendStartupEvent(hostID_, cfg_.AppName(), cfg_.Version()); }

 private:
  core::Chan<core::ts::Ts> onStart(core::Signal quit) {
    log::Debugln("starting checkin service");
    // The spread value depends on nothing but token and host, so a restart with the same settings
    // passes the same one.
    return ticker_.Start(quit, cfg_.CheckinInterval(), Entropy(cfg_.APIToken(), hostID_), "checkin service");
  }

  void onTick(core::ts::Ts) { ::orv::checkin::send(hostID_); }

  void onStop() {
    ticker_.EndIfWaiting();
    log::Debugln("checkin service stopped");
  }

  const std::uint64_t hostID_;
  config::CheckinConfig& cfg_;
  BoundaryTicker ticker_;
  TsTimed timed_;  // last: its runner uses the fields above
};

}  // namespace

std::uint32_t Entropy(const std::string& token, std::uint64_t hostID) {
  auto hex = checksum::MD5Hex(core::Sprintf("%s:%d", token, hostID));
  // Eight hex digits are at most ffffffff, so the cast to 32 bits loses nothing.
  return static_cast<std::uint32_t>(std::stoul(hex.substr(8, 8), nullptr, 16));
}

std::shared_ptr<CheckinService> NewCheckin(std::uint64_t hostID, config::CheckinConfig& cfg) {
  return std::make_shared<checkinService>(hostID, cfg);
}

}  // namespace orv::service::checkin
