// A child process for the listening-socket tests. It opens the sockets named on its command line
// in that order, prints "ready" and the address each one got, and waits until it is killed (at
// most 60 seconds).
//
//   listen_probe [--fork] SOCKET...
//     IP:PORT or [IPV6]:PORT   a listening socket (port 0: any free port; IPv6 sockets are
//                              IPv6-only unless the address is IPv4-mapped)
//     connect:IP:PORT          a connected client socket
//   --fork   after opening them, forks; both processes then hold the same sockets, and the
//            child's pid is printed after "ready"
//
// Output: "ready [CHILDPID] ADDR..." with ADDR as "IP:PORT" or "[IPV6]:PORT".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool parse(const std::string& text, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int port = std::atoi(text.c_str() + colon + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
    return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  len = sizeof *a;
  return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

std::string name(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "listen_probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);
  bool fork = false;
  std::string addrs;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--fork") {
      fork = true;
      continue;
    }
    bool connectTo = arg.rfind("connect:", 0) == 0;
    if (connectTo) arg = arg.substr(8);
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!parse(arg, ss, len)) fail("bad address " + arg);
    int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    int one = 1;
    bool mapped = ss.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
    if (ss.ss_family == AF_INET6 && !connectTo && !mapped) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (connectTo) {
      if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("connect " + arg);
    } else if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0) {
      fail("listen " + arg);
    }
    addrs += " " + name(fd);
  }
  std::string line = "ready";
  if (fork) {
    pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      for (;;) pause();
    }
    line += " " + std::to_string(child);
  }
  line += addrs + "\n";
  if (write(1, line.data(), line.size()) < 0) return 2;
  for (;;) pause();
}
