/*
 * Provides host facts and small system services: reading files and links, the kernel release,
 * privileges, the argument list, random numbers and a ticker that fires at a random second of each
 * interval. State shared by the process sits behind mutexes or atomics. SetRelease fills the
 * kernel state that KernelSupported and OpenLock go by. Each RandomTicker has a thread of its own,
 * which sends on a channel until Stop closes q_.
 */
#include "sys/sys.h"
#include "core/tasks.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <random>

#include "checksum/checksum.h"
#include "core/format.h"
#include "sys/errors.h"

namespace orv::sys {
namespace {


struct kernelState {
  std::mutex mu;  // guards version
  std::vector<unsigned> version;
  // Both flags start false, so before SetRelease the kernel counts as unsupported and yet OpenLock
  // takes no lock.
  std::atomic<bool> supported{false};
  std::atomic<bool> lockActive{false};
  std::mutex openMu;  // the open lock on old kernels
};

kernelState& kernel() {
  static kernelState k;
  return k;
}

}  // namespace

core::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", PathError("open", path, errno)};
  std::string out;
  char buf[4096];
  // Reads until end of file instead of asking for the size first, because files under /proc report
  // a size of 0. After a failed read, the text gathered so far is returned along with the error.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved first, as close may change errno.
    int e = errno;
    ::close(fd);
    return {out, PathError("read", path, e)};
  }
  ::close(fd);
  return {out, {}};
}

// Falls back to the host name when no uuid is set; hashing gives both the same 32-digit form.
std::string OsHostInfo::GetUUID() const { return checksum::MD5Hex(uuid.empty() ? Hostname : uuid); }

core::Error GetOsHostInfo(const std::string& forced, OsHostInfo* out) {
  if (!forced.empty()) {
    out->Hostname = forced;
  } else {
    struct utsname u;
    if (::uname(&u) != 0) return SyscallError("uname", errno);
    out->Hostname = u.nodename;
  }
  out->OS = "linux";
  out->Architecture = "amd64";
  auto [release, err] = GetOsRelease();
  // An unreadable release isn't an error for the caller: Version is left empty and the call still
  // succeeds.
  out->Version = err ? "" : release;
  return {};
}

core::Result<HostInfo> NewHostInfo(const std::string& forced) {
  HostInfo h;
  auto err = GetOsHostInfo(forced, &h);
  return {h, err};
}

core::Result<std::string> GetOsRelease() {
  auto [text, err] = ReadFile("/proc/sys/kernel/osrelease");
  auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return {text, err};
}

namespace detail {

// Takes the leading digits and dots and drops zeros at the end: "5.15.0-91-generic" gives "5.15.0"
// and then {5, 15}. An empty result means the text couldn't be parsed.
std::vector<unsigned> ParseRelease(std::string_view release) {
  std::size_t end = 0;
  while (end < release.size() && (std::isdigit(static_cast<unsigned char>(release[end])) || release[end] == '.')) end++;
  std::string_view prefix = release.substr(0, end);
  while (!prefix.empty() && prefix.back() == '.') prefix.remove_suffix(1);
  std::vector<unsigned> v;
  std::size_t pos = 0;
  for (;;) {
    auto dot = prefix.find('.', pos);
    std::string_view piece = prefix.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // One bad piece, empty as in "5..1" or too large for unsigned, rejects the whole release.
    if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size()) return {};
    v.push_back(n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  while (!v.empty() && v.back() == 0) v.pop_back();
  return v;
}

// The first number that differs from 2.6.23 decides, so {3} is enough. {2, 6} matches as far as it
// goes but is too short and gives false, as does an empty version.
bool Supported(const std::vector<unsigned>& version) {
  static const unsigned min[] = {2, 6, 23};
  std::size_t n = std::min<std::size_t>(version.size(), 3);
  for (std::size_t i = 0; i < n; i++) {
    if (version[i] != min[i]) return version[i] > min[i];
  }
  return version.size() >= 3;
}

bool StatusHasCap13(std::string_view status) {
  while (!status.empty()) {
    auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (line.substr(0, 7) != "CapEff:") continue;
    std::string_view hex = line.substr(7);
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) hex.remove_prefix(1);
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
    if (hex.size() % 2 != 0) continue;
    std::vector<unsigned char> bytes;
    bool ok = true;
    for (std::size_t i = 0; i < hex.size() && ok; i += 2) {
      unsigned b = 0;
      auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
      // Both characters must be used up: "2g" would parse as 2 but stop one short.
      ok = ec == std::errc() && p == hex.data() + i + 2;
      bytes.push_back(static_cast<unsigned char>(b));
    }
    if (!ok) continue;
    // The second byte from the end holds bits 8 to 15, and 0x20 is bit 5 within it, so this tests
    // bit 13. A value ending in 2000 has it set.
    return bytes.size() >= 2 && (bytes[bytes.size() - 2] & 0x20) != 0;
  }
  return false;
}

}  // namespace detail

// A release that can't be parsed gives an empty version, which counts as unsupported and so turns
// the open lock on.
void SetRelease(const std::string& release) {
  auto& k = kernel();
  auto v = detail::ParseRelease(release);
  bool supported = detail::Supported(v);
  {
    std::lock_guard<std::mutex> l(k.mu);
    k.version = v;
  }
  k.supported.store(supported);
  k.lockActive.store(!supported);
}

std::vector<unsigned> KernelVersion() {
  auto& k = kernel();
  std::lock_guard<std::mutex> l(k.mu);
  return k.version;
}

bool KernelSupported() { return kernel().supported.load(); }

// The caller keeps the result for as long as the lock is needed. When the lock isn't active the
// result owns no mutex, and destroying it does nothing.
std::unique_lock<std::mutex> OpenLock() {
  auto& k = kernel();
  if (!k.lockActive.load()) return {};
  return std::unique_lock<std::mutex>(k.openMu);
}

// Kind 0 needs no privilege and root passes for every kind. Of the rest, only kind 2 is looked up
// in the capabilities; an unreadable status file means no.
bool CurrentProcessHasPrivileges(int kind) {
  if (kind == 0 || ::geteuid() == 0) return true;
  if (kind != 2) return false;
  auto [text, err] = ReadFile(core::Sprintf("/proc/%d/status", ::getpid()));
  if (err) text.clear();
  return detail::StatusHasCap13(text);
}

// readlink cuts a long target without saying so. A result that fills the buffer may therefore be
// incomplete: 128 bytes in a buffer of 128 leads to another try with 256.
core::Result<std::string> Readlink(const std::string& path) {
  for (std::size_t len = 128;; len *= 2) {
    std::string buf(len, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), len);
    if (n < 0) return {"", PathError("readlink", path, errno)};
    if (static_cast<std::size_t>(n) < len) {
      buf.resize(static_cast<std::size_t>(n));
      if (auto nul = buf.find('\0'); nul != std::string::npos) buf.resize(nul);
      return {buf, {}};
    }
  }
}


namespace {
std::mutex argsMu;
std::optional<std::vector<std::string>>& givenArgs() {
  // On the heap and not freed, so it can still be used while other statics are destroyed at exit.
  // Callers hold argsMu.
  static auto* args = new std::optional<std::vector<std::string>>();
  return *args;
}
}  // namespace

void SetArgs(std::vector<std::string> args) {
  std::lock_guard<std::mutex> l(argsMu);
  givenArgs() = std::move(args);
}

// Arguments given through SetArgs win, even an empty list; otherwise the kernel's copy is split.
std::vector<std::string> Args() {
  {
    std::lock_guard<std::mutex> l(argsMu);
    if (givenArgs()) return *givenArgs();
  }
  std::vector<std::string> out;
  auto [text, err] = ReadFile("/proc/self/cmdline");
  if (err) return out;
  // Each argument ends in a NUL. Dropping the last one keeps "a\0b\0" from yielding a third, empty
  // argument, while empty arguments that were really passed are kept.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  std::size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    auto nul = text.find('\0', pos);
    out.push_back(text.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos));
    if (nul == std::string::npos) break;
    pos = nul + 1;
  }
  return out;
}

namespace {
struct randomSource {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count())};
};
randomSource& rng() {
  static randomSource r;
  return r;
}
}  // namespace

std::uint32_t RandUint32() {
  auto& r = rng();
  std::lock_guard<std::mutex> l(r.mu);
  return static_cast<std::uint32_t>(r.gen() >> 32);
}

std::int64_t RandInt63n(std::int64_t n) {
  auto& r = rng();
  std::lock_guard<std::mutex> l(r.mu);
  // The distribution includes both ends, hence n - 1.
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(r.gen);
}


// ---- random ticker ----

namespace {
Ts tsOf(core::clock::Time t) { return static_cast<Ts>(core::clock::Unix(t)); }

// The time until second s begins, at least a millisecond: a tick that came a little early is
// followed by one right at the second.
core::Duration untilSecond(Ts s) {
  auto d = core::Duration(static_cast<std::int64_t>(s) * 1000000000LL - core::clock::UnixNano(core::clock::Now()));
  return std::max<core::Duration>(d, std::chrono::milliseconds(1));
}

// The ticker's interval is never 0 (RandomTick refuses it), so the shared helper cannot fail here.
Ts RandomlyWithinNext(Ts t, Ts n, const std::vector<std::uint32_t>& extra) {
  // Just the first extra value is passed on.
  auto [r, err] = extra.empty() ? core::ts::RandomlyWithinNext(t, n) : core::ts::RandomlyWithinNext(t, n, {extra[0]});
  return err ? t : r;
}
}  // namespace

RandomTicker::RandomTicker(Ts interval, std::vector<std::uint32_t> entropy)
    : interval_(interval), entropy_(std::move(entropy)) {
  // Started in the body, when all members are constructed, because run() uses them at once.
  task_ = std::thread([this] {
    core::SetThreadName("random-ticker");
    run();
  });
}

RandomTicker::~RandomTicker() { Stop(); }

// Closing q_ wakes the thread from its waits. A thread can't join itself, hence the id check, and
// joinable() is false when the destructor follows an earlier Stop.
void RandomTicker::Stop() {
  q_.Close();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

// Draws a second in the current window, and if that has passed, one in the next. With interval 60
// and now 130 the window starts at 120; a draw of 125 is too early, so the next is made from 180.
Ts RandomTicker::nextIn(Ts now) const {
  Ts w = now - now % interval_;
  Ts next = RandomlyWithinNext(w, interval_, entropy_);
  if (next < now) {
    Ts up = now % interval_ == 0 ? now : w + interval_;
    next = RandomlyWithinNext(up, interval_, entropy_);
  }
  return next;
}

void RandomTicker::run() {
  // Closes the channel on every way out, so a waiting reader learns that the ticker has ended.
  struct closer {
    core::Chan<Ts> ch;
    ~closer() { ch.Close(); }
  } closeOnExit{ch_};

  // Start counting on a whole second.
  auto nowNs = core::clock::UnixNano(core::clock::Now());
  // At 10.3 seconds the remainder is 300 ms, which leaves 700 ms to wait.
  auto rem = nowNs % 1000000000LL;
  auto boundary = core::clock::NewTimer(core::Duration(rem == 0 ? 0 : 1000000000LL - rem));
  bool stopped = false;
  core::Select().On(q_, [&] { stopped = true; }).Recv(boundary->C(), [](auto) {}).Wait();
  boundary->Stop();
  if (stopped) return;

  Ts next = nextIn(tsOf(core::clock::Now()));
  auto ticker = secondTicker();
  for (;;) {
    // Sleep until the second that delivers instead of counting every one (a ticker fed by hand
    // ignores this and keeps ticking every second).
    ticker->Reset(untilSecond(next));
    Ts t = 0;
    bool ticked = false;
    core::Select()
        .On(q_, [&] { stopped = true; })
        .Recv(ticker->C(),
              [&](std::optional<core::clock::Time> v) {
                if (v) {
                  t = tsOf(*v);
                  ticked = true;
                } else {
                  stopped = true;  // the tick source went away
                }
              })
        .Wait();
    if (stopped) break;
    // An early tick, or one fed by hand, just starts another wait for the same second.
    if (!ticked || t < next) continue;
    // Passing q_ lets Stop end a send that no reader takes.
    if (!ch_.Send(t, q_)) break;
    // The next delivery belongs to a later window than this one, and not to a window that has
    // begun before now (a late reader skips it).
    Ts now = tsOf(core::clock::Now());
    // With interval 60 and t = 125, the next window starts at 180. If the reader took the value
    // only at 250, up is 300 and the windows between are skipped.
    Ts up = now % interval_ == 0 ? now : now - now % interval_ + interval_;
    Ts after = t - t % interval_ + interval_;
    next = RandomlyWithinNext(std::max(up, after), interval_, entropy_);
  }
  ticker->Stop();
}

core::Result<std::shared_ptr<RandomTicker>> RandomTick(Ts interval, std::vector<std::uint32_t> entropy) {
  // Refused before a thread exists, since nextIn divides by the interval.
  if (interval == 0) return {nullptr, core::Error::New("random ticker needs an interval of at least one second")};
  return {std::make_shared<RandomTicker>(interval, std::move(entropy)), {}};
}

}  // namespace orv::sys
