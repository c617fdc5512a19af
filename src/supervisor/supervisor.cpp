// Interim supervisor: starts and stops the services and waits for a stop request, without
// polling the API or running agents. The polling supervisor replaces this file.
#include "supervisor/supervisor.h"

#include <mutex>

#include "core/chan.h"
#include "log/log.h"

namespace orv::supervisor {
namespace {

class waitingSupervisor : public Supervisor {
 public:
  explicit waitingSupervisor(Options o) : opts(std::move(o)) {
    done = core::Signal::New();
    done.Close();
  }

  core::Result<std::shared_ptr<instance::InstanceSafe>> GetInstance(std::uint64_t, const std::string&) override {
    return {nullptr, ErrUnknownInstance};
  }
  std::uint64_t HostID() const override { return opts.HostID; }
  bool IsOsAgent(const std::string& name) const override {
    if (opts.Config && name == opts.Config->AppName()) return true;
    for (const auto& a : opts.OsAgents)
      if (a == name) return true;
    return false;
  }
  core::Error Start() override {
    std::lock_guard lk(mu);
    if (running) return {};
    running = true;
    stopping = false;
    info.reset();
    done = core::Signal::New();
    if (opts.Services) {
      opts.Services->Init();
      opts.Services->Start();
    }
    log::Println("supervisor started; waiting for a stop request");
    return {};
  }
  void Stop(bool stopInstances, StopReason reason) override {
    core::Signal d;
    {
      std::lock_guard lk(mu);
      if (!running || stopping) return;
      stopping = true;
      info = std::make_pair(stopInstances, std::move(reason));
      d = done;
    }
    if (opts.Services) opts.Services->Stop();
    {
      std::lock_guard lk(mu);
      running = false;
      stopping = false;
    }
    log::Println("supervisor stopped");
    d.Close();
  }
  std::pair<bool, std::optional<StopReason>> Wait() override {
    core::Signal d;
    {
      std::lock_guard lk(mu);
      d = done;
    }
    d.Wait();
    std::lock_guard lk(mu);
    if (!info) return {false, std::nullopt};
    return {info->first, info->second};
  }

 private:
  Options opts;
  std::mutex mu;
  bool running = false, stopping = false;
  std::optional<std::pair<bool, StopReason>> info;
  core::Signal done;
};

}  // namespace

SupervisorPtr NewSupervisor(Options opts) { return std::make_shared<waitingSupervisor>(std::move(opts)); }

}  // namespace orv::supervisor
