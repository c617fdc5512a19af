/*
 * Sends API calls over HTTP and turns each answer into an Outcome. makeRequest does the work in
 * order: it reduces the body to bytes, builds the URL and headers, sends, classifies the status
 * and then decodes through DecodeAnswer. The first error found is the one reported, so a bad
 * status outranks a body that fails to decode. The caller gets a copied summary of the response,
 * while the answer itself is dropped before returning.
 */
#include <malloc.h>
#include <zlib.h>

#include "apiclient/apiclient.h"
#include "apiclient/request.h"
#include "log/log.h"
#include "xnet/url.h"

namespace orv::apiclient {

core::Var<std::string> APIBaseURL{std::string(kDefaultAPIBaseURL)};

namespace {

// A 5-byte string read with n = 3 gives 3, 2 and then 0 bytes, and that 0 is how ReadAll learns of
// the end. off_ never passes s_.size(), so the subtraction in Read cannot wrap.
class stringReader : public Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  core::Result<std::size_t> Read(char* p, std::size_t n) override {
    std::size_t k = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, k, p);
    off_ += k;
    return {k, {}};
  }

 private:
  std::string s_;
  std::size_t off_ = 0;
};

class agentLogger : public Logger {
 public:
  // The line goes in as an argument, so a percent sign in a path or payload sample is not read as
  // a format directive.
  void Warn(const std::string& line) override { log::Warnf("%s", line); }
};

}  // namespace

void DropAnswer(std::optional<xnet::Response>& resp) {
  constexpr std::size_t kLarge = 1u << 20;
  // The size has to be taken before reset() destroys the body; a body of exactly 1 MiB counts as
  // large. malloc_trim then asks glibc to hand free heap memory back to the system.
  const bool large = resp && resp->Body.size() >= kLarge;
  resp.reset();
  if (large) (void)::malloc_trim(0);
}

core::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto [n, err] = r.Read(buf, sizeof buf);
    // Appended before err is looked at, so bytes that arrive together with an error are kept.
    out.append(buf, n);
    if (err) return {std::move(out), err};
    if (n == 0) return {std::move(out), {}};
  }
}

ApiResponsePtr NewApiResponse(const std::optional<xnet::Response>& resp) {
  if (!resp) return nullptr;
  auto a = std::make_shared<ApiResponse>();
  a->StatusCode = resp->StatusCode;
  a->Status = resp->Status;
  a->Header = resp->Header;
  a->ContentLength = resp->ContentLength;
  return a;
}

// Returns true once the body has been given to ParseJSON, even if parsing or decoding failed;
// makeRequest takes false to mean that nobody consumed the answer.
bool DecodeAnswer(const std::optional<xnet::Response>& resp, std::string_view method, const ResultHolder& result,
                  core::Error& err) {
  if (!resp || !result || resp->ContentLength == 0 || method == "HEAD") return false;
  auto [j, perr] = ParseJSON(resp->Body);
  core::Error derr;
  if (perr) {
    // Blank text is accepted when the length was not known in advance (negative); with a stated
    // length, say 2 bytes of white space, it is an error.
    if (!(perr == ErrEmptyJSON && resp->ContentLength < 0)) derr = perr;
  } else {
    derr = result.decode(j);
  }
  if (!err && derr) err = derr;
  return true;
}

void WarnUnexpectedPayload(const std::shared_ptr<Logger>& l, std::string_view method, std::string_view path,
                           std::string_view body) {
  if (!l || body.empty()) return;
  // The first 50 bytes with everything outside printable ASCII shown as ".".
  std::string sample(body.substr(0, 50));
  for (auto& c : sample) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = '.';
  }
  l->Warn(core::Sprintf("%s %s unexpected payload[%d] %q", method, path, body.size(), sample));
}

std::shared_ptr<Reader> StringReader(std::string s) { return std::make_shared<stringReader>(std::move(s)); }

std::shared_ptr<Logger> AgentLogger() { return std::make_shared<agentLogger>(); }

core::Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 is zlib's largest window and the added 16 selects a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {"", core::Error::New("gzip: cannot initialise the compressor")};
  }
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The output buffer was sized with deflateBound, so one call with Z_FINISH is expected to reach
  // Z_STREAM_END; any other code is treated as failure.
  int rc = deflate(&z, Z_FINISH);
  std::size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {"", core::Errorf("gzip: compression failed (%d)", rc)};
  out.resize(produced);
  return {std::move(out), {}};
}

Client::Client(std::string token) : token_(std::move(token)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = std::string("orv-api-client/") + std::string(kClientVersion);
  http_.timeout = std::chrono::seconds(60);
  http_.checkRedirect = [](const xnet::Request&, int) { return ErrNoRedirects; };
}

std::shared_ptr<Client> NewClient(std::string token) { return std::make_shared<Client>(std::move(token)); }

Outcome Client::makeRequest(std::string_view method, std::string_view path, const Query& query, Body body,
                            const ResultHolder& result) {
  // The body: a JSON value becomes a compressed stream; a stream is read into memory.
  if (auto* j = std::get_if<Json>(&body)) {
    // s is finished before body is assigned, because j points into body and the assignment
    // destroys that value.
    Stream s{StringReader(Encode(*j)), "application/json", "", true};
    body = std::move(s);
  }
  std::shared_ptr<Reader> stream;
  std::optional<std::string> payload;
  std::string contentType = "application/json";
  std::string contentEncoding;
  if (auto* s = std::get_if<Stream>(&body)) {
    stream = s->reader;
    auto [data, rerr] = stream ? ReadAll(*stream) : core::Result<std::string>{"", {}};
    if (rerr) {
      if (stream) stream->Close();
      return {nullptr, rerr};
    }
    if (s->compress) {
      auto [gz, gerr] = Gzip(data, compressionLevel_);
      if (gerr) {
        if (stream) stream->Close();
        return {nullptr, gerr};
      }
      payload = std::move(gz);
      contentEncoding = "gzip";
    } else {
      payload = std::move(data);
      contentEncoding = s->contentEncoding;
    }
    contentType = s->contentType;
  }
  // Taken before payload is moved into the request; for a compressed body this is the compressed
  // size.
  const std::int64_t bodySize = payload ? static_cast<std::int64_t>(payload->size()) : 0;

  // Query text and URL. A path with a query of its own gets the map's query after "&".
  std::string queryText;
  if (!query.empty()) queryText = (path.find('?') == std::string_view::npos ? "?" : "&") + xnet::EncodeQuery(query);
  // path brings its own leading slash: "/hosts" gives the base followed by "/v2/hosts".
  std::string url = core::Sprintf("%s/%s%s%s", APIBaseURL.Get(), "v2", path, queryText);

  // The request.
  xnet::Request req;
  req.method = std::string(method);
  req.url = url;
  for (const auto& [k, v] : Headers) req.header.Set(k, v);
  req.header.Set("Content-Type", contentType);
  if (!contentEncoding.empty()) req.header.Set("Content-Encoding", contentEncoding);
  req.body = std::move(payload);
  req.maxBodyBytes = kMaxAnswerBytes;

  // Send; the client's time limit covers the whole exchange.
  auto [resp, err] = http_.Do(std::move(req));

  // Classify.
  ApiResponsePtr api = NewApiResponse(resp);
  if (!err) {
    if (!resp) {
      err = ErrNilResponse;
    } else if (resp->StatusCode > 299) {
      err = core::Errorf("HTTP Status Code: %s [sending %d bytes]", resp->Status, bodySize);
    }
  }

  // Decode the answer, whatever its status.
  bool decoded = DecodeAnswer(resp, method, result, err);

  // A successful answer nobody asked for is worth a warning. The transport has read the body
  // to its end already; it is dropped with the answer.
  if (resp && !err && !decoded) WarnUnexpectedPayload(Log(), method, path, resp->Body);
  if (stream) stream->Close();
  DropAnswer(resp);
  return {api, err};
}

}  // namespace orv::apiclient
