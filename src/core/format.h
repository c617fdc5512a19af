// Printf-style formatting with the verbs and quoting rules our messages are written in:
//   %s %v %d %q %x %X %t %f %e %g %c %o %b %p %% and %w (in Errorf), flags "-+# 0",
//   widths and precisions ("%-27s", "%5d", "%.2f", "%*d").
// %q quotes text with double quotes and backslash escapes; %v of a list prints "[a b c]", of a
// map "map[k:v ...]" with sorted keys. Durations print in their compact form ("1m30s"), errors as
// their text, types with a String() member through it. Mistakes show in the output the way the
// formatter reports them ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=1)").
// SprintfEscaped is Sprintf for text that comes from outside (the log's operands): every text an
// operand prints has its control characters and invalid UTF-8 escaped (EscapeControls), so that
// a value can never end a line or send a terminal sequence; the format text itself is kept.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace orv::core {

struct FmtSpec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
  bool escape = false;  // texts printed with %s/%v are escaped (EscapeControls)
};

namespace fmtdetail {

void padTo(std::string& out, std::string_view body, const FmtSpec& spec);
void fmtBool(std::string& out, const FmtSpec& spec, bool v);
void fmtInt(std::string& out, const FmtSpec& spec, std::int64_t v, const char* typeName);
void fmtUint(std::string& out, const FmtSpec& spec, std::uint64_t v, const char* typeName);
void fmtFloat(std::string& out, const FmtSpec& spec, double v, const char* typeName);
void fmtString(std::string& out, const FmtSpec& spec, std::string_view v);
void fmtBytes(std::string& out, const FmtSpec& spec, std::string_view v);
void fmtPointer(std::string& out, const FmtSpec& spec, const void* p);
void fmtBadVerb(std::string& out, const FmtSpec& spec, const char* typeName, std::string_view value);
std::string durationText(std::chrono::nanoseconds d);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFormat = requires(const T& t, std::string& out, const FmtSpec& s) { t.Format(out, s); };
template <class T>
concept Range = requires(const T& t) {
  t.begin();
  t.end();
} && !std::is_convertible_v<T, std::string_view>;
template <class T>
concept MapLike = Range<T> && requires { typename T::key_type; typename T::mapped_type; };

template <class T>
struct isDuration : std::false_type {};
template <class R, class P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
void formatValue(std::string& out, const FmtSpec& spec, const T& v);

template <class T>
void formatList(std::string& out, const FmtSpec& spec, const T& v) {
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ' ';
    first = false;
    formatValue(out, spec, e);
  }
  out += ']';
}

template <class T>
void formatMap(std::string& out, const FmtSpec& spec, const T& v) {
  using K = typename T::key_type;
  std::vector<const typename T::value_type*> items;
  for (const auto& e : v) items.push_back(&e);
  if constexpr (requires(const K& a, const K& b) { a < b; }) {
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  out += "map[";
  bool first = true;
  for (auto* e : items) {
    if (!first) out += ' ';
    first = false;
    formatValue(out, spec, e->first);
    out += ':';
    formatValue(out, spec, e->second);
  }
  out += ']';
}

template <class T>
void formatValue(std::string& out, const FmtSpec& spec, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (HasFormat<D>) {
    v.Format(out, spec);
  } else if constexpr (std::is_same_v<D, bool>) {
    fmtBool(out, spec, v);
  } else if constexpr (std::is_same_v<D, char>) {
    fmtInt(out, spec, static_cast<unsigned char>(v), "uint8");
  } else if constexpr (std::is_enum_v<D>) {
    fmtInt(out, spec, static_cast<std::int64_t>(v), "int");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    fmtInt(out, spec, v, sizeof(D) == 8 ? "int64" : "int");
  } else if constexpr (std::is_integral_v<D>) {
    fmtUint(out, spec, v, sizeof(D) == 8 ? "uint64" : sizeof(D) == 1 ? "uint8" : "uint32");
  } else if constexpr (std::is_floating_point_v<D>) {
    fmtFloat(out, spec, static_cast<double>(v), sizeof(D) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_same_v<D, Error>) {
    if (!v && (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'w')) {
      padTo(out, "<nil>", spec);
    } else {
      fmtString(out, spec, v.text());
    }
  } else if constexpr (isDuration<D>::value) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
      fmtInt(out, spec, ns.count(), "time.Duration");
    } else {
      fmtString(out, spec, durationText(ns));
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        fmtString(out, spec, "<nil>");
        return;
      }
    }
    fmtString(out, spec, std::string_view(v));
  } else if constexpr (HasString<D>) {
    fmtString(out, spec, v.String());
  } else if constexpr (isOptional<D>::value) {
    if (v) {
      formatValue(out, spec, *v);
    } else {
      padTo(out, "<nil>", spec);
    }
  } else if constexpr (std::is_same_v<D, std::vector<std::uint8_t>>) {
    if (spec.verb == 'x' || spec.verb == 'X' || spec.verb == 's' || spec.verb == 'q') {
      fmtBytes(out, spec, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    } else {
      formatList(out, spec, v);
    }
  } else if constexpr (MapLike<D>) {
    formatMap(out, spec, v);
  } else if constexpr (Range<D>) {
    formatList(out, spec, v);
  } else if constexpr (std::is_pointer_v<D>) {
    fmtPointer(out, spec, static_cast<const void*>(v));
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it a String() or Format() member");
  }
}

struct Arg {
  const void* ptr;
  void (*fn)(std::string&, const FmtSpec&, const void*);
  bool isInt;  // usable as a * width or precision
  long long intValue;
  const Error* error;  // set when the operand is an Error (for %w)
};

template <class T>
Arg makeArg(const T& v) {
  Arg a{&v, [](std::string& out, const FmtSpec& s, const void* p) { formatValue(out, s, *static_cast<const T*>(p)); },
        false, 0, nullptr};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    a.isInt = true;
    a.intValue = static_cast<long long>(v);
  }
  if constexpr (std::is_same_v<T, Error>) a.error = &v;
  return a;
}

std::string vformat(std::string_view fmt, const Arg* args, std::size_t n, const Error** wrapped,
                    bool escape = false);

}  // namespace fmtdetail

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return fmtdetail::vformat(fmt, nullptr, 0, nullptr);
  } else {
    const fmtdetail::Arg list[] = {fmtdetail::makeArg(args)...};
    return fmtdetail::vformat(fmt, list, sizeof...(A), nullptr);
  }
}

// An error whose text is the formatted message; the operand printed with %w becomes its cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const Error* wrapped = nullptr;
  std::string text;
  if constexpr (sizeof...(A) == 0) {
    text = fmtdetail::vformat(fmt, nullptr, 0, &wrapped);
  } else {
    const fmtdetail::Arg list[] = {fmtdetail::makeArg(args)...};
    text = fmtdetail::vformat(fmt, list, sizeof...(A), &wrapped);
  }
  return wrapped ? Error::Wrap(std::move(text), *wrapped) : Error::New(std::move(text));
}

// Sprintf with every operand's text escaped as EscapeControls does; the format text is kept as it is.
template <class... A>
std::string SprintfEscaped(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return fmtdetail::vformat(fmt, nullptr, 0, nullptr, true);
  } else {
    const fmtdetail::Arg list[] = {fmtdetail::makeArg(args)...};
    return fmtdetail::vformat(fmt, list, sizeof...(A), nullptr, true);
  }
}

// Text of one value in its default form (as %v prints it).
template <class T>
std::string ToString(const T& v) {
  std::string out;
  fmtdetail::formatValue(out, FmtSpec{}, v);
  return out;
}

// Double-quoted text with backslash escapes; what %q prints for a text.
std::string Quote(std::string_view s);

// The text with what could end a line or drive a terminal shown escaped, everything else as it
// is: line feed, carriage return and tab as \n, \r, \t, other C0 controls and DEL as \xNN,
// C1 controls (U+0080 to U+009F) as \u00NN, and each byte that is not valid UTF-8 as \xNN.
// Backslashes stay as they are, so ordinary text (paths, messages) reads unchanged.
std::string EscapeControls(std::string_view s);
// The same, appended to out.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace orv::core
