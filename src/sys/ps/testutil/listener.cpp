/*
 * Starts listen_probe with its output and errors on pipes, waits for its ready line and keeps the
 * addresses printed there. Start returns an object even on failure, with addrs_ left empty. The
 * destructor kills by pid, so the processes live as long as the object.
 */
#include "sys/ps/testutil/listener.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "provider/env/env.h"
#include "provider/ps/ps.h"
#include "testutil/basics.h"

namespace orv::sys::ps::testutil {

std::unique_ptr<Listener> Listener::Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                          const std::vector<std::string>& wrapper) {
  auto l = std::unique_ptr<Listener>(new Listener());
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return l;
  std::vector<std::string> argv = wrapper;
  argv.push_back(::orv::testutil::Program("listen_probe"));
  argv.insert(argv.end(), args.begin(), args.end());
  provider::ps::SpawnAttr attr;
  attr.env = provider::env::OsList();
  attr.env.insert(attr.env.end(), env.begin(), env.end());
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  attr.fds = {devnull, out[1], err[1]};
  auto [pid, serr] = provider::ps::Spawn(argv[0], argv, attr);
  ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  if (serr) {
    l->err_ = serr.text();
  } else {
    l->pid_ = pid;
    auto line = ::orv::testutil::ReadLine(out[0], std::chrono::seconds(10));
    // The line holds "ready", the copy's pid if --fork was given, then the addresses. No line
    // within ten seconds reads as empty and takes the error branch.
    std::istringstream in(line.value_or(""));
    std::string word;
    in >> word;
    if (word == "ready") {
      bool fork = false;
      for (const auto& a : args) fork = fork || a == "--fork";
      if (fork) in >> l->child_;
      while (in >> word) l->addrs_.push_back(word);
    } else {
      l->err_ = ::orv::testutil::ReadToEnd(err[0], std::chrono::seconds(2));
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  return l;
}

Listener::~Listener() {
  // The copy is a child of the probe, not of this process, so it can be killed but not waited for.
  if (child_ > 0) ::kill(child_, SIGKILL);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::orv::testutil::WaitPidFor(pid_, std::chrono::seconds(10));
  }
}

}  // namespace orv::sys::ps::testutil
