/*
 * Turns a programSpec into self-describing frames and back. The writer builds the type
 * description, when still due, and the value frame in one buffer and hands both over in a single
 * write. The reader takes frame after frame, stores descriptions, and returns at the first value
 * frame, decoded by the description that precedes it. Both keep state between calls, so one writer
 * and one reader must serve a stream from its beginning.
 */
#include "agent/report.h"

#include "core/format.h"

namespace orv::agent {
namespace {

namespace file = provider::file;

constexpr char kTypeFrame = 'T';
constexpr char kValueFrame = 'V';
constexpr std::uint8_t kText = 1;
constexpr const char* kTypeName = "programSpec";

// High byte first: 0x0102 is appended as 01 02. The casts keep only the low eight bits of each
// shifted value.
void putU16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
void putU32(std::string& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
// Meant for short names, since the prefix can express at most 65535 bytes; field values get a
// 32-bit length in Write instead.
void putStr(std::string& b, const std::string& s) {
  putU16(b, static_cast<std::uint16_t>(s.size()));
  b += s;
}
// The length counts the payload alone, without the five header bytes.
std::string frame(char kind, const std::string& payload) {
  std::string b;
  b.push_back(kind);
  putU32(b, static_cast<std::uint32_t>(payload.size()));
  return b + payload;
}

// A cursor over a frame's payload.
class cursor {
 public:
  // Holds the payload by reference, so the string must outlive the cursor. The fixed-size reads
  // and bytes() check what is left first and move nothing when they fail.
  explicit cursor(const std::string& p) : p_(p) {}
  bool u8(std::uint8_t* v) {
    if (left() < 1) return false;
    *v = static_cast<std::uint8_t>(p_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t* v) {
    if (left() < 2) return false;
    *v = static_cast<std::uint16_t>((byte(0) << 8) | byte(1));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t* v) {
    if (left() < 4) return false;
    *v = (std::uint32_t(byte(0)) << 24) | (std::uint32_t(byte(1)) << 16) | (std::uint32_t(byte(2)) << 8) | byte(3);
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, std::string* out) {
    if (left() < n) return false;
    out->assign(p_, pos_, n);
    pos_ += n;
    return true;
  }
  // When the text is cut short, its length prefix has already been consumed, so a failed frame has
  // to be given up, as Read does.
  bool str(std::string* out) {
    std::uint16_t n;
    return u16(&n) && bytes(n, out);
  }
  // Cannot wrap below zero, because pos_ advances only after a check against this value.
  std::size_t left() const { return p_.size() - pos_; }

 private:
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the higher
  // bits. The caller must have checked left().
  unsigned byte(std::size_t i) const { return static_cast<unsigned char>(p_[pos_ + i]); }
  const std::string& p_;
  std::size_t pos_ = 0;
};

// Fills exactly n bytes; ErrEOF when nothing at all could be read and atStart is set.
core::Error readFull(file::Reader& r, char* buf, std::size_t n, bool atStart) {
  std::size_t got = 0;
  while (got < n) {
    auto [k, err] = r.Read(buf + got, n - got);
    got += k;
    // Tested before err, so a read that delivers the last bytes together with an error or end of
    // stream still succeeds.
    if (got == n) break;
    // A read of nothing without an error also counts as the end. For a five-byte header, a stream
    // ending after 0 bytes gives ErrEOF, after 3 bytes ErrUnexpectedEOF.
    if (err == file::ErrEOF || (!err && k == 0)) return got == 0 && atStart ? file::ErrEOF : file::ErrUnexpectedEOF;
    if (err) return err;
  }
  return {};
}

}  // namespace

core::Error reportWriter::Write(const programSpec& spec) {
  std::string out;
  if (!described_) {
    std::string t;
    putStr(t, kTypeName);
    // The count and the order of names must match the values written below. This payload takes 43
    // bytes: 13 for the type name, 2 for the count, and 6, 12 and 10 for the fields.
    putU16(t, 3);
    for (const char* name : {"Sum", "SumSha256", "Version"}) {
      putStr(t, name);
      t.push_back(static_cast<char>(kText));
    }
    out += frame(kTypeFrame, t);
  }
  std::string v;
  for (const std::string* s : {&spec.Sum, &spec.SumSha256, &spec.Version}) {
    putU32(v, static_cast<std::uint32_t>(s->size()));
    v += *s;
  }
  out += frame(kValueFrame, v);
  auto [n, err] = file::WriteString(w_, out);
  (void)n;
  if (err) return err;
  // Set only after a successful write; otherwise the next call sends the description again.
  described_ = true;
  return {};
}

core::Error reportReader::Read(programSpec* out) {
  for (;;) {
    char head[5];
    if (auto err = readFull(r_, head, sizeof head, true)) return err;
    std::uint32_t len = 0;
    for (int i = 1; i < 5; i++) len = (len << 8) | static_cast<unsigned char>(head[i]);
    // Checked before the payload is allocated, so a bad length cannot demand up to 4 GiB. A length
    // of exactly kMaxReportFrame passes.
    if (len > kMaxReportFrame) return core::Errorf("frame of %d bytes exceeds the limit of %d", len, kMaxReportFrame);
    std::string payload(len, '\0');
    if (len > 0) {
      if (auto err = readFull(r_, payload.data(), len, false)) return err;
    }
    cursor c(payload);
    if (head[0] == kTypeFrame) {
      std::string name;
      std::uint16_t count = 0;
      // Each field takes at least its name's length and its kind: a count beyond that is a lie,
      // refused before anything is allocated for it.
      if (!c.str(&name) || !c.u16(&count) || count > c.left() / 3) {
        return core::Error::New("malformed type description");
      }
      std::vector<field> fields(count);
      for (auto& f : fields) {
        if (!c.str(&f.name) || !c.u8(&f.kind)) return core::Error::New("malformed type description");
      }
      // A repeated description replaces the earlier one, and the latest one read governs the
      // values that follow.
      types_[name] = std::move(fields);
      current_ = name;
      continue;
    }
    if (head[0] != kValueFrame) return core::Errorf("unknown frame kind 0x%02x", static_cast<unsigned char>(head[0]));
    auto it = types_.find(current_);
    if (it == types_.end()) return core::Error::New("value before its type description");
    if (current_ != kTypeName) return core::Errorf("type mismatch: got %s, want %s", current_, kTypeName);
    // Filled locally, so a malformed value leaves the caller's record untouched.
    programSpec spec;
    for (const auto& f : it->second) {
      std::uint32_t n = 0;
      std::string value;
      if (!c.u32(&n) || !c.bytes(n, &value)) return core::Errorf("malformed value of field %s", f.name);
      // The bytes are consumed before the kind is looked at, which keeps the cursor aligned with
      // the next field.
      if (f.kind != kText) continue;  // a kind this reader does not know: skipped
      if (f.name == "Sum") {
        spec.Sum = std::move(value);
      } else if (f.name == "SumSha256") {
        spec.SumSha256 = std::move(value);
      } else if (f.name == "Version") {
        spec.Version = std::move(value);
      }
    }
    *out = std::move(spec);
    return {};
  }
}

}  // namespace orv::agent
