// orv-proc: the process helper. It answers the agent's listening-socket lookups with the rights
// the agent lacks (reading other users' descriptors under /proc), when it is installed with
// those rights and the agent runs as an ordinary user.
//
// Besides the listening-socket lookups it answers the name search: the executable paths of the
// processes the agent asks for, which an ordinary user may not read.
//
// It takes no arguments, reads requests only from its standard input, which must be a pipe (the
// agent starts it and keeps the other end), and writes answers to its standard output; both are
// record streams of the agent's process-helper exchange. Diagnostics go to standard error, which
// the agent copies into its log. It starts no program and opens no network connection.
//
// A request that does not decode (a bad header, a frame above the request limit, a truncated or
// malformed record) is answered with an error record and ends the helper with status 2: the
// stream can no longer be trusted. A well-formed request of an unknown type, or with fields of the
// wrong kind, is answered with an error record and the helper goes on. The end of standard input
// ends it with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "core/format.h"
#include "procclient/wire.h"
#include "sys/ps/ps.h"

namespace {

namespace wire = orv::procclient::wire;

int refuse(wire::Encoder& enc, const std::string& why) {
  std::fprintf(stderr, "orv-proc: %s\n", why.c_str());
  (void)enc.Write(wire::ErrorRecord(why));
  return 2;
}

// The answer to one well-formed request, or an error record.
wire::Record answer(const wire::Record& req) {
  if (req.type == wire::kGetVersionArgs) {
    return wire::GetVersionResponse{ORV_VERSION, orv::config::BuildVersion()}.ToRecord();
  }
  if (req.type == wire::kGetProcessBindingsArgs) {
    auto [args, err] = wire::GetProcessBindingsArgs::From(req);
    if (err) return wire::ErrorRecord(err.text());
    if (args.Pid < 0 || args.Pid > INT_MAX || args.Ppid < 0 || args.Ppid > INT_MAX) {
      return wire::ErrorRecord(orv::core::Sprintf("pid %d or ppid %d out of range", args.Pid, args.Ppid));
    }
    auto b = orv::sys::ps::GetProcessBindings(static_cast<int>(args.Pid), static_cast<int>(args.Ppid),
                                              args.NameForLog, args.SortBinds);
    wire::GetProcessBindingsResponse resp;
    if (b) {
      resp.Bind = b->Bind;
      resp.Namespace = b->Namespace;
    }
    return resp.ToRecord();
  }
  if (req.type == wire::kGetProcessExesArgs) {
    auto [args, err] = wire::GetProcessExesArgs::From(req);
    if (err) return wire::ErrorRecord(err.text());
    if (args.Pids.size() > wire::kMaxExesPids) {
      return wire::ErrorRecord(orv::core::Sprintf("%d pids asked, at most %d", args.Pids.size(), wire::kMaxExesPids));
    }
    wire::GetProcessExesResponse resp;
    for (const auto& text : args.Pids) {
      int pid = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid, 10);
      if (ec != std::errc() || p != text.data() + text.size() || pid <= 0) {
        return wire::ErrorRecord(orv::core::Sprintf("pid %q out of range", text));
      }
      // Only the executable's path: the helper reads no other file of the process for this.
      char buf[PATH_MAX];
      std::string link = "/proc/" + text + "/exe";
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      resp.Exe.emplace_back(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
    }
    return resp.ToRecord();
  }
  return wire::ErrorRecord(orv::core::Sprintf("unknown request %q", req.type));
}

}  // namespace

int main(int argc, char**) {
  ::signal(SIGPIPE, SIG_IGN);
  wire::Encoder enc(1);
  if (argc > 1) return refuse(enc, "takes no arguments");
  struct stat st {};
  if (::fstat(0, &st) != 0 || !S_ISFIFO(st.st_mode)) return refuse(enc, "standard input is not a pipe");
  // Nothing inherited beyond the three standard streams stays open.
  ::close_range(3, ~0U, 0);
  if (::chdir("/") != 0) return refuse(enc, "cannot change to /");

  wire::Decoder dec(0, wire::kMaxRequest);
  for (;;) {
    auto [req, err] = dec.Read();
    if (err == wire::ErrClosed) return 0;
    if (err) return refuse(enc, "refused request: " + err.text());
    if (auto werr = enc.Write(answer(req))) {
      std::fprintf(stderr, "orv-proc: %s\n", werr.text().c_str());
      return 1;
    }
  }
}
