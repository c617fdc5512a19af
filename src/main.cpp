// orv-keeper: the supervising and registration agent.
#include "agent/agent.h"
#include "xnet/xnet.h"

using namespace orv;

int main(int argc, char** argv) {
  try {
    return agent::Main(argc, argv);
  } catch (...) {
    // An unhandled failure: fatal line with the stack, status 125.
    xnet::CatchPanic();
    throw;
  }
}
