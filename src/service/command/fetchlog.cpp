// fetchlog BYTES [ID]: uploads at most the last BYTES bytes of the instance's log file.
//
// The log file is opened without following a symbolic link in its last element and is read only
// when it is a regular file; the upload stops at the size the file had when it was opened, so a
// log that keeps growing meanwhile adds nothing beyond the requested tail. The tail is read,
// compressed and sent a piece at a time, and one command sends at most the last FetchlogMaxBytes
// of the log (the result says when the tail was cut to that).
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/format.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "provider/file/file.h"
#include "service/command/command.h"
#include "service/command/internal.h"
#include "sys/errors.h"

namespace orv::service::command {
namespace {

constexpr const char* kFetchlog = "fetchlog";

// At most `left` bytes of a file, as a request body.
class tailReader : public apiclient::Reader {
 public:
  tailReader(provider::file::FilePtr f, std::uint64_t left) : f_(std::move(f)), left_(left) {}
  core::Result<std::size_t> Read(char* p, std::size_t n) override {
    if (left_ == 0) return {0, {}};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    auto [got, err] = f_->Read(p, n);
    if (err == provider::file::ErrEOF) {
      left_ = 0;
      return {0, {}};
    }
    if (err) return {0, err};
    left_ -= got;
    return {got, {}};
  }

 private:
  provider::file::FilePtr f_;
  std::uint64_t left_;
};

// The log file of the instance: NAME.log for an OS agent and the supervisor itself,
// NAME_HOST.log for the others, in the agent's log directory.
core::Result<std::string> logPath(std::uint64_t host, const std::string& agent, Supervisor& sup,
                                  config::CommandConfig& cfg) {
  std::string dir = cfg.LogDir();
  if (agent != cfg.AppName()) {
    auto [current, resp, err] = provider::api::Agents.Get()->GetCurrentConfig(host, agent);
    if (err) return {"", core::Errorf("can't get config for %s(%d): %s", agent, host, err)};
    if (auto it = current.find("log-dir"); it != current.end()) dir = it->second;
  }
  std::string name = sup.IsOsAgent(agent) ? agent : agent + core::Sprintf("_%d", host);
  return {dir + "/" + name + ".log", {}};
}

}  // namespace

core::Error Fetchlog(std::uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                     Supervisor& sup, config::CommandConfig& cfg) {
  if (args.empty() || args.size() > 2)
    return core::Errorf("invalid number of arguments (%d) for %s", args.size(), kFetchlog);
  auto bytes = parseUint(args[0]);
  if (!bytes) return core::Errorf("invalid number of bytes for %s: %s", kFetchlog, args[0]);
  std::uint64_t id = 0;
  if (args.size() == 2) {
    auto v = parseUint(args[1]);
    if (!v) return core::Errorf("invalid id for %s: %s", kFetchlog, args[1]);
    id = *v;
  }
  if (agent.empty() || agent.find('/') != std::string::npos || agent == "." || agent == "..") {
    return core::Errorf("invalid agent name for %s: %q", kFetchlog, agent);
  }

  auto [path, perr] = logPath(host, agent, sup, cfg);
  if (perr) return perr;
  // Non-blocking, so that a FIFO put in the log's place cannot hold the command up.
  auto [f, oerr] = provider::file::openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, 0);
  if (oerr) {
    if (sys::ErrnoOf(oerr) == ELOOP) return core::Errorf("log file %s is a symbolic link; not following it", path);
    return oerr;
  }
  struct closer {
    provider::file::FilePtr f;
    ~closer() { (void)f->Close(); }  // only read
  } closeFile{f};

  auto [info, serr] = f->Stat();
  if (serr) return core::Errorf("can't get log file size: %s", serr);
  if (!info.mode.IsRegular()) return core::Errorf("log file %s: %w", path, provider::file::ErrOnlyRegularFiles);
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(info.size, 0));
  const std::uint64_t cap = FetchlogMaxBytes.Get();
  const std::uint64_t want = std::min<std::uint64_t>(*bytes, cap);
  const bool cut = want < *bytes && size > want;
  const std::uint64_t offset = want < size ? size - want : 0;
  std::uint64_t left = size - offset;
  if (auto [pos, err] = f->Seek(static_cast<std::int64_t>(offset), SEEK_SET); err) {
    log::Warnf("can't seek to %d (%s); retrying from origin", offset, err);
    left = std::min(want, size);
  }

  log::Printf("sending log for %s(%d); %d bytes; id %d", agent, host, *bytes, id);
  auto [resp, err] = provider::api::Agents.Get()->SendLog(host, agent, id, std::make_shared<tailReader>(f, left));
  if (err) return core::Errorf("unable to send log: %s", err);
  if (cut) {
    return core::Error::Make<Notice>(
        core::Sprintf("log cut to its last %d bytes of %d (at most %d bytes are sent)", left, size, cap));
  }
  return {};
}

}  // namespace orv::service::command
