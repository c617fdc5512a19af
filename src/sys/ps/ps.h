// Listening TCP sockets of processes, read from the kernel's tables under /proc, also for
// processes in other network namespaces (containers), whose answers carry a container label.
//
//   auto b = sys::ps::GetProcessBindings(pid, ppid, "mysqld", false);
//   std::string text = sys::ps::String(b);   // "0.0.0.0:3306,[::]:3306" or "HN=0123456789ab@(...)"
//
// Every lookup reads the tables afresh. Failures to read or decode never reach the caller: they
// give "none" (an empty optional) or fewer addresses, and their reasons go to the log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/provider.h"

namespace orv::sys::ps {

// The listening addresses of a process and the label of its container (empty when it shares
// the agent's network namespace). A value never holds an empty address list.
struct Bindings {
  std::vector<std::string> Bind;  // "a.b.c.d:port" or "[v6]:port"
  std::string Namespace;          // "HN=<12 hex digits>", "LX=<name>" or empty

  // "a,b" or "label@(a,b)".
  std::string String() const;
  // Same text form (order matters).
  bool Equal(const Bindings& o) const { return String() == o.String(); }
};

// The text form of an optional value; "" for none.
std::string String(const std::optional<Bindings>& b);

// Normalises addresses: each through the bind-string rule, or with sortBinds through name
// resolution (a host name gives all its addresses) and then sorted as text. Any entry that
// yields nothing makes the whole result empty.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& list, bool sortBinds);
// A value from addresses and a label; none when the normalised list is empty.
std::optional<Bindings> NewBindings(const std::vector<std::string>& list, const std::string& ns, bool sortBinds);
// Parses the text form; none when it is malformed or any address does not normalise.
std::optional<Bindings> ParseBindings(std::string_view text, bool sortBinds);

// The addresses of a bindings text, without its container label ("HN=x@(a,b)" gives a and b);
// a text that does not parse is split at ",".
std::vector<std::string> Addresses(std::string_view text);

// The lookup: where process pid listens. Host sockets are answered without a label; a process in
// another network namespace is answered from that namespace's tables with its container label,
// and only when no other process holds the very same listening sockets.
std::optional<Bindings> GetProcessBindings(int pid, int ppid, const std::string& name, bool sortBinds);
// The same as text ("" for none): the shape of the process provider's bindings hook.
std::string GetProcessBindingsText(int pid, int ppid, const std::string& name, bool sortBinds);

// Network-namespace support (container lookups). On only when the kernel is 3.0.0 or newer; the
// reference is the namespace of process 1, or this process's own where that can't be read. Why
// support is off (or uses the fallback) is logged once at INFO.
void EnableNamespaces();
void DisableNamespaces();
bool NamespacesEnabled();
// Whether the last switch asked for namespace support (true until DisableNamespaces), whether or
// not this process could turn it on: a helper with more rights may answer for containers.
bool NamespacesWanted();

// One data line of a kernel TCP table, split on white space (at least 10 fields). Column 1 is
// the local address, 3 the state ("0A": LISTEN), 9 the socket inode.
using SocketRow = std::vector<std::string>;

// Rows of <proc>/net/tcp then <proc>/net/tcp6 (the agent's own namespace).
std::vector<SocketRow> GetAllSocketData();
// Rows of <proc>/PID/net/tcp then <proc>/PID/net/tcp6 (the namespace of process pid).
std::vector<SocketRow> GetProcessSocketData(int pid);
// The rows of one table file. listenOnly keeps only LISTEN rows (malformed lines are still
// reported).
std::vector<SocketRow> getSocketsData(const std::string& path, bool listenOnly = false);

// The TCP LISTEN sockets of this process's own network namespace, asked of the kernel through
// netlink (sock_diag), as rows of the tables' shape (local address, state and inode as there);
// none where netlink is refused.
std::optional<std::vector<SocketRow>> netlinkListenRows();

// While one exists (a discovery round), the listening sockets of each network namespace are read
// once, however many processes are looked up, and kept until the last one ends.
class ListenRound {
 public:
  ListenRound();
  ~ListenRound();
  ListenRound(const ListenRound&) = delete;
  ListenRound& operator=(const ListenRound&) = delete;
};

// "HEXIP:HEXPORT" of a table to "a.b.c.d:port" (also for IPv4-mapped addresses) or "[v6]:port".
core::Result<std::string> parseAddrFromProc(std::string_view column);

// The link targets of the descriptors of process pid, in the order of their names as text.
std::vector<std::string> getOpenFiles(int pid);
// The inode N of a "socket:[N]" link target, or empty.
std::string socketInode(std::string_view target);
// The inode of the network namespace of process pid; 0 on any failure.
std::uint64_t getNetNamespaceInode(int pid);
// The container label of process pid, or an error collecting why each method failed.
core::Result<std::string> getContainerName(int pid);
// The LISTEN rows of the process's own tables that belong to its socket descriptors.
std::vector<SocketRow> getListenSockets(int pid);
// The bindings of a process in another network namespace, labelled with its container.
std::optional<Bindings> getProcessBindingsNS(int pid, bool quiet, bool sortBinds);
// Every process whose namespace bindings have the same text as b.
std::vector<int> getBindingsPIDs(const Bindings& b, bool sortBinds);

// I/O counters of a process (/proc/PID/io).
struct ioStats {
  std::uint64_t Rchar = 0, Wchar = 0, Syscr = 0, Syscw = 0, ReadBytes = 0, WriteBytes = 0, CancelledWriteBytes = 0;
};

// A line reader over a descriptor, reused from call to call so its buffer is allocated once.
class LineReader {
 public:
  bool HasBuffer() const { return !buf_.empty(); }
  void GiveBuffer(std::size_t n) { buf_.assign(n, '\0'); }
  // Starts reading fd from the beginning of the buffer (the reader does not own fd).
  void Reset(int fd);
  // The next line without its line feed; false at the end or on a read error (Err()). A last
  // line without a line feed is returned too; a line longer than the buffer is an error.
  bool ReadLine(std::string& line);
  const core::Error& Err() const { return err_; }
  // Whether the line just returned ended with a line feed.
  bool LastHadNewline() const { return lastNewline_; }

 private:
  std::vector<char> buf_;
  int fd_ = -1;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool lastNewline_ = true;
  core::Error err_;
};

core::Result<ioStats> ReadIOStats(int pid, LineReader& reader);

// The number of open descriptors of process pid (entries of /proc/PID/fdinfo); 0 when the
// directory cannot be opened.
int getFileDescriptorCount(int pid);
// Whether descriptor counts use the raw directory-record walk (decided once at start).
bool fastDescriptorCount();

// Where the process tables are read (tests point it at a prepared tree).
inline core::Var<std::string> procRoot{"/proc"};
// The kernel release (namespace support needs 3.0.0 or newer).
extern core::Var<std::function<core::Result<std::string>()>> osRelease;

}  // namespace orv::sys::ps

// Counts the records of a directory descriptor with raw getdents64 reads, minus "." and "..";
// 0 on any failure. Calls are serialised (one static buffer).
extern "C" int getDentCount(int fd);
