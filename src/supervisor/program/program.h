// Program releases: one Program per executable the supervisor installs and runs (each agent
// program, and the supervisor's own executable). A program knows where it is installed and which
// release it must be; it finds a release in the download cache or downloads and verifies it,
// installs it with a backup and a rollback path under the control of an UpdateController, and
// starts processes of itself with a fixed descriptor layout:
//
//   0, 1  /dev/null (read-only)
//   2     the write end of the "initlog" pipe, whose lines are logged as "[NAME_HOSTID initlog] ..."
//   3     the instance's lock file, inherited locked
//
// Files: the installed executable is AgentInstallDir/NAME (0700); a cached release is
// DownloadDir/NAME.S6 (0600), S6 being the first six hexadecimal digits of its checksum; a
// download in progress is DownloadDir/NAME.tmp-RANDOM (0600). A backup of the installed
// executable is the cache entry of its checksum, so the previous release stays in the cache.
//
// Installs are atomic: the new executable is copied to AgentInstallDir/.NAME.tmp-RANDOM, synced
// and renamed over the old one, which keeps the second name .NAME.prev until the update is kept
// (a rollback renames it back). A crash at any point leaves the old or the new file, whole; an
// update is refused before anything is installed when the install directory's file system has
// no room for the new files.
//
// The download directory must be safe: a real directory (not a symbolic link) owned by the
// agent's user and writable by nobody else, under parents that no other user can rename it in.
// A missing directory is created with mode 0700; an unsafe one is refused with an error naming it,
// so that the file installed (and run, often as root) is the file that was verified.
//
// Lock order: an instance's mutex, a program's install lock, that program's mutex, the
// process-wide download lock.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/provider.h"
#include "minisign/minisign.h"
#include "provider/env/env.h"
#include "provider/file/file.h"
#include "supervisor/process/process.h"

namespace orv::supervisor::program {

namespace file = provider::file;
namespace env = provider::env;

// The release the service asks for.
struct Spec {
  std::string Sum;      // lower-case hexadecimal checksum of the executable
  std::string Version;  // normalised version text
  std::string CDNPath;  // path of the file on the download host
};

// What a program reads of the option set.
class Config {
 public:
  virtual ~Config() = default;
  virtual std::string AgentInstallDir() const = 0;
  virtual std::string CDNURI() const = 0;
  virtual std::string DownloadDir() const = 0;
  virtual bool NoUpgrades() const = 0;
  // The keys a release must be signed by (minisign signature at the download URL + ".minisig",
  // trusted comment "orv-release NAME VERSION"); null: the checksum alone.
  virtual minisign::KeysPtr ReleaseKeys() const { return nullptr; }
};

using ConfigPtr = std::shared_ptr<const Config>;

// A Config over any option set offering those four accessors (the agent's AppOptions), with the
// release keys read at start-up.
template <class T>
ConfigPtr ConfigOf(std::shared_ptr<T> opts, minisign::KeysPtr keys = nullptr) {
  struct adapter : Config {
    adapter(std::shared_ptr<T> o, minisign::KeysPtr k) : o(std::move(o)), keys(std::move(k)) {}
    std::string AgentInstallDir() const override { return o->AgentInstallDir(); }
    std::string CDNURI() const override { return o->CDNURI(); }
    std::string DownloadDir() const override { return o->DownloadDir(); }
    bool NoUpgrades() const override { return o->NoUpgrades(); }
    minisign::KeysPtr ReleaseKeys() const override { return keys; }
    std::shared_ptr<T> o;
    minisign::KeysPtr keys;
  };
  return std::make_shared<adapter>(std::move(opts), std::move(keys));
}

// Told when the program it runs was updated (instances).
class UpdateSubscriber {
 public:
  virtual ~UpdateSubscriber() = default;
  virtual void ProgramUpdated() = 0;
};

using SubscriberPtr = std::shared_ptr<UpdateSubscriber>;

// Decides whether a release is installed and kept (the supervisor's update controller
// coordinates all programs of one update).
class UpdateController {
 public:
  virtual ~UpdateController() = default;
  // The installation result; true keeps it.
  virtual bool Commit(core::Error err) = 0;
  // The download result; true installs.
  virtual bool Install(core::Error err) = 0;
  // Whether this program needs an update (called exactly once per SetRelease).
  virtual void UpdateRequired(bool required) = 0;
};

using ControllerPtr = std::shared_ptr<UpdateController>;

// Installs and keeps exactly when there is no error.
class defUpdateController : public UpdateController {
 public:
  bool Commit(core::Error err) override { return !err; }
  bool Install(core::Error err) override { return !err; }
  void UpdateRequired(bool) override {}
};

// A refused install or commit. Its text is the cause's, or "aborted" without one.
class ErrInstallAborted : public core::ErrorRep {
 public:
  explicit ErrInstallAborted(core::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_ ? cause_.text() : "aborted"; }
  const core::Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  core::Error cause_;
};

// What SetRelease returns (through UpdateController::Install) while a release whose download
// failed (an HTTP error, a body cut short or too large, a checksum that does not match; not a
// refusal for the release's signature) is held back: it is tried again one poll after its first failure, two polls after the
// second, then four, eight and so on, and at the latest an hour after its last failure. Another
// release (checksum, version or path) is tried at once. The failure and the wait are logged once
// when the download fails; a poll that holds the release back logs nothing.
inline const core::Error ErrDownloadHeldBack = core::Error::Fixed("download held back after a failure");

// Counts the polls a failed release waits. Not locked: its program calls it under its install lock.
class DownloadBackoff {
 public:
  static constexpr core::Duration kMaxWait = std::chrono::hours(1);
  // Whether this poll, which asks for release key, holds it back (counting the poll if so).
  bool Hold(const std::string& key, core::Duration now);
  // A failed download of key at now; the polls the next try waits for.
  std::int64_t Failed(const std::string& key, core::Duration now);
  // A download (or a copy found in the cache) that succeeded: nothing is held back any more.
  void Succeeded() { *this = DownloadBackoff(); }
  // Failed downloads of the release held back, in a row.
  int Failures() const { return failures_; }

 private:
  std::string key_;
  int failures_ = 0;
  std::int64_t waited_ = 0;  // polls since the last failure
  core::Duration failedAt_{};
};

inline bool DownloadBackoff::Hold(const std::string& key, core::Duration now) {
  if (failures_ == 0 || key != key_) return false;
  ++waited_;
  const std::int64_t wait = std::int64_t{1} << std::min(failures_ - 1, 30);
  return waited_ < wait && now - failedAt_ < kMaxWait;
}

inline std::int64_t DownloadBackoff::Failed(const std::string& key, core::Duration now) {
  if (key != key_) {
    key_ = key;
    failures_ = 0;
  }
  ++failures_;
  waited_ = 0;
  failedAt_ = now;
  return std::int64_t{1} << std::min(failures_ - 1, 30);
}

class Program {
 public:
  virtual ~Program() = default;
  virtual void AddSubscriber(SubscriberPtr s) = 0;
  virtual std::string CDNPath() const = 0;
  // The installed executable's path.
  virtual std::string FilePath() const = 0;
  // Sets the download path when none is set.
  virtual void FixCDNPath(const std::string& path) = 0;
  virtual std::string Name() const = 0;
  virtual void RemoveSubscriber(const SubscriberPtr& s) = 0;
  // Starts a process of the program: argument 0 is the program's name, followed by args; env
  // gets __ORV_SUPERVISOR=streams:1; lockFile becomes descriptor 3 (the caller keeps and closes
  // its handle). The installed executable is checked and, when needed, replaced first.
  virtual core::Result<process::ProcessPtr> Run(const std::vector<std::string>& args, env::EnvironPtr env,
                                                const file::FilePtr& lockFile) = 0;
  // Makes the program be that release; the subscribers notified after a committed update.
  virtual core::Result<std::vector<SubscriberPtr>> SetRelease(const std::string& version, const std::string& sum,
                                                              const std::string& cdnPath,
                                                              ControllerPtr controller) = 0;
  virtual std::size_t SubscriberCount() const = 0;
  virtual std::string Sum() const = 0;
  // Puts a copy of the file at src into the download cache as the release with that sum (when the
  // cache does not hold it already), so that SetRelease of that release finds it without a
  // download. Refused when the copy does not have that sum.
  virtual core::Error CacheCopy(const std::string& src, const std::string& sum) {
    (void)src;
    (void)sum;
    return core::Error::New("no download cache");
  }
  // Checks the installed executable against a release without replacing anything: its checksum
  // and, with release keys, the signature kept for it (a refusal is logged and told as by a
  // download).
  virtual core::Error VerifyInstalled(const std::string& version, const std::string& sum) = 0;
  // The version of the release the program is set to; empty before the first SetRelease.
  virtual std::string Version() const = 0;
};

using ProgramPtr = std::shared_ptr<Program>;

std::shared_ptr<Program> newProgram(const std::string& name, std::shared_ptr<checksum::HashFactory> hashFactory,
                                    ConfigPtr cfg);

// Told of every release refused for its signature, with the text of the ERROR logged ("release
// NAME version VERSION refused: REASON"); the run phase sends it to the service as an event. Each
// program tells a refusal once, until it refuses something else.
using RefusedFunc = std::function<void(const std::string& message)>;
inline core::Var<RefusedFunc> releaseRefused{[](const std::string&) {}};

// The signature kept beside a cached release (and beside the cache name of the installed one).
inline std::string SignaturePath(const std::string& cachePath) { return cachePath + ".minisig"; }

// Removes partial downloads and cached releases of the named programs, but the release each has
// installed and the newest other one (the release before, kept by the last update), and the
// staged copies a crash may have left in the install directory. The signatures of the releases
// kept stay with them, so that the installed executables can still be checked.
void CleanupDownloadDir(const Config& cfg, const std::vector<std::string>& names, checksum::HashFactory& hf);

// A stop: the download in flight is aborted (its partial file removed) and no download starts,
// also none of those waiting for their turn, until AllowDownloads.
void StopDownloads();
void AllowDownloads();

// The download URL of a release: CDNURI followed by the path, with "//" in the path made "/",
// rebuilt from scheme, host and path only.
core::Result<std::string> sanitizeURL(const std::string& cdnURI, const std::string& cdnPath);

// Takes the install lock of a program name; the result releases it.
std::function<void()> lockUnlockAgent(const std::string& name);

// Checks the download directory (creating it with mode 0700 when missing, with create set) and
// logs an error naming the directory when it is refused.
core::Error checkDownloadDir(const std::string& dir, bool create);

}  // namespace orv::supervisor::program
