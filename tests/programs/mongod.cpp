// A stand-in for a MongoDB server process: it listens on 127.0.0.1:PORT, accepts connections and
// closes them at once. It runs until SIGTERM or SIGINT, and at most 300 seconds.
//
//   mongod PORT
#include <cstdio>

#include "stand_in.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mongod PORT\n");
    return 2;
  }
  standin::exitOnSignals();
  standin::serveForever({standin::listenLoopback("mongod", argv[1])}, [](int, int) {});
}
