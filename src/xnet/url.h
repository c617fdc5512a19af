// URL parsing and query encoding.
//
// Parse follows the usual RFC 3986 reading of a URL reference: a scheme only when the text starts
// with letters followed by ":", an authority only after "//". So "AUTO" is a path without a scheme
// and "proxy.local:1080" has the scheme "proxy.local". Errors read `parse "TEXT": REASON`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv::xnet {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // text after "scheme:" when no "//" follows
  std::optional<std::string> user;      // decoded user name when the URL has user information
  std::optional<std::string> password;  // decoded password when given after the user name
  std::string host;      // host or host:port, as written ("[::1]:80" keeps its brackets)
  std::string path;      // decoded path
  std::string rawQuery;  // text after "?", without the "?"
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
};

core::Result<URL> ParseURL(std::string_view raw);

struct URLOptions {
  // Accepts a service name where the authority's port goes ("mysql://db:mysql"); Port() gives
  // the name and resolving it is left to the caller.
  bool namedPort = false;
};
core::Result<URL> ParseURL(std::string_view raw, const URLOptions& opts);

// The URL text without the user information of its authority ("http://u:p@h/x" gives
// "http://h/x"). Works on the text alone, so also on URLs that do not parse; for messages.
std::string StripUserinfo(std::string_view raw);
// The URL text with the password of its user information masked ("socks5://u:p@h:1080" gives
// "socks5://u:<sensitive>@h:1080"); a URL without a password is returned unchanged. For option
// values that are shown or reported.
std::string MaskPassword(std::string_view raw);

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" with upper-case hex.
std::string QueryEscape(std::string_view s);
// Query values by key; a key given several times keeps all its values in the order written.
using Values = std::map<std::string, std::vector<std::string>>;
// Reads "k1=v1&k2=v2&k1=v3" (keys and values query-unescaped, "+" is a blank). A pair holding
// ";" or a bad escape is left out and the first such error returned beside the other pairs.
core::Result<Values> ParseQuery(std::string_view query);
// Percent-decoding of a query component, "+" giving a blank.
core::Result<std::string> QueryUnescape(std::string_view s);
// "k1=v1&k2=v2" with the keys in sorted order, both sides query-escaped.
std::string EncodeQuery(const std::map<std::string, std::string>& values);

}  // namespace orv::xnet
