// HTTP download into a temporary file, over the shared HTTP client.
#include "core/format.h"
#include "provider/file/file.h"
#include "xnet/xnet.h"

namespace orv::provider::file {
namespace {

// Returned by the body function of a download to drop the body of an answer other than 200.
const core::Error errNotOK = core::Error::Fixed("download: status is not 200");

}  // namespace

core::Result<int> HttpGet(const std::string& uri, core::Duration timeout, const BodyFunc& body) {
  // A copy of the shared client: same transport (proxy, certificates, dialer, time-outs), same
  // redirect policy, only the overall limit differs.
  xnet::HttpClient client = *xnet::DefaultClient();
  client.timeout = timeout;
  xnet::Request req;
  req.method = "GET";
  req.url = uri;
  req.bodyWriter = [&body](int status, std::string_view chunk) { return body(status, chunk); };
  auto [resp, err] = client.Do(std::move(req));
  return {resp ? resp->StatusCode : 0, err};
}

std::tuple<FilePtr, std::int64_t, core::Error> Download(const std::string& uri, const std::string& dir,
                                                        const std::string& pattern, Writer* extra) {
  // Named variables rather than a structured binding: the lambda below captures f.
  FilePtr f;
  core::Error err;
  std::tie(f, err) = temp(dir, pattern);
  if (err) return {nullptr, 0, err};
  std::int64_t written = 0;
  const std::int64_t limit = DownloadMaxBytes.Get();
  auto [status, gerr] = httpGet(uri, DownloadTimeout, [&](int code, std::string_view chunk) -> core::Error {
    if (code != 200) return errNotOK;
    if (written + static_cast<std::int64_t>(chunk.size()) > limit) {
      return core::Errorf("download larger than %d bytes; stopped", limit);
    }
    if (auto [_, werr] = f->Write(chunk.data(), chunk.size()); werr) return werr;
    if (extra) {
      if (auto [_, werr] = extra->Write(chunk.data(), chunk.size()); werr) return werr;
    }
    written += static_cast<std::int64_t>(chunk.size());
    return {};
  });
  core::Error result;
  if (status != 0 && status != 200) {
    result = core::Errorf("got status %d for uri %s", status, xnet::StripUserinfo(uri));
  } else if (gerr) {
    result = gerr;
  } else if (status != 200) {
    result = core::Errorf("Get %q: no response", xnet::StripUserinfo(uri));
  }
  if (result) {
    std::string name = f->Name();
    // Best-effort clean-up of the partial download; result says what went wrong.
    (void)f->Close();
    (void)removeFile(name);
    return {nullptr, 0, result};
  }
  return {f, written, {}};
}

}  // namespace orv::provider::file
