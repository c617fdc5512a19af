// Signature Version 4 request signing.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "aws/aws.h"
#include "core/format.h"

namespace orv::aws {
namespace {

// The digits are lower case because the signature and the hashes are compared as text in that
// form. The high half of a byte comes first: 0xAF gives "af".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Returns the raw 32 bytes, not hex, because SignV4 feeds each result in as the next key. The
// bytes may include zeros, so the string is built with its length.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string lowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Header values are trimmed and inner runs of blanks collapsed to one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A run of blanks is only remembered until the next other character arrives, which drops it at
    // both ends: "  a \t b " becomes "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands, so "100%" is unchanged while "a%2Fb"
// gives "a/b". A '+' is not turned into a blank.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct urlParts {
  std::string scheme, host, port, path, query;
};

core::Result<urlParts> splitURL(const std::string& url) {
  urlParts p;
  CURLU* u = curl_url();
  if (!u) return {p, core::Error::New("cannot parse URL")};
  // Leaves out empty when the URL lacks the part; a port, for one, is found only when it is
  // written out. curl allocates the text, so it is copied and then freed with curl_free.
  auto get = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) {
      out = v;
      curl_free(v);
    }
  };
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    // The handle is released on this path and on the normal one below; a new early return needs
    // the same call.
    curl_url_cleanup(u);
    return {p, core::Errorf("bad endpoint URL %q: %s", url, curl_url_strerror(rc))};
  }
  get(CURLUPART_SCHEME, p.scheme);
  get(CURLUPART_HOST, p.host);
  get(CURLUPART_PORT, p.port);
  get(CURLUPART_PATH, p.path);
  get(CURLUPART_QUERY, p.query);
  curl_url_cleanup(u);
  return {p, {}};
}

// Decoding before encoding gives one spelling for each value and keeps existing escapes from being
// encoded twice. "b=2&a=x%2fy&c" becomes "a=x%2Fy&b=2&c=": sorted, with upper-case escapes, and
// with an '=' even where there is no value.
std::string canonicalQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    auto amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string item = query.substr(start, amp - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      std::string k = eq == std::string::npos ? item : item.substr(0, eq);
      std::string v = eq == std::string::npos ? "" : item.substr(eq + 1);
      pairs.emplace_back(URIEncode(percentDecode(k), false), URIEncode(percentDecode(v), false));
    }
    // After the last item amp equals the query's size, so start moves one past it and the loop
    // ends.
    start = amp + 1;
  }
  // The order is by encoded name and then by encoded value, so the sort has to follow the
  // encoding.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); i++) {
    if (i) out += '&';
    out += pairs[i].first + "=" + pairs[i].second;
  }
  return out;
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return hex(out, len);
}

// Works byte by byte, so a multi-byte character becomes several escapes. With keepSlash "a b/c"
// gives "a%20b/c", the form for paths; without it "a%20b%2Fc", the form for query names and
// values.
std::string URIEncode(std::string_view s, bool keepSlash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Signs req in place by changing its headers. An error is returned before any header is touched.
// Method, URL, body and signed headers must not change afterwards, or the signature no longer
// matches.
core::Error SignV4(HTTPRequest& req, const Credentials& creds, const std::string& region, const std::string& service,
                   core::clock::Time when) {
  if (!creds.Valid()) return core::Error::New("no credentials to sign the request with");
  auto [u, err] = splitURL(req.URL);
  if (err) return err;

  // Both texts come from the same UTC time, so the day in the scope agrees with the day in
  // X-Amz-Date.
  std::time_t secs = static_cast<std::time_t>(core::clock::Unix(when));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char amzDate[32], day[16];
  std::strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);

  // Drop earlier signing headers so a request can be signed again.
  auto& hs = req.Headers;
  hs.erase(std::remove_if(hs.begin(), hs.end(),
                          [](const auto& h) {
                            auto n = lowerText(h.first);
                            return n == "authorization" || n == "x-amz-date" || n == "x-amz-security-token";
                          }),
           hs.end());
  bool haveHost = std::any_of(hs.begin(), hs.end(), [](const auto& h) { return lowerText(h.first) == "host"; });
  if (!haveHost) {
    // A scheme's default port is left out to match the Host an HTTP client sends: https with 443
    // signs just the host, https with 8443 signs "host:8443".
    bool defaultPort = u.port.empty() || (u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80");
    hs.emplace_back("Host", defaultPort ? u.host : u.host + ":" + u.port);
  }
  hs.emplace_back("X-Amz-Date", amzDate);
  // Added before the header list is built below, so that the token is covered by the signature.
  if (!creds.SessionToken.empty()) hs.emplace_back("X-Amz-Security-Token", creds.SessionToken);

  // The map supplies the required order by lower-case name. Headers that share a name are joined
  // in their original order: "X: 1" and "x: 2" become "x:1,2".
  std::map<std::string, std::string> canon;
  for (const auto& [name, value] : hs) {
    auto n = lowerText(name);
    auto v = canonicalValue(value);
    auto it = canon.find(n);
    if (it == canon.end()) {
      canon[n] = v;
    } else {
      it->second += "," + v;
    }
  }
  std::string canonHeaders, signedHeaders;
  for (const auto& [n, v] : canon) {
    canonHeaders += n + ":" + v + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += n;
  }
  std::string path = u.path.empty() ? "/" : u.path;
  // The path is encoded as it stands in the URL, so an escape in it is encoded again and "%20"
  // becomes "%2520", as Signature Version 4 asks of services other than S3. Each header line
  // already ends in a newline; the extra one makes the blank line before the signed names.
  std::string canonical = req.Method + "\n" + URIEncode(path, true) + "\n" + canonicalQuery(u.query) + "\n" +
                          canonHeaders + "\n" + signedHeaders + "\n" + SHA256Hex(req.Body);
  std::string scope = std::string(day) + "/" + region + "/" + service + "/aws4_request";
  std::string toSign = std::string("AWS4-HMAC-SHA256\n") + amzDate + "\n" + scope + "\n" + SHA256Hex(canonical);
  // Each step keys the next, so the final key holds only for this day, region and service. The
  // order must follow that of the scope.
  std::string key = hmac("AWS4" + creds.SecretAccessKey, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, toSign);
  // Appended last because it carries the signature and so cannot be among the signed headers.
  hs.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" + scope +
                                       ", SignedHeaders=" + signedHeaders +
                                       ", Signature=" + hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
  return {};
}

}  // namespace orv::aws
