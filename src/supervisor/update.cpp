// The update controller: all program releases of one answer are retrieved, installed and kept as
// one transaction. Each program runs SetRelease in a task of its own and meets the controller at
// installCh (download results in) and commitCh (installation results in).
#include "core/format.h"
#include "log/log.h"
#include "supervisor/supervisor_impl.h"

namespace orv::supervisor {

updateController::updateController(std::map<std::string, program::ProgramPtr> programs,
                                   std::map<std::string, program::Spec> specs, StartFunc start,
                                   CompleteFunc complete)
    : programs_(std::move(programs)),
      specs_(std::move(specs)),
      start_(std::move(start)),
      complete_(std::move(complete)),
      checkGroup_(programs_.size() + 1),
      retrieveResultsCh_(programs_.size() + 1),
      installResultsCh_(programs_.size() + 1) {}

updateController::~updateController() { abort(); }

void updateController::UpdateRequired(bool required) {
  if (required) mismatchCount_.fetch_add(1);
  checkGroup_.Send(true);
}

bool updateController::Install(core::Error err) {
  retrieveResultsCh_.Send(std::move(err));
  installCh_.Wait();
  return okToInstall_.load();
}

bool updateController::Commit(core::Error err) {
  installResultsCh_.Send(std::move(err));
  commitCh_.Wait();
  return okToCommit_.load();
}

configTaskPtr updateController::retrieve() {
  auto end = std::make_shared<configFn>();
  // The program tasks see the controller without owning it: it outlives them (joinTasks).
  program::ControllerPtr self(std::shared_ptr<void>(), this);
  int started = 0;
  bool threadFailed = false;
  for (const auto& [name, prg] : programs_) {
    auto it = specs_.find(name);
    if (it == specs_.end()) {
      log::Debugf("no new specs found for %s", name);
      continue;
    }
    std::lock_guard<std::mutex> l(tasksMu_);
    if (aborted_.Closed()) break;
    core::Chan<std::vector<program::SubscriberPtr>> released(1);
    auto [t, err] = core::StartThread("update", core::StackNet, [prg = prg, spec = it->second, released, self] {
      auto [subs, err] = prg->SetRelease(spec.Version, spec.Sum, spec.CDNPath, self);
      released.Send(err ? std::vector<program::SubscriberPtr>{} : std::move(subs));
    });
    if (err) {
      // Out of threads: no program of this answer is updated now; the next poll tries again.
      log::Writef(log::ERROR, "update of %s not started: %s", name, err);
      threadFailed = true;
      break;
    }
    ++started;
    releaseChs_.push_back(released);
    tasks_.push_back(std::move(t));
  }
  if (threadFailed) {
    abort();
    return end;
  }

  for (int i = 0; i < started; ++i) {
    bool stop = false;
    core::Select().Recv(checkGroup_, [](std::optional<bool>) {}).On(aborted_, [&] { stop = true; }).Wait();
    if (stop) return end;
  }

  const int mismatches = mismatchCount_.load();
  if (mismatches == 0) {
    log::Printf("all agents are up to date");
    return std::make_shared<configFn>([this] { return finalize(); });
  }
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    if (aborted_.Closed()) return end;
    okToInstall_ = true;
  }
  bool failed = false;  // other than a release held back, which its program has logged already
  for (int i = 0; i < mismatches; ++i) {
    bool stop = false;
    core::Select()
        .Recv(retrieveResultsCh_,
              [&](std::optional<core::Error> err) {
                if (err && *err) {
                  if (!core::Is(*err, program::ErrDownloadHeldBack)) {
                    log::Warnf("%s", *err);
                    failed = true;
                  }
                  okToInstall_ = false;
                }
              })
        .On(aborted_, [&] { stop = true; })
        .Wait();
    if (stop) return end;
  }
  if (okToInstall_) {
    // Processes this poll terminated may still run an executable about to be replaced: wait for
    // them here, in the retrieve task, where a stop request still gets through. A poll that
    // installs nothing never waits for them.
    if (start_) start_(aborted_);
    if (aborted_.Closed()) return end;
    return std::make_shared<configFn>([this] { return install(); });
  }
  if (failed) {
    log::Warnf("aborting agents update");
  } else {
    log::Debugf("agents update held back after a failed download");
  }
  installCh_.Close();
  return std::make_shared<configFn>([this] { return finalize(); });
}

taskQueue updateController::install() {
  log::Printf("installing new agents");
  installCh_.Close();
  okToCommit_ = true;
  const int mismatches = mismatchCount_.load();
  for (int i = 0; i < mismatches; ++i) {
    auto err = installResultsCh_.Recv();
    if (err && *err) {
      log::Warnf("%s", *err);
      okToCommit_ = false;
    }
  }
  commitCh_.Close();
  return finalize();
}

taskQueue updateController::finalize() {
  std::vector<instanceID> updated;
  for (auto& ch : releaseChs_) {
    auto subs = ch.Recv();
    if (!subs) continue;
    for (const auto& s : *subs) {
      if (auto i = std::dynamic_pointer_cast<instance::InstanceSafe>(s)) updated.emplace_back(i->Name(), i->HostID());
    }
  }
  joinTasks();
  if (complete_) complete_(updated);
  return {};
}

void updateController::abort() {
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    aborted_.Close();
    if (!installCh_.Closed()) {
      okToInstall_ = false;
      installCh_.Close();
    }
    if (!commitCh_.Closed()) {
      okToCommit_ = false;
      commitCh_.Close();
    }
  }
  joinTasks();
}

void updateController::joinTasks() {
  std::vector<core::Thread> tasks;
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

}  // namespace orv::supervisor
