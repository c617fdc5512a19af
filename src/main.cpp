// orv-keeper: the supervising and registration agent.
#include "agent/agent.h"
#include "xnet/xnet.h"

using namespace orv;

int main(int argc, char** argv) {
  try {
    // The process ends here without running static destructors: tasks that are still running
    // (tickers, the signal task) must not see process-wide objects destroyed under them.
    agent::exitNow(agent::Main(argc, argv));
  } catch (...) {
    // An unhandled failure: fatal line with the stack, status 125.
    xnet::CatchPanic();
    throw;
  }
}
