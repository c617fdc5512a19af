/*
 * Finds the TCP addresses a process listens on, and its container, by joining the inode column of
 * the kernel's socket tables with the "socket:[N]" links among the process's descriptors.
 * GetProcessBindings tries the rows of this process's own network namespace first, then those of
 * the target's, and returns a container result only when its label and addresses select that one
 * pid. Rows from netlink and from the text tables share one layout, so one matcher and one address
 * parser serve both. Module state built on first use holds the reference namespace inode, and a
 * ListenRound lets the lookups made during it share listening rows.
 */
#include "sys/ps/ps.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/format.h"
#include "core/version/version.h"
#include "log/log.h"
#include "sys/errors.h"
#include "sys/host.h"
#include "sys/process.h"
#include "xnet/ip.h"
#include "xnet/xnet.h"

namespace orv::sys::ps {

// Asked by enableNamespaces before anything else; an error here, or a text that does not parse as
// a version, leaves container lookups off.
core::Var<std::function<core::Result<std::string>()>> osRelease{sys::GetOsRelease};

namespace {

// A table line must fit in this buffer together with its line feed, else ReadLine stops with
// "token too long". The size also keeps the number of read calls low on long tables.
constexpr std::size_t kTableBuffer = 256 * 1024;

// A fixed set of characters, so splitting does not depend on the locale as std::isspace would.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of white space count as one separator: "  0: 0100007F:1F90  0A" gives three fields. The
// results are views into s, so they may not outlive its text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    std::size_t j = i;
    while (j < s.size() && !isSpace(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for an empty text as well, so the callers test the length (12 or 64) before they ask.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// With the root at /proc, pid 42 and "ns/net" give "/proc/42/ns/net". Going through procRoot makes
// the per-process reads follow the root when it is set elsewhere.
std::string procPath(int pid, const char* rest) { return core::Sprintf("%s/%d/%s", procRoot.Get(), pid, rest); }

// The rows of the tcp and then the tcp6 table in dir; with listenOnly, rows of other states are
// never built.
std::vector<SocketRow> tables(const std::string& dir, bool listenOnly) {
  auto rows = getSocketsData(dir + "/tcp", listenOnly);
  // A table that cannot be opened comes back empty, so a host without tcp6 still yields its IPv4
  // rows.
  auto v6 = getSocketsData(dir + "/tcp6", listenOnly);
  rows.insert(rows.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return rows;
}
std::vector<SocketRow> listenRows(const std::string& dir) { return tables(dir, true); }

// The names of a directory sorted as text; the error of opening or reading it.
core::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {{}, PathError("open", dir, errno)};
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart; it is
  // therefore cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved at once, since closedir may overwrite errno.
  int e = errno;
  ::closedir(d);
  // Text order, not numeric: "10" comes before "9".
  std::sort(names.begin(), names.end());
  // The names read before the failure are returned along with the error, and callers may go on
  // with that partial list.
  if (e != 0) return {names, PathError("readdirent", dir, e)};
  return {names, {}};
}

// Module state: the reference namespace inode (0: support off) and the names that can never be
// a container's, set up once before first use.
struct moduleState {
  // Atomic because EnableNamespaces and DisableNamespaces may change it while lookups read it.
  std::atomic<std::uint64_t> refInode{0};
  // What was last asked for, as opposed to what works: when support is wanted but unavailable,
  // this stays true while refInode is 0.
  std::atomic<bool> wanted{true};
  std::mutex noteMu;
  std::string noted;  // the last INFO line on namespace support
  // Entries are in lower case because getContainerName lowers a name before looking it up here.
  std::set<std::string> aliases{"",
                                "localhost",
                                "localhost.localdomain",
                                "127.0.0.1",
                                "localhost6",
                                "localhost6.localdomain6",
                                "ip6-localhost",
                                "ip6-loopback",
                                "ip6-localnet",
                                "ip6-mcastprefix",
                                "ip6-allnodes",
                                "ip6-allrouters"};
  // Chooses between getDentCount and the readdir loop in getFileDescriptorCount.
  bool fastCount = false;
};

// Takes the object as a parameter because state() runs it while its own static is still being
// initialized; calling state() from inside would enter that initialization again.
void enableNamespaces(moduleState& m);

moduleState& state() {
  // The language runs this initializer once even when several threads arrive together. The object
  // is not deleted, so code that still runs during exit can go on using it.
  static moduleState* m = [] {
    auto* s = new moduleState;
    OsHostInfo facts;
    if (!GetOsHostInfo("", &facts)) {
      auto name = lower(trim(facts.Hostname));
      // An lxc name equal to the host's own name would not tell a container from the host, so it
      // is refused like the fixed aliases.
      if (!name.empty()) s->aliases.insert(name);
    }
    enableNamespaces(*s);
    int fd = ::open(core::Sprintf("/proc/%d/fdinfo", ::getpid()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      // The directory just opened is itself a descriptor of this process, so a working count is at
      // least 1. A 0 means the raw read failed here, and the readdir loop is used instead.
      s->fastCount = getDentCount(fd) > 0;
      ::close(fd);
    }
    return s;
  }();
  return *m;
}

// The inode of the network namespace of process pid, or why it could not be had.
core::Result<std::uint64_t> namespaceInode(int pid) {
  std::string path = procPath(pid, "ns/net");
  struct stat st {};
  // stat follows the link to the namespace itself, so processes that share a network namespace
  // yield the same inode number.
  if (::stat(path.c_str(), &st) != 0) return {0, PathError("stat", path, errno)};
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return {0, core::Errorf("%s is not a namespace file", path)};
  return {st.st_ino, {}};
}

// Says why container lookups are off, or why they are told from this process's namespace: once,
// and again only when the reason changes.
void noteOnce(moduleState& m, const std::string& text) {
  {
    // The lock covers only the comparison and the store; the message is written after it is
    // released.
    std::lock_guard lk(m.noteMu);
    if (m.noted == text) return;
    m.noted = text;
  }
  log::Printf("%s", text);
}

// Leaves refInode at 0 unless each step succeeds: release readable, release parsed, version at
// least 3.0.0, then a namespace inode from process 1 or, failing that, from this process. Once an
// inode is stored, further calls return at once.
void enableNamespaces(moduleState& m) {
  if (m.refInode.load() != 0) return;
  auto unavailable = [&](const std::string& why) { noteOnce(m, "container discovery is unavailable: " + why); };
  auto [release, err] = osRelease();
  if (err) return unavailable(core::Sprintf("cannot read the kernel release: %s", err));
  auto [have, verr] = core::version::NewGeneric(release);
  if (verr) return unavailable(core::Sprintf("cannot parse the kernel release %q: %s", release, verr));
  // A release of 2.6.32, for example, compares lower and leaves support off.
  if (core::version::Compare(have, core::version::Version("3.0.0")) < 0) {
    return unavailable(core::Sprintf("kernel %s is older than 3.0.0", release));
  }
  auto [init, ierr] = namespaceInode(1);
  if (!ierr) {
    m.refInode.store(init);
    return;
  }
  // A sandbox or a hidden process 1: the tables this process reads are those of its own
  // namespace, so that namespace is the one containers differ from.
  auto [own, oerr] = namespaceInode(::getpid());
  if (oerr) return unavailable(core::Sprintf("%s; %s", ierr, oerr));
  noteOnce(m, core::Sprintf("network namespace of process 1 unreadable (%s); containers are told apart from "
                            "this process's own namespace",
                            ierr));
  m.refInode.store(own);
}

// Collects the addresses of the rows whose inode column is the given one.
struct matcher {
  // Keys and values both point into the rows given to the constructor, so that vector must outlive
  // the matcher and must not change meanwhile.
  std::unordered_multimap<std::string_view, const SocketRow*> byInode;
  explicit matcher(const std::vector<SocketRow>& rows) {
    byInode.reserve(rows.size());
    // Index 9 is the inode. It exists in each row because getSocketsData keeps only lines of ten
    // or more fields and netlinkListenRows builds exactly ten.
    for (const auto& r : rows) byInode.emplace(r[9], &r);
  }
  // Returns all rows of the inode so that callers can tell a unique match from an ambiguous one;
  // they accept only a single row.
  std::vector<const SocketRow*> find(std::string_view inode) const {
    std::vector<const SocketRow*> out;
    auto [a, b] = byInode.equal_range(inode);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
};

}  // namespace

// ---- Bindings -------------------------------------------------------------------------------------

std::string Bindings::String() const {
  if (Namespace.empty()) return joined(Bind);
  return Namespace + "@(" + joined(Bind) + ")";
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }

// All or nothing: one entry that yields no address empties the whole result, so a partly valid
// list is not mistaken for a complete one. With sortBinds an entry may expand to several
// addresses; without it each entry gives one and the order is kept.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& list, bool sortBinds) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    if (!sortBinds) {
      auto b = xnet::GetBindStr(entry);
      if (b.empty()) return {};
      out.push_back(std::move(b));
      continue;
    }
    auto bs = xnet::GetOrResolveBindStr(entry);
    if (bs.empty()) return {};
    for (auto& b : bs) out.push_back(std::move(b));
  }
  // Sorting makes equal sets of addresses give equal text, whatever order the descriptors or the
  // caller listed them in.
  if (sortBinds) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> NewBindings(const std::vector<std::string>& list, const std::string& ns, bool sortBinds) {
  auto binds = sanitizedBinds(list, sortBinds);
  if (binds.empty()) return std::nullopt;
  return Bindings{std::move(binds), ns};
}

std::optional<Bindings> ParseBindings(std::string_view text, bool sortBinds) {
  std::string label;
  std::string_view addrs = text;
  if (text.find('@') != std::string_view::npos) {
    auto at = text.find("@(");
    // An '@' must belong to exactly one "@(", so a stray '@' or a second group rejects the text.
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) return std::nullopt;
    std::string_view first = text.substr(0, at), second = text.substr(at + 2);
    // The label must not be empty, and at least one character must stand before the closing
    // parenthesis.
    if (first.empty() || second.size() < 2 || second.back() != ')') return std::nullopt;
    label = first;
    addrs = second.substr(0, second.size() - 1);
  }
  std::vector<std::string> list;
  std::size_t pos = 0;
  // Runs at least once and keeps empty pieces, so "a,,b" gives three entries; whether an entry is
  // acceptable is left to sanitizedBinds.
  for (;;) {
    auto comma = addrs.find(',', pos);
    list.emplace_back(addrs.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return NewBindings(list, label, sortBinds);
}

// ---- namespaces -----------------------------------------------------------------------------------

void EnableNamespaces() {
  // Stored before the attempt, so the wish stands even when support turns out to be unavailable.
  // On first use state() already makes the attempt, and the call below retries only if that left
  // refInode at 0.
  state().wanted.store(true);
  enableNamespaces(state());
}
void DisableNamespaces() {
  // Going through state() completes the first-use setup before the zero is stored, so that setup
  // cannot turn support on again afterwards.
  state().wanted.store(false);
  state().refInode.store(0);
}
bool NamespacesEnabled() { return state().refInode.load() != 0; }
bool NamespacesWanted() { return state().wanted.load(); }

// Turns a failure into 0, which the callers read as "namespace unknown".
std::uint64_t getNetNamespaceInode(int pid) { return namespaceInode(pid).first; }

// ---- socket tables --------------------------------------------------------------------------------

std::vector<SocketRow> getSocketsData(const std::string& path, bool listenOnly) {
  std::vector<SocketRow> rows;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An unopenable table is reported at debug level only and gives no rows, so callers see it as
    // a table without sockets.
    log::Debugln("Warning: unable to open", path, ":", PathError("open", path, errno));
    return rows;
  }
  LineReader r;
  r.GiveBuffer(kTableBuffer);
  r.Reset(fd);
  std::string header, line;
  // The first line holds the column titles. It is kept only for the warning below, and line
  // numbers there count from the first row after it.
  if (r.ReadLine(header)) {
    int lineNo = 0;
    auto handle = [&](const std::string& raw) {
      lineNo++;
      auto fs = fields(trim(raw));
      if (fs.size() >= 10) {
        // Column 3 is the socket state, and "0A" (10) is LISTEN. Testing it on the views avoids
        // copying strings for rows that would be dropped.
        if (listenOnly && fs[3] != "0A") return;
        rows.emplace_back(fs.begin(), fs.end());
        return;
      }
      if (fs.empty()) return;
      // One or two lone "0" fields are passed over without a warning.
      if (fs.size() <= 2 && std::all_of(fs.begin(), fs.end(), [](std::string_view f) { return f == "0"; })) return;
      std::vector<std::string> fv(fs.begin(), fs.end());
      log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, lineNo, raw, fv, header,
                 core::Error());
    };
    // A last line without its line feed may be cut short: it is not used.
    while (r.ReadLine(line) && r.LastHadNewline()) handle(line);
  }
  ::close(fd);
  return rows;
}

namespace {

// The listening rows of the namespaces read during the current rounds.
struct listenCache {
  // Guards both the round count and the map.
  std::mutex mu;
  int rounds = 0;
  std::map<std::uint64_t, std::vector<SocketRow>> byNamespace;
};
listenCache& listened() {
  static listenCache c;
  return c;
}

// Reads the real /proc whatever procRoot says, so callers ask only when procRoot is "/proc". The 0
// returned on failure makes onceInRound read without caching.
std::uint64_t ownNamespaceInode() {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// read() once per namespace while a round lasts (namespace 0: unknown, read every time).
std::vector<SocketRow> onceInRound(std::uint64_t ns, const std::function<std::vector<SocketRow>()>& read) {
  auto& c = listened();
  if (ns != 0) {
    std::lock_guard<std::mutex> l(c.mu);
    if (c.rounds > 0) {
      if (auto it = c.byNamespace.find(ns); it != c.byNamespace.end()) return it->second;
    }
  }
  // Read without holding the lock, so a slow table does not block other namespaces. Two threads
  // may then read the same namespace, and the later result replaces the earlier one.
  auto rows = read();
  if (ns != 0) {
    std::lock_guard<std::mutex> l(c.mu);
    // Tested again because the last round may have ended during the read; rows stored after that
    // would be handed out, out of date, in a later round.
    if (c.rounds > 0) c.byNamespace[ns] = rows;
  }
  return rows;
}

// The LISTEN rows of this process's namespace: from netlink, else from the tables.
std::vector<SocketRow> ownListenRows() {
  // Netlink describes the running kernel, so it fits only the real /proc. With any other root the
  // tables under that root are read, uncached.
  const bool real = procRoot.Get() == "/proc";
  return onceInRound(real ? ownNamespaceInode() : 0, [real] {
    if (real) {
      // An empty list from netlink is a valid answer (nothing listens); only a missing one leads
      // to the text tables.
      if (auto rows = netlinkListenRows()) return std::move(*rows);
    }
    return listenRows(procRoot.Get() + "/net");
  });
}

// The LISTEN rows of the namespace of process pid.
std::vector<SocketRow> processListenRows(int pid) {
  if (procRoot.Get() != "/proc") return listenRows(procPath(pid, "net"));
  const std::uint64_t ns = getNetNamespaceInode(pid);
  // A process in this process's own namespace has the same sockets, so it shares the rows and the
  // cache entry used for the host side.
  if (ns != 0 && ns == ownNamespaceInode()) return ownListenRows();
  return onceInRound(ns, [pid] { return listenRows(procPath(pid, "net")); });
}

}  // namespace

ListenRound::ListenRound() {
  std::lock_guard<std::mutex> l(listened().mu);
  // Counted, not flagged, so that rounds may nest or overlap between threads.
  listened().rounds++;
}

ListenRound::~ListenRound() {
  std::lock_guard<std::mutex> l(listened().mu);
  // The rows go only when the last open round ends; until then lookups may see sockets as they
  // were earlier in the round.
  if (--listened().rounds == 0) listened().byNamespace.clear();
}

// Asks the kernel for the IPv4 and then the IPv6 listeners, the same order as the text tables. Any
// failure discards the rows gathered so far and returns nothing, so the caller falls back to the
// tables instead of using half a list.
std::optional<std::vector<SocketRow>> netlinkListenRows() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::vector<SocketRow> rows;
  // On the heap: a buffer in thread-local storage would be part of every thread's stack.
  std::vector<struct nlmsghdr> storage(32 * 1024 / sizeof(struct nlmsghdr));
  // Storage made of headers rather than chars has the alignment the casts below need.
  char* buf = reinterpret_cast<char*>(storage.data());
  const std::size_t bufLen = storage.size() * sizeof(struct nlmsghdr);
  for (int family : {AF_INET, AF_INET6}) {
    // Header and request are sent as one message. The empty braces zero the fields not set below,
    // among them the socket ID.
    struct {
      struct nlmsghdr h;
      struct inet_diag_req_v2 r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.sdiag_family = static_cast<std::uint8_t>(family);
    req.r.sdiag_protocol = IPPROTO_TCP;
    // The mask has one bit per state, so state 10 is bit 10, or 0x400; the same state appears as
    // "0A" in the text tables.
    req.r.idiag_states = 1u << 10;  // TCP_LISTEN
    if (::send(fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
      ::close(fd);
      return std::nullopt;
    }
    // One dump may span several datagrams, so reading goes on until NLMSG_DONE. Stopping earlier
    // would leave replies queued that the next family's loop would take for its own.
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buf, bufLen, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return std::nullopt;
      }
      // NLMSG_NEXT also lowers n by the aligned length of the message, so n is the number of bytes
      // left and NLMSG_OK stops the walk at the end of the datagram.
      for (auto* h = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          ::close(fd);
          return std::nullopt;
        }
        // A message too short to hold the structure is skipped before any of its fields are read.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) continue;
        const auto* m = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state != 10) continue;
        // As the tables print it: each 32-bit word of the address as the host holds it in hex,
        // the port in host order.
        std::string addr;
        const int words = m->idiag_family == AF_INET ? 1 : 4;
        for (int i = 0; i < words; i++) addr += core::Sprintf("%08X", m->id.idiag_src[i]);
        addr += core::Sprintf(":%04X", ntohs(m->id.idiag_sport));
        // Ten columns in the order of the text table, so that the address at index 1, the state at
        // 3 and the inode at 9 are found where the other code looks. The remaining columns, apart
        // from the uid, are constant fillers.
        rows.push_back(SocketRow{"0:", addr, words == 1 ? "00000000:0000" : "00000000000000000000000000000000:0000",
                                 "0A", "00000000:00000000", "00:00000000", "00000000", std::to_string(m->idiag_uid),
                                 "0", std::to_string(m->idiag_inode)});
      }
    }
  }
  ::close(fd);
  return rows;
}

std::vector<SocketRow> GetAllSocketData() { return tables(procRoot.Get() + "/net", false); }
std::vector<SocketRow> GetProcessSocketData(int pid) { return tables(procPath(pid, "net"), false); }

core::Result<std::string> parseAddrFromProc(std::string_view column) {
  auto bad = [&] { return core::Result<std::string>{"", core::Error::New(core::Sprintf("invalid address %q", column))}; };
  auto colon = column.find(':');
  if (colon == std::string_view::npos || column.find(':', colon + 1) != std::string_view::npos) return bad();
  std::string_view hex = column.substr(0, colon), portHex = column.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return bad();
  std::uint8_t raw[16];
  for (std::size_t i = 0; i < hex.size() / 2; i++) {
    // from_chars stops at the first character that is no digit and still reports success, so "0G"
    // is caught only by checking that both characters were used.
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, raw[i], 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) return bad();
  }
  unsigned port = 0;
  auto [pp, pec] = std::from_chars(portHex.data(), portHex.data() + portHex.size(), port, 16);
  // At most four hex digits, which keeps the port within 65535.
  if (portHex.empty() || portHex.size() > 4 || pec != std::errc() || pp != portHex.data() + portHex.size()) {
    return bad();
  }
  // The kernel prints each 32-bit word of the address in host (little-endian) order.
  xnet::IP ip;
  ip.len = static_cast<std::uint8_t>(hex.size() / 2);
  for (std::size_t w = 0; w < ip.len; w += 4) {
    for (std::size_t k = 0; k < 4; k++) ip.b[w + k] = raw[w + 3 - k];
  }
  if (auto v4 = ip.To4()) return {core::Sprintf("%s:%d", v4->String(), port), {}};
  return {core::Sprintf("[%s]:%d", ip.String(), port), {}};
}

// ---- descriptors ----------------------------------------------------------------------------------

std::vector<std::string> getOpenFiles(int pid) {
  std::string dir = procPath(pid, "fd");
  auto [names, err] = sortedNames(dir);
  // A listing that broke off midway is still used; only one without any names is given up.
  if (err && names.empty()) {
    log::Warnf("Error opening %s:%v", dir, err);
    return {};
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto [target, lerr] = Readlink(dir + "/" + n);
    // A descriptor may be closed between the listing and this read, so a link that cannot be read
    // is left out without a message.
    if (!lerr) out.push_back(std::move(target));
  }
  return out;
}

// "socket:[12345]" gives "12345", while "pipe:[7]" gives an empty text. The number stays text
// because the matcher compares it with the table column as text.
std::string socketInode(std::string_view target) {
  constexpr std::string_view prefix = "socket:[";
  if (target.substr(0, prefix.size()) != prefix) return "";
  std::size_t i = prefix.size();
  std::size_t j = i;
  while (j < target.size() && std::isdigit(static_cast<unsigned char>(target[j]))) j++;
  if (j == i || j >= target.size() || target[j] != ']') return "";
  return std::string(target.substr(i, j - i));
}

// ---- containers -----------------------------------------------------------------------------------

namespace {

// Looks for marker in a cgroup text at a position above 0 on a line with a positive number
// before it; the rest of that line, or the reason for the failure (tag names the method).
core::Result<std::string> cgroupLine(const std::string& text, std::string_view marker, const std::string& tag) {
  // With marker ":devices:/docker/" the line "5:devices:/docker/ab" gives "ab". All of the text
  // between the start of the line and the marker must be the number.
  auto pos = text.find(marker);
  // Refusing position 0 also keeps pos - 1 below from wrapping around.
  if (pos == std::string::npos || pos == 0) return {"", core::Error::New("/" + tag + "/ not found")};
  auto lineStart = text.rfind('\n', pos - 1);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  std::string_view num = std::string_view(text).substr(lineStart, pos - lineStart);
  long n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n, 10);
  if (num.empty() || ec != std::errc() || p != num.data() + num.size() || n <= 0) {
    return {"", core::Error::New(tag + " parse LN")};
  }
  auto eol = text.find('\n', pos);
  // A line without its line feed may be incomplete, and so might the ID taken from it.
  if (eol == std::string::npos) return {"", core::Error::New(tag + " parse EOL")};
  auto from = pos + marker.size();
  return {text.substr(from, eol - from), {}};
}

// The container ID of a cgroup v2 line: "0::/system.slice/docker-<id>.scope" (also "libpod-"
// and "cri-containerd-" scopes, at any depth) or "0::/docker/<id>"; empty when there is none.
std::string cgroupV2ID(std::string_view text) {
  static constexpr std::string_view prefixes[] = {"docker-", "libpod-", "cri-containerd-"};
  static constexpr std::string_view scope = ".scope";
  auto isID = [](std::string_view id) { return id.size() == 64 && isHex(id); };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.substr(0, 3) != "0::") continue;
    // previous holds the path component before the current one. For "/docker/<id>" the components
    // are an empty one, "docker" and the ID, so the ID is accepted because "docker" precedes it.
    std::string_view path = line.substr(3), previous;
    while (!path.empty()) {
      auto slash = path.find('/');
      std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (previous == "docker" && isID(part)) return std::string(part);
      for (auto prefix : prefixes) {
        // The length test comes first because the subtractions after it are unsigned and would
        // wrap for a short component.
        if (part.size() > prefix.size() + scope.size() && part.substr(0, prefix.size()) == prefix &&
            part.substr(part.size() - scope.size()) == scope &&
            isID(part.substr(prefix.size(), part.size() - prefix.size() - scope.size()))) {
          return std::string(part.substr(prefix.size(), 64));
        }
      }
      previous = part;
    }
  }
  return "";
}

}  // namespace

// Text that ParseBindings rejects is split at commas without further checks, so the result holds
// at least one entry either way. A label is dropped when the text does parse.
std::vector<std::string> Addresses(std::string_view text) {
  if (auto b = ParseBindings(text, false)) return b->Bind;
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto comma = text.find(',', pos);
    out.emplace_back(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// Sources are tried in order: HOSTNAME in the environment, a docker cgroup line, a cgroup v2 line,
// an lxc line. The first usable one gives the label, "HN=" plus 12 hex digits or "LX=" plus a
// name; the reasons of the failed ones are collected into the final error.
core::Result<std::string> getContainerName(int pid) {
  auto& m = state();
  if (m.refInode.load() == 0) return {"", core::Error::New("no NS support")};
  std::string reasons;
  auto [env, eerr] = ReadFile(procPath(pid, "environ"));
  if (eerr) {
    reasons += "environ not found";
  } else {
    bool found = false;
    std::size_t pos = 0;
    while (pos < env.size() && !found) {
      auto nul = env.find('\0', pos);
      std::string_view entry = std::string_view(env).substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
      pos = nul == std::string::npos ? env.size() : nul + 1;
      if (entry.substr(0, 9) != "HOSTNAME=") continue;
      // The first HOSTNAME entry decides; if it is unsuitable, later ones are not looked at and
      // the cgroup file is tried next.
      found = true;
      auto value = trim(entry.substr(9));
      // Twelve hex digits are the hostname docker gives a container by default: the start of its
      // ID.
      if (value.size() == 12 && isHex(value)) return {"HN=" + lower(value), {}};
      reasons += "invalid environ.HOSTNAME " + std::string(value);
    }
    if (!found) reasons += "environ.HOSTNAME not found ";
  }
  reasons += "; ";
  auto [cgroup, cerr] = ReadFile(procPath(pid, "cgroup"));
  if (cerr) return {"", core::Error::New(reasons + "cgroup not found")};

  if (auto [id, err] = cgroupLine(cgroup, ":devices:/docker/", "docker"); err) {
    // Hosts with the unified hierarchy (cgroup v2) name the container in the one "0::" line.
    if (auto v2 = cgroupV2ID(cgroup); !v2.empty()) return {"HN=" + lower(v2.substr(0, 12)), {}};
    reasons += err.text();
  } else if (id.size() != 64) {
    reasons += "docker id expected len 64: " + id;
  } else if (!isHex(id)) {
    reasons += "docker id invalid hex: " + id;
  } else {
    // Cut to 12 digits so the label equals the one a default HOSTNAME gives, whichever source was
    // readable.
    return {"HN=" + lower(id.substr(0, 12)), {}};
  }

  reasons += "; ";
  auto [rest, lerr] = cgroupLine(cgroup, ":devices:/lxc/", "lxc");
  if (lerr) return {"", core::Error::New(reasons + lerr.text())};
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return {"", core::Error::New(reasons + "lxc parse no '/' suffix: " + rest)};
  // For "web/system.slice/x" the slash is at 3, the 14 characters from there match, and the name
  // is "web".
  if (rest.compare(slash, 14, "/system.slice/") != 0) {
    return {"", core::Error::New(reasons + "lxc invalid suffix: " + rest)};
  }
  std::string name(trim(std::string_view(rest).substr(0, slash)));
  // These characters have a meaning in texts such as "LX=name@(addr:port,addr:port)", so a name
  // containing one could not be told from its surroundings.
  if (name.find_first_of("@=:,") != std::string::npos || m.aliases.count(lower(name)) != 0) {
    return {"", core::Error::New(reasons + "lxc invalid id: " + name + " suffix: " + rest)};
  }
  return {"LX=" + name, {}};
}

// ---- lookups --------------------------------------------------------------------------------------

std::vector<SocketRow> getListenSockets(int pid) {
  auto rows = processListenRows(pid);
  matcher match(rows);
  std::vector<SocketRow> kept;
  for (const auto& target : getOpenFiles(pid)) {
    auto inode = socketInode(target);
    if (inode.empty()) continue;
    auto found = match.find(inode);
    if (found.empty()) continue;
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, found.size(), inode);
    // Several rows with one inode leave the address undecided, so the socket is skipped.
    if (found.size() != 1) continue;
    const auto& col = (*found[0])[1];
    // Parsed only to drop rows with a bad address; the raw row is what gets kept.
    auto [addr, err] = parseAddrFromProc(col);
    if (err) {
      log::Debugf("GLS error parsing TCP address: %v", col);
      continue;
    }
    log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, inode, addr);
    kept.push_back(*found[0]);
  }
  return kept;
}

std::optional<Bindings> getProcessBindingsNS(int pid, bool quiet, bool sortBinds) {
  // Loaded once, so the test, the comparison and the log line all use the same value even if
  // support is switched meanwhile.
  auto ref = state().refInode.load();
  if (ref == 0) return std::nullopt;
  auto inode = getNetNamespaceInode(pid);
  // A process in the reference namespace is not in a container of its own as far as the network
  // goes, so it has no label.
  if (inode == 0 || inode == ref) return std::nullopt;
  auto [label, err] = getContainerName(pid);
  if (err) {
    if (!quiet) log::Warnf("Cannot retrieve container name:%s", err);
    return std::nullopt;
  }
  std::vector<std::string> addrs;
  for (const auto& row : getListenSockets(pid)) {
    auto [addr, perr] = parseAddrFromProc(row[1]);
    if (perr) {
      if (!quiet) log::Warnf("pid %d error parsing TCP address: %v", pid, row[1]);
      continue;
    }
    if (!quiet) log::Debugf("pid %d inode %d(!=%d) binding %s", pid, inode, ref, addr);
    addrs.push_back(std::move(addr));
  }
  return NewBindings(addrs, label, sortBinds);
}

// Recomputes the container bindings of each numeric entry under procRoot and compares them as
// text. sortBinds must match the setting b was built with, or the same addresses could come out in
// another order or form.
std::vector<int> getBindingsPIDs(const Bindings& b, bool sortBinds) {
  std::vector<int> pids;
  auto [names, err] = sortedNames(procRoot.Get());
  (void)err;
  auto want = b.String();
  for (const auto& n : names) {
    int pid = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), pid, 10);
    // Names such as "self" fail to parse, and one such as "12ab" parses only in part; both are
    // passed over.
    if (ec != std::errc() || p != n.data() + n.size()) continue;
    // Quiet, because most processes scanned this way are not the one asked about and their
    // failures would fill the log.
    if (String(getProcessBindingsNS(pid, true, sortBinds)) == want) pids.push_back(pid);
  }
  return pids;
}

std::optional<Bindings> GetProcessBindings(int pid, int ppid, const std::string& name, bool sortBinds) {
  if (pid == 0) return std::nullopt;
  auto hostRows = ownListenRows();
  std::vector<SocketRow> nsRows;
  if (NamespacesEnabled()) nsRows = processListenRows(pid);
  // Without listeners on either side no descriptor can match, so the scan of the process's links
  // is saved.
  if (hostRows.empty() && nsRows.empty()) return std::nullopt;

  bool verbose = log::GetLevel() >= log::VERBOSE;
  std::string report = core::Sprintf("GPB found %d listeners, %d for [%s] pid %d (ppid %d):", hostRows.size(),
                                     nsRows.size(), name.empty() ? "?" : name, pid, ppid);
  log::LogLevel level = log::INFO;
  bool output = verbose;
  std::vector<std::string> hostList, nsList;
  // The matchers point into hostRows and nsRows, which therefore stay unchanged until the end of
  // the function.
  matcher hostMatch(hostRows), nsMatch(nsRows);

  // Adds the address to list only when exactly one row has the inode. A match, parsed or not,
  // marks the report for output, and a parse failure raises it to a warning.
  auto against = [&](const matcher& match, const std::string& target, const std::string& inode, const char* tag,
                     std::vector<std::string>& list) {
    auto found = match.find(inode);
    if (found.size() != 1) {
      if (verbose) report += core::Sprintf(" {%sfile %q inode %s sockets %d}", tag, target, inode, found.size());
      return;
    }
    const auto& row = *found[0];
    auto [addr, err] = parseAddrFromProc(row[1]);
    if (err) {
      report += core::Sprintf(" {%sfile %q inode %s error parsing TCP addr %q / %v}", tag, target, inode, row[1], row);
      level = log::WARN;
    } else {
      report += core::Sprintf(" {%sfile %q inode %s addr %q}", tag, target, inode, addr);
      list.push_back(std::move(addr));
    }
    output = true;
  };

  for (const auto& target : getOpenFiles(pid)) {
    auto inode = socketInode(target);
    if (inode.empty()) continue;
    if (!hostRows.empty()) against(hostMatch, target, inode, "", hostList);
    // Host addresses take precedence: once one is found, the namespace rows are no longer
    // searched, and nsList is used only while hostList is empty.
    if (!nsRows.empty() && hostList.empty()) against(nsMatch, target, inode, "NS ", nsList);
  }

  if (hostList.empty() && !nsList.empty()) {
    if (auto b = getProcessBindingsNS(pid, false, sortBinds)) {
      auto c = NewBindings(nsList, b->Namespace, sortBinds);
      // b comes from a second pass over the descriptors and tables, so a difference means that the
      // sockets changed in between or were read differently, and neither list is returned. Both
      // passes keep one address per descriptor; removing duplicates in only one would make them
      // differ.
      if (String(b) != String(c)) {
        log::Warnf("%s binding %q does not match %q", report, b->String(), String(c));
        return std::nullopt;
      }
      auto pids = getBindingsPIDs(*b, sortBinds);
      // The text must lead back to this one process. Forked workers that share a listening socket,
      // for instance, give the same text for each pid, so the count is above 1 and nothing is
      // returned.
      if (pids.size() == 1 && pids[0] == pid) {
        log::Writef(level, "%s OK", report);
        return b;
      }
      log::Warnf("%s expected a single pid (%d) to match %q, but got %d: %v", report, pid, b->String(), pids.size(),
                 pids);
      return std::nullopt;
    }
  }
  if (output || level == log::WARN) log::Writef(level, "%s", report);
  return NewBindings(hostList, "", sortBinds);
}

std::string GetProcessBindingsText(int pid, int ppid, const std::string& name, bool sortBinds) {
  return String(GetProcessBindings(pid, ppid, name, sortBinds));
}

// ---- I/O counters ---------------------------------------------------------------------------------

void LineReader::Reset(int fd) {
  // Starts on a new descriptor but keeps the buffer. The descriptor still belongs to the caller,
  // who closes it.
  fd_ = fd;
  start_ = end_ = 0;
  eof_ = false;
  lastNewline_ = true;
  err_ = {};
}

// Returns lines without their line feed: "a\nb" gives "a", then "b" with lastNewline_ false, then
// false. The unread bytes are those from start_ up to end_.
bool LineReader::ReadLine(std::string& line) {
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_));
    if (nl != nullptr) {
      auto n = static_cast<std::size_t>(nl - (buf_.data() + start_));
      line.assign(buf_.data() + start_, n);
      start_ += n + 1;
      lastNewline_ = true;
      return true;
    }
    // After the end or a read error, bytes left without a line feed are handed out once as a last
    // line; the next call finds nothing and returns false.
    if (eof_ || err_) {
      if (start_ == end_) return false;
      line.assign(buf_.data() + start_, end_ - start_);
      start_ = end_;
      lastNewline_ = false;
      return true;
    }
    if (start_ > 0) {
      // Moves the unfinished line to the front so the next read has the rest of the buffer to
      // itself. memmove is needed because the two ranges may overlap.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // After the move, a full buffer means one line fills it without a line feed. Its bytes are
    // dropped and reading ends.
    if (end_ == buf_.size()) {
      err_ = core::Error::New("token too long");
      start_ = end_ = 0;
      return false;
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = SyscallError("read", errno);
      // Goes round once more so that the branch above can hand out what was read before the error.
      continue;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    end_ += static_cast<std::size_t>(n);
  }
}

core::Result<ioStats> ReadIOStats(int pid, LineReader& reader) {
  std::string path = procPath(pid, "io");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, PathError("open", path, errno)};
  // A buffer is allotted only to a reader that has none, so one reader passed in for many pids
  // reuses it.
  if (!reader.HasBuffer()) reader.GiveBuffer(4096);
  reader.Reset(fd);
  ioStats st;
  std::pair<std::string_view, std::uint64_t*> keys[] = {
      {"rchar", &st.Rchar},         {"wchar", &st.Wchar},           {"syscr", &st.Syscr},
      {"syscw", &st.Syscw},         {"read_bytes", &st.ReadBytes}, {"write_bytes", &st.WriteBytes},
      {"cancelled_write_bytes", &st.CancelledWriteBytes}};
  int counted = 0;
  std::string raw;
  core::Error err;
  while (reader.ReadLine(raw)) {
    auto line = trim(raw);
    auto sep = line.find(": ");
    // Needs a key before and a value after ": ". For "read_bytes: 4096" sep is 10 and the value
    // starts at 12.
    if (sep == std::string_view::npos || sep < 1 || sep + 2 >= line.size()) continue;
    auto value = line.substr(sep + 2);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v, 10);
    if (ec != std::errc() || p != value.data() + value.size()) {
      // One malformed number discards the whole reading, so callers do not get a mix of fresh
      // counters and zeros.
      err = core::Error::New(core::Sprintf("strconv.ParseUint: parsing %q: %s", value,
                                           ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      break;
    }
    auto key = line.substr(0, sep);
    for (auto& [k, field] : keys) {
      if (k == key) {
        *field = v;
        counted++;
      }
    }
  }
  ::close(fd);
  if (err) return {{}, err};
  // Without a single known key the zeros in st would look like a real reading, so this is an
  // error. Unknown keys alongside known ones are simply ignored.
  if (counted == 0) return {{}, core::Error::New("failed to parse any IO counters")};
  return {st, {}};
}

// ---- descriptor counts ----------------------------------------------------------------------------

bool fastDescriptorCount() { return state().fastCount; }

// Counts the entries of the process's fdinfo directory. Any failure gives 0, so a caller cannot
// tell an unreadable process from one without descriptors.
int getFileDescriptorCount(int pid) {
  int fd = ::open(procPath(pid, "fdinfo/").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (fastDescriptorCount()) {
    int n = getDentCount(fd);
    ::close(fd);
    return n;
  }
  // From here on the stream owns fd and closedir closes it; only when fdopendir fails does fd have
  // to be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  int n = 0;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") n++;
    errno = 0;
  }
  // A listing that broke off counts as 0, not as a partial count, which matches what getDentCount
  // does.
  if (errno != 0) n = 0;
  ::closedir(d);
  return n;
}

}  // namespace orv::sys::ps
