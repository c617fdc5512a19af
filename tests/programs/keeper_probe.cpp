// The agent's own main routine with a supervisor that tests can steer through its environment,
// for tests of start-up, the run phase and the hand-off with real processes.
//
//   PROBE_KERNEL_RELEASE=R  the host facts carry kernel release R (may be empty)
//   PROBE_START_FAIL=1       Start fails with "probe start failure"
//   PROBE_OUTPUT=1           once started, writes "probe stdout line" to standard output and
//                            "probe stderr line" to standard error
//   PROBE_RESTART_PATH=P     once started, hands over to executable P as the supervisor would,
//   PROBE_RESTART_SUM=S      with checksum S and version V, forbid-restarts and health-check
//   PROBE_RESTART_VERSION=V  taken from the options; a failure is logged as
//                            "probe restart failed: ERROR" and the agent runs on
//   PROBE_OTHER_AGENTS=A,B   the supervisor also runs agents A and B (as for discovery drivers)
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "log/log.h"
#include "provider/sys/sys.h"
#include "supervisor/supervisor.h"
#include "xnet/xnet.h"

using namespace orv;

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

class probeSupervisor : public supervisor::Supervisor {
 public:
  explicit probeSupervisor(supervisor::Options o) : opts_(o), real_(supervisor::NewSupervisor(std::move(o))) {}
  ~probeSupervisor() override {
    if (restarter_.joinable()) restarter_.join();
  }

  core::Result<std::shared_ptr<supervisor::instance::InstanceSafe>> GetInstance(std::uint64_t h,
                                                                               const std::string& a) override {
    return real_->GetInstance(h, a);
  }
  std::shared_ptr<supervisor::instance::InstanceSafe> InstanceByPid(const std::string& a, int pid) override {
    return real_->InstanceByPid(a, pid);
  }
  std::uint64_t HostID() const override { return real_->HostID(); }
  bool IsOsAgent(const std::string& name) const override { return real_->IsOsAgent(name); }
  bool IsKnownAgent(const std::string& name) const override { return real_->IsKnownAgent(name); }
  core::Error Start() override {
    if (!envOr("PROBE_START_FAIL").empty()) return core::Error::New("probe start failure");
    if (auto err = real_->Start()) return err;
    if (!envOr("PROBE_OUTPUT").empty()) {
      writeAll(1, "probe stdout line\n");
      writeAll(2, "probe stderr line\n");
    }
    if (std::string path = envOr("PROBE_RESTART_PATH"); !path.empty()) {
      restarter_ = std::thread([o = opts_, path] {
        auto err = o.Restart(path, envOr("PROBE_RESTART_SUM"), envOr("PROBE_RESTART_VERSION"),
                             o.Config->ForbidRestarts(), o.Config->HealthCheck());
        log::Warnf("probe restart failed: %s", err);
      });
    }
    return {};
  }
  void Stop(bool stopInstances, supervisor::StopReason reason) override { real_->Stop(stopInstances, reason); }
  std::pair<bool, std::optional<supervisor::StopReason>> Wait() override { return real_->Wait(); }
  supervisor::Report Status() override { return real_->Status(); }

 private:
  supervisor::Options opts_;
  supervisor::SupervisorPtr real_;
  std::thread restarter_;  // the hand-off asked for by PROBE_RESTART_PATH
};

}  // namespace

int main(int argc, char** argv) {
  agent::newSupervisor.Set([](supervisor::Options o) -> supervisor::SupervisorPtr {
    std::string others = envOr("PROBE_OTHER_AGENTS");
    for (std::size_t start = 0; start < others.size();) {
      std::size_t comma = std::min(others.find(',', start), others.size());
      if (comma > start) o.OtherAgents.push_back(others.substr(start, comma - start));
      start = comma + 1;
    }
    return std::make_shared<probeSupervisor>(std::move(o));
  });
  if (const char* release = std::getenv("PROBE_KERNEL_RELEASE")) {
    provider::sys::getOsHostInfo.Set([r = std::string(release)](const std::string& forced) {
      auto facts = orv::sys::NewHostInfo(forced);
      facts.first.Version = r;
      return facts;
    });
  }
  try {
    agent::exitNow(agent::Main(argc, argv));
  } catch (...) {
    xnet::CatchPanic();
    throw;
  }
}
