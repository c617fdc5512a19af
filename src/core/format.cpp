/*
 * Formats text in the printf manner: vformat walks the format string, collects flags, width,
 * precision and verb into a FmtSpec, and hands it with the next argument to that argument's own
 * function. The fmt functions turn one value into text according to the verb and pad the result to
 * the width. Mistakes such as a missing argument do not fail; they leave a marker starting with %!
 * in the output. Quoting, precision and escaping share one UTF-8 decoder, so all three treat a
 * malformed byte as a unit of its own.
 */
#include "core/format.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/duration.h"

namespace orv::core {
namespace fmtdetail {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes, so "é", two bytes long, counts as one.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for an
// invalid byte.
std::pair<std::int32_t, int> decodeRune(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  int len;
  std::int32_t cp;
  std::int32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of s is invalid; testing it here keeps the loop below inside the
  // view.
  if (i + len > s.size()) return {-1, 1};
  for (int k = 1; k < len; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 = 0xE9,
    // which is é.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode. The bytes C0 80 decode to 0,
  // below the two-byte minimum of 0x80, so the first of them is reported as invalid on its own.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

void appendRune(std::string& out, std::uint32_t cp) {
  // Surrogates and values beyond Unicode have no valid UTF-8 form, so the replacement character is
  // written instead.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Tells quoteRune what it may copy when asciiOnly is off. Controls, the soft hyphen, the byte
// order mark and the line and paragraph separators are refused, since a reader would not see them
// or they would break the line.
bool isPrintRune(std::int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) return false;
  return true;
}

void quoteRune(std::string& out, std::int32_t cp, int width, char quote, bool asciiOnly) {
  // Escapes only the quote in use: inside double quotes an apostrophe stays as it is.
  if (cp == quote || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (asciiOnly ? (cp >= 0x20 && cp < 0x7F) : isPrintRune(cp)) {
    appendRune(out, static_cast<std::uint32_t>(cp));
    return;
  }
  char buf[16];
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  (void)width;
  if (cp < 0x20 || cp == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  out += buf;
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (cp < 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else {
      quoteRune(out, cp, len, quote, asciiOnly);
    }
    // len is 1 for an invalid byte, so decoding resumes at the very next one and no input is
    // skipped.
    i += static_cast<std::size_t>(len);
  }
  out += quote;
  return out;
}

// Compares the width with bytes, so body has to be ASCII. For -42 with the zero flag and width 6,
// three zeros go in behind the sign and give -00042.
void padNumber(std::string& out, std::string body, const FmtSpec& spec) {
  // Zero padding goes after the sign; a precision or a minus flag turns it off.
  if (spec.zero && !spec.minus && spec.width > 0 && static_cast<int>(body.size()) < spec.width) {
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(signLen, static_cast<std::size_t>(spec.width) - body.size(), '0');
    out += body;
    return;
  }
  FmtSpec s = spec;
  s.zero = false;
  padTo(out, body, s);
}

// Collects digits from the lowest up and reverses them at the end: 10 in base 8 yields 2, then 1,
// and returns 12. Zero is handled apart because the loop would leave an empty string.
std::string digits(std::uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    s += d[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  }
  return {s.rbegin(), s.rend()};
}

// Takes sign and magnitude apart, so one path serves signed and unsigned values of the full 64
// bits. asSigned is read only when neg is true, to show the value after a bad verb.
void fmtInteger(std::string& out, const FmtSpec& spec, bool neg, std::uint64_t mag, std::int64_t asSigned,
                const char* typeName) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (spec.verb) {
    case 'd': case 'v': break;
    case 'x': base = 16; if (spec.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (spec.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (spec.sharp) prefix = "0"; break;
    case 'b': base = 2; break;
    case 'c': {
      std::string s;
      appendRune(s, static_cast<std::uint32_t>(neg ? 0xFFFD : mag));
      padTo(out, s, spec);
      return;
    }
    case 'q': {
      std::string s;
      std::int32_t cp = neg || mag > 0x10FFFF ? 0xFFFD : static_cast<std::int32_t>(mag);
      s += '\'';
      quoteRune(s, cp, 4, '\'', spec.plus);
      s += '\'';
      padTo(out, s, spec);
      return;
    }
    default:
      fmtBadVerb(out, spec, typeName, neg ? std::to_string(asSigned) : std::to_string(mag));
      return;
  }
  std::string num = digits(mag, base, upper);
  // Precision is a least number of digits, without sign or prefix: 42 with precision 5 becomes
  // 00042.
  if (spec.prec >= 0 && static_cast<int>(num.size()) < spec.prec) num.insert(0, spec.prec - num.size(), '0');
  // With precision 0 the value 0 has no digits at all, though a requested sign or prefix is still
  // written.
  if (spec.prec == 0 && mag == 0) num.clear();
  // Sign, base prefix and digits, appended in that order.
  std::string body;
  if (neg) {
    body += '-';
  } else if (spec.plus) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  body += prefix;
  body += num;
  FmtSpec s = spec;
  // A given precision turns zero padding off: 5 under %08.3d becomes 005 behind five spaces.
  if (spec.prec >= 0) s.zero = false;
  padNumber(out, std::move(body), s);
}

}  // namespace

// Width counts characters, not bytes, and longer text is never cut: "é" in width 3 gets two fill
// characters. The minus flag wins over zero, so left-aligned text is followed by spaces.
void padTo(std::string& out, std::string_view body, const FmtSpec& spec) {
  std::size_t n = runeCount(body);
  if (spec.width <= 0 || n >= static_cast<std::size_t>(spec.width)) {
    out += body;
    return;
  }
  std::size_t pad = static_cast<std::size_t>(spec.width) - n;
  if (spec.minus) {
    out += body;
    out.append(pad, ' ');
  } else {
    out.append(pad, spec.zero ? '0' : ' ');
    out += body;
  }
}

// The marker shows verb, type and value, as in %!d(bool=true). Only the value is escaped on
// request.
void fmtBadVerb(std::string& out, const FmtSpec& spec, const char* typeName, std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += typeName;
  out += '=';
  if (spec.escape) {
    AppendEscaped(out, value);
  } else {
    out += value;
  }
  out += ')';
}

void fmtBool(std::string& out, const FmtSpec& spec, bool v) {
  if (spec.verb == 't' || spec.verb == 'v') {
    padTo(out, v ? "true" : "false", spec);
  } else {
    fmtBadVerb(out, spec, "bool", v ? "true" : "false");
  }
}

void fmtInt(std::string& out, const FmtSpec& spec, std::int64_t v, const char* typeName) {
  // Negates in unsigned arithmetic, because the smallest int64 has no positive counterpart; this
  // way it gives 2^63 without signed overflow.
  std::uint64_t mag = v < 0 ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  fmtInteger(out, spec, v < 0, mag, v, typeName);
}

void fmtUint(std::string& out, const FmtSpec& spec, std::uint64_t v, const char* typeName) {
  fmtInteger(out, spec, false, v, 0, typeName);
}

void fmtFloat(std::string& out, const FmtSpec& spec, double v, const char* typeName) {
  char buf[512];
  std::string body;
  char verb = spec.verb;
  if (verb == 'v' && spec.prec < 0) {
    // Shortest representation; exponent form for very small or large magnitudes.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto epos = sci.find('e');
    // The exponent picks the form: 123456 has exponent 5 and prints as 123456, while 1234567 has 6
    // and prints as 1.234567e+06. Infinity and NaN contain no e, get 0 here and are caught by name
    // next.
    int exp = epos == std::string::npos ? 0 : std::atoi(sci.c_str() + epos + 1);
    if (sci == "inf" || sci == "-inf" || sci == "nan" || sci == "-nan") {
      body = sci == "inf" ? "+Inf" : sci == "-inf" ? "-Inf" : "NaN";
    } else if (exp < -4 || exp >= 6) {
      body = sci;
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      body.assign(buf, r.ptr);
    }
    if (spec.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(body.begin(), '+');
    padNumber(out, std::move(body), spec);
    return;
  }
  // A v that gets this far has a precision: 3.14159 under %.3v becomes 3.14.
  if (verb == 'v') verb = 'g';
  if (verb != 'f' && verb != 'F' && verb != 'e' && verb != 'E' && verb != 'g' && verb != 'G') {
    std::snprintf(buf, sizeof buf, "%g", v);
    fmtBadVerb(out, spec, typeName, buf);
    return;
  }
  // Width and the zero and minus flags are left out of the format for snprintf, because padNumber
  // applies them afterwards.
  std::string f = "%";
  if (spec.plus) f += '+';
  if (spec.space) f += ' ';
  if (spec.sharp) f += '#';
  if (spec.prec >= 0) {
    f += '.';
    f += std::to_string(spec.prec);
  }
  f += verb;
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  padNumber(out, buf, spec);
}

void fmtString(std::string& out, const FmtSpec& spec, std::string_view v) {
  switch (spec.verb) {
    case 's': case 'v': case 'w': {
      if (spec.prec >= 0) {
        // Precision counts characters.
        std::size_t i = 0;
        int n = 0;
        // i moves by whole sequences, so the cut never splits a character: "héllo" with precision
        // 2 keeps three bytes.
        while (i < v.size() && n < spec.prec) {
          i += static_cast<std::size_t>(decodeRune(v, i).second);
          n++;
        }
        v = v.substr(0, i);
      }
      // Escaping comes after the precision cut and before padding, so a newline counts as one
      // character for the precision but as two for the width.
      if (spec.escape) {
        padTo(out, EscapeControls(v), spec);
      } else {
        padTo(out, v, spec);
      }
      return;
    }
    case 'q':
      padTo(out, quoteWith(v, '"', spec.plus), spec);
      return;
    case 'x': case 'X':
      fmtBytes(out, spec, v);
      return;
    default:
      fmtBadVerb(out, spec, "string", v);
  }
}

// s and q go to fmtString, which sends x and X here; the two sets do not overlap, so the calls
// cannot circle. Verbs other than these, v included, print lower-case hex.
void fmtBytes(std::string& out, const FmtSpec& spec, std::string_view v) {
  if (spec.verb == 's' || spec.verb == 'q') {
    fmtString(out, spec, v);
    return;
  }
  const char* d = spec.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (unsigned char c : v) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  padTo(out, s, spec);
}

// The verb matters only for a null pointer, which prints <nil> under v and 0x0 otherwise; other
// pointers print in hex.
void fmtPointer(std::string& out, const FmtSpec& spec, const void* p) {
  if (p == nullptr) {
    padTo(out, spec.verb == 'v' ? "<nil>" : "0x0", spec);
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  padTo(out, buf, spec);
}

std::string durationText(std::chrono::nanoseconds d) { return FormatDuration(d); }

// args must hold n entries. Each conversion takes the next one, after those that a * took for
// width or precision. wrapped may be null. escape is passed on for argument values, while the
// literal text of fmt is copied as it is.
std::string vformat(std::string_view fmt, const Arg* args, std::size_t n, const Error** wrapped, bool escape) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      std::size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    spec.escape = escape;
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '0') {
        // An earlier minus blocks zero and a later one clears it, so both orders of the two flags
        // give left alignment with spaces.
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    auto readNum = [&](int& target) {
      if (i < fmt.size() && fmt[i] == '*') {
        i++;
        if (argi < n && args[argi].isInt) {
          long long w = args[argi].intValue;
          // Comparing addresses tells width from precision. A width of -5 from an argument means
          // the minus flag with width 5, so 42 prints as 42 and three spaces.
          if (&target == &spec.width && w < 0) {
            spec.minus = true;
            spec.zero = false;
            w = -w;
          }
          target = static_cast<int>(w);
        } else {
          out += "%!(BADWIDTH)";
        }
        // Counted even when the argument is absent or not an integer. argi can therefore pass n,
        // so the later tests compare with >= and < and not for equality.
        argi++;
        return;
      }
      int v = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (fmt[i] - '0');
        // Capped after each digit, so v * 10 stays well inside int however many digits follow.
        if (v > 1000000) v = 1000000;
        i++;
      }
      target = v;
    };
    readNum(spec.width);
    if (i < fmt.size() && fmt[i] == '.') {
      i++;
      readNum(spec.prec);
      // A point without digits, or a negative precision from an argument, means 0.
      if (spec.prec < 0) spec.prec = 0;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    // Takes no argument; flags, width and precision in front of it have no effect on the output.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (spec.verb == 'w') {
      // Only the first error is kept, and *wrapped must be null on entry to be set. The pointer is
      // the argument's own, so that error has to outlive the caller's use of it.
      if (wrapped && a.error && !*wrapped) *wrapped = a.error;
      spec.verb = 'v';
    }
    a.fn(out, spec, a.ptr);
  }
  if (argi < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; k++) {
      if (k > argi) out += ", ";
      FmtSpec extra;
      extra.escape = escape;
      args[k].fn(out, extra, args[k].ptr);
    }
    out += ')';
  }
  return out;
}

}  // namespace fmtdetail

std::string Quote(std::string_view s) { return fmtdetail::quoteWith(s, '"', false); }

// Makes control characters and malformed bytes visible and copies the rest, including other
// non-ASCII text. Unlike Quote, it leaves backslashes and quotes as they are.
void AppendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The common case: a run of printable ASCII, copied at once.
    std::size_t j = i;
    while (j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x7F) break;
      j++;
    }
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    auto [cp, len] = fmtdetail::decodeRune(s, i);
    char buf[16];
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp >= 0x80 && cp < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
    }
    i += static_cast<std::size_t>(len);
  }
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

}  // namespace orv::core
