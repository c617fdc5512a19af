/*
 * Opens TCP connections under a time limit and a cancel signal, and reads and writes them with
 * time-outs. A dial splits the address, resolves the name, then tries the resulting addresses in
 * turn until one connects, and hands that socket to a Conn, which closes it when destroyed. One
 * deadline, fixed at the start, covers both lookup and connects. Conn first tries each transfer
 * without blocking and polls only when the kernel has nothing to give or no room, so the time-outs
 * apply to waiting, not to data that is ready.
 */
#include "xnet/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/thread.h"
#include "log/log.h"

namespace orv::xnet {

using steady = std::chrono::steady_clock;

// Lowers the first letter so the text reads well after a prefix: "Connection refused" becomes
// "connection refused". A text starting with two capitals is taken for an acronym and left alone.
std::string ErrnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return core::Sprintf("%s:%d", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return core::Sprintf("[%s]:%d", buf, ntohs(in6->sin6_port));
  }
  return "";
}

namespace {


// Milliseconds until d for poll(): -1 without a deadline, at least 0.
int pollTimeout(std::optional<steady::time_point> d) {
  if (!d) return -1;
  // The cast drops fractions: 1500.7 ms left counts as 1500 and returns 1501. Less than one
  // millisecond returns 0, so callers look at the clock again before they report a time-out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - steady::now()).count();
  if (left <= 0) return 0;
  if (left > 24 * 3600 * 1000) return 24 * 3600 * 1000;
  // Round up so a wait never ends just before its deadline.
  return static_cast<int>(left) + 1;
}

}  // namespace

Conn::Conn(int fd, core::Duration rwTimeout) : fd_(fd), rwTimeout_(rwTimeout) {}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// The caller now owns the descriptor and must close it; this object behaves as closed from here
// on.
int Conn::Release() { return std::exchange(fd_, -1); }

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Waits until the earlier of two limits: deadline_, a fixed point in time, and rwTimeout_, which
// starts afresh with each wait. A long transfer that keeps making progress can therefore outlast
// rwTimeout_, but its waits still end at deadline_.
core::Error Conn::waitFor(short events) {
  std::optional<steady::time_point> d = deadline_;
  if (rwTimeout_ > core::Duration::zero()) {
    auto t = steady::now() + rwTimeout_;
    if (!d || t < *d) d = t;
  }
  for (;;) {
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, pollTimeout(d));
    // This includes error and hang-up events; the recv or send that the caller repeats then
    // reports the actual cause.
    if (n > 0) return {};
    if (n == 0) {
      // poll can return before the deadline because its time-out is capped at a day and a
      // remainder below one millisecond is cut to 0.
      if (d && steady::now() >= *d) return ErrTimeout;
      continue;
    }
    if (errno == EINTR) continue;
    return core::Error::New(ErrnoText(errno));
  }
}

core::Result<std::size_t> Conn::Read(void* p, std::size_t n) {
  if (fd_ < 0) return {0, core::Error::New("use of closed network connection")};
  // A recv of zero bytes would return 0, which the loop below takes for the end of the stream.
  if (n == 0) return {0, {}};
  for (;;) {
    ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (r > 0) return {static_cast<std::size_t>(r), {}};
    if (r == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, core::Error::New("read: " + ErrnoText(errno))};
    if (auto err = waitFor(POLLIN)) return {0, err};
  }
}

// An end of stream before the first byte stays ErrEOF, so a caller can tell a clean end between
// messages from one in the middle, which becomes ErrUnexpectedEOF.
core::Error Conn::ReadFull(void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  std::size_t got = 0;
  while (got < n) {
    auto [k, err] = Read(b + got, n - got);
    got += k;
    if (err) {
      if (err == ErrEOF && got > 0) return ErrUnexpectedEOF;
      return err;
    }
  }
  return {};
}

// Repeats until all bytes are accepted by the kernel. On an error, part of the data may already
// have been sent, and the caller is not told how much. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the process.
core::Error Conn::Write(const void* p, std::size_t n) {
  if (fd_ < 0) return core::Error::New("use of closed network connection");
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd_, b, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      b += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return core::Error::New("write: " + ErrnoText(errno));
    if (auto err = waitFor(POLLOUT)) return err;
  }
  return {};
}

// Splits at the last colon. "[::1]:80" has its bracket end at 4 and its last colon at 5, which
// gives host "::1" and port "80". "::1" is refused with too many colons, since its host part still
// contains one. "localhost:" passes with an empty port and ":80" with an empty host, and the port
// is not checked to be a number.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) -> core::Result<std::pair<std::string, std::string>> {
    return {{}, core::Error::New(core::Sprintf("address %s: %s", hp, why))};
  };
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  // j and k skip the one bracket pair already accepted, so any further bracket is an error;
  // without brackets both are 0 and the whole text is searched.
  if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return {{std::string(host), std::string(hp.substr(i + 1))}, {}};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return core::Sprintf("[%s]:%s", host, port);
  return core::Sprintf("%s:%s", host, port);
}

namespace {

// Keep-alive with the given period (rounded up to whole seconds) for idle time and probes.
void setKeepAlive(int fd, core::Duration period) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  auto ns = period.count();
  // 22.5 seconds becomes 23. The options take whole seconds and refuse 0, hence the minimum of 1
  // below.
  int secs = static_cast<int>((ns + 999999999) / 1000000000);
  if (secs < 1) secs = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Wakes a connect waiting in poll() when a cancel signal closes.
class cancelWatch {
 public:
  // Without a signal or an eventfd no thread starts and fd() stays -1, which connectOne takes as
  // nothing to watch.
  explicit cancelWatch(const core::Signal* cancel) {
    if (!cancel) return;
    efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd_ < 0) return;
    done_ = core::Signal::New();
    // Out of threads the dial is not cut short by the cancel signal; its time-out still holds.
    thread_ = core::StartThread("dial-cancel", core::StackSmall, [this, sig = *cancel, done = done_] {
                bool fired = false;
                core::Select().On(sig, [&] { fired = true; }).On(done, [] {}).Wait();
                if (fired) {
                  std::uint64_t one = 1;
                  [[maybe_unused]] auto r = ::write(efd_, &one, sizeof one);
                }
              }).first;
  }
  // Closing done_ ends the thread's wait if the signal never fired. The eventfd is closed after
  // the join because the thread may still write to it.
  ~cancelWatch() {
    if (thread_.joinable()) {
      done_.Close();
      thread_.join();
    }
    if (efd_ >= 0) ::close(efd_);
  }
  int fd() const { return efd_; }

 private:
  int efd_ = -1;
  core::Signal done_;
  core::Thread thread_;
};

// One name lookup (glibc's resolver, asynchronous) that ends by the deadline: EAI_AGAIN when the
// deadline passed first. A lookup still running then is cancelled; if the resolver cannot cancel
// it, it finishes on its own and its completion frees what it used.
struct pendingLookup {
  gaicb cb{};
  addrinfo hints{};
  std::string host, port;
  std::atomic<int> refs{2};  // the caller and the completion notice
  // Whichever side lets go last frees the request, and with it any result the caller did not take.
  static void release(pendingLookup* l) {
    if (l->refs.fetch_sub(1) == 1) {
      if (l->cb.ar_result) freeaddrinfo(l->cb.ar_result);
      delete l;
    }
  }
  static void done(sigval v) { release(static_cast<pendingLookup*>(v.sival_ptr)); }
};

int lookupWithin(const std::string& host, const std::string& port, int family,
                 std::optional<steady::time_point> deadline, addrinfo** res) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow the resolver threads glibc starts for getaddrinfo_a: they are
  // made inside libc, past its interceptors, and crash at their first allocation. Its builds
  // resolve synchronously, without the deadline.
  (void)deadline;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, res);
#else
  // On the heap because the resolver may still use the request after this function has returned at
  // the deadline. The names are copied into it for the same reason, as the request only points to
  // them.
  auto* l = new pendingLookup;
  l->host = host;
  l->port = port;
  l->hints.ai_family = family;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_protocol = IPPROTO_TCP;
  // An empty host becomes a null name, which getaddrinfo resolves to the loopback address, so
  // ":80" dials this machine.
  l->cb.ar_name = host.empty() ? nullptr : l->host.c_str();
  l->cb.ar_service = l->port.c_str();
  l->cb.ar_request = &l->hints;
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = &pendingLookup::done;
  ev.sigev_value.sival_ptr = l;
  gaicb* list[1] = {&l->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &ev); rc != 0) {
    delete l;
    return rc;
  }
  for (;;) {
    int st = gai_error(&l->cb);
    if (st != EAI_INPROGRESS) {
      *res = l->cb.ar_result;
      l->cb.ar_result = nullptr;  // the caller's now
      pendingLookup::release(l);
      return st;
    }
    timespec wait{};
    timespec* waitp = nullptr;
    if (deadline) {
      auto left = *deadline - steady::now();
      if (left <= steady::duration::zero()) break;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      waitp = &wait;
    }
    // The return value is ignored because the loop asks gai_error for the state again and checks
    // the deadline itself.
    const gaicb* waitList[1] = {&l->cb};
    (void)gai_suspend(waitList, 1, waitp);
  }
  if (gai_cancel(&l->cb) == EAI_CANCELED) {
    pendingLookup::release(l);  // no completion notice comes for a cancelled request
  }
  pendingLookup::release(l);
  return EAI_AGAIN;
#endif
}

// One connect attempt; the socket on success, else the error text after "dial tcp ADDR: ".
core::Result<int> connectOne(const addrinfo* ai, std::optional<steady::time_point> deadline, int cancelFd,
                             const core::Signal* cancel) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting happens in
  // poll, where the deadline and the cancel event can end it.
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, core::Error::New("socket: " + ErrnoText(errno))};
  int r;
  do {
    r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {fd, {}};
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return {-1, core::Error::New("connect: " + ErrnoText(e))};
  }
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    int n = ::poll(p, cancelFd >= 0 ? 2 : 1, pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {-1, core::Error::New("poll: " + ErrnoText(e))};
    }
    // Cancellation is looked at before the outcome, so it wins over a connect that finished at the
    // same moment. The event is never read, so it stays set for later attempts.
    if ((cancelFd >= 0 && (p[1].revents & POLLIN)) || (cancel && cancel->Closed())) {
      ::close(fd);
      return {-1, core::Error::New("operation was canceled")};
    }
    if (n == 0) {
      if (deadline && steady::now() < *deadline) continue;
      ::close(fd);
      return {-1, ErrTimeout};
    }
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) return {fd, {}};
    ::close(fd);
    return {-1, core::Error::New("connect: " + ErrnoText(soerr))};
  }
}

core::Result<ConnPtr> dial(const core::Signal* cancel, std::string_view network, std::string_view address,
                           core::Duration dialTimeout, core::Duration rwTimeout) {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return {nullptr, core::Errorf("dial %s: unknown network %s", network, network)};
  }
  auto [hp, splitErr] = SplitHostPort(address);
  if (splitErr) return {nullptr, core::Errorf("dial %s: %s", network, splitErr)};
  auto& [host, port] = hp;

  std::optional<steady::time_point> deadline;
  if (dialTimeout > core::Duration::zero()) deadline = steady::now() + dialTimeout;
  if (cancel && cancel->Closed()) return {nullptr, core::Errorf("dial %s %s: operation was canceled", network, address)};

  addrinfo* res = nullptr;
  int gai = lookupWithin(host, port, family, deadline, &res);
  // The resolver also returns EAI_AGAIN for its own temporary failures, so only the clock shows
  // that the deadline was the cause.
  if (gai == EAI_AGAIN && deadline && steady::now() >= *deadline) {
    return {nullptr, core::Errorf("dial %s: lookup %s: %s", network, host, ErrTimeout)};
  }
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(gai);
    if (gai == EAI_NONAME) why = "no such host";
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return {nullptr, core::Errorf("dial %s: lookup %s: %s", network, host, why)};
  }
  std::vector<const addrinfo*> addrs;
  for (auto* ai = res; ai; ai = ai->ai_next) addrs.push_back(ai);

  cancelWatch watch(cancel);
  core::Error first;
  ConnPtr conn;
  for (std::size_t i = 0; i < addrs.size(); i++) {
    // Each remaining address gets an equal share of the time left, but at least two seconds.
    std::optional<steady::time_point> partial = deadline;
    if (deadline) {
      auto left = *deadline - steady::now();
      if (left <= steady::duration::zero()) {
        if (!first) first = core::Errorf("dial %s %s: %s", network, SockaddrText(addrs[i]->ai_addr), ErrTimeout);
        break;
      }
      // With 30 seconds and three addresses the first gets 10; if it uses them all, the second
      // gets 20 / 2 = 10. With 3 seconds left for three, the share of 1 is raised to 2, and the
      // next address gets the 1 second that remains.
      auto share = left / static_cast<long>(addrs.size() - i);
      constexpr auto saneMinimum = std::chrono::seconds(2);
      if (share < saneMinimum) share = left < saneMinimum ? left : steady::duration(saneMinimum);
      partial = steady::now() + share;
    }
    auto [fd, err] = connectOne(addrs[i], partial, watch.fd(), cancel);
    if (!err) {
      // A dial time-out of 30 seconds gives a keep-alive period of 22.5 seconds; without a
      // time-out it is 15.
      setKeepAlive(fd, dialTimeout > core::Duration::zero() ? dialTimeout * 3 / 4 : core::Duration(std::chrono::seconds(15)));
      conn = std::make_unique<Conn>(fd, rwTimeout);
      break;
    }
    // Only the first failure is kept and returned if no address connects; later ones are dropped.
    if (!first) first = core::Errorf("dial %s %s: %s", network, SockaddrText(addrs[i]->ai_addr), err);
    if (cancel && cancel->Closed()) break;
  }
  // addrs and the error texts read from this list, so it is freed only after the loop.
  freeaddrinfo(res);
  if (conn) return {std::move(conn), core::Error()};
  if (!first) first = core::Errorf("dial %s: no addresses for %s", network, host);
  return {nullptr, first};
}

}  // namespace

core::Result<ConnPtr> Dial(const core::Signal* cancel, std::string_view network, std::string_view address,
                           core::Duration dialTimeout, core::Duration rwTimeout) {
  auto [conn, err] = dial(cancel, network, address, dialTimeout, rwTimeout);
  if (err) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", cancel != nullptr, network, address, dialTimeout, rwTimeout,
                err);
  }
  return {std::move(conn), err};
}

}  // namespace orv::xnet
