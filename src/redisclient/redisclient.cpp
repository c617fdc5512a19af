#include "redisclient/redisclient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "xnet/conn.h"

namespace orv::redisclient {

using steady = std::chrono::steady_clock;

core::Error ProtocolError(std::string_view problem) {
  return core::Errorf("respio: %s (possible server error or unsupported concurrent read by application)", problem);
}

std::string Arg::floatText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// This client only reads the replies to PING and ECHO, so what a server may make it hold is kept
// far below what Redis itself allows (512 MiB bulk strings): one reply carries at most 1 MiB of
// bulk-string bytes and 1024 array elements in all, nested at most 8 arrays deep. Lengths beyond
// are protocol errors and nothing is allocated for them.
constexpr std::int64_t maxReplyBytes = 1 << 20;
constexpr std::int64_t maxReplyElements = 1024;
constexpr int maxReplyDepth = 8;

// The keep-alive period of every connection.
constexpr int keepAliveSeconds = 5 * 60;

// What a reply may still use of the limits above.
struct replyBudget {
  std::int64_t bytes = maxReplyBytes;
  std::int64_t elements = maxReplyElements;
};

// A length field: "-1" is -1 (nothing), otherwise decimal digits only. Values beyond limit come
// back as limit + 1 so that no digit string can overflow.
core::Result<std::int64_t> parseLen(std::string_view p, std::int64_t limit) {
  if (p.empty()) return {-1, ProtocolError("malformed length")};
  if (p == "-1") return {-1, {}};
  std::int64_t n = 0;
  for (char b : p) {
    if (b < '0' || b > '9') return {-1, ProtocolError("illegal bytes in length")};
    if (n <= limit) n = n * 10 + (b - '0');
  }
  return {std::min(n, limit + 1), {}};
}

core::Result<std::int64_t> parseInt(std::string_view p) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (ec != std::errc() || end != p.data() + p.size()) return {0, ProtocolError("malformed integer")};
  return {n, {}};
}

class conn : public Conn {
 public:
  conn(xnet::ConnPtr nc, core::Duration readTimeout, core::Duration writeTimeout)
      : nc_(std::move(nc)), fd_(nc_->Fd()), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  core::Result<Reply> DoArgs(const std::string& command, const std::vector<Arg>& args) override;
  core::Error Close() override;
  core::Error Err() override {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  // Records the first fatal error and closes the network connection; returns err. The caller
  // holds ioMu_.
  core::Error fatal(core::Error err);

  // The buffered reader: a line up to "\n" (as bufio's ReadSlice: it must fit the buffer), and
  // exactly n bytes.
  core::Result<std::string_view> readSlice();
  core::Error readFull(char* p, std::size_t n);
  core::Error fill();
  // A line without its "\r\n".
  core::Result<std::string_view> readLine();
  core::Result<Reply> readReply(replyBudget& budget, int depth);

  static std::string encode(const std::string& command, const std::vector<Arg>& args);

  // ioMu_ is held by Do for its whole exchange (and by Close for the final close of the
  // socket); mu_ guards pending_, err_ and whether the socket is open. Order: ioMu_, then mu_.
  std::mutex ioMu_;
  std::mutex mu_;
  xnet::ConnPtr nc_;
  const int fd_;
  bool open_ = true;
  // Commands written whose replies are still to be read. Every exchange of this client reads its
  // own reply, so this is 0 between calls; the count keeps a pooled connection's return honest
  // should a command ever be sent without waiting.
  int pending_ = 0;
  core::Error err_;

  const core::Duration readTimeout_;
  const core::Duration writeTimeout_;

  std::array<char, 4096> buf_{};
  std::size_t r_ = 0, w_ = 0;
};

std::string conn::encode(const std::string& command, const std::vector<Arg>& args) {
  std::string out = "*" + std::to_string(args.size() + 1) + "\r\n";
  auto bulk = [&](const std::string& s) {
    out += "$" + std::to_string(s.size()) + "\r\n";
    out += s;
    out += "\r\n";
  };
  bulk(command);
  for (const auto& a : args) bulk(a.Bytes());
  return out;
}

core::Result<Reply> conn::DoArgs(const std::string& command, const std::vector<Arg>& args) {
  std::lock_guard io(ioMu_);
  int pending;
  {
    std::lock_guard l(mu_);
    if (err_) return {Reply::Nil(), err_};
    pending = std::exchange(pending_, 0);
  }
  if (command.empty() && pending == 0) return {Reply::Nil(), {}};

  if (!command.empty()) {
    if (writeTimeout_ > core::Duration::zero()) {
      nc_->SetDeadline(steady::now() + writeTimeout_);
    } else {
      nc_->SetDeadline(std::nullopt);
    }
    if (auto err = nc_->Write(encode(command, args))) return {Reply::Nil(), fatal(err)};
  }

  if (readTimeout_ > core::Duration::zero()) {
    nc_->SetDeadline(steady::now() + readTimeout_);
  } else {
    nc_->SetDeadline(std::nullopt);
  }
  const int want = command.empty() ? pending : pending + 1;
  Reply reply;
  core::Error replyErr;
  for (int i = 0; i < want; i++) {
    replyBudget budget;
    auto [r, err] = readReply(budget, 0);
    if (err) return {Reply::Nil(), fatal(err)};
    if (r.IsError() && !replyErr) replyErr = core::Error::New(r.str);
    reply = std::move(r);
  }
  return {std::move(reply), replyErr};
}

core::Error conn::fatal(core::Error err) {
  std::lock_guard l(mu_);
  if (!err_) err_ = err;
  if (open_) {
    nc_->Close();
    open_ = false;
  }
  return err;
}

core::Error conn::Close() {
  {
    std::lock_guard l(mu_);
    if (err_) return err_;
    err_ = ErrClosed;
    // Wakes an exchange in progress on another thread; the socket itself is closed below once
    // that exchange has let go of it.
    if (open_) ::shutdown(fd_, SHUT_RDWR);
  }
  std::lock_guard io(ioMu_);
  std::lock_guard l(mu_);
  if (!open_) return {};
  open_ = false;
  if (::close(nc_->Release()) != 0) return core::Error::New("close: " + xnet::ErrnoText(errno));
  return {};
}

core::Error conn::fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto [n, err] = nc_->Read(buf_.data() + w_, buf_.size() - w_);
  w_ += n;
  return err;
}

core::Result<std::string_view> conn::readSlice() {
  std::size_t scanned = 0;
  for (;;) {
    const char* start = buf_.data() + r_;
    const char* nl = static_cast<const char*>(std::memchr(start + scanned, '\n', w_ - r_ - scanned));
    if (nl) {
      std::string_view line(start, static_cast<std::size_t>(nl - start) + 1);
      r_ += line.size();
      return {line, {}};
    }
    scanned = w_ - r_;
    if (scanned == buf_.size()) return {{}, ProtocolError("long response line")};
    if (auto err = fill()) return {{}, err};
  }
}

core::Error conn::readFull(char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (r_ == w_) {
      if (auto err = fill()) return err == xnet::ErrEOF && got > 0 ? xnet::ErrUnexpectedEOF : err;
    }
    std::size_t k = std::min(n - got, w_ - r_);
    std::memcpy(p + got, buf_.data() + r_, k);
    r_ += k;
    got += k;
  }
  return {};
}

core::Result<std::string_view> conn::readLine() {
  auto [p, err] = readSlice();
  if (err) return {{}, err};
  if (p.size() < 2 || p[p.size() - 2] != '\r') return {{}, ProtocolError("bad response line terminator")};
  return {p.substr(0, p.size() - 2), {}};
}

core::Result<Reply> conn::readReply(replyBudget& budget, int depth) {
  auto [line, err] = readLine();
  if (err) return {Reply::Nil(), err};
  if (line.empty()) return {Reply::Nil(), ProtocolError("short response line")};
  const std::string_view rest = line.substr(1);
  switch (line[0]) {
    case '+':
      return {Reply::Simple(std::string(rest)), {}};
    case '-':
      return {Reply::ErrorReply(std::string(rest)), {}};
    case ':': {
      auto [n, perr] = parseInt(rest);
      if (perr) return {Reply::Nil(), perr};
      return {Reply::Int(n), {}};
    }
    case '$': {
      auto [n, perr] = parseLen(rest, budget.bytes);
      if (perr || n < 0) return {Reply::Nil(), perr};
      if (n > budget.bytes) return {Reply::Nil(), ProtocolError("bulk string too long")};
      budget.bytes -= n;
      std::string data(static_cast<std::size_t>(n), '\0');
      if (auto rerr = readFull(data.data(), data.size())) return {Reply::Nil(), rerr};
      auto [end, lerr] = readLine();
      if (lerr) return {Reply::Nil(), lerr};
      if (!end.empty()) return {Reply::Nil(), ProtocolError("bad bulk string format")};
      return {Reply::Bulk(std::move(data)), {}};
    }
    case '*': {
      auto [n, perr] = parseLen(rest, budget.elements);
      if (perr || n < 0) return {Reply::Nil(), perr};
      if (n > budget.elements) return {Reply::Nil(), ProtocolError("array too long")};
      if (n > 0 && depth >= maxReplyDepth) return {Reply::Nil(), ProtocolError("reply nested too deeply")};
      budget.elements -= n;
      std::vector<Reply> elems;
      elems.reserve(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; i++) {
        auto [e, eerr] = readReply(budget, depth + 1);
        if (eerr) return {Reply::Nil(), eerr};
        elems.push_back(std::move(e));
      }
      return {Reply::Array(std::move(elems)), {}};
    }
    default:
      return {Reply::Nil(), ProtocolError("unexpected response line")};
  }
}

// What Pool.Get returns when it has no connection to give.
class errorConn : public Conn {
 public:
  explicit errorConn(core::Error err) : err_(std::move(err)) {}
  core::Result<Reply> DoArgs(const std::string&, const std::vector<Arg>&) override { return {Reply::Nil(), err_}; }
  core::Error Close() override { return {}; }
  core::Error Err() override { return err_; }

 private:
  const core::Error err_;
};

}  // namespace

core::Result<ConnPtr> DialTimeout(std::string_view network, std::string_view address, core::Duration connectTimeout,
                                  core::Duration readTimeout, core::Duration writeTimeout) {
  auto [nc, err] = dialNet(nullptr, network, address, connectTimeout, core::Duration::zero());
  if (err) return {nullptr, err};
  if (!nc) return {nullptr, xnet::ErrEOF};
  // The dialler's keep-alive follows the connect time-out; this connection probes every 5 minutes.
  int on = 1, secs = keepAliveSeconds;
  ::setsockopt(nc->Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(nc->Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(nc->Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  return {std::make_shared<conn>(std::move(nc), readTimeout, writeTimeout), {}};
}

// ---- pool ---------------------------------------------------------------------------------------

// A connection lent by a pool; Close (or destruction) gives it back.
class pooledConn final : public Conn {
 public:
  pooledConn(PoolPtr p, ConnPtr c) : p_(std::move(p)), c_(std::move(c)) {}
  ~pooledConn() override { (void)Close(); }  // nobody is left to tell

  core::Result<Reply> DoArgs(const std::string& command, const std::vector<Arg>& args) override {
    if (!c_) return {Reply::Nil(), ErrConnClosed};
    return c_->DoArgs(command, args);
  }
  core::Error Err() override { return c_ ? c_->Err() : ErrConnClosed; }
  core::Error Close() override {
    if (!c_) return {};
    ConnPtr c = std::move(c_);
    // Replies still owed would be read by the next user of the connection.
    c->DoArgs("", {});
    p_->put(c, static_cast<bool>(c->Err()));
    return {};
  }

 private:
  PoolPtr p_;
  ConnPtr c_;
};

PoolPtr Pool::New(DialFunc dial, core::Duration idleTimeout, int maxIdle) {
  return std::make_shared<Pool>(token{}, std::move(dial), idleTimeout, maxIdle);
}

Pool::Pool(token, DialFunc dial, core::Duration idleTimeout, int maxIdle)
    : dial_(std::move(dial)), idleTimeout_(idleTimeout), maxIdle_(maxIdle) {}

ConnPtr Pool::Get() {
  auto [c, err] = get();
  if (err) return std::make_shared<errorConn>(err);
  return std::make_shared<pooledConn>(shared_from_this(), std::move(c));
}

core::Result<ConnPtr> Pool::get() {
  std::unique_lock l(mu_);
  if (idleTimeout_ > core::Duration::zero()) {
    // Oldest first; the list is ordered by return time, so the first fresh one ends the pruning.
    while (!idle_.empty() && idle_.back().t + idleTimeout_ <= core::clock::Now()) {
      ConnPtr stale = std::move(idle_.back().c);
      idle_.pop_back();
      active_--;
      l.unlock();
      (void)stale->Close();  // dropped from the pool; a failed close changes nothing
      l.lock();
    }
  }
  if (!idle_.empty()) {
    ConnPtr c = std::move(idle_.front().c);
    idle_.pop_front();
    return {std::move(c), {}};
  }
  if (closed_) return {nullptr, ErrPoolClosed};
  active_++;
  l.unlock();
  auto [c, err] = dial_ ? dial_() : core::Result<ConnPtr>{nullptr, xnet::ErrEOF};
  if (!err && !c) err = xnet::ErrEOF;
  if (err) {
    l.lock();
    active_--;
    return {nullptr, err};
  }
  return {std::move(c), {}};
}

void Pool::put(ConnPtr c, bool forceClose) {
  std::unique_lock l(mu_);
  if (!closed_ && !forceClose) {
    idle_.push_front({std::move(c), core::clock::Now()});
    if (static_cast<int>(idle_.size()) <= maxIdle_) return;
    c = std::move(idle_.back().c);
    idle_.pop_back();
  }
  active_--;
  l.unlock();
  (void)c->Close();  // dropped from the pool; a failed close changes nothing
}

core::Error Pool::Close() {
  std::deque<idleConn> idle;
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    active_ -= static_cast<int>(idle.size());
  }
  for (auto& ic : idle) (void)ic.c->Close();  // the pool is closing; nothing to do about a failed close
  return {};
}

int Pool::ActiveCount() {
  std::lock_guard l(mu_);
  return active_;
}

int Pool::IdleCount() {
  std::lock_guard l(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace orv::redisclient
