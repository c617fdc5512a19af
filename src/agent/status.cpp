/*
 * Serves a status record as one line of JSON on a Unix socket, and asks for and prints such a
 * record on the client side. StatusServer::Start binds the socket and gives its State to the event
 * loop, whose handlers take a connection through accept, read, write and drop while a timer bounds
 * its life. gatherStartup and gatherStatus build records for read to send, adding what
 * publishState and publishStatusLine last set. At the other end, statusCommand calls askStatus,
 * which reads until the server closes, and prints the JSON as it is or through statusText. One
 * mutex in State and another over the published state guard what threads share.
 */
#include "agent/status.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "checkin/checkin.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/loop.h"
#include "core/tasks.h"
#include "log/log.h"
#include "provider/file/file.h"

namespace orv::agent {

namespace {

using Json = nlohmann::json;

constexpr int ioTimeoutMs() {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kStatusIOTimeout).count());
}

// Leaves -1 behind, so a second call on the same variable does nothing instead of closing a number
// the kernel may have reused.
void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setIOTimeouts(int fd) {
  timeval tv{};
  // timeval wants whole seconds and the rest in microseconds: 2500 ms would become 2 s and 500000
  // us.
  tv.tv_sec = ioTimeoutMs() / 1000;
  tv.tv_usec = (ioTimeoutMs() % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A short send goes on from where it stopped: with 4 of 10 bytes taken, the next call offers the
// last 6. On false, errno still tells the caller why.
bool writeAll(int fd, const std::string &s) {
  std::size_t done = 0;
  while (done < s.size()) {
    // With MSG_NOSIGNAL a peer that has closed shows up as EPIPE here; without it SIGPIPE could
    // end the process.
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

core::Result<sockaddr_un> unixAddr(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave one byte for its terminator, which the copy below includes: with the 108
  // bytes Linux gives sun_path, 107 characters fit and 108 do not.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    return {a, core::Errorf("status socket path %q is empty or too long", path)};
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return {a, {}};
}

}  // namespace

std::string statusSocketPath(const config::AppOptions &o) { return o.PidDir() + "/" + o.AppName() + ".sock"; }

// ---- the server
// ----------------------------------------------------------------------------------

// The server's state lives as long as any handler of the event loop may still use it: the
// loop's handlers hold it, not the server.
struct StatusServer::State : std::enable_shared_from_this<StatusServer::State> {
  // One connection: the request read so far, then the answer being sent.
  struct Conn {
    int fd = -1;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    // Holds the request watch first and the answer watch once read has armed it, so drop and stop
    // cancel whichever came last.
    core::loop::Id watch = 0;
    core::loop::Id timer = 0;
  };
  // Connections served at once; more wait in the listen queue.
  static constexpr std::size_t kMaxConns = 8;

  // Replaced by SetGather under mu; read copies it under mu before calling it.
  GatherFunc gather;
  uid_t allowed = 0;
  int listenFd = -1;
  core::loop::Id listenWatch = 0;

  // Guards gather, stopping, listenPaused, listenWatch and conns. It is not recursive, so code
  // holding it must not call drop or stop.
  std::mutex mu;
  bool stopping = false;
  // Set when accept gives up its watch because the table is full; tells drop that it has to watch
  // the listening socket again.
  bool listenPaused = false;
  // Open connections by descriptor. Whoever takes an entry out, drop or stop, is the one that
  // closes it, so no descriptor is closed twice.
  std::map<int, std::shared_ptr<Conn>> conns;

  // False when the listening socket is no longer watched: while kMaxConns connections are open
  // the rest wait in the listen queue, and the watch resumes when one ends (a level-triggered
  // watch that accepted nothing would fire again at once).
  bool accept() {
    // At most 16 connections are taken per wake-up, so a burst cannot hold the loop thread; the
    // level-triggered watch fires again for the rest.
    for (int round = 0; round < 16; round++) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (stopping) return false;
        if (conns.size() >= kMaxConns) {
          listenPaused = true;
          return false;
        }
      }
      // Non-blocking, since reads and writes run on the loop thread, where one slow peer would
      // otherwise hold up everything else.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // Usually EAGAIN, meaning the queue is empty. Any other failure is treated alike: the watch
      // stays and the next wake-up tries again.
      if (fd < 0) return true;
      if (!peerAllowed(fd)) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      {
        std::lock_guard<std::mutex> l(mu);
        // Entered in the table before the timer and the watch are armed, because drop does nothing
        // for a descriptor it cannot find there.
        conns[fd] = c;
      }
      // Nothing within the time limit, or an answer not taken within it: the connection ends.
      auto self = shared_from_this();
      // Armed once and not renewed when the answer starts, so a single kStatusIOTimeout covers
      // reading the request and sending the answer together.
      c->timer =
          core::loop::At(core::loop::steady::now() + kStatusIOTimeout, [self, fd] { self->drop(fd); }, "status timeout");
      c->watch = core::loop::Watch(fd, POLLIN, [self, c](short) { return self->read(c); }, "status request");
    }
    return true;
  }

  // Call with mu held: stop reads listenWatch under the same lock, so it sees either the new watch
  // or, having set stopping first, that none will follow.
  void watchListenLocked() {
    listenPaused = false;
    listenWatch = core::loop::Watch(
        listenFd, POLLIN, [self = shared_from_this()](short) { return self->accept(); }, "status accept");
  }

  // The kernel supplies these credentials, recorded when the peer connected, so the client cannot
  // choose them in its request. Root passes as well as the allowed user; a failed lookup refuses.
  bool peerAllowed(int fd) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    if (cred.uid != 0 && cred.uid != allowed) {
      log::Warnf("status request from uid %d (pid %d) refused", cred.uid, cred.pid);
      return false;
    }
    return true;
  }

  // One request line; anything longer, anything else or nothing within the time limit ends the
  // connection unanswered. False once the connection is done with reading.
  bool read(const std::shared_ptr<Conn> &c) {
    // One byte more than the longest request, so a full-length line and its newline fit in a
    // single recv.
    char buf[kStatusRequestMax + 1];
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return drop(c->fd);
    c->in.append(buf, static_cast<std::size_t>(n));
    auto nl = c->in.find('\n');
    // No newline yet: true keeps the watch for more bytes while the limit holds. Past it, drop
    // closes the connection and its false ends the watch.
    if (nl == std::string::npos) return c->in.size() <= kStatusRequestMax || drop(c->fd);
    // Needed besides the check above, because an earlier partial read plus this one can bring a
    // newline that lies beyond the limit.
    if (nl > kStatusRequestMax) return drop(c->fd);
    std::string line = c->in.substr(0, nl);
    // Accepts a line ended by CR LF as well as by LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != kStatusRequest) return drop(c->fd);
    GatherFunc g;
    {
      std::lock_guard<std::mutex> l(mu);
      // Copied so that the gatherer runs without mu held; a slow one then blocks neither SetGather
      // nor stop.
      g = gather;
    }
    try {
      // Indent -1 keeps the JSON on one line, and JSON escapes newlines inside strings, so the
      // added newline is the only one. The replace handler turns invalid UTF-8 into U+FFFD, where
      // the default would throw.
      c->out = g().dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    } catch (const std::exception &e) {
      log::Warnf("status: %s", e.what());
      return drop(c->fd);
    }
    // The answer goes out as the peer takes it; this watch ends.
    auto self = shared_from_this();
    std::lock_guard<std::mutex> l(mu);
    // Checked under mu because stop may have emptied the table while the gatherer ran; a watch
    // added after that would be cancelled by nobody.
    if (!stopping) {
      c->watch = core::loop::Watch(c->fd, POLLOUT, [self, c](short) { return self->write(*c); }, "status answer");
    }
    return false;
  }

  // Sends until the socket is full, then returns true to be called again; c.sent remembers the
  // place. When all is sent, or on an error, drop closes the connection, and that close is how the
  // client knows the answer is complete.
  bool write(Conn &c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    return drop(c.fd);
  }

  // Ends a connection (on the loop thread); false, for the handler that calls it.
  bool drop(int fd) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = conns.find(fd);
      // Already ended by another path, such as the timer or stop; that path does the closing.
      if (it == conns.end()) return false;
      c = it->second;
      conns.erase(it);
      // A place has just come free, so a listening socket paused by accept is watched again.
      if (listenPaused && !stopping) watchListenLocked();
    }
    // The timer goes before the close because it knows its connection by number alone: the kernel
    // may give that number to the next client, which a late timer would then cut off.
    core::loop::Cancel(c->timer);
    core::loop::Unwatch(c->watch);
    ::close(c->fd);
    return false;
  }

  void stop() {
    std::map<int, std::shared_ptr<Conn>> open;
    core::loop::Id listening = 0;
    {
      // Once stopping is set no handler watches the listening socket again.
      std::lock_guard<std::mutex> l(mu);
      stopping = true;
      listening = listenWatch;
      // The whole table is taken in one step, so a drop that comes later finds nothing and leaves
      // the closing to the loop below.
      open.swap(conns);
    }
    // Done after mu is released, since a handler that is still running may need the lock to
    // finish.
    core::loop::Unwatch(listening);
    for (auto &[fd, c] : open) {
      // After Unwatch no handler of the connection runs; a timer that fires meanwhile finds it
      // gone from the table.
      core::loop::Cancel(c->timer);
      core::loop::Unwatch(c->watch);
      ::close(fd);
    }
    closeFd(listenFd);
  }
};

core::Result<std::unique_ptr<StatusServer>> StatusServer::Start(const std::string &path, GatherFunc gather,
                                                                uid_t allowedUID) {
  auto [addr, aerr] = unixAddr(path);
  if (aerr) return {nullptr, aerr};
  // Only a socket left by an earlier daemon (or the one handing over to this
  // one) is replaced.
  struct stat st {};
  // lstat judges the path itself, so a symbolic link is refused even if it leads to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return {nullptr, core::Errorf("refusing status socket %q: not a socket", path)};
    // ENOENT means that someone else removed the socket since the check, which is just as good.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return {nullptr, core::Errorf("unable to remove old status socket %q: %s", path, std::strerror(errno))};
    }
  }
  auto state = std::make_shared<State>();
  state->gather = std::move(gather);
  state->allowed = allowedUID;
  state->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->listenFd < 0) return {nullptr, core::Errorf("status socket: %s", std::strerror(errno))};
  auto fail = [&](core::Error err) -> core::Result<std::unique_ptr<StatusServer>> {
    closeFd(state->listenFd);
    return {nullptr, err};
  };
  // The socket file is created with the permissions the umask leaves and
  // narrowed right after; the peer check holds in between too.
  if (::bind(state->listenFd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    return fail(core::Errorf("unable to bind status socket %q: %s", path, std::strerror(errno)));
  }
  // listen comes last: until then connection attempts are refused, so nobody gets in before the
  // mode is 0600. The lstat in between records which file is ours, for the destructor to compare.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(state->listenFd, 8) != 0) {
    // Built before the unlink, which could overwrite errno.
    auto err = core::Errorf("unable to set up status socket %q: %s", path, std::strerror(errno));
    (void)::unlink(path.c_str());
    return fail(err);
  }
  std::unique_ptr<StatusServer> s(new StatusServer());
  s->path_ = path;
  s->dev_ = st.st_dev;
  s->ino_ = st.st_ino;
  s->state_ = state;
  {
    std::lock_guard<std::mutex> l(state->mu);
    state->watchListenLocked();
  }
  core::Result<std::unique_ptr<StatusServer>> started;
  started.first = std::move(s);
  return started;
}

// Takes effect from the next request; one that has already copied the old gatherer still answers
// with it.
void StatusServer::SetGather(GatherFunc gather) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->gather = std::move(gather);
}

core::Result<std::string> statusSocketIn(const std::string &pidDir, const std::string &name) {
  std::string dir = pidDir;
  // Resolves symbolic links so that the directory checked is the one the returned path names. If
  // that fails, the path stays as given and goes to the check unchanged. realpath allocates the
  // result, hence the free.
  if (char *real = ::realpath(dir.c_str(), nullptr)) {
    dir = real;
    std::free(real);
  }
  if (auto err = provider::file::checkPrivateDir("pid", dir, false)) return {"", err};
  return {dir + "/" + name + ".sock", {}};
}

StatusServer::~StatusServer() {
  if (state_) state_->stop();
  // A newer daemon may have put its own socket at the path meanwhile: that one
  // stays.
  struct stat st {};
  // Device and inode together identify the file that Start created; the path alone would also
  // match a successor's socket.
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    (void)::unlink(path_.c_str());
  }
}

// ---- the record
// -----------------------------------------------------------------------------------

namespace {

Json timeJSON(core::clock::Time t) {
  // An unset time becomes null, which the text output shows as "-" or "never".
  if (t == core::clock::Time{}) return Json();
  std::time_t secs = static_cast<std::time_t>(core::clock::Unix(t));
  // UTC, cut to whole seconds: 86400 gives "1970-01-02T00:00:00Z".
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf);
}

// What publishState and publishStatusLine set; read by the gatherers on the event loop's thread.
std::mutex publishedMu;
struct Published {
  std::string state = kStateStarting;
  std::string line;
};
Published &published() {
  // Allocated once and never freed, so it stays usable while static objects are being destroyed at
  // exit.
  static auto *p = new Published();
  return *p;
}

void addState(Json &j) {
  // The two values are read under one lock but set by separate calls, so a record may pair a new
  // state with the line published before it.
  std::lock_guard<std::mutex> l(publishedMu);
  j["state"] = published().state;
  j["status"] = published().line;
}

// Who answers: name, version, pid, start and uptime.
Json identity(const std::string &name, const std::string &version, core::clock::Time started) {
  Json j;
  j["name"] = name;
  j["version"] = version;
  j["pid"] = static_cast<std::int64_t>(::getpid());
  j["started"] = timeJSON(started);
  // Cut to whole seconds, and negative if the clock was set back past the start; uptimeText shows
  // that as 0.
  j["uptime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(core::clock::Now() - started).count();
  return j;
}

// Null when it has not happened yet; otherwise an empty error stands for success. The client's
// outcome() relies on both.
Json outcomeJSON(core::clock::Time at, const std::string &error) {
  if (at == core::clock::Time{}) return Json();
  return Json{{"at", timeJSON(at)}, {"error", error}};
}

}  // namespace

void publishState(const char *state) {
  std::lock_guard<std::mutex> l(publishedMu);
  published().state = state;
}

void publishStatusLine(const std::string &line) {
  std::lock_guard<std::mutex> l(publishedMu);
  published().line = line;
}

// Carries the fields known before the sources of gatherStatus exist. host_id is present but null.
Json gatherStartup(const std::string &name, const std::string &version, const std::string &api,
                   core::clock::Time started) {
  Json j = identity(name, version, started);
  addState(j);
  j["host_id"] = Json();
  j["api"] = api;
  return j;
}

Json gatherStatus(const StatusSources &s) {
  Json j = identity(s.name, s.version, s.started);
  addState(j);
  // These sources exist once the supervisor does: start-up is over.
  if (j["state"] == kStateStarting) j["state"] = kStateRunning;
  j["host_id"] = s.hostID;
  j["api"] = s.api;
  auto checkin = ::orv::checkin::LastCheckin();
  j["last_checkin"] = outcomeJSON(checkin.at, checkin.error);
  // Defaults for when there is no supervisor: the client still finds an empty list and a null
  // poll.
  j["instances"] = Json::array();
  j["last_poll"] = Json();
  if (s.sup) {
    auto r = s.sup->Status();
    j["last_poll"] = outcomeJSON(r.lastPoll.at, r.lastPoll.error);
    for (const auto &i : r.instances) {
      // Pid 0 and an empty last exit become null, which the table shows as "-". The checksum is
      // cut to its first 12 characters; a shorter one stays whole.
      j["instances"].push_back(Json{
          {"agent", i.agent},
          {"host", i.host},
          {"managed", i.state.managed},
          {"pid", i.state.pid == 0 ? Json() : Json(i.state.pid)},
          {"version", i.version},
          {"checksum", i.checksum.substr(0, 12)},
          {"running_since", timeJSON(i.state.runningSince)},
          {"restarts_in_a_row", i.state.restartsInARow},
          {"last_exit", i.state.lastExit.empty() ? Json() : Json(i.state.lastExit)},
          {"last_exit_at", timeJSON(i.state.lastExitAt)},
      });
    }
  }
  Json d{{"enabled", s.discovery != nullptr}};
  if (s.discovery) {
    auto r = s.discovery->LastRound();
    d["last_round"] = timeJSON(r.at);
    d["found"] = r.found;
    d["registered"] = r.registered;
    d["known"] = r.known;
    d["error"] = r.error;
  }
  j["discovery"] = d;
  // Zero and an empty list stand when there is no command source.
  Json c{{"ran", 0}, {"latest", Json::array()}};
  if (s.commands) {
    auto [latest, ran] = s.commands->History();
    c["ran"] = ran;
    for (const auto &e : latest) {
      c["latest"].push_back(Json{
          {"at", timeJSON(e.at)}, {"host", e.host}, {"agent", e.agent}, {"command", e.command}, {"result", e.result}});
    }
  }
  j["commands"] = c;
  return j;
}

// ---- the client
// ----------------------------------------------------------------------------------

core::Result<Json> askStatus(const std::string &path, bool &notRunning) {
  // Becomes true just for a missing socket file or one that nobody listens on. Other failures
  // leave it false, so statusCommand can return a different exit code for them.
  notRunning = false;
  auto [addr, aerr] = unixAddr(path);
  if (aerr) return {Json(), aerr};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {Json(), core::Errorf("socket: %s", std::strerror(errno))};
  // Closes the socket on each return below; it holds a reference to fd, which must therefore be
  // declared before it.
  struct closer {
    int &fd;
    ~closer() { closeFd(fd); }
  } c{fd};
  // This socket blocks, so these limits keep a silent daemon from hanging the client. They apply
  // to each call, not to the whole exchange.
  setIOTimeouts(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    // Saved because later calls may change errno before the last message uses it.
    const int e = errno;
    if (e == ENOENT || e == ECONNREFUSED) {
      notRunning = true;
      return {Json(), core::Errorf("not running (no daemon listens on %s)", path)};
    }
    if (e == EACCES || e == EPERM) {
      return {Json(), core::Errorf("permission denied on %s: only root and the "
                                   "daemon's user may ask",
                                   path)};
    }
    return {Json(), core::Errorf("unable to reach the daemon on %s: %s", path, std::strerror(e))};
  }
  if (!writeAll(fd, std::string(kStatusRequest) + "\n")) {
    return {Json(), core::Errorf("unable to send the request on %s: %s", path, std::strerror(errno))};
  }
  std::string body;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Json(), core::Errorf("no answer on %s: %s", path, std::strerror(errno))};
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
    // Checked after each piece, so the body outgrows the limit by at most one buffer before it is
    // refused.
    if (body.size() > kStatusAnswerMax) return {Json(), core::Errorf("answer on %s too large", path)};
  }
  // The server closes without a word on a peer it refuses, but also when gathering fails or the
  // request is not the expected one.
  if (body.empty()) {
    return {Json(), core::Errorf("the daemon on %s gave no answer: only root "
                                 "and the daemon's user may ask",
                                 path)};
  }
  // With exceptions off, bad input gives a discarded value instead of a throw. The closing newline
  // counts as whitespace.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {Json(), core::Errorf("malformed answer on %s", path)};
  return {j, {}};
}

namespace {

// Missing, null, empty and unsuitable values all give dflt, so table cells are never blank.
// Callers pass "" when they need to test for absence.
std::string str(const Json &j, const char *key, const std::string &dflt = "-") {
  if (!j.is_object() || !j.contains(key)) return dflt;
  const Json &v = j[key];
  // Names, versions and errors may come from the service: shown escaped, one line each.
  if (v.is_string()) return v.get<std::string>().empty() ? dflt : core::EscapeControls(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_boolean()) return v.dump();
  return dflt;
}

// "2026-12-15T19:40:00Z ok" or "... failed: why", "never" before the first.
std::string outcome(const Json &j) {
  if (!j.is_object() || !j.contains("at") || !j["at"].is_string()) return "never";
  std::string err = str(j, "error", "");
  return j["at"].get<std::string>() + (err.empty() ? " ok" : " failed: " + err);
}

std::string uptimeText(std::int64_t secs) {
  if (secs < 0) secs = 0;
  return core::FormatDuration(std::chrono::seconds(secs));
}

}  // namespace

std::string statusText(const Json &j) {
  std::string out;
  // An answer without a state is read as running, which prints no state line.
  const std::string state = str(j, "state", kStateRunning);
  if (state != kStateRunning) {
    // For state "stopping", an empty line prints "stopping" and "waiting" prints "stopping:
    // waiting".
    std::string line = str(j, "status", "");
    // "stopping: signal received (terminated)" says its state already.
    if (line.rfind(state + ":", 0) != 0) line = line.empty() ? state : state + ": " + line;
    out += line + "\n";
  }
  std::int64_t up = j.value("uptime_seconds", std::int64_t{0});
  out += core::Sprintf("%s %s, pid %s, up %s (since %s)\n", str(j, "name"), str(j, "version"), str(j, "pid"),
                       uptimeText(up), str(j, "started"));
  if (state == kStateStarting) {
    // Nothing runs yet: no host, polls, agents or rounds to show.
    out += core::Sprintf("API:          %s\n", str(j, "api"));
    return out;
  }
  out += core::Sprintf("host id:      %s\n", str(j, "host_id"));
  out += core::Sprintf("API:          %s\n", str(j, "api"));
  out += core::Sprintf("last poll:    %s\n", outcome(j.value("last_poll", Json())));
  out += core::Sprintf("last checkin: %s\n", outcome(j.value("last_checkin", Json())));

  const Json inst = j.value("instances", Json::array());
  out += core::Sprintf("instances:    %d\n", inst.size());
  if (!inst.empty()) {
    // Each row needs as many cells as this heading, because the widths below are sized from it.
    std::vector<std::vector<std::string>> rows = {
        {"AGENT", "HOST", "PID", "VERSION", "CHECKSUM", "RUNNING SINCE", "RESTARTS", "LAST EXIT"}};
    for (const auto &i : inst) {
      // A time is added only if there was an exit; otherwise the cell stays "-".
      std::string exit = str(i, "last_exit");
      if (exit != "-") exit += " at " + str(i, "last_exit_at");
      rows.push_back({str(i, "agent"), str(i, "host"), str(i, "pid"), str(i, "version"), str(i, "checksum"),
                      str(i, "running_since"), str(i, "restarts_in_a_row"), exit});
    }
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto &r : rows)
      for (std::size_t c = 0; c < r.size(); c++) width[c] = std::max(width[c], r[c].size());
    for (const auto &r : rows) {
      std::string line = "  ";
      for (std::size_t c = 0; c < r.size(); c++) {
        line += r[c];
        // Pads to the widest cell plus two blanks: a 5-character cell in a column 8 wide gets 5.
        // The last column gets none, so lines do not end in blanks.
        if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
      }
      out += line + "\n";
    }
  }

  const Json d = j.value("discovery", Json());
  if (!d.is_object() || !d.value("enabled", false)) {
    out += "discovery:    off\n";
  } else if (!d.contains("last_round") || !d["last_round"].is_string()) {
    out += "discovery:    no round yet\n";
  } else {
    std::string err = str(d, "error", "");
    out += core::Sprintf("discovery:    last round %s: %s found, %s registered, %s known%s\n", str(d, "last_round"),
                         str(d, "found"), str(d, "registered"), str(d, "known"), err.empty() ? "" : "; failed: " + err);
  }

  const Json c = j.value("commands", Json());
  out += core::Sprintf("commands:     %s run\n", str(c, "ran", "0"));
  for (const auto &e : c.value("latest", Json::array())) {
    // An empty result means success and is printed as "ok".
    std::string res = str(e, "result", "");
    out += core::Sprintf("  %s %s for %s(%s): %s\n", str(e, "at"), str(e, "command"), str(e, "agent"), str(e, "host"),
                         res.empty() ? "ok" : res);
  }
  return out;
}

// On failure the message goes to stderr and stdout stays empty, so a script reading the JSON never
// gets an error text in its place.
int statusCommand(const config::AppOptions &o, bool json) {
  bool notRunning = false;
  auto [j, err] = askStatus(statusSocketPath(o), notRunning);
  if (err) {
    std::string line = o.AppName() + ": " + err.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return notRunning ? kStatusNotRunning : kStatusFailed;
  }
  // Strings decoded from the answer are written with the same replace handler as on the server, so
  // odd bytes cannot make dump throw.
  std::string text = json ? j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n" : statusText(j);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace orv::agent
