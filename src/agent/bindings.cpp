/*
 * Builds a ProcessBindings whose lookups go through the process helper and come back as text; the
 * lookup and the returned object are given the same signal.
 */
#include "agent/bindings.h"

#include "procclient/procclient.h"
#include "sys/ps/ps.h"

namespace orv::agent::detail {

std::unique_ptr<ProcessBindings> installProcessBindings(const std::string& helper, std::uint64_t hostID) {
  auto ctx = core::Signal::New();
  auto lookup = procclient::GetProcessBindings(ctx, helper, hostID);
  return std::make_unique<ProcessBindings>(
      ctx,
      [lookup](int pid, int ppid, const std::string& name, bool sortBinds) {
        return sys::ps::String(lookup(pid, ppid, name, sortBinds));
      },
      procclient::helperExes(lookup));
}

}  // namespace orv::agent::detail
