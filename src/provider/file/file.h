// The file layer: a File handle with blocking and non-blocking whole-file locks (the blocking
// one can watch its path and call back when the file is removed or replaced), and the file
// operations the agent uses: open with directory creation, temporary files, pipes, copy, move
// across file systems, HTTP download into a temporary file, and file checksums.
//
// Every descriptor handed out is close-on-exec: it reaches a child only when passed explicitly.
// Each operation is a replaceable variable; callers always go through the variable.
#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "checksum/checksum.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/provider.h"
#include "provider/file/io.h"

namespace orv::provider::file {

inline const core::Error ErrFileChanged = core::Error::Fixed("file changed");
inline const core::Error ErrOnlyRegularFiles = core::Error::Fixed("only regular files supported");

// A file's type and permission bits (st_mode).
struct FileMode {
  mode_t bits = 0;
  bool IsRegular() const { return S_ISREG(bits); }
  bool IsDir() const { return S_ISDIR(bits); }
  mode_t Perm() const { return bits & 0777; }
  // Type letters, then the nine permission letters: "-rw-r--r--", "drwxr-xr-x", "Dcrw-rw-rw-".
  std::string String() const;
};

struct FileInfo {
  std::string name;  // last element of the path
  std::int64_t size = 0;
  FileMode mode;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What Lock calls when the watched path no longer names the locked file; an error means "try
// again on the next poll".
using LockCallback = std::function<core::Error()>;

class File : public Reader, public Writer {
 public:
  virtual core::Error Close() = 0;
  // Exclusive whole-file lock, waiting as long as it takes. With a callback the path is watched
  // while waiting, through inotify events on its directory and on the file (the callback runs on
  // the event loop's thread), or, where inotify is not available, by a thread that looks every
  // pollMs milliseconds (1000 when 0). A callback that refuses is asked again every pollMs
  // while the path still differs. The result is ErrFileChanged when the lock was obtained on a
  // file that had been removed or replaced meanwhile.
  virtual core::Error Lock(LockCallback callback, int pollMs) = 0;
  virtual std::string Name() const = 0;
  // The descriptor; -1 once closed.
  virtual int OsFile() const = 0;
  // Directory entries ("." and ".." left out); at most n when n > 0.
  virtual core::Result<std::vector<std::string>> Readdirnames(int n) = 0;
  virtual core::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual core::Result<FileInfo> Stat() = 0;
  // Exclusive lock without waiting: "resource temporarily unavailable" when held elsewhere.
  virtual core::Error TryLock() = 0;
  virtual core::Error Unlock() = 0;
};

using FilePtr = std::shared_ptr<File>;

// inotify_init1(2): the descriptor, or -1 with errno set. Lock watches its path through it, and
// polls where it fails (tests make it fail to take that way).
inline core::Var<std::function<int(int)>> inotifyInit{[](int flags) { return ::inotify_init1(flags); }};

// The implementations behind the variables below.
FilePtr NewFile(int fd, std::string name);
FilePtr NewFromFd(int fd, std::string name);
core::Result<FilePtr> OpenFile(const std::string& path, int flags, mode_t perm, mode_t dirPerm);
std::tuple<FilePtr, FilePtr, core::Error> Pipe();
core::Result<FilePtr> Temp(const std::string& dir, const std::string& pattern);
// Copies into a temporary file beside dst, synced to disk, then renamed over dst: dst is either
// what it was or the whole copy, whatever happens meanwhile (a crash, a full disk).
core::Error CopyFile(const std::string& src, const std::string& dst);
// Renames; across file systems copies as CopyFile does and then removes src.
core::Error MoveFile(const std::string& src, const std::string& dst);
// Copies src into a new temporary file in dir (named by pattern as temp names it) with the given
// permission bits, synced to disk and closed: the copy's path. Nothing is left on failure.
core::Result<std::string> StageCopy(const std::string& src, const std::string& dir, const std::string& pattern,
                                    mode_t perm);
std::tuple<FilePtr, std::int64_t, core::Error> Download(const std::string& uri, const std::string& dir,
                                                        const std::string& pattern, Writer* extra);
core::Result<checksum::Digest> Sum(const std::string& path, checksum::Hash& hash);
core::Result<checksum::Digest> RememberedSum(const std::string& path, checksum::Hash& hash);
core::Result<std::vector<checksum::Digest>> RememberedSums(const std::string& path,
                                                           const std::vector<checksum::Hash*>& hashes);
core::Error RememberSum(const std::string& path, const std::string& kind, const checksum::Digest& digest);

// Wraps an open descriptor (the handle owns it from now on).
inline core::Var<std::function<FilePtr(int, std::string)>> newFile{NewFile};
// Wraps a descriptor inherited from a parent process; nullptr for a negative descriptor.
inline core::Var<std::function<FilePtr(int, std::string)>> newFromFd{NewFromFd};
inline core::Var<std::function<core::Result<FilePtr>(const std::string&, int, mode_t, mode_t)>> openFile{OpenFile};
// (read end "|0", write end "|1", error)
inline core::Var<std::function<std::tuple<FilePtr, FilePtr, core::Error>()>> pipe{Pipe};
inline core::Var<std::function<core::Result<FilePtr>(const std::string&, const std::string&)>> temp{Temp};
inline core::Var<std::function<core::Error(const std::string&, const std::string&)>> copyFile{CopyFile};
inline core::Var<std::function<core::Error(const std::string&, const std::string&)>> moveFile{MoveFile};
inline core::Var<std::function<core::Result<std::string>(const std::string&, const std::string&, const std::string&,
                                                         mode_t)>>
    stageCopy{StageCopy};
inline core::Var<std::function<std::tuple<FilePtr, std::int64_t, core::Error>(
    const std::string&, const std::string&, const std::string&, Writer*)>>
    download{Download};
inline core::Var<std::function<core::Result<checksum::Digest>(const std::string&, checksum::Hash&)>> sum{Sum};
// As sum, but the digest is remembered with the file's identity (device, inode, size,
// modification and change times) and computed again only when any of them differs, or when it
// is older than rememberedSumMaxAge. A file changed less than two seconds before it was read is
// not remembered (a change within the clock's granularity could leave its times alone). At most
// 64 files are remembered, the least recently computed going first.
inline core::Var<std::function<core::Result<checksum::Digest>(const std::string&, checksum::Hash&)>> rememberedSum{
    RememberedSum};
// As rememberedSum for several hashes at once: the digests in their order, the file read once
// for those not remembered.
inline core::Var<std::function<core::Result<std::vector<checksum::Digest>>(const std::string&,
                                                                           const std::vector<checksum::Hash*>&)>>
    rememberedSums{RememberedSums};
// Remembers the digest (of the hash kind) of a file this process has just written in full, from
// bytes it verified, with the file's present identity: the next rememberedSum of it need not read
// it. Only for files in a directory no one else may write to, since a change within the clock's
// granularity after the identity was taken would go unseen.
inline core::Var<std::function<core::Error(const std::string&, const std::string&, const checksum::Digest&)>>
    rememberSum{RememberSum};
inline core::Var<core::Duration> rememberedSumMaxAge{std::chrono::hours(1)};

// Plain file-system services.
core::Error Rename(const std::string& from, const std::string& to);
core::Error Remove(const std::string& path);
core::Error Chmod(const std::string& path, mode_t mode);
core::Result<FileInfo> StatPath(const std::string& path);
core::Error MkdirAll(const std::string& path, mode_t perm);
// A second name for a file (a hard link).
core::Error Link(const std::string& from, const std::string& to);
// Writes a directory's entries to disk, so that a rename in it survives a crash.
core::Error SyncDir(const std::string& dir);
// Bytes that an unprivileged user may still write on the file system holding path.
core::Result<std::uint64_t> FreeSpace(const std::string& path);

inline core::Var<std::function<core::Error(const std::string&, const std::string&)>> renameFile{Rename};
inline core::Var<std::function<core::Error(const std::string&)>> removeFile{Remove};
inline core::Var<std::function<core::Error(const std::string&, mode_t)>> chmodFile{Chmod};
inline core::Var<std::function<core::Result<FileInfo>(const std::string&)>> statFile{StatPath};
inline core::Var<std::function<core::Error(const std::string&, mode_t)>> mkdirAll{MkdirAll};
inline core::Var<std::function<core::Error(const std::string&, const std::string&)>> linkFile{Link};
inline core::Var<std::function<core::Error(const std::string&)>> syncDir{SyncDir};
inline core::Var<std::function<core::Result<std::uint64_t>(const std::string&)>> freeSpace{FreeSpace};

// Standard input, output and error as files on descriptors 0, 1 and 2.
const FilePtr& Stdin();
const FilePtr& Stdout();
const FilePtr& Stderr();

// Directories the agent writes into or runs programs from (downloads, locks, installed agents)
// must be its own: not a symbolic link, owned by the agent's effective user, not writable by group
// or others, and below parents that no other user can rename or replace (owned by root or the
// agent's user, not writable by group or others unless sticky). The reason dir breaks that rule,
// or empty.
std::string UnsafeDirReason(const std::string& dir);
// Checks dir by that rule, first creating it (and missing parents) with mode 0700 when it is
// missing and create is set. Errors: "unable to create KIND directory DIR: ..." and
// "refusing KIND directory DIR: REASON".
core::Error CheckPrivateDir(const std::string& kind, const std::string& dir, bool create);
inline core::Var<std::function<core::Error(const std::string&, const std::string&, bool)>> checkPrivateDir{
    CheckPrivateDir};
// The user those directories must belong to (the agent's effective user).
inline core::Var<std::function<uid_t()>> effectiveUID{[] { return ::geteuid(); }};

// The HTTP GET under download, on a copy of the shared HTTP client with its overall time limit
// replaced by `timeout`: streams the response body to `body` together with the status. An error
// returned by `body` stops the transfer and comes back as the cause of the request error; the
// result is the status (0 when no response arrived) and the error.
using BodyFunc = std::function<core::Error(int status, std::string_view chunk)>;
using HttpGetFunc = std::function<core::Result<int>(const std::string& uri, core::Duration timeout, const BodyFunc& body)>;
core::Result<int> HttpGet(const std::string& uri, core::Duration timeout, const BodyFunc& body);
inline core::Var<HttpGetFunc> httpGet{HttpGet};

// Overall time limit of one download.
inline constexpr core::Duration DownloadTimeout = std::chrono::seconds(600);
// Size limit of one download: a body that grows past it is stopped and its file removed, so a
// download host that sends without end cannot fill the download directory's file system. Agent
// programs are tens of megabytes; the limit leaves them a wide margin.
inline core::Var<std::int64_t> DownloadMaxBytes{std::int64_t{1} << 30};

// The directory part of a path ("." when there is none).
std::string Dir(std::string_view path);
// The last element of a path.
std::string Base(std::string_view path);

}  // namespace orv::provider::file
