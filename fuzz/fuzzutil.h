// Helpers shared by the fuzz targets: choosing a parser by the input's first byte, handing bytes
// to code that reads a descriptor or a connection, a private scratch directory, and a log sink
// that formats every line (so the formatting of hostile text is exercised too) and drops it.
// Including it defines the fuzzer's set-up (LLVMFuzzerInitialize), so a target includes it once.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "xnet/conn.h"

namespace orv::fuzz {

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte of the input chooses among n parsers; the rest is what that parser reads.
inline std::size_t Choose(std::string_view& in, std::size_t n) {
  if (in.empty()) return 0;
  auto c = static_cast<unsigned char>(in.front());
  in.remove_prefix(1);
  return c % n;
}

// An anonymous in-memory file holding bytes, positioned at its start; the caller closes it.
inline int MemFd(std::string_view bytes) {
  int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

// A connected pair of stream sockets where the far end has already sent bytes (as much as the
// socket buffer takes) and then shut its sending side: the near end reads them, then the end of
// the stream. The near end's writes are kept by the far end unread. Both ends close on
// destruction unless the near end was handed out.
class Peer {
 public:
  explicit Peer(std::string_view bytes) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    int big = 1 << 20;
    ::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fds_[1], bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds_[1], SHUT_WR);
  }
  ~Peer() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // The near end as a connection (once), now owned by the caller.
  xnet::ConnPtr Conn() {
    if (fds_[0] < 0) return nullptr;
    return std::make_unique<xnet::Conn>(std::exchange(fds_[0], -1));
  }

 private:
  int fds_[2] = {-1, -1};
};

// A directory of this process's own under the temp directory, removed at exit. The path is never
// destroyed, so the exit handler can still read it after the static objects are gone.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path* const dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* path = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return path;
  }();
  return *dir;
}

// Writes bytes to a file below the scratch directory (directories made as needed).
inline std::string WriteScratch(const std::string& rel, std::string_view bytes) {
  auto path = ScratchDir() / rel;
  std::filesystem::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  return path.string();
}

// Formats every line at every level and throws it away.
class DropSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override { bytes_ += line.size(); }
  bool DateTime() const override { return false; }

 private:
  std::size_t bytes_ = 0;
};

inline void QuietLog() {
  log::SetSink(std::make_shared<DropSink>());
  log::SetLevel(log::DEBUG);
}

}  // namespace orv::fuzz

// What a target prepares once before the first input, after the log is quieted; a target that
// needs nothing more does not define it.
extern "C" __attribute__((weak)) void OrvFuzzSetUp();

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::QuietLog();
  if (OrvFuzzSetUp != nullptr) OrvFuzzSetUp();
  return 0;
}
