/*
 * Carries out a single API call: it prepares the body, builds the URL and headers, sends the
 * request and turns the outcome into a response summary and an error. The body comes first because
 * its encoding decides the headers. After the exchange the status is classified, the answer
 * decoded, and only an answer that nobody decoded may cause a warning. The first error found is
 * kept through these steps. Streamed bodies pass through gzipReader or a plain reader in pieces,
 * while others are held in memory whole.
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

class stringReader : public Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  // off_ never passes the size, so the subtraction cannot wrap. Once the text is used up the
  // result is 0 bytes without an error, which readers of the stream take as the end.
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

// A stream compressed with gzip as it is read, a piece at a time; counts what it produced.
class gzipReader {
 public:
  gzipReader(std::shared_ptr<Reader> src, int level) : src_(std::move(src)) {
    // For zlib, 15 is the largest window and the added 16 selects a gzip header and trailer
    // instead of the zlib ones.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~gzipReader() {
    if (ok_) deflateEnd(&z_);
  }
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  bool ok() const { return ok_; }
  std::int64_t produced() const { return produced_; }

  // Fills p with up to n compressed bytes; fewer only at the end, 0 after it.
  core::Result<std::size_t> Read(char* p, std::size_t n) {
    z_.next_out = reinterpret_cast<Bytef*>(p);
    // zlib counts in uInt, so a larger n is capped at 1 GiB per call instead of being cut off by
    // the cast.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    const uInt room = z_.avail_out;
    while (z_.avail_out > 0 && !finished_) {
      // Refills only when deflate has used up the previous input, since in_ is overwritten by each
      // read.
      if (z_.avail_in == 0 && !srcDone_) {
        auto [got, err] = src_->Read(in_, sizeof in_);
        if (err) return {0, err};
        if (got == 0) srcDone_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(got);
      }
      // Without a flush deflate may hold data back, so several reads can pass before output
      // appears. Z_FINISH, given once the source is at its end, brings out the rest and the
      // trailer.
      int rc = deflate(&z_, srcDone_ ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return {0, core::Errorf("gzip: compression failed (%d)", rc)};
      }
    }
    std::size_t out = room - z_.avail_out;
    produced_ += static_cast<std::int64_t>(out);
    return {out, {}};
  }

 private:
  std::shared_ptr<Reader> src_;
  z_stream z_{};
  bool ok_ = false;
  bool srcDone_ = false;
  bool finished_ = false;
  std::int64_t produced_ = 0;
  char in_[65536];
};

class agentLogger : public Logger {
 public:
  // The line is passed as an argument, so a percent sign in it is not taken as a format directive.
  void Warn(const std::string& line) override { log::Warnf("%s", line); }
};

}  // namespace

// The size has to be read before the reset, and the trim has to follow it, because only freed
// memory can go back to the system. Answers under 1 MiB skip the trim.
void DropAnswer(std::optional<xnet::Response>& resp) {
  constexpr std::size_t kLarge = 1u << 20;
  const bool large = resp && resp->Body.size() >= kLarge;
  resp.reset();
  if (large) (void)::malloc_trim(0);
}

core::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto [n, err] = r.Read(buf, sizeof buf);
    // Appended before the error is checked, so bytes that arrive together with an error are kept
    // in the result.
    out.append(buf, n);
    if (err) return {std::move(out), err};
    if (n == 0) return {std::move(out), {}};
  }
}

// Copies everything the caller may need except the body, so keeping the summary does not keep a
// large answer alive.
ApiResponsePtr NewApiResponse(const std::optional<xnet::Response>& resp) {
  if (!resp) return nullptr;
  auto a = std::make_shared<ApiResponse>();
  a->StatusCode = resp->StatusCode;
  a->Status = resp->Status;
  a->Header = resp->Header;
  a->ContentLength = resp->ContentLength;
  return a;
}

// Returns true once the body has been looked at, even if decoding failed. False means that it was
// skipped, which makeRequest uses to decide on the warning.
bool DecodeAnswer(const std::optional<xnet::Response>& resp, std::string_view method, const ResultHolder& result,
                  core::Error& err) {
  if (!resp || !result || resp->ContentLength == 0 || method == "HEAD") return false;
  auto [j, perr] = ParseJSON(resp->Body);
  core::Error derr;
  if (perr) {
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
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {"", core::Error::New("gzip: cannot initialise the compressor")};
  }
  std::string out;
  // deflateBound gives the worst-case size, so one call with Z_FINISH can complete. Anything but
  // Z_STREAM_END is therefore a failure.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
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

core::Var<core::Duration> EventTimeout{std::chrono::seconds(5)};

// Takes over the body's stream: once a reader is present, each way out closes it, including the
// early returns on errors.
Outcome Client::makeRequest(std::string_view method, std::string_view path, const Query& query, Body body,
                            const ResultHolder& result, core::Duration limit) {
  // The body: a JSON value becomes a compressed stream; a stream is read into memory.
  if (auto* j = std::get_if<Json>(&body)) {
    // The stream is built completely before `body` is assigned, because j points into `body`.
    Stream s{StringReader(Encode(*j)), "application/json", "", true};
    body = std::move(s);
  }
  std::shared_ptr<Reader> stream;
  std::optional<std::string> payload;
  std::string contentType = "application/json";
  std::string contentEncoding;
  // A streamed body: read, compressed and sent piece by piece; its size is known once sent.
  std::function<core::Result<std::size_t>(char*, std::size_t)> bodyReader;
  // Shared because the body reader is moved into the request, while the count is read here after
  // the exchange.
  auto streamedSize = std::make_shared<std::int64_t>(0);
  auto* st = std::get_if<Stream>(&body);
  if (st && st->streamed && st->reader) {
    stream = st->reader;
    if (st->compress) {
      auto gz = std::make_shared<gzipReader>(stream, compressionLevel_);
      if (!gz->ok()) {
        stream->Close();
        return {nullptr, core::Error::New("gzip: cannot initialise the compressor")};
      }
      bodyReader = [gz, streamedSize](char* p, std::size_t n) -> core::Result<std::size_t> {
        auto r = gz->Read(p, n);
        *streamedSize = gz->produced();
        return r;
      };
      contentEncoding = "gzip";
    } else {
      bodyReader = [stream, streamedSize](char* p, std::size_t n) -> core::Result<std::size_t> {
        auto r = stream->Read(p, n);
        *streamedSize += static_cast<std::int64_t>(r.first);
        return r;
      };
      contentEncoding = st->contentEncoding;
    }
    contentType = st->contentType;
  } else if (auto* s = st) {
    // A stream marked as streamed but without a reader also ends up here and is sent as an empty
    // body.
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
  const std::int64_t payloadSize = payload ? static_cast<std::int64_t>(payload->size()) : 0;

  // Query text and URL. A path with a query of its own gets the map's query after "&".
  std::string queryText;
  if (!query.empty()) queryText = (path.find('?') == std::string_view::npos ? "?" : "&") + xnet::EncodeQuery(query);
  std::string url = core::Sprintf("%s/%s%s%s", APIBaseURL.Get(), "v2", path, queryText);

  // The request.
  xnet::Request req;
  req.method = std::string(method);
  req.url = url;
  for (const auto& [k, v] : Headers) req.header.Set(k, v);
  req.header.Set("Content-Type", contentType);
  if (!contentEncoding.empty()) req.header.Set("Content-Encoding", contentEncoding);
  req.body = std::move(payload);
  req.bodyReader = std::move(bodyReader);
  req.maxBodyBytes = kMaxAnswerBytes;

  // Send; the client's time limit (or the request's shorter one) covers the whole exchange.
  const xnet::HttpClient* http = &http_;
  xnet::HttpClient limited;
  // A limit of zero or less means none. Otherwise the shorter time wins: 5 s against the client's
  // 60 s gives 5 s, and 90 s would leave 60 s. The client is copied so that other requests keep
  // their own timeout.
  if (limit > core::Duration::zero() && (http_.timeout <= core::Duration::zero() || limit < http_.timeout)) {
    limited = http_;
    limited.timeout = limit;
    http = &limited;
  }
  auto [resp, err] = http->Do(std::move(req));
  const std::int64_t bodySize = payloadSize > 0 ? payloadSize : *streamedSize;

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
  // Closed only after the exchange, since the transport reads the body through this stream while
  // sending.
  if (stream) stream->Close();
  DropAnswer(resp);
  return {api, err};
}

}  // namespace orv::apiclient
