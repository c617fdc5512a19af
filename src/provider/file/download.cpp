// HTTP download into a temporary file.
#include <curl/curl.h>

#include <mutex>

#include "core/format.h"
#include "provider/file/file.h"

namespace orv::provider::file {
namespace {

// Returned by the body function of a download to drop the body of an answer other than 200.
const core::Error errNotOK = core::Error::Fixed("download: status is not 200");

struct getState {
  CURL* h;
  const BodyFunc* body;
  long status = 0;
  core::Error err;
};

std::size_t onData(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* st = static_cast<getState*>(userdata);
  std::size_t n = size * nmemb;
  if (st->status == 0) curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &st->status);
  if (auto err = (*st->body)(static_cast<int>(st->status), std::string_view(ptr, n))) {
    st->err = err;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

core::Result<int> CurlGet(const std::string& uri, core::Duration timeout, const BodyFunc& body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return {0, core::Errorf("Get %q: unable to create a request", uri)};
  getState st{h, &body, 0, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, uri.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Proxy settings come from the agent's options, never from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (st.err) return {static_cast<int>(status), st.err};
  if (rc != CURLE_OK) {
    return {static_cast<int>(status), core::Errorf("Get %q: %s", uri, errbuf[0] ? errbuf : curl_easy_strerror(rc))};
  }
  return {static_cast<int>(status), {}};
}

std::tuple<FilePtr, std::int64_t, core::Error> Download(const std::string& uri, const std::string& dir,
                                                        const std::string& pattern, Writer* extra) {
  auto [f, err] = temp(dir, pattern);
  if (err) return {nullptr, 0, err};
  std::int64_t written = 0;
  auto [status, gerr] = httpGet(uri, DownloadTimeout, [&](int code, std::string_view chunk) -> core::Error {
    if (code != 200) return errNotOK;
    if (auto [_, werr] = f->Write(chunk.data(), chunk.size()); werr) return werr;
    if (extra) {
      if (auto [_, werr] = extra->Write(chunk.data(), chunk.size()); werr) return werr;
    }
    written += static_cast<std::int64_t>(chunk.size());
    return {};
  });
  core::Error result;
  if (status != 0 && status != 200) {
    result = core::Errorf("got status %d for uri %s", status, uri);
  } else if (gerr) {
    result = gerr;
  } else if (status != 200) {
    result = core::Errorf("Get %q: no response", uri);
  }
  if (result) {
    std::string name = f->Name();
    f->Close();
    removeFile(name);
    return {nullptr, 0, result};
  }
  return {f, written, {}};
}

}  // namespace orv::provider::file
