// orv-keeper: the supervising and registration agent.
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "optionset/optionset.h"
#include "xnet/xnet.h"

using namespace orv;

namespace {

int run(int argc, char** argv) {
  optionset::osArgs.Set(std::vector<std::string>(argv, argv + argc));

  // Options; --version, --build-version, --help and --help-json end the process inside.
  auto [opts, err] = config::Options();
  if (err) {
    std::fputs((err.text() + "\n").c_str(), stderr);
    return 2;
  }
  if (opts->HelpSecret()) {
    opts->Usage(true);
    return 0;
  }
  if (opts->License()) {
    std::fputs((config::LicenseText() + "\n").c_str(), stdout);
    return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // An unhandled failure: fatal line with the stack, status 125.
    xnet::CatchPanic();
    throw;
  }
}
