// Listening processes for the socket tests: build/listen_probe started as a child (optionally
// through a wrapper such as "unshare --net"), stopped by pid at the end of the scope.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace orv::sys::ps::testutil {

class Listener {
 public:
  // args go to listen_probe (see tests/programs/listen_probe.cpp); env entries are added to the
  // test's environment; wrapper is the command line that runs the probe. Check Ok() after.
  static std::unique_ptr<Listener> Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                         const std::vector<std::string>& wrapper = {});
  ~Listener();
  bool Ok() const { return pid_ > 0 && !addrs_.empty(); }
  pid_t Pid() const { return pid_; }
  // The pid of the forked copy (--fork), else -1.
  pid_t Child() const { return child_; }
  // The addresses the sockets got, in the order of the arguments.
  const std::vector<std::string>& Addrs() const { return addrs_; }
  // Why it did not start (its standard error).
  const std::string& Err() const { return err_; }

 private:
  pid_t pid_ = -1, child_ = -1;
  std::vector<std::string> addrs_;
  std::string err_;
};

}  // namespace orv::sys::ps::testutil
