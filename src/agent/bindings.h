// The listening-socket lookup of the running agent: installed as the process provider's bindings
// hook for the run phase, in-process or through the process helper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "provider/ps/ps.h"

namespace orv::agent::detail {

// Holds the installed lookup; on destruction ends the helper (if one runs) and puts the previous
// hook back.
class ProcessBindings {
 public:
  using Hook = std::function<std::string(int, int, const std::string&, bool)>;
  using ExeHook = std::function<std::vector<std::string>(const std::vector<int>&)>;
  // exes (when set) answers the name search for executables the agent may not read.
  ProcessBindings(core::Signal ctx, Hook hook, ExeHook exes = nullptr)
      : ctx_(std::move(ctx)),
        restore_(provider::ps::processBindings.Swap(std::move(hook))),
        restoreExes_(provider::ps::processExecutables.Swap(std::move(exes))) {}
  ~ProcessBindings() { ctx_.Close(); }
  ProcessBindings(const ProcessBindings&) = delete;
  ProcessBindings& operator=(const ProcessBindings&) = delete;

 private:
  core::Signal ctx_;
  core::Var<Hook>::Override restore_;
  core::Var<ExeHook>::Override restoreExes_;
};

// Chooses the lookup for the process-helper option (empty: none) and installs it; a helper also
// answers the name search.
[[nodiscard]] std::unique_ptr<ProcessBindings> installProcessBindings(const std::string& helper, std::uint64_t hostID);

}  // namespace orv::agent::detail
