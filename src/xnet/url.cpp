/*
 * Splits URL texts into their parts, codes and decodes query strings, and hides credentials in
 * URLs that are to be shown. ParseURL cuts off the fragment and hands the rest to parse, which
 * takes scheme, query, authority and path in that order; the order decides which part a delimiter
 * belongs to. Host, user information, path and fragment are percent-decoded, while the query stays
 * raw for ParseQuery. The functions that hide credentials work on the plain text, so they also
 * serve for URLs that failed to parse.
 */
#include "xnet/url.h"

#include <cctype>

#include "core/format.h"

namespace orv::xnet {

namespace {

// Empty or ":" followed by digits; with named, also a service name ("mysql", "ms-sql-s").
bool validOptionalPort(std::string_view p, bool named = false) {
  // No port at all is valid, and so is a lone ":", because the loop then has nothing to reject.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c >= '0' && c <= '9') continue;
    if (named && (std::isalpha(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) continue;
    return false;
  }
  return true;
}

std::pair<std::string_view, std::string_view> splitHostPortLoose(std::string_view hp) {
  // Both results are views into the argument, so that text must outlive them. "[::1]:443" gives
  // "::1" and "443". For "[::1]" the text after the last colon is "1]", which is no port, so just
  // the brackets are removed.
  std::string_view host = hp, port;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon), true)) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

// Returns -1 for anything but a hex digit, which unescape turns into an error.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Colon and brackets are allowed because parseHost passes the host with its port and IPv6
// brackets. Bytes from 0x80 up pass, so names in UTF-8 need no escaping.
bool hostCharOK(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// Percent-decoding; in host mode only the characters a host may hold are accepted.
core::Result<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read; "%4" at the end of the text fails here. "%41"
      // gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return {"", core::Errorf("invalid URL escape %q", s.substr(i, 3))};
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return {"", core::Errorf("invalid URL escape %q", s.substr(i, 3))};
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (host && !hostCharOK(c)) return {"", core::Errorf("invalid character %q in host name", std::string(1, c))};
    out += c;
  }
  return {out, {}};
}

// Runs on the text before decoding, so "%" must be allowed. "@" is allowed because the user
// information ends at the last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

core::Result<std::string> parseHost(std::string_view host, const URLOptions& opts) {
  if (!host.empty() && host[0] == '[') {
    // The port is looked for after the closing bracket, so the colons of an IPv6 address are not
    // mistaken for its start.
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return {"", core::Error::New("missing ']' in host")};
    auto colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort, opts.namedPort)) {
      return {"", core::Errorf("invalid port %q after host", colonPort)};
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    auto colonPort = host.substr(i);
    if (!validOptionalPort(colonPort, opts.namedPort)) {
      return {"", core::Errorf("invalid port %q after host", colonPort)};
    }
  }
  // The port stays in the result, "example.com:80" for instance; Hostname and Port separate the
  // two later.
  return unescape(host, true);
}

// Expects a text without its fragment. It fills u as it goes, so after an error u may be half set,
// and ParseURL then returns an empty URL instead.
core::Error parse(std::string_view raw, URL& u, const URLOptions& opts) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return core::Error::New("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::Error::New("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query goes first, so that "/", "@" or ":" inside it cannot be taken for part of the
  // authority or path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no slash, as in "mailto:a@b", the remainder "a@b" is kept undecoded and
      // the path stays empty.
      u.opaque = std::string(rest);
      return {};
    }
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return core::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    // The last "@" separates the host, so "u:p@ss@host" has the password "p@ss". The first colon
    // ends the user name, so a password may contain colons as well.
    auto at = authority.rfind('@');
    auto [host, herr] = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), opts);
    if (herr) return herr;
    u.host = host;
    if (at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return core::Error::New("net/url: invalid userinfo");
      auto colon = userinfo.find(':');
      auto [name, nerr] = unescape(userinfo.substr(0, colon), false);
      if (nerr) return nerr;
      u.user = name;
      // "u@host" leaves the password unassigned, while "u:@host" assigns an empty one.
      if (colon != std::string_view::npos) {
        auto [pw, perr] = unescape(userinfo.substr(colon + 1), false);
        if (perr) return perr;
        u.password = pw;
      }
    }
  }
  auto [path, perr] = unescape(rest, false);
  if (perr) return perr;
  u.path = path;
  return {};
}

}  // namespace

std::string URL::Hostname() const { return std::string(splitHostPortLoose(host).first); }

std::string URL::Port() const { return std::string(splitHostPortLoose(host).second); }

core::Result<URL> ParseURL(std::string_view raw) { return ParseURL(raw, URLOptions{}); }

core::Result<URL> ParseURL(std::string_view raw, const URLOptions& opts) {
  URL u;
  std::string_view body = raw;
  std::string_view frag;
  // The fragment is cut before the query is looked for, so "/a#b?c" has the fragment "b?c" and no
  // query.
  if (auto h = raw.find('#'); h != std::string_view::npos) {
    body = raw.substr(0, h);
    frag = raw.substr(h + 1);
  }
  // The URL is quoted without its user information, so the message does not repeat the login along
  // with it.
  if (auto err = parse(body, u, opts)) return {URL{}, core::Errorf("parse %q: %s", StripUserinfo(body), err)};
  auto [f, ferr] = unescape(frag, false);
  if (ferr) return {URL{}, core::Errorf("parse %q: %s", StripUserinfo(raw), ferr)};
  u.fragment = f;
  return {u, {}};
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The unsigned value keeps the shifts and table indexes below within 0 to 15 for bytes from
    // 0x80 up. "a b&c" becomes "a+b%26c".
    auto uc = static_cast<unsigned char>(c);
    if (std::isalnum(uc) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[uc >> 4];
      out += hex[uc & 15];
    }
  }
  return out;
}

core::Result<std::string> QueryUnescape(std::string_view s) {
  // Plus signs are replaced before decoding, so an escaped one survives: "a+b%2Bc" gives "a b+c".
  std::string plus(s);
  for (auto& c : plus) {
    if (c == '+') c = ' ';
  }
  return unescape(plus, false);
}

// A bad pair is skipped, not fatal: the result holds the good pairs together with the first error.
// "a=1&b;c&a=2" gives a the values 1 and 2, plus the semicolon error.
core::Result<Values> ParseQuery(std::string_view query) {
  Values out;
  core::Error first;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is examined, because the skips below would otherwise loop forever
    // on the same pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = core::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto [key, kerr] = QueryUnescape(pair.substr(0, eq));
    auto [value, verr] = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (kerr || verr) {
      if (!first) first = kerr ? kerr : verr;
      continue;
    }
    out[key].push_back(std::move(value));
  }
  return {std::move(out), first};
}

// The map is sorted by key, so equal values give equal text: b=2 and a="x y" become "a=x+y&b=2".
std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

namespace {

// The position and length of the user information of a URL text, including its "@"; npos when
// the text has none.
std::pair<std::size_t, std::size_t> userinfoSpan(std::string_view raw) {
  auto sep = raw.find("//");
  if (sep == std::string_view::npos) return {std::string_view::npos, 0};
  std::size_t start = sep + 2;
  std::size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  auto at = raw.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  return {start, at + 1};
}

}  // namespace

std::string StripUserinfo(std::string_view raw) {
  auto [pos, len] = userinfoSpan(raw);
  std::string out(raw);
  if (pos != std::string_view::npos) out.erase(pos, len);
  return out;
}

std::string MaskPassword(std::string_view raw) {
  auto [pos, len] = userinfoSpan(raw);
  std::string out(raw);
  if (pos == std::string_view::npos) return out;
  auto colon = raw.substr(pos, len).find(':');
  if (colon == std::string_view::npos) return out;
  // Everything between the first ":" and the "@" is the password.
  out.replace(pos + colon + 1, len - colon - 2, "<sensitive>");
  return out;
}

}  // namespace orv::xnet
