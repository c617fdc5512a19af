// For tests only: a loopback TCP server that answers the commands of every connection with
// scripted bytes, to drive the Redis protocol client through good and broken replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::redisclient::testing {

class ScriptServer {
 public:
  struct Step {
    std::string send;    // bytes written as the answer to one command
    bool close = false;  // closes the connection after writing them
  };

  // The i-th command received, over all connections, is answered with script[i]; commands
  // beyond the script are recorded and left unanswered.
  explicit ScriptServer(std::vector<Step> script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listenFd_, 16) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(stopFd_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    ::close(listenFd_);
    ::close(stopFd_);
  }

  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  int Accepted() {
    std::lock_guard l(mu_);
    return accepted_;
  }
  // Every command received, as sent.
  std::vector<std::string> Commands() {
    std::lock_guard l(mu_);
    return commands_;
  }
  // Waits (at most `limit`) until clients have closed n connections.
  bool WaitClientClosed(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, limit, [&] { return clientClosed_ >= n; });
  }

 private:
  // Length of the first complete command in buf ("*N\r\n" and N bulk strings), 0 when incomplete.
  static std::size_t commandLength(const std::string& buf) {
    auto line = [&](std::size_t at, long& n) -> std::size_t {
      auto end = buf.find("\r\n", at);
      if (end == std::string::npos || end == at) return 0;
      n = std::strtol(buf.c_str() + at + 1, nullptr, 10);
      return end + 2;
    };
    long items = 0;
    std::size_t at = line(0, items);
    for (long i = 0; at != 0 && i < items; i++) {
      long size = 0;
      at = line(at, size);
      if (at == 0 || buf.size() < at + static_cast<std::size_t>(size) + 2) return 0;
      at += static_cast<std::size_t>(size) + 2;
    }
    return at;
  }

  // Waits until fd is readable or the server stops; false on stop.
  bool readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN);
  }

  void acceptLoop() {
    while (readable(listenFd_)) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard l(mu_);
      accepted_++;
      handlers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    bool clientClosed = false;
    while (readable(fd)) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        clientClosed = true;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      bool hangup = false;
      while (std::size_t len = commandLength(buf)) {
        const Step* step = nullptr;
        {
          std::lock_guard l(mu_);
          if (commands_.size() < script_.size()) step = &script_[commands_.size()];
          commands_.push_back(buf.substr(0, len));
        }
        buf.erase(0, len);
        if (step) {
          [[maybe_unused]] auto w = ::send(fd, step->send.data(), step->send.size(), MSG_NOSIGNAL);
          hangup = step->close;
        }
        if (hangup) break;
      }
      if (hangup) break;
    }
    ::close(fd);
    std::lock_guard l(mu_);
    if (clientClosed) clientClosed_++;
    changed_.notify_all();
  }

  const std::vector<Step> script_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::thread> handlers_;  // joined after the acceptor, which alone adds to it
  int accepted_ = 0;
  int clientClosed_ = 0;
  std::vector<std::string> commands_;
};

}  // namespace orv::redisclient::testing
