// orv-localservice: a stand-in for the monitoring service's API and download host on this machine.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"
#include "service.h"

int main(int argc, char** argv) {
  using namespace orv::localservice;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [opts, err] = ParseOptions(args, [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  });
  if (err) {
    std::fprintf(stderr, "orv-localservice: %s\n(see --help)\n", err.text().c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }

  // SIGTERM and SIGINT are taken by sigwait below; every thread started from here on inherits
  // the blocked mask. A client that goes away mid-answer must not end the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Service svc(opts);
  if (auto serr = svc.Start()) {
    std::fprintf(stderr, "orv-localservice: %s\n", serr.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "orv-localservice: serving %s (stop with SIGTERM or Ctrl-C)\n", svc.BaseURL().c_str());
  if (opts.tokenSource == Options::TokenSource::Default) {
    std::fprintf(stderr, "orv-localservice: accepting the demo-only API token %s\n", opts.token.c_str());
  }
  for (const auto& line : svc.Banner()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  svc.Stop();
  std::fprintf(stderr, "orv-localservice: stopped by %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}

// ThreadSanitizer: the HTTP server library and OpenSSL are not instrumented, so their own
// hand-overs between threads look like races.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:libcpp-httplib.so\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n";
}
