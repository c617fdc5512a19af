// A small client of the Redis serialization protocol (RESP): enough to dial a server with
// time-outs, send a command and read its reply. The Redis driver uses it to tell a data server
// from a password-protected one and from a Sentinel.
//
//   auto [c, err] = redisclient::DialTimeout("tcp", "127.0.0.1:6379", 10s, 10s, 10s);
//   if (err) return err;
//   auto [reply, derr] = c->Do("ECHO", "blah");   // derr: an error reply's text, or a fatal error
//   c->Close();
//
// Any write, read or protocol failure kills a connection: the first such error is kept and every
// later call fails with it. A pool hands out connections and takes them back on Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/format.h"
#include "core/provider.h"
#include "xnet/conn.h"

namespace orv::redisclient {

// Kills a connection on Close.
inline const core::Error ErrClosed = core::Error::Fixed("respio: closed");
// Get on a pool after its Close.
inline const core::Error ErrPoolClosed = core::Error::Fixed("respio: get on closed pool");
// Any use of a pooled connection after it went back to its pool.
inline const core::Error ErrConnClosed = core::Error::Fixed("respio: connection closed");

// "respio: <problem> (possible server error or unsupported concurrent read by application)".
core::Error ProtocolError(std::string_view problem);

// One reply of the server.
struct Reply {
  enum class Type { Nil, SimpleString, BulkString, Integer, Array, Error };

  Type type = Type::Nil;
  // The simple string, the bulk string's bytes, or the error reply's text (unchanged).
  std::string str;
  std::int64_t integer = 0;
  std::vector<Reply> elements;

  static Reply Nil() { return {}; }
  static Reply Simple(std::string s) { return {Type::SimpleString, std::move(s), 0, {}}; }
  static Reply Bulk(std::string s) { return {Type::BulkString, std::move(s), 0, {}}; }
  static Reply Int(std::int64_t n) { return {Type::Integer, {}, n, {}}; }
  static Reply Array(std::vector<Reply> v) { return {Type::Array, {}, 0, std::move(v)}; }
  static Reply ErrorReply(std::string s) { return {Type::Error, std::move(s), 0, {}}; }

  bool IsNil() const { return type == Type::Nil; }
  bool IsError() const { return type == Type::Error; }
  bool operator==(const Reply&) const = default;
};

// One argument of a command as the bytes sent for it: texts and byte strings as themselves,
// integers in decimal, floating-point numbers in their shortest decimal form, booleans as "1" or
// "0", nullptr and nullopt (absent values) as an empty string, anything else as "%v" prints it.
class Arg {
 public:
  template <class T>
  Arg(const T& v) : bytes_(text(v)) {}  // NOLINT: implicit on purpose, Do("SET", "k", 1)
  const std::string& Bytes() const { return bytes_; }

 private:
  static std::string floatText(double v);
  template <class T>
  static std::string text(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
      return {};
    } else if constexpr (std::is_same_v<D, bool>) {
      return v ? "1" : "0";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<D, std::vector<std::uint8_t>>) {
      return std::string(v.begin(), v.end());
    } else if constexpr (std::is_integral_v<D>) {
      return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return floatText(static_cast<double>(v));
    } else {
      return core::Sprintf("%v", v);
    }
  }
  std::string bytes_;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Sends the command with its arguments and reads the reply. An error reply comes back as the
  // reply together with an error holding its text; any other error leaves the connection dead.
  template <class... A>
  core::Result<Reply> Do(const std::string& command, const A&... args) {
    return DoArgs(command, std::vector<Arg>{Arg(args)...});
  }
  // An empty command sends nothing and only reads the replies still owed.
  virtual core::Result<Reply> DoArgs(const std::string& command, const std::vector<Arg>& args) = 0;
  virtual core::Error Close() = 0;
  // The error that killed the connection; empty while it is usable.
  virtual core::Error Err() = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Opens a TCP connection (network "tcp", "tcp4" or "tcp6") with the connect time-out and TCP
// keep-alive every 5 minutes. Read and write time-outs of 0 mean none. Dial errors come back
// unchanged.
core::Result<ConnPtr> DialTimeout(std::string_view network, std::string_view address, core::Duration connectTimeout,
                                  core::Duration readTimeout, core::Duration writeTimeout);

// The TCP dialler behind DialTimeout (signature of xnet::Dial).
inline core::Var<std::function<core::Result<xnet::ConnPtr>(const core::Signal*, std::string_view, std::string_view,
                                                           core::Duration, core::Duration)>>
    dialNet{xnet::Dial};

class Pool;
using PoolPtr = std::shared_ptr<Pool>;

// A pool of connections. Get never fails directly: when no connection can be made it returns one
// whose every operation fails with the reason and whose Close succeeds. A pooled connection's
// Close (or its destruction) gives it back; with MaxIdle 0 that closes it at once.
class Pool : public std::enable_shared_from_this<Pool> {
  struct token {};

 public:
  using DialFunc = std::function<core::Result<ConnPtr>()>;

  static PoolPtr New(DialFunc dial, core::Duration idleTimeout = core::Duration::zero(), int maxIdle = 0);
  Pool(token, DialFunc dial, core::Duration idleTimeout, int maxIdle);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  ConnPtr Get();
  // Closes the idle connections; connections in use are closed when they come back. Closing
  // twice does nothing.
  core::Error Close();

  // Connections handed out or idle, and idle ones.
  int ActiveCount();
  int IdleCount();

 private:
  friend class pooledConn;
  struct idleConn {
    ConnPtr c;
    core::clock::Time t;
  };
  // Takes back a connection: kept idle when the pool is open, the connection alive and there is
  // room, else closed.
  void put(ConnPtr c, bool forceClose);
  core::Result<ConnPtr> get();

  const DialFunc dial_;
  const core::Duration idleTimeout_;
  const int maxIdle_;

  std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;
  std::deque<idleConn> idle_;  // most recently returned first
};

}  // namespace orv::redisclient
