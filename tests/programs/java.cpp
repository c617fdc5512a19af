// A stand-in for the JVM of an Elasticsearch node. Every argument is accepted and kept, so the
// command line can name the node's main class; each --listen=PORT (repeatable) opens a listener
// on 127.0.0.1:PORT that answers any HTTP request with 200 and a small JSON document. It runs
// until SIGTERM or SIGINT, and at most 300 seconds.
//
//   java -Xms1g org.elasticsearch.bootstrap.Elasticsearch --listen=9200 --listen=9300
#include <cstring>
#include <vector>

#include "stand_in.h"

int main(int argc, char** argv) {
  standin::exitOnSignals();
  std::vector<int> listeners;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--listen=", 9) == 0) listeners.push_back(standin::listenLoopback("java", argv[i] + 9));
  }
  standin::serveForever(listeners, [](int, int c) {
    if (standin::readRequestHead(c).empty()) return;
    standin::respond(c, "200 OK", "application/json",
                     R"({"name":"node-1","cluster_name":"test","version":{"number":"0.0.0"}})");
  });
}
