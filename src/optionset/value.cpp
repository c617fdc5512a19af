// Text rules of the option kinds and the value objects.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/format.h"
#include "optionset/optionset.h"

namespace orv::optionset {
namespace {

// Setting bit 0x20 folds ASCII capitals onto small letters. It also changes many other characters,
// so the result is only meaningful when compared with letters, as the callers here do.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or a base prefix and a digit).
bool underscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes while "_1" fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    // In hex, 'e' is a digit, but in a decimal number it is not, which makes "1_e5" fail.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore still pending at the end had no digit after it, as in "12_".
  return saw != '_';
}

// Copying bytes avoids assumptions about the alignment of p; T must be trivially copyable.
template <class T>
T load(void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Only these exact spellings count; mixed case such as "tRUE" gives ErrParse.
core::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {false, {}};
  return {false, ErrParse};
}

// Takes the base from the prefix, with a bare leading zero meaning octal: "010" is 8 and "08" is
// an error. A sign is rejected. On ErrRange the value is the largest that fits in bits, which
// ParseInt relies on.
core::Result<std::uint64_t> ParseUint(std::string_view s0, int bits) {
  if (s0.empty()) return {0, ErrParse};
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" also lands here; the loop then has nothing to read and the result stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  const std::uint64_t maxVal = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // Smallest n for which n * base no longer fits in 64 bits.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {0, ErrParse};
    }
    if (d >= base) return {0, ErrParse};
    if (n >= cutoff) return {maxVal, ErrRange};
    n *= base;
    std::uint64_t n1 = n + d;
    // The first test catches wraparound of the addition, the second a narrower limit: "4294967296"
    // with 32 bits yields 4294967295 and ErrRange.
    if (n1 < n || n1 > maxVal) return {maxVal, ErrRange};
    n = n1;
  }
  // Checks the untrimmed text, because the rule needs to see the prefix that s has lost.
  if (underscores && !underscoreOK(s0)) return {0, ErrParse};
  return {n, {}};
}

// Strips one sign and leaves the magnitude to ParseUint. bits must be from 1 to 64, since it sets
// a shift below.
core::Result<std::int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return {0, ErrParse};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto [un, err] = ParseUint(s, bits);
  // ErrRange passes through here because its clamped magnitude lets the checks below choose the
  // signed limit.
  if (err && err != ErrRange) return {0, ErrParse};
  // The negative side reaches one further: with 32 bits the cutoff is 2147483648, accepted after a
  // minus but out of range without one.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) return {static_cast<std::int64_t>(cutoff - 1), ErrRange};
  // Builds the minimum in two steps, since negating 2^63 directly would not fit in a signed 64-bit
  // value.
  if (neg && un > cutoff) return {-static_cast<std::int64_t>(cutoff - 1) - 1, ErrRange};
  if (err) return {0, err};
  // Unsigned negation is well defined even for a magnitude of 2^63, which has no positive signed
  // counterpart.
  return {neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un), {}};
}

core::Result<double> ParseFloat(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return {0, ErrParse};
  // Special values, in any case: "inf" and "infinity" with an optional sign, "nan" without one.
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string low;
  for (char c : body) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low == "inf" || low == "infinity") {
    double inf = std::numeric_limits<double>::infinity();
    return {neg ? -inf : inf, {}};
  }
  // Equal sizes mean that no sign was removed; a signed "nan" goes on and fails at its first
  // letter.
  if (low == "nan" && body.size() == s.size()) return {std::numeric_limits<double>::quiet_NaN(), {}};
  // The number proper: digits, at most one point, an exponent; hex needs a 'p' exponent.
  bool hex = low.size() > 2 && low[0] == '0' && low[1] == 'x';
  std::string clean;
  bool underscores = false;
  bool digits = false;
  // Filters the alphabet and drops underscores, which strtod does not understand. Order is left to
  // strtod: "1.2.3" passes this loop but is refused later.
  for (std::size_t i = 0; i < low.size(); i++) {
    char c = low[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    bool ok;
    if (c >= '0' && c <= '9') {
      ok = digits = true;
    } else if (c == '.' || c == '+' || c == '-') {
      ok = true;
    } else if (hex) {
      ok = (i == 1 && c == 'x') || (c >= 'a' && c <= 'f') || c == 'p';
    } else {
      ok = c == 'e';
    }
    if (!ok) return {0, ErrParse};
    clean += c;
  }
  if (!digits) return {0, ErrParse};
  // strtod would take "0x1f" without an exponent, so that form has to be refused here; "0x1p4" is
  // 16.
  if (hex && clean.find('p') == std::string::npos) return {0, ErrParse};
  if (underscores && !underscoreOK(s0)) return {0, ErrParse};
  if (neg) clean.insert(clean.begin(), '-');
  // strtod does not reset errno on success, so an old ERANGE would be mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // Stopping before the end means that only a leading part was a number.
  if (end != clean.c_str() + clean.size()) return {0, ErrParse};
  // ERANGE can also signal underflow. Only overflow is an error: "1e400" gives infinity with
  // ErrRange, while "1e-400" is accepted as a value at or near zero.
  if (errno == ERANGE && std::isinf(v)) return {v, ErrRange};
  return {v, {}};
}

// Writes the shortest digits that read back as the same double, choosing the notation by the
// decimal exponent.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci is "[-]d[.ddd]e[+-]XX": find the decimal exponent.
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  // Fixed notation covers exponents -4 to 5: 123456 stays "123456", 1000000 becomes "1e+06" and
  // 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The kind decides how the untyped pointer is read, so it must match the variable's real type.
// Unsupported kinds give an empty text.
std::string ValueText(const VarRef& var) {
  void* p = var.ptr();
  switch (var.kind()) {
    case Kind::Bool:
      return load<bool>(p) ? "true" : "false";
    case Kind::Int:
      return std::to_string(load<std::int32_t>(p));
    case Kind::Int64:
      return std::to_string(load<std::int64_t>(p));
    case Kind::Uint:
      return std::to_string(load<std::uint32_t>(p));
    case Kind::Uint64:
      return std::to_string(load<std::uint64_t>(p));
    case Kind::Float:
      return FormatFloat(load<double>(p));
    case Kind::String:
      return *static_cast<std::string*>(p);
    case Kind::Duration:
      return core::FormatDuration(*static_cast<core::Duration*>(p));
    case Kind::Object:
      return var.object()->String();
    case Kind::Unsupported:
      break;
  }
  return "";
}

// Built-in kinds are parsed first and stored only on success, so bad text leaves the variable as
// it was and a clamped range value is never written. Object kinds apply their own rules in Set.
core::Error SetValue(const VarRef& var, const std::string& text) {
  void* p = var.ptr();
  switch (var.kind()) {
    case Kind::Bool: {
      auto [v, err] = ParseBool(text);
      if (err) return err;
      store(p, v);
      return {};
    }
    case Kind::Int: {
      auto [v, err] = ParseInt(text, 32);
      if (err) return err;
      // The narrowing loses nothing, because ParseInt was limited to 32 bits.
      store(p, static_cast<std::int32_t>(v));
      return {};
    }
    case Kind::Int64: {
      auto [v, err] = ParseInt(text, 64);
      if (err) return err;
      store(p, v);
      return {};
    }
    case Kind::Uint: {
      auto [v, err] = ParseUint(text, 32);
      if (err) return err;
      store(p, static_cast<std::uint32_t>(v));
      return {};
    }
    case Kind::Uint64: {
      auto [v, err] = ParseUint(text, 64);
      if (err) return err;
      store(p, v);
      return {};
    }
    case Kind::Float: {
      auto [v, err] = ParseFloat(text);
      if (err) return err;
      store(p, v);
      return {};
    }
    case Kind::String:
      *static_cast<std::string*>(p) = text;
      return {};
    case Kind::Duration: {
      auto [d, err] = core::ParseDuration(text);
      // The duration parser's own error is replaced, so callers see the same ErrParse as for other
      // malformed values.
      if (err) return ErrParse;
      *static_cast<core::Duration*>(p) = d;
      return {};
    }
    case Kind::Object:
      return var.object()->Set(text);
    case Kind::Unsupported:
      break;
  }
  return ErrParse;
}

// Replaces the earlier list rather than adding to it. Empty pieces are skipped, so "a,,b," gives
// "a" and "b"; spaces are kept. The old list is gone even when ErrEmptyList is returned.
core::Error StringSlice::Set(const std::string& text) {
  values_.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) values_.push_back(text.substr(start, comma - start));
    // With no comma left this moves start past the size, which ends the loop.
    start = comma + 1;
  }
  if (values_.empty()) return ErrEmptyList;
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < values_.size(); i++) {
    if (i) out += ',';
    out += values_[i];
  }
  return out;
}

// Membership is tested before the assignment, so a refused text keeps the current choice.
core::Error StringChoose::Set(const std::string& text) {
  if (!choices_.count(text)) return ErrNotAllowed;
  current_ = text;
  return {};
}

// Yields 0 when the current text is not among the choices, which looks the same as a choice mapped
// to 0.
int StringChoose::Value() const {
  auto it = choices_.find(current_);
  return it == choices_.end() ? 0 : it->second;
}

// The first selection wins: once one is made, later calls succeed without examining their text or
// changing anything.
core::Error Bundle::Set(const std::string& text) {
  if (!selected_.empty()) return {};
  if (!values_.count(text)) return core::Errorf("unknown bundle value %q", text);
  selected_ = text;
  return {};
}

// Expands the selected bundle into names and values; the map is empty while nothing is selected.
// If a name repeats, its last entry wins.
std::map<std::string, std::string> Bundle::Get() const {
  std::map<std::string, std::string> out;
  auto it = values_.find(selected_);
  if (selected_.empty() || it == values_.end()) return out;
  for (const auto& entry : it->second) {
    // Splits at the first '=', so "a=b=c" maps "a" to "b=c", and an entry without one becomes
    // "true".
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      out[entry] = "true";
    } else {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace orv::optionset
