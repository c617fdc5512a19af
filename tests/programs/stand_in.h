// What the stand-in server programs share: ending on a signal or after a time limit, listeners
// on 127.0.0.1, and a minimal HTTP exchange. Each connection is served to its end before the
// next is accepted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace standin {

inline void quit(int) { _exit(0); }

// Ends the program on SIGTERM or SIGINT, and after 300 seconds at the latest.
inline void exitOnSignals() {
  signal(SIGTERM, quit);
  signal(SIGINT, quit);
  signal(SIGALRM, quit);
  signal(SIGPIPE, SIG_IGN);
  alarm(300);
}

// A listener on 127.0.0.1:port; the program ends with a message when the port cannot be had.
inline int listenLoopback(const char* prog, const char* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", prog, port, std::strerror(errno));
    std::exit(2);
  }
  return fd;
}

// The head of an HTTP request (at most 8 KiB, 2 seconds per read); empty when none came.
inline std::string readRequestHead(int c) {
  timeval tv{2, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[1024];
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

inline void writeAll(int c, const std::string& s) {
  if (write(c, s.data(), s.size()) < 0) return;
}

// An HTTP/1.1 answer that closes the connection; status is "200 OK" or the like.
inline void respond(int c, const std::string& status, const std::string& type, const std::string& body) {
  writeAll(c, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Accepts on every listener until the program ends; serve gets the listener and the connection,
// which is closed afterwards. Each connection is served on a thread of its own, as a real server
// does, so a client that keeps a connection open never delays the next one; finished threads are
// joined as new connections come.
inline void serveForever(const std::vector<int>& listeners, const std::function<void(int listener, int conn)>& serve) {
  struct worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<worker> workers;
  std::vector<pollfd> fds;
  for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->t.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (const auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      int c = accept(p.fd, nullptr, nullptr);
      if (c < 0) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([&serve, l = p.fd, c, done] {
                           serve(l, c);
                           close(c);
                           done->store(true);
                         }),
                         done});
    }
  }
}

}  // namespace standin
