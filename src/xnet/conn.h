// TCP connections, the Dialer shape shared by every dialer, and Dial with time-outs.
//
//   auto [conn, err] = xnet::Dial(nullptr, "tcp", "db1:5432", 30s, 0s);
//   if (err) return err;
//   conn->Write("ping", 4);
//
// A Conn owns one socket and closes it when destroyed unless Release() handed it on (the HTTP
// transport gives dialled sockets to libcurl that way).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/chan.h"
#include "core/duration.h"
#include "core/error.h"

namespace orv::xnet {

// "ip:port" or "[ip]:port" of an IPv4 or IPv6 socket address; empty for other families.
std::string SockaddrText(const ::sockaddr* sa);


// Returned by reads at the end of the stream (as io.EOF is).
inline const core::Error ErrEOF = core::Error::Fixed("EOF");
// A read that ended inside a record of known size.
inline const core::Error ErrUnexpectedEOF = core::Error::Fixed("unexpected EOF");
// A read or write that passed its deadline.
inline const core::Error ErrTimeout = core::Error::Fixed("i/o timeout");

class Conn {
 public:
  // Takes ownership of a connected socket.
  explicit Conn(int fd, core::Duration rwTimeout = core::Duration::zero());
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at most n bytes; 0 bytes with ErrEOF at the end of the stream.
  core::Result<std::size_t> Read(void* p, std::size_t n);
  // Reads exactly n bytes: ErrEOF when nothing came, ErrUnexpectedEOF when the stream ended early.
  core::Error ReadFull(void* p, std::size_t n);
  // Writes all n bytes.
  core::Error Write(const void* p, std::size_t n);
  core::Error Write(std::string_view s) { return Write(s.data(), s.size()); }

  // Limits every later read and write to this point in time (none: no limit beyond rwTimeout).
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

  void Close();
  // Gives the socket to the caller, who must close it; the Conn is closed afterwards.
  int Release();
  int Fd() const { return fd_; }
  // "ip:port" of each end (empty when unknown).
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  // Waits until the socket is ready for events; false with an error on time-out or failure.
  core::Error waitFor(short events);

  int fd_;
  core::Duration rwTimeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

using ConnPtr = std::unique_ptr<Conn>;

// Anything that opens connections: the time-out dialer, the SOCKS5 dialer, the per-host dialer.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual core::Result<ConnPtr> Dial(std::string_view network, std::string_view address) = 0;
};

// Connects to address ("host:port", "[v6]:port") over network "tcp", "tcp4" or "tcp6".
// dialTimeout limits the connect (0: no limit of our own); the connection gets TCP keep-alive with
// a period of three quarters of dialTimeout; rwTimeout (when positive) limits each read and write.
// cancel, when given, aborts the connect once it is closed. Failures are logged at debug level.
core::Result<ConnPtr> Dial(const core::Signal* cancel, std::string_view network, std::string_view address,
                           core::Duration dialTimeout, core::Duration rwTimeout);

// Splits "host:port", "[host]:port" or "[v6%zone]:port" into host and port text, with the error
// texts of the usual address parser ("missing port in address", "too many colons in address", ...).
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The lower-case text of an errno value ("connection refused").
std::string ErrnoText(int err);

}  // namespace orv::xnet
