// orv-keeper: the supervising and registration agent.
#include <cstdio>

#include "core/format.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs(orv::core::Sprintf("orv-keeper %s\n", ORV_VERSION).c_str(), stdout);
  return 0;
}
