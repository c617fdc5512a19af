#include "supervisor/program/program.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "core/chan.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/loop.h"
#include "supervisor/program/initlog.h"
#include "sys/notify.h"
#include "log/log.h"
#include "minisign/minisign.h"
#include "xnet/http.h"
#include "xnet/url.h"
#include "sys/errors.h"

namespace orv::supervisor::program {

namespace {

// ---- process-wide locks ----

std::mutex& installLocksMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::unique_ptr<std::mutex>>& installLocks() {
  static std::map<std::string, std::unique_ptr<std::mutex>> m;
  return m;
}

// Set while a stop is in progress: no download starts.
std::atomic<bool> downloadsStopped{false};

// The cause of a release refused for its signature: a decision about the release, said at every
// poll, and no download failure to back off from.
inline const core::Error ErrRefused = core::Error::Fixed("release refused");

// Downloads run one at a time over all programs.
std::mutex& downloadLock() {
  static std::mutex mu;
  return mu;
}

// Holds an install lock for a scope.
class installGuard {
 public:
  explicit installGuard(const std::string& name) : release_(lockUnlockAgent(name)) {}
  ~installGuard() { unlock(); }
  installGuard(const installGuard&) = delete;
  installGuard& operator=(const installGuard&) = delete;
  void unlock() {
    if (release_) {
      release_();
      release_ = nullptr;
    }
  }

 private:
  std::function<void()> release_;
};

// ---- the initlog readers ----

constexpr std::size_t kMaxInitlogLine = 64 * 1024;

// Logs what an agent writes to its standard error. The pipe is watched by the event loop, which
// reads what is there and logs the complete lines; when every writer is gone the rest is logged
// and the pipe closed.
class initlogReader {
 public:
  static void start(file::FilePtr r, std::string tag) {
    int fd = r->OsFile();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto reader = std::make_shared<initlogReader>(std::move(r), std::move(tag));
    {
      std::lock_guard<std::mutex> l(liveMu());
      live().insert(reader.get());
    }
    core::loop::Watch(fd, POLLIN, [reader](short) { return reader->readSome(); }, "agent stderr");
  }

  // Close-on-exec duplicates of the pipes still being read.
  static std::vector<Initlog> dupLive() {
    std::vector<Initlog> out;
    std::lock_guard<std::mutex> l(liveMu());
    for (const auto* r : live()) {
      int fd = ::fcntl(r->r_->OsFile(), F_DUPFD_CLOEXEC, 3);
      if (fd >= 0) out.push_back({fd, r->tag_});
    }
    return out;
  }

  initlogReader(file::FilePtr r, std::string tag) : r_(std::move(r)), tag_(std::move(tag)) {}

 private:
  // False once the pipe has ended. Reads a bounded amount, so that a chatty agent does not hold
  // up the loop: what is left makes the pipe ready again.
  bool readSome() {
    char chunk[4096];
    for (int round = 0; round < 16; round++) {
      ssize_t n = ::read(r_->OsFile(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        if (!pending_.empty()) emit(pending_);
        std::lock_guard<std::mutex> l(liveMu());
        live().erase(this);
        (void)r_->Close();  // the pipe has ended
        return false;
      }
      std::size_t start = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); i++) {
        if (chunk[i] != '\n') continue;
        pending_.append(chunk + start, i - start);
        emit(pending_);
        pending_.clear();
        start = i + 1;
      }
      pending_.append(chunk + start, static_cast<std::size_t>(n) - start);
      // A line longer than the limit is logged in pieces, so the pipe keeps being read.
      while (pending_.size() >= kMaxInitlogLine) {
        emit(std::string_view(pending_).substr(0, kMaxInitlogLine));
        pending_.erase(0, kMaxInitlogLine);
      }
    }
    return true;
  }

  void emit(std::string_view line) const { log::Warnf("[%s initlog] %s", tag_, line); }

  // The readers whose pipes are open; a pipe is closed only under this mutex.
  static std::mutex& liveMu() {
    static std::mutex mu;
    return mu;
  }
  static std::set<const initlogReader*>& live() {
    static std::set<const initlogReader*> s;
    return s;
  }

  const file::FilePtr r_;
  const std::string tag_;
  std::string pending_;
};

// ---- helpers ----

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return "/" + name;
  return d + "/" + name;
}

std::string cacheName(const std::string& dir, const std::string& name, const std::string& sum) {
  return joinPath(dir, name + "." + sum.substr(0, std::min<std::size_t>(6, sum.size())));
}

// The names in a directory; none when it cannot be opened.
std::optional<std::vector<std::string>> dirEntries(const std::string& dir) {
  auto [d, err] = file::openFile(dir, O_RDONLY | O_DIRECTORY, 0, 0);
  if (err) return std::nullopt;
  auto [entries, rerr] = d->Readdirnames(0);
  (void)d->Close();  // only read
  return entries;
}

// Whether e is the name of a cached release of the program (NAME.HHHHHH).
bool isCacheEntry(const std::string& e, const std::string& name) {
  if (e.size() != name.size() + 7 || e.compare(0, name.size(), name) != 0 || e[name.size()] != '.') return false;
  return std::all_of(e.begin() + static_cast<std::ptrdiff_t>(name.size()) + 1, e.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Whether e is the name of a signature kept beside a cache entry.
bool isSignature(const std::string& e) { return e.size() > 8 && e.compare(e.size() - 8, 8, ".minisig") == 0; }

// Removes the cached releases of a program but those in keep, and their signatures but those of
// keep, so that releases replaced one after another do not pile up in the download directory.
// Partial downloads are left alone.
void pruneCachedReleases(const std::string& dir, const std::string& name, const std::set<std::string>& keep) {
  for (const auto& e : dirEntries(dir).value_or(std::vector<std::string>{})) {
    const bool sig = isSignature(e);
    if (!isCacheEntry(sig ? e.substr(0, e.size() - 8) : e, name)) continue;
    const std::string path = joinPath(dir, e);
    if (keep.count(sig ? path.substr(0, path.size() - 8) : path)) continue;
    if (!file::removeFile(path)) log::Debugf("removed older cached release %s", path);
  }
}

// Bytes of free space kept on the install directory's file system beyond the new executables.
constexpr std::uint64_t kInstallMargin = 1 << 20;

// Bytes that installs in progress will take, by install directory: all programs of an update
// wait together between their downloads and their installs, so each checks the room for all.
std::mutex& reservedMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::uint64_t>& reserved() {
  static std::map<std::string, std::uint64_t> m;
  return m;
}

// Room for one executable on the install directory's file system, held until it ends.
class reservation {
 public:
  reservation() = default;
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;
  ~reservation() { release(); }

  // Reserves size bytes in dir, or says why there is no room for them.
  core::Error take(const std::string& name, const std::string& version, const std::string& dir, std::uint64_t size) {
    auto [avail, err] = file::freeSpace(dir);
    if (err) return core::Errorf("unable to check free space for %s version %s: %w", name, version, err);
    std::lock_guard<std::mutex> l(reservedMu());
    std::uint64_t& taken = reserved()[dir];
    const std::uint64_t need = taken + size + kInstallMargin;
    if (avail < need) {
      return core::Errorf("not enough space to install %s version %s in %s: %d bytes free, %d needed", name, version,
                          dir, avail, need);
    }
    taken += size;
    dir_ = dir;
    size_ = size;
    return {};
  }
  void release() {
    if (dir_.empty()) return;
    std::lock_guard<std::mutex> l(reservedMu());
    auto it = reserved().find(dir_);
    if (it != reserved().end()) {
      it->second -= std::min(it->second, size_);
      if (it->second == 0) reserved().erase(it);
    }
    dir_.clear();
  }

 private:
  std::string dir_;
  std::uint64_t size_ = 0;
};

// The name of a staged copy of the executable beside it, and of the second name that holds the
// replaced executable until an update is kept: both hidden, both in the install directory.
std::string stagePattern(const std::string& name) { return "." + name + ".tmp-*"; }
std::string previousName(const std::string& exe) { return joinPath(file::Dir(exe), "." + file::Base(exe) + ".prev"); }

// Writes each byte to both hashes.
class teeHash : public checksum::Hash {
 public:
  teeHash(checksum::Hash& a, checksum::Hash& b) : a_(a), b_(b) {}
  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    (void)a_.Write(buf, n);  // hashes take every byte
    return b_.Write(buf, n);
  }
  void Reset() override {
    a_.Reset();
    b_.Reset();
  }
  checksum::Digest Sum() override { return a_.Sum(); }
  std::string Kind() const override { return a_.Kind(); }

 private:
  checksum::Hash& a_;
  checksum::Hash& b_;
};

// A small file, read without following a link; nullopt when it does not exist.
core::Result<std::optional<std::string>> readSmall(const std::string& path, std::size_t limit) {
  auto [f, err] = file::openFile(path, O_RDONLY | O_NOFOLLOW, 0, 0);
  if (err) {
    auto [_, serr] = file::statFile(path);
    if (serr) return {std::nullopt, {}};
    return {std::nullopt, err};
  }
  auto [text, rerr] = file::ReadAllUpTo(*f, limit);
  (void)f->Close();  // only read
  if (rerr) return {std::nullopt, core::Errorf("%s: %s", path, rerr)};
  return {text, {}};
}

// The path with every "//" replaced by "/", scanning left to right without overlap ("///" gives
// "//").
std::string collapseSlashes(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path.compare(i, 2, "//") == 0) {
      out += '/';
      i += 2;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// Overall time limit of fetching a signature file.
constexpr core::Duration kSignatureTimeout = std::chrono::seconds(60);

// ---- the program ----

class program : public Program {
 public:
  program(std::string name, std::shared_ptr<checksum::HashFactory> hf, ConfigPtr cfg)
      : name_(std::move(name)), exe_(joinPath(cfg->AgentInstallDir(), name_)), cfg_(std::move(cfg)), hf_(std::move(hf)) {
    auto [s, err] = fileSum(exe_);
    if (!err) sum_ = s;
  }

  void AddSubscriber(SubscriberPtr s) override {
    std::lock_guard<std::mutex> l(subMu_);
    if (std::find(subs_.begin(), subs_.end(), s) == subs_.end()) subs_.push_back(std::move(s));
  }
  void RemoveSubscriber(const SubscriberPtr& s) override {
    std::lock_guard<std::mutex> l(subMu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
  }
  std::size_t SubscriberCount() const override {
    std::lock_guard<std::mutex> l(subMu_);
    return subs_.size();
  }

  std::string CDNPath() const override {
    std::lock_guard<std::mutex> l(fieldMu_);
    return cdnPath_;
  }
  std::string FilePath() const override { return exe_; }
  std::string Name() const override { return name_; }
  std::string Sum() const override {
    std::lock_guard<std::mutex> l(fieldMu_);
    return sum_;
  }
  std::string Version() const override {
    std::lock_guard<std::mutex> l(fieldMu_);
    return version_;
  }

  void FixCDNPath(const std::string& path) override {
    std::lock_guard<std::mutex> l(fieldMu_);
    if (!cdnPath_.empty()) {
      log::Warnf("cdnPath non-blank for %s", name_);
      return;
    }
    cdnPath_ = path;
    log::Debugf("set %s cdnPath to %s", name_, path);
  }

  core::Result<process::ProcessPtr> Run(const std::vector<std::string>& args, env::EnvironPtr environ,
                                        const file::FilePtr& lockFile) override;
  core::Result<std::vector<SubscriberPtr>> SetRelease(const std::string& version, const std::string& sum,
                                                      const std::string& cdnPath, ControllerPtr controller) override;
  core::Error VerifyInstalled(const std::string& version, const std::string& sum) override;
  core::Error CacheCopy(const std::string& src, const std::string& sum) override {
    const std::string dir = cfg_->DownloadDir();
    if (auto err = checkDownloadDir(dir, true)) return err;
    const std::string cached = cacheName(dir, name_, sum);
    if (auto [s, err] = fileSum(cached); !err && s == sum) return {};
    if (auto err = file::copyFile(src, cached)) {
      (void)file::removeFile(cached);  // best effort: err says what failed
      return err;
    }
    (void)file::chmodFile(cached, 0600);
    if (auto [s, err] = fileSum(cached); err || s != sum) {
      (void)file::removeFile(cached);  // not the release asked for: never used
      return err ? err : core::Errorf("copy of %s has sum %s, not %s", src, s, sum);
    }
    return {};
  }

 private:
  struct release {
    std::string sum, version, cdnPath;
  };
  release current() const {
    std::lock_guard<std::mutex> l(fieldMu_);
    return {sum_, version_, cdnPath_};
  }

  core::Result<std::string> fileSum(const std::string& path) const {
    auto h = hf_->NewHash();
    auto [d, err] = file::sum(path, *h);
    if (err) return {"", err};
    return {checksum::Hex(d), {}};
  }
  // A verified copy of a release: its path, its checksum and, with keys pinned, the BLAKE2b-512
  // digest its signature was checked against.
  struct verified {
    std::string path;
    checksum::Digest sum, signedDigest;
  };
  // The installed executable's checksum in hexadecimal and, when withSigned, its BLAKE2b-512
  // digest, in one reading of the file. It is checked before every start: the digests are
  // remembered while the file stays the same, and an install remembers those of the file it put
  // there.
  core::Result<std::pair<std::string, checksum::Digest>> exeDigests(bool withSigned) const {
    auto h = hf_->NewHash();
    auto b = checksum::NewBLAKE2b512();
    std::vector<checksum::Hash*> hashes{h.get()};
    if (withSigned) hashes.push_back(b.get());
    auto [ds, err] = file::rememberedSums(exe_, hashes);
    if (err) return {{}, err};
    return {{checksum::Hex(ds[0]), withSigned ? ds[1] : checksum::Digest{}}, {}};
  }
  // The executable is now a whole copy of v: its digests are known without reading it.
  void rememberInstalled(const verified& v) const {
    // Only a shortcut for the next check: without it the file is read then.
    (void)file::rememberSum(exe_, hf_->NewHash()->Kind(), v.sum);
    if (!v.signedDigest.empty()) (void)file::rememberSum(exe_, checksum::NewBLAKE2b512()->Kind(), v.signedDigest);
  }

  core::Result<verified> locate(const std::string& version, const std::string& sum, const std::string& cdnPath);
  // Installs a whole copy of src (a verified file) over the executable, atomically.
  core::Error installFrom(const std::string& src);

  // Downloads url into the download directory; its checksum, and the signature check when keys
  // are pinned. The temporary file.
  core::Result<verified> fetch(const std::string& url, const std::string& version, const std::string& sum,
                               const std::string& suffix, const std::string& cached);
  // The signature at url + ".minisig" and its text, checked as far as it goes without the file.
  core::Result<std::pair<minisign::Signature, std::string>> fetchSignature(const std::string& url, const std::string& version);
  // Whether the signature kept at sigPath is one of the file whose BLAKE2b-512 digest is digest.
  core::Error checkKeptSignature(const std::string& sigPath, const checksum::Digest& digest,
                                 const std::string& version) const;
  // Logs the refusal, tells it once, and returns it as the error.
  core::Error refuse(const std::string& version, const core::Error& reason);
  core::Error checkExe();
  core::Error checkAttributes();
  core::Error checkInstallDir() const;

  const std::string name_;
  const std::string exe_;
  const ConfigPtr cfg_;
  const std::shared_ptr<checksum::HashFactory> hf_;

  mutable std::mutex fieldMu_;  // the three release fields; taken last, never held across calls
  std::string sum_, version_, cdnPath_;

  mutable std::mutex subMu_;
  std::vector<SubscriberPtr> subs_;

  std::mutex refusedMu_;
  std::string lastRefused_;  // the refusal told last

  std::mutex mu_;  // held while a process is started and while a release is installed

  std::mutex backoffMu_;  // taken last, never held across calls
  DownloadBackoff backoff_;  // the release whose download failed last
};

// What identifies a release to the download back-off.
std::string releaseKey(const std::string& version, const std::string& sum, const std::string& cdnPath) {
  return sum + "\n" + version + "\n" + cdnPath;
}

core::Result<program::verified> program::locate(const std::string& version, const std::string& sum,
                                                const std::string& cdnPath) {
  if (cdnPath.empty()) return {{}, core::Errorf("locate(%s, %s, %s) with empty path", name_, version, sum)};
  if (sum.empty()) return {{}, core::Errorf("locate(%s, %s) with empty sum", name_, version)};
  const std::string dir = cfg_->DownloadDir();
  if (auto err = checkDownloadDir(dir, true)) return {{}, err};

  const std::string cached = cacheName(dir, name_, sum);
  const auto keys = cfg_->ReleaseKeys();
  {
    // Both digests in one reading of the cached file.
    auto h = hf_->NewHash();
    auto b = checksum::NewBLAKE2b512();
    teeHash both(*h, *b);
    auto [d, err] = file::sum(cached, keys ? static_cast<checksum::Hash&>(both) : *h);
    if (!err && checksum::Hex(d) == sum) {
      verified v{cached, d, keys ? b->Sum() : checksum::Digest{}};
      auto serr = keys ? checkKeptSignature(SignaturePath(cached), v.signedDigest, version) : core::Error{};
      if (!serr) {
        log::Printf("using cached %s version %s (%s)", name_, version, sum);
        return {v, {}};
      }
      log::Printf("cached %s version %s (%s) not used: %s", name_, version, sum, serr);
    }
  }
  (void)file::removeFile(cached);  // a stale copy: the download below takes its place
  (void)file::removeFile(SignaturePath(cached));

  auto [url, uerr] = sanitizeURL(cfg_->CDNURI(), cdnPath);
  if (uerr) return {{}, uerr};
  std::string suffix;
  if (log::GetLevel() >= log::VERBOSE) suffix = " from " + xnet::StripUserinfo(url);

  log::Printf("queue download of %s version %s (%s)%s", name_, version, sum, suffix);
  std::lock_guard<std::mutex> dl(downloadLock());
  // A stop while this waited for its turn: no download starts any more.
  if (downloadsStopped.load()) return {{}, core::Errorf("download of %s not started: the agent is stopping", name_)};
  log::Printf("starting download of %s version %s (%s)%s", name_, version, sum, suffix);
  auto [got, ferr] = fetch(url, version, sum, suffix, cached);
  if (ferr) {
    // Aborted by a stop: nothing wrong with the release.
    if (downloadsStopped.load() || core::Is(ferr, ErrRefused)) return {{}, ferr};
    std::lock_guard<std::mutex> b(backoffMu_);
    const auto wait = backoff_.Failed(releaseKey(version, sum, cdnPath), core::clock::Monotonic());
    log::Warnf("download of %s version %s (%s) failed (%d in a row); next try after %d poll(s) or an hour", name_,
               version, sum, backoff_.Failures(), wait);
    return {{}, ferr};
  }
  const std::string tmp = got.path;
  if (auto err = file::chmodFile(tmp, 0600)) {
    (void)file::removeFile(tmp);  // best effort: the returned error says what failed
    return {{}, core::Errorf("error setting file mode for %s: %w", tmp, err)};
  }
  if (auto err = file::moveFile(tmp, cached)) {
    (void)file::removeFile(tmp);  // best effort: the returned error says what failed
    return {{}, core::Errorf("error renaming file: %w", err)};
  }
  log::Printf("completed download of %s version %s (%s)%s", name_, version, sum, suffix);
  got.path = cached;
  return {got, {}};
}

core::Error program::installFrom(const std::string& src) {
  auto [staged, err] = file::stageCopy(src, file::Dir(exe_), stagePattern(name_), 0700);
  if (err) return err;
  if (auto rerr = file::renameFile(staged, exe_)) {
    (void)file::removeFile(staged);  // best effort: rerr is what is reported
    return rerr;
  }
  (void)file::syncDir(file::Dir(exe_));  // the new file is in place; only a crash could still lose the entry
  return {};
}

core::Result<program::verified> program::fetch(const std::string& url, const std::string& version,
                                               const std::string& sum, const std::string& suffix,
                                               const std::string& cached) {
  const auto keys = cfg_->ReleaseKeys();
  std::optional<std::pair<minisign::Signature, std::string>> sig;
  if (keys) {
    // Before the file: a release without a sound signature is not worth downloading.
    auto [s, serr] = fetchSignature(url, version);
    if (serr) return {{}, serr};
    sig = std::move(s);
  }
  auto hash = hf_->NewHash();
  // The signed digest is computed while the bytes arrive: on a thread of its own where another CPU
  // can run it, else in turn with the writes.
  std::unique_ptr<checksum::Hash> signedDigest;
  std::unique_ptr<teeHash> both;
  file::Writer* extra = hash.get();
  if (sig) {
    signedDigest = checksum::NewBeside(checksum::NewBLAKE2b512());
    both = std::make_unique<teeHash>(*hash, *signedDigest);
    extra = both.get();
  }
  auto [f, n, derr] = file::download(url, cfg_->DownloadDir(), name_ + ".tmp-*", extra);
  if (derr) return {{}, core::Errorf("error downloading %s: %w", name_, derr)};
  verified out{f->Name(), {}, {}};
  const std::string& tmp = out.path;
  if (auto cerr = f->Close()) {
    (void)file::removeFile(tmp);  // best effort: the returned error says what failed
    return {{}, core::Errorf("error downloading %s: %w", name_, cerr)};
  }
  out.sum = hash->Sum();
  const std::string got = checksum::Hex(out.sum);
  if (got != sum) {
    (void)file::removeFile(tmp);  // best effort: the returned error says what failed
    return {{}, core::Errorf("bad signature for %s version %s%s: %s wanted: %s", name_, version, suffix, got, sum)};
  }
  if (sig) {
    out.signedDigest = signedDigest->Sum();
    if (auto verr = minisign::Verify(*keys, sig->first, out.signedDigest, minisign::ReleaseComment(name_, version))) {
      (void)file::removeFile(tmp);  // best effort: the refusal is what is reported
      return {{}, refuse(version, verr)};
    }
    log::Printf("signature of %s version %s verified (key %s)", name_, version, minisign::KeyIDText(sig->first.id));
    // The signature goes beside the cache entry before the entry exists, so that no cached
    // release is ever without it.
    const std::string sigPath = SignaturePath(cached);
    auto [sf, oerr] = file::openFile(sigPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, 0);
    core::Error werr = oerr;
    if (!oerr) {
      werr = file::WriteString(*sf, sig->second).second;
      if (auto cerr = sf->Close(); !werr) werr = cerr;
    }
    if (werr) {
      (void)file::removeFile(tmp);         // best effort: werr is what is reported
      (void)file::removeFile(sigPath);
      return {{}, core::Errorf("error keeping the signature of %s: %w", name_, werr)};
    }
  }
  return {out, {}};
}

core::Result<std::pair<minisign::Signature, std::string>> program::fetchSignature(const std::string& url,
                                                                                   const std::string& version) {
  std::string text;
  bool tooLarge = false;
  auto [status, gerr] = file::httpGet(url + ".minisig", kSignatureTimeout, [&](int code, std::string_view chunk) -> core::Error {
    if (code != 200) return {};
    if (text.size() + chunk.size() > minisign::kMaxSignatureFile) {
      tooLarge = true;
      return core::Error::New("signature too large");
    }
    text.append(chunk);
    return {};
  });
  if (status == 404 || status == 410) return {{}, refuse(version, core::Error::New("no signature"))};
  if (tooLarge) return {{}, refuse(version, core::Error::New("malformed signature: too large"))};
  if (gerr) return {{}, core::Errorf("error downloading the signature of %s: %w", name_, gerr)};
  if (status != 200) {
    return {{}, core::Errorf("error downloading the signature of %s: got status %d for uri %s", name_, status,
                             xnet::StripUserinfo(url + ".minisig"))};
  }
  auto [sig, perr] = minisign::ParseSignature(text);
  if (perr) return {{}, refuse(version, perr)};
  if (minisign::FindKey(*cfg_->ReleaseKeys(), sig) == nullptr) {
    return {{}, refuse(version, core::Errorf("signed by unknown key %s", minisign::KeyIDText(sig.id)))};
  }
  return {{sig, text}, {}};
}

core::Error program::checkKeptSignature(const std::string& sigPath, const checksum::Digest& digest,
                                        const std::string& version) const {
  auto [text, err] = readSmall(sigPath, minisign::kMaxSignatureFile);
  if (err) return err;
  if (!text) return core::Error::New("no signature");
  auto [sig, perr] = minisign::ParseSignature(*text);
  if (perr) return perr;
  return minisign::Verify(*cfg_->ReleaseKeys(), sig, digest, minisign::ReleaseComment(name_, version));
}

core::Error program::refuse(const std::string& version, const core::Error& reason) {
  const std::string text = core::Sprintf("release %s version %s refused: %s", name_, version, reason);
  log::Writef(log::ERROR, "%s", text);
  bool tell;
  {
    std::lock_guard<std::mutex> l(refusedMu_);
    tell = text != lastRefused_;
    lastRefused_ = text;
  }
  if (tell) releaseRefused(text);
  return core::Error::Wrap(text, ErrRefused);
}

core::Error program::checkExe() {
  auto rel = current();
  const bool keys = cfg_->ReleaseKeys() != nullptr;
  auto [digests, err] = exeDigests(keys);
  const std::string& cur = digests.first;
  if (!err && cur == rel.sum) {
    if (!keys) return {};
    // The signature kept beside the cache name of the installed release.
    auto serr = checkKeptSignature(SignaturePath(cacheName(cfg_->DownloadDir(), name_, rel.sum)), digests.second,
                                   rel.version);
    if (!serr) return {};
    log::Warnf("installed %s version %s not verified (%s): fetching it again", name_, rel.version, serr);
  } else if (!err) {
    log::Warnf("wrong signature for %s: %s wanted: %s", name_, cur, rel.sum);
  }
  auto [got, lerr] = locate(rel.version, rel.sum, rel.cdnPath);
  if (lerr) return lerr;
  // The verified file stays in the cache; the installed one is replaced by a whole copy of it.
  if (auto ierr = installFrom(got.path)) {
    return core::Errorf("error installing %s version %s: %w", name_, rel.version, ierr);
  }
  rememberInstalled(got);
  return {};
}

core::Error program::VerifyInstalled(const std::string& version, const std::string& sum) {
  installGuard install(name_);
  std::lock_guard<std::mutex> l(mu_);
  if (auto err = checkInstallDir()) return err;
  const bool keys = cfg_->ReleaseKeys() != nullptr;
  auto [digests, err] = exeDigests(keys);
  if (err) return core::Errorf("cannot check %s: %s", exe_, err);
  const std::string& cur = digests.first;
  if (cur != sum) return core::Errorf("wrong signature for %s: %s wanted: %s", name_, cur, sum);
  if (!keys) return {};
  if (auto serr = checkKeptSignature(SignaturePath(cacheName(cfg_->DownloadDir(), name_, sum)), digests.second, version)) {
    return refuse(version, serr);
  }
  return {};
}

core::Error program::checkInstallDir() const {
  auto err = file::checkPrivateDir("agent install", file::Dir(exe_), false);
  if (err) log::Writef(log::ERROR, "%s", err);
  return err;
}

core::Error program::checkAttributes() {
  auto rel = current();
  if (!rel.sum.empty() && !rel.version.empty()) return {};
  std::string msg = core::Sprintf("version (%q) and/or checksum (%q) missing for %q; noUpgrades=%v", rel.version,
                                  rel.sum, exe_, cfg_->NoUpgrades());
  auto [info, err] = file::statFile(exe_);
  if (err) return core::Errorf("%s; Stat() failed: %s", msg, err);
  return core::Errorf("%s size=%d exeMode=%q", msg, info.size, file::FileMode{static_cast<mode_t>(S_IFREG | info.mode.Perm())}.String());
}

core::Result<std::vector<SubscriberPtr>> program::SetRelease(const std::string& version, const std::string& sum,
                                                             const std::string& cdnPath, ControllerPtr ctl) {
  if (sum.empty()) return {{}, core::Errorf("SetRelease called with empty sum for %s version %s", name_, version)};
  if (exe_.empty()) {
    return {{}, core::Errorf("SetRelease called with an empty filename for %s version %s (%s)", name_, version, sum)};
  }
  if (cdnPath.empty()) {
    return {{}, core::Errorf("SetRelease called with an empty cdnPath for %s version %s (%s)", name_, version, sum)};
  }
  log::Debugf("requires %s version %s (%s)", name_, version, sum);
  if (!ctl) ctl = std::make_shared<defUpdateController>();

  {
    std::unique_lock<std::mutex> l(fieldMu_);
    if (sum == sum_ || cfg_->NoUpgrades()) {
      version_ = version;
      cdnPath_ = cdnPath;
      l.unlock();
      ctl->UpdateRequired(false);
      return {{}, {}};
    }
  }
  ctl->UpdateRequired(true);
  installGuard install(name_);

  verified got;
  core::Error lerr;
  {
    std::lock_guard<std::mutex> b(backoffMu_);
    if (backoff_.Hold(releaseKey(version, sum, cdnPath), core::clock::Monotonic())) lerr = ErrDownloadHeldBack;
  }
  if (!lerr) lerr = checkInstallDir();
  if (!lerr) std::tie(got, lerr) = locate(version, sum, cdnPath);
  if (!lerr) {
    std::lock_guard<std::mutex> b(backoffMu_);
    backoff_.Succeeded();
  }
  const std::string& located = got.path;
  // Refused before anything is installed when the install directory cannot hold the new file
  // beside the old one (which stays until the update is kept).
  reservation room;
  if (!lerr) {
    auto [info, serr] = file::statFile(located);
    lerr = serr ? serr : room.take(name_, version, file::Dir(exe_), static_cast<std::uint64_t>(info.size));
  }
  if (!ctl->Install(lerr)) return {{}, core::Error::Make<ErrInstallAborted>(lerr)};
  if (lerr) {
    log::Warnf("program %s unable to proceed", name_);
    return {{}, lerr};
  }

  std::unique_lock<std::mutex> l(mu_);
  const std::string oldSum = Sum();
  const bool hadExe = !file::statFile(exe_).second;

  // Backup: a copy of the installed executable as the cache entry of its release, so that the
  // release before stays at hand after a restart. The executable itself is never moved away:
  // until the new one is complete, the old one is in place.
  std::string backup;
  if (!oldSum.empty() && hadExe) {
    std::string path = cacheName(cfg_->DownloadDir(), name_, oldSum);
    if (path == located) {
      // Both releases share the cache name: a backup would replace the verified download.
      log::Debugf("no backup for %s (%s): cache name %s taken by the new release", name_, sum, path);
    } else if (auto [cs, cerr] = fileSum(path); !cerr && cs == oldSum) {
      backup = path;  // cached already
    } else if (auto cperr = file::copyFile(exe_, path)) {
      log::Warnf("backup failed for %s (%s): copy[%s]", name_, sum, cperr);
      (void)file::removeFile(path);  // best effort: the failed backup is logged above
    } else {
      backup = path;
    }
    if (!backup.empty()) (void)file::chmodFile(backup, 0600);  // the backup is usable whatever its mode
  }

  // Install: a whole, synced copy beside the executable, renamed over it. The replaced file keeps
  // a second name until the update is kept, so that a rollback is a rename too and needs no room.
  core::Error installErr;
  bool installed = false;
  std::string prev;
  auto [staged, serr] = file::stageCopy(located, file::Dir(exe_), stagePattern(name_), 0700);
  if (serr) {
    log::Warnf("error installing %s version %s (%s): %s", name_, version, sum, serr);
    installErr = serr;
  } else {
    if (hadExe) {
      prev = previousName(exe_);
      (void)file::removeFile(prev);  // a leftover of an earlier run
      if (auto lkerr = file::linkFile(exe_, prev)) {
        log::Debugf("no second name for %s: %s; a rollback copies the backup", exe_, lkerr);
        prev.clear();
      }
    }
    if (auto rerr = file::renameFile(staged, exe_)) {
      log::Warnf("error installing %s version %s (%s): %s", name_, version, sum, rerr);
      (void)file::removeFile(staged);  // best effort: the error is logged above
      installErr = rerr;
    } else {
      installed = true;
      rememberInstalled(got);
      (void)file::syncDir(file::Dir(exe_));  // in place; only a crash could still lose the entry
    }
  }
  auto dropPrev = [&] {
    if (!prev.empty()) (void)file::removeFile(prev);  // only a second name of the replaced file
    prev.clear();
  };

  if (ctl->Commit(installErr)) {
    log::Printf("updated %s to %s (%s)", name_, version, sum);
    dropPrev();
    // The release installed and the one before stay cached; older ones go.
    if (!installErr) pruneCachedReleases(cfg_->DownloadDir(), name_, {located, backup});
    {
      std::lock_guard<std::mutex> f(fieldMu_);
      version_ = version;
      sum_ = sum;
      cdnPath_ = cdnPath;
    }
    l.unlock();
    install.unlock();
    std::vector<SubscriberPtr> subs;
    {
      std::lock_guard<std::mutex> s(subMu_);
      subs = subs_;
    }
    for (auto& s : subs) s->ProgramUpdated();
    return {subs, {}};
  }

  // Roll back: the previous executable back in place; the new release stays in the cache.
  if (installed) {
    core::Error rerr;
    std::string from;
    if (!prev.empty()) {
      from = prev;
      rerr = file::renameFile(prev, exe_);
      if (!rerr) {
        prev.clear();
        (void)file::syncDir(file::Dir(exe_));
      }
    } else if (!backup.empty()) {
      from = backup;
      rerr = installFrom(backup);
    } else if (!hadExe) {
      rerr = file::removeFile(exe_);  // there was none before
    } else {
      rerr = core::Error::New("no copy of the previous executable");
    }
    // The new release stays installed then: whole and verified, and checked again at the next start.
    if (rerr) log::Warnf("failed to restore binary for %s from %s", name_, from.empty() ? exe_ : from);
  }
  dropPrev();
  return {{}, core::Error::Make<ErrInstallAborted>(installErr)};
}

core::Result<process::ProcessPtr> program::Run(const std::vector<std::string>& args, env::EnvironPtr environ,
                                               const file::FilePtr& lockFile) {
  installGuard install(name_);
  std::lock_guard<std::mutex> l(mu_);
  if (auto err = checkAttributes()) return {nullptr, err};
  // The executable is verified and then started by path: nobody else may be able to swap it in
  // between.
  if (auto err = checkInstallDir()) return {nullptr, err};
  if (auto err = checkExe()) return {nullptr, err};

  auto [devnull, nerr] = file::openFile("/dev/null", O_RDONLY, 0, 0);
  if (nerr) return {nullptr, nerr};
  auto [r, w, perr] = file::pipe();
  if (perr) {
    (void)devnull->Close();  // only read
    return {nullptr, core::Errorf("can't create initlog pipe: %w", perr)};
  }
  const std::string tag = file::Base(lockFile ? lockFile->Name() : name_);
  // A copy in the service manager's store outlives this process (stored before the reader may
  // close its end).
  if (sys::notify::Enabled()) {
    if (auto nerr = sys::notify::Send("FDSTORE=1\nFDNAME=" + std::string(kInitlogFdPrefix) + tag, {r->OsFile()})) {
      log::Warnf("can't keep the standard error of %s with the service manager: %s", tag, nerr);
    }
  }
  initlogReader::start(r, tag);

  if (!environ) environ = env::readOs();
  environ->Set("__ORV_SUPERVISOR", "streams:1");
  std::vector<std::string> argv{name_};
  argv.insert(argv.end(), args.begin(), args.end());
  provider::ps::ProcAttr attr;
  attr.Env = environ;
  attr.Files = {devnull, devnull, w, lockFile};
  auto [p, serr] = process::startProcess(exe_, argv, attr);
  (void)devnull->Close();  // the child has its own copies
  (void)w->Close();
  if (serr) return {nullptr, serr};
  return {p, {}};
}

}  // namespace

std::vector<Initlog> DupInitlogs() { return initlogReader::dupLive(); }

void ReadInitlogs(const std::vector<Initlog>& logs) {
  for (const auto& l : logs) initlogReader::start(file::newFile(l.fd, "initlog:" + l.tag), l.tag);
}

std::function<void()> lockUnlockAgent(const std::string& name) {
  std::mutex* mu;
  {
    std::lock_guard<std::mutex> l(installLocksMu());
    auto& slot = installLocks()[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  mu->lock();
  return [mu] { mu->unlock(); };
}

core::Error checkDownloadDir(const std::string& dir, bool create) {
  auto err = file::checkPrivateDir("download", dir, create);
  if (err) log::Writef(log::ERROR, "%s", err);
  return err;
}

core::Result<std::string> sanitizeURL(const std::string& cdnURI, const std::string& cdnPath) {
  const std::string raw = cdnURI + cdnPath;
  CURLU* u = curl_url();
  if (u == nullptr) {
    return {"", core::Errorf("error sanitizing download URL (%s): %s", xnet::StripUserinfo(raw), "out of memory")};
  }
  auto fail = [&](CURLUcode rc) -> core::Result<std::string> {
    curl_url_cleanup(u);
    return {"", core::Errorf("error sanitizing download URL (%s): %s", xnet::StripUserinfo(raw), curl_url_strerror(rc))};
  };
  if (auto rc = curl_url_set(u, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS)) {
    return fail(rc);
  }
  auto part = [&](CURLUPart what, std::string& out) -> CURLUcode {
    char* v = nullptr;
    CURLUcode rc = curl_url_get(u, what, &v, 0);
    if (rc == CURLUE_OK) out = v;
    curl_free(v);
    return rc;
  };
  std::string scheme, host, port, path;
  if (auto rc = part(CURLUPART_SCHEME, scheme)) return fail(rc);
  if (auto rc = part(CURLUPART_HOST, host)) return fail(rc);
  if (auto rc = part(CURLUPART_PORT, port); rc != CURLUE_OK && rc != CURLUE_NO_PORT) return fail(rc);
  if (auto rc = part(CURLUPART_PATH, path)) return fail(rc);
  curl_url_cleanup(u);
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += collapseSlashes(path);
  return {out, {}};
}

std::shared_ptr<Program> newProgram(const std::string& name, std::shared_ptr<checksum::HashFactory> hashFactory,
                                    ConfigPtr cfg) {
  return std::make_shared<program>(name, std::move(hashFactory), std::move(cfg));
}

void CleanupDownloadDir(const Config& cfg, const std::vector<std::string>& names, checksum::HashFactory& hf) {
  // Staged copies and second names a crash left beside the installed executables.
  const std::string installDir = cfg.AgentInstallDir();
  if (file::UnsafeDirReason(installDir).empty()) {
    for (const auto& e : dirEntries(installDir).value_or(std::vector<std::string>{})) {
      for (const auto& n : names) {
        if (e == "." + n + ".prev" || e.rfind("." + n + ".tmp-", 0) == 0) (void)file::removeFile(joinPath(installDir, e));
      }
    }
  }

  const std::string dir = cfg.DownloadDir();
  auto entries = dirEntries(dir);
  if (!entries || checkDownloadDir(dir, false)) return;
  log::Printf("cleaning up downloads directory");
  // Of a program's cached releases, the one installed and the newest other (the release before,
  // backed up by the last update) stay: a rollback after a restart finds it.
  std::set<std::string> keep;
  for (const auto& n : names) {
    auto h = hf.NewHash();
    if (auto [d, err] = file::sum(joinPath(installDir, n), *h); !err) keep.insert(cacheName(dir, n, checksum::Hex(d)));
    std::string newest;
    std::int64_t newestAt = 0;
    for (const auto& e : *entries) {
      const std::string path = joinPath(dir, e);
      if (!isCacheEntry(e, n) || keep.count(path)) continue;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      const std::int64_t at = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (newest.empty() || at > newestAt) {
        newest = path;
        newestAt = at;
      }
    }
    if (!newest.empty()) keep.insert(newest);
  }
  for (const auto& e : *entries) {  // removing is best effort: a file left behind only takes room
    auto dot = e.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string path = joinPath(dir, e);
    // A kept release keeps its signature: the installed executable is checked by it.
    if (keep.count(isSignature(e) ? path.substr(0, path.size() - 8) : path)) continue;
    if (std::find(names.begin(), names.end(), e.substr(0, dot)) != names.end()) (void)file::removeFile(path);
  }
}

void StopDownloads() {
  downloadsStopped.store(true);
  xnet::AbortRequests();
}

void AllowDownloads() { downloadsStopped.store(false); }

}  // namespace orv::supervisor::program
