/*
 * Turns records into frames and back, and converts the typed requests and answers to and from
 * records. ToRecord gives a Record, which Encoder::Write sends; at the other end Decoder::Read
 * returns a Record, which From checks and unpacks. Encoder and Decoder each keep a table of the
 * types seen on their stream, and the two tables agree only while the frames are read completely
 * and in the order written. One Encoder and one Decoder therefore belong to a stream from its
 * first byte to its last.
 */
#include "procclient/wire.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "sys/errors.h"

namespace orv::procclient::wire {

// Returned when the stream ends before the first byte of the header or of a frame length; an end
// at any other point is "truncated record".
const core::Error ErrClosed = core::Error::Fixed("stream closed");

namespace {

// In bytes. The Decoder holds type and field names to it, and Write the type name.
constexpr std::size_t kMaxName = 255;
// Well within the single byte that carries the field count.
constexpr std::size_t kMaxFields = 32;

// The numbers are the positions of the alternatives in Value. Reordering that variant would still
// compile but would put the wrong letters on the wire.
char kindOf(const Value& v) {
  switch (v.index()) {
    case 0: return 'i';
    case 1: return 'b';
    case 2: return 's';
    default: return 'L';
  }
}

// Lowest byte first whatever the machine's own order: 1000 is 0x3E8 and becomes E8 03 00 00.
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void putStr(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

std::string frame(const std::string& payload) {
  std::string out;
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// Reads the parts of one frame, each checked against what is left.
class cursor {
 public:
  // Keeps a view, not a copy, so the frame's bytes must outlive the cursor.
  explicit cursor(std::string_view p) : p_(p) {}
  bool done() const { return p_.empty(); }
  bool u8(std::uint8_t& v) {
    if (p_.empty()) return false;
    v = static_cast<std::uint8_t>(p_[0]);
    p_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (p_.size() < 4) return false;
    v = 0;
    // The inner cast to an unsigned byte matters where char is signed: E8 would otherwise widen to
    // FFFFFFE8 and spoil the higher bytes.
    for (int i = 0; i < 4; i++) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(p_[i])) << (8 * i);
    p_.remove_prefix(4);
    return true;
  }
  bool i64(std::int64_t& v) {
    if (p_.size() < 8) return false;
    std::uint64_t u = 0;
    for (int i = 0; i < 8; i++) u |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p_[i])) << (8 * i);
    v = static_cast<std::int64_t>(u);
    p_.remove_prefix(8);
    return true;
  }
  // After a failure the length may already be used up, so a cursor is of no further use once a
  // read returns false; the callers give up there.
  bool str(std::string& s, std::size_t max = std::string::npos) {
    std::uint32_t n = 0;
    // u32 has removed the four length bytes, so n is compared with what follows them, before
    // anything is copied.
    if (!u32(n) || n > p_.size() || n > max) return false;
    s.assign(p_.substr(0, n));
    p_.remove_prefix(n);
    return true;
  }
  std::size_t left() const { return p_.size(); }

 private:
  std::string_view p_;
};

core::Error malformed(const char* what) { return core::Error::New(std::string("malformed record: ") + what); }

}  // namespace

// ---- Encoder --------------------------------------------------------------------------------------

std::string Encoder::Encode(const Record& r) {
  std::string out;
  // The header goes out together with the first record, so an Encoder that writes nothing sends
  // nothing.
  if (!headerSent_) {
    out += kMagic;
    out += static_cast<char>(kVersion);
    headerSent_ = true;
  }
  // One letter for each field in order, for instance "iisb" for GetProcessBindingsArgs. It is kept
  // with the type so that Write can compare later records with it.
  std::string kinds;
  for (const auto& f : r.fields) kinds += kindOf(f.second);
  auto it = types_.find(r.type);
  if (it == types_.end()) {
    // Numbers start at 1 and follow the order of first use. They travel as one byte, which is why
    // Write puts a bound on the number of types.
    auto id = static_cast<std::uint8_t>(types_.size() + 1);
    it = types_.emplace(r.type, std::make_pair(id, kinds)).first;
    std::string d = "D";
    d += static_cast<char>(id);
    putStr(d, r.type);
    d += static_cast<char>(r.fields.size());
    for (const auto& f : r.fields) {
      putStr(d, f.first);
      d += kindOf(f.second);
    }
    // The description must come before the value, since the Decoder refuses a value whose type
    // number it does not know.
    out += frame(d);
  }
  std::string v = "V";
  v += static_cast<char>(it->second.first);
  for (const auto& [name, value] : r.fields) {
    switch (value.index()) {
      case 0: {
        // Going through the unsigned type sends the two's complement form: -5 becomes FB followed
        // by seven FF bytes.
        auto u = static_cast<std::uint64_t>(std::get<std::int64_t>(value));
        for (int i = 0; i < 8; i++) v += static_cast<char>((u >> (8 * i)) & 0xff);
        break;
      }
      case 1: v += static_cast<char>(std::get<bool>(value) ? 1 : 0); break;
      case 2: putStr(v, std::get<std::string>(value)); break;
      default: {
        const auto& list = std::get<std::vector<std::string>>(value);
        putU32(v, static_cast<std::uint32_t>(list.size()));
        for (const auto& s : list) putStr(v, s);
      }
    }
  }
  return out + frame(v);
}

core::Error Encoder::Write(const Record& r) {
  // These checks come before Encode, so a refused record neither sends bytes nor changes the
  // encoder's state.
  if (r.type.empty() || r.type.size() > kMaxName || r.fields.size() > kMaxFields || types_.size() >= 255) {
    return core::Error::New(core::Sprintf("record type %q cannot be encoded", r.type));
  }
  // The peer reads later values by the first description, so a record with other kinds would be
  // misread there.
  if (auto it = types_.find(r.type); it != types_.end()) {
    std::string kinds;
    for (const auto& f : r.fields) kinds += kindOf(f.second);
    if (kinds != it->second.second) return core::Error::New(core::Sprintf("record type %q changed its fields", r.type));
  }
  // Encode marks the header and the type as sent before a byte is written. After a failed write
  // the stream cannot be taken up again with this Encoder.
  std::string bytes = Encode(r);
  // A peer that has gone away must give EPIPE, not end this process: SIGPIPE is held back in
  // this thread during the write and a pending one is taken away afterwards.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  core::Error err;
  std::size_t done = 0;
  // A pipe may take only part of the bytes in one call; the loop goes on from where the last write
  // stopped.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sys::SyscallError("write", errno);
      // If the caller had SIGPIPE blocked already, a pending one may be its own, so it is left
      // alone.
      if (errno == EPIPE && !sigismember(&old, SIGPIPE)) {
        struct timespec zero = {0, 0};
        // The zero timeout makes this return at once when no signal is pending, for example
        // because SIGPIPE is ignored. The loop repeats only after an interruption.
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// ---- Decoder --------------------------------------------------------------------------------------

core::Error Decoder::readFull(char* buf, std::size_t n, bool atBoundary,
                              const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  // Reads exactly n bytes or fails. It asks for no more than is still needed, so nothing of the
  // next frame is taken and no buffer has to be kept between calls.
  std::size_t got = 0;
  while (got < n) {
    // With a deadline, each read waits for poll first, so that it does not block past the deadline
    // on a silent peer; without one, read itself blocks.
    if (deadline) {
      // The time left is worked out anew in each round and cut to whole milliseconds, so less than
      // one millisecond counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return core::Error::New("timed out waiting for a record");
      struct pollfd p = {fd_, POLLIN, 0};
      // The cap of 60000 keeps a distant deadline within poll's int; when a wait ends without
      // data, the loop simply checks the deadline again.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return sys::SyscallError("poll", errno);
      if (r == 0) continue;
    }
    ssize_t k = ::read(fd_, buf + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return sys::SyscallError("read", errno);
    // Two of the four length bytes followed by the end is a truncated record; no byte at all at a
    // boundary is an orderly close.
    if (k == 0) return got == 0 && atBoundary ? ErrClosed : core::Error::New("truncated record");
    got += static_cast<std::size_t>(k);
  }
  return {};
}

// The deadline is a point in time shared by all the reads of one call, so a peer sending byte by
// byte cannot stretch it.
core::Result<Record> Decoder::Read(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!headerRead_) {
    char h[5];
    // A peer that exits before sending anything gives ErrClosed here, not a header error.
    if (auto err = readFull(h, sizeof h, true, deadline)) return {{}, err};
    if (std::string_view(h, 4) != kMagic) return {{}, malformed("bad stream header")};
    if (static_cast<std::uint8_t>(h[4]) != kVersion) {
      return {{}, core::Error::New(core::Sprintf("unsupported stream version %d", static_cast<std::uint8_t>(h[4])))};
    }
    headerRead_ = true;
  }
  for (;;) {
    char lenBytes[4];
    if (auto err = readFull(lenBytes, 4, true, deadline)) return {{}, err};
    std::uint32_t len = 0;
    for (int i = 0; i < 4; i++) len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(lenBytes[i])) << (8 * i);
    if (len == 0) return {{}, malformed("empty frame")};
    // Checked before the payload is allocated, so a false length cannot claim up to 4 GiB of
    // memory. A frame of exactly maxFrame_ bytes is accepted.
    if (len > maxFrame_) {
      return {{}, core::Error::New(core::Sprintf("record of %d bytes exceeds the limit of %d", len, maxFrame_))};
    }
    std::string payload(len, '\0');
    // Not a boundary: once a length has been read, an end of stream is an error even before the
    // first payload byte.
    if (auto err = readFull(payload.data(), len, false, deadline)) return {{}, err};
    if (payload[0] == 'D') {
      if (auto err = takeDescription(std::string_view(payload).substr(1))) return {{}, err};
      // A description is no result of its own; the loop goes on to the value that should follow.
      continue;
    }
    if (payload[0] == 'V') return takeValue(std::string_view(payload).substr(1));
    return {{}, malformed("unknown frame kind")};
  }
}

core::Error Decoder::takeDescription(std::string_view payload) {
  cursor c(payload);
  std::uint8_t id = 0, n = 0;
  typeDesc d;
  // Read in the order Encode writes them: number, name, field count. The limits on name and count
  // keep a description small whatever the frame limit is.
  if (!c.u8(id) || !c.str(d.name, kMaxName) || d.name.empty() || !c.u8(n) || n > kMaxFields) {
    return malformed("bad type description");
  }
  for (int i = 0; i < n; i++) {
    std::string name;
    std::uint8_t kind = 0;
    if (!c.str(name, kMaxName) || !c.u8(kind)) return malformed("bad field description");
    if (kind != 'i' && kind != 'b' && kind != 's' && kind != 'L') return malformed("unknown field kind");
    d.fields.emplace_back(std::move(name), static_cast<char>(kind));
  }
  if (!c.done()) return malformed("trailing bytes after a type description");
  // emplace does not replace an entry. Accepting a second description of the same number would
  // change how later values are read.
  if (!types_.emplace(id, std::move(d)).second) return malformed("type described twice");
  return {};
}

core::Result<Record> Decoder::takeValue(std::string_view payload) {
  cursor c(payload);
  std::uint8_t id = 0;
  if (!c.u8(id)) return {{}, malformed("no type number")};
  auto it = types_.find(id);
  if (it == types_.end()) return {{}, malformed("value of an undescribed type")};
  Record r;
  r.type = it->second.name;
  // The frame carries no names or kinds, so the stored description alone decides how the bytes are
  // split.
  for (const auto& [name, kind] : it->second.fields) {
    bool ok = false;
    switch (kind) {
      case 'i': {
        std::int64_t v = 0;
        ok = c.i64(v);
        // Appended even when the read failed; the check after the switch then discards the whole
        // record.
        r.fields.emplace_back(name, v);
        break;
      }
      case 'b': {
        std::uint8_t v = 0;
        // Only 0 and 1 are booleans; a 2 is refused rather than taken as true.
        ok = c.u8(v) && v <= 1;
        r.fields.emplace_back(name, v == 1);
        break;
      }
      case 's': {
        std::string v;
        ok = c.str(v);
        r.fields.emplace_back(name, std::move(v));
        break;
      }
      default: {
        std::uint32_t count = 0;
        std::vector<std::string> list;
        // Each text takes at least its 4 length bytes: a count beyond that is a lie.
        ok = c.u32(count) && count <= c.left() / 4;
        // Stops at the first text that does not fit, so a bad list grows by at most one empty
        // entry.
        for (std::uint32_t i = 0; ok && i < count; i++) {
          std::string s;
          ok = c.str(s);
          list.push_back(std::move(s));
        }
        r.fields.emplace_back(name, std::move(list));
      }
    }
    if (!ok) return {{}, malformed("bad field value")};
  }
  // Left-over bytes mean that the two sides disagree about the layout, so the value is refused
  // although its fields could be read.
  if (!c.done()) return {{}, malformed("trailing bytes after a value")};
  return {std::move(r), {}};
}

// ---- records --------------------------------------------------------------------------------------

namespace {

// Checks the record's type; the helper's error record becomes an error.
core::Error expectType(const Record& r, const char* type) {
  if (r.type == type) return {};
  // A refusal without a Message still gives an error, with nothing after the prefix.
  if (r.type == kError) return core::Error::New("orv-proc: " + r.Get<std::string>("Message").value_or(""));
  return core::Error::New(core::Sprintf("unexpected record %q, want %q", r.type, type));
}

// A field of the wrong kind is an error; a missing one keeps its zero value.
template <class T>
bool take(const Record& r, const char* name, T& out, core::Error& err) {
  // The field is found by name, not by position, so the order may differ and unknown fields are
  // passed over.
  for (const auto& [n, v] : r.fields) {
    if (n != name) continue;
    if (auto* p = std::get_if<T>(&v)) {
      out = *p;
      return true;
    }
    err = core::Error::New(core::Sprintf("field %s of %s has the wrong kind", name, r.type));
    return false;
  }
  // True also when the field is absent, so the caller's chain goes on to the next field and out
  // keeps its default.
  return true;
}

}  // namespace

Record GetVersionResponse::ToRecord() const {
  return {kGetVersionResponse, {{"Version", Version}, {"BuildVersion", BuildVersion}}};
}

core::Result<GetVersionResponse> GetVersionResponse::From(const Record& r) {
  GetVersionResponse out;
  core::Error err = expectType(r, kGetVersionResponse);
  // The chain stops at the first bad field, so err names that one. On error, fields taken earlier
  // may already be set in out; the caller must look at the error first.
  if (!err && take(r, "Version", out.Version, err)) take(r, "BuildVersion", out.BuildVersion, err);
  return {out, err};
}

Record GetProcessBindingsArgs::ToRecord() const {
  // The names must match those in From exactly: a misspelt one would not be reported but leave the
  // default on the other side.
  return {kGetProcessBindingsArgs, {{"Pid", Pid}, {"Ppid", Ppid}, {"NameForLog", NameForLog}, {"SortBinds", SortBinds}}};
}

core::Result<GetProcessBindingsArgs> GetProcessBindingsArgs::From(const Record& r) {
  GetProcessBindingsArgs out;
  core::Error err = expectType(r, kGetProcessBindingsArgs);
  if (!err && take(r, "Pid", out.Pid, err) && take(r, "Ppid", out.Ppid, err) && take(r, "NameForLog", out.NameForLog, err)) {
    take(r, "SortBinds", out.SortBinds, err);
  }
  return {out, err};
}

Record GetProcessBindingsResponse::ToRecord() const {
  return {kGetProcessBindingsResponse, {{"Bind", Bind}, {"Namespace", Namespace}}};
}

core::Result<GetProcessBindingsResponse> GetProcessBindingsResponse::From(const Record& r) {
  GetProcessBindingsResponse out;
  core::Error err = expectType(r, kGetProcessBindingsResponse);
  if (!err && take(r, "Bind", out.Bind, err)) take(r, "Namespace", out.Namespace, err);
  return {out, err};
}

Record GetProcessExesArgs::ToRecord() const { return {kGetProcessExesArgs, {{"Pids", Pids}}}; }

core::Result<GetProcessExesArgs> GetProcessExesArgs::From(const Record& r) {
  GetProcessExesArgs out;
  core::Error err = expectType(r, kGetProcessExesArgs);
  if (!err) take(r, "Pids", out.Pids, err);
  return {out, err};
}

Record GetProcessExesResponse::ToRecord() const { return {kGetProcessExesResponse, {{"Exe", Exe}}}; }

core::Result<GetProcessExesResponse> GetProcessExesResponse::From(const Record& r) {
  GetProcessExesResponse out;
  core::Error err = expectType(r, kGetProcessExesResponse);
  if (!err) take(r, "Exe", out.Exe, err);
  return {out, err};
}

// The field name is the one expectType looks for when it turns this record into an error.
Record ErrorRecord(const std::string& message) { return {kError, {{"Message", message}}}; }

}  // namespace orv::procclient::wire
