// A stand-in for a Vitess server process (vtgate, or vttablet when copied under that name). On
// the MySQL port every connection gets a protocol-10 server greeting and is closed; on the HTTP
// port "GET /debug/health" answers 200 "ok" and anything else 404. Both listen on 127.0.0.1. It
// runs until SIGTERM or SIGINT, and at most 300 seconds.
//
//   vtgate [--mysql=PORT] [--http=PORT]
#include <cstring>
#include <string>

#include "stand_in.h"

namespace {

// Header (3-byte little-endian payload length, sequence 0) and a protocol-10 handshake payload.
std::string greeting() {
  std::string p;
  p += '\x0a';
  p += "8.0.30-Vitess";
  p += '\0';
  p.append("\x01\x00\x00\x00", 4);          // connection id
  p.append("abcdefgh", 8);                  // first part of the scramble
  p += '\0';                                // filler
  p.append("\xff\xf7", 2);                  // capabilities, low half
  p += '\x21';                              // character set
  p.append("\x02\x00", 2);                  // status
  p.append("\xff\x81", 2);                  // capabilities, high half
  p += '\x15';                              // scramble length
  p.append(10, '\0');                       // reserved
  p.append("ijklmnopqrst", 12);             // second part of the scramble
  p += '\0';
  p += "mysql_native_password";
  p += '\0';
  std::string packet;
  packet += static_cast<char>(p.size() & 0xff);
  packet += static_cast<char>((p.size() >> 8) & 0xff);
  packet += static_cast<char>((p.size() >> 16) & 0xff);
  packet += '\0';
  return packet + p;
}

}  // namespace

int main(int argc, char** argv) {
  standin::exitOnSignals();
  int mysqlFd = -1;
  std::vector<int> listeners;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--mysql=", 8) == 0) {
      mysqlFd = standin::listenLoopback("vtgate", argv[i] + 8);
      listeners.push_back(mysqlFd);
    } else if (std::strncmp(argv[i], "--http=", 7) == 0) {
      listeners.push_back(standin::listenLoopback("vtgate", argv[i] + 7));
    }
  }
  const std::string hello = greeting();
  standin::serveForever(listeners, [&](int listener, int c) {
    if (listener == mysqlFd) {
      standin::writeAll(c, hello);
      return;
    }
    auto head = standin::readRequestHead(c);
    if (head.empty()) return;
    if (head.rfind("GET /debug/health ", 0) == 0) {
      standin::respond(c, "200 OK", "text/plain", "ok");
    } else {
      standin::respond(c, "404 Not Found", "text/plain", "not found");
    }
  });
}
