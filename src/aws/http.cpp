// A minimal libcurl easy-handle client for the AWS calls.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "aws/aws.h"
#include "core/format.h"

namespace orv::aws {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// Bodies above this size are refused: AWS answers for our calls are small.
constexpr std::size_t kMaxBody = 16 << 20;

struct sink {
  std::string* body;
  bool tooBig = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* s = static_cast<sink*>(userp);
  std::size_t len = size * n;
  if (s->body->size() + len > kMaxBody) {
    s->tooBig = true;
    return 0;
  }
  s->body->append(data, len);
  return len;
}

std::size_t writeHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(userp);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    (*headers)[name] = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
  } else if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after 100 Continue)
  }
  return size * n;
}

core::Result<HTTPResponse> curlDo(const HTTPRequest& req) {
  globalInit();
  easy e;
  if (!e.h) return {{}, core::Error::New("cannot create HTTP handle")};
  HTTPResponse resp;
  sink s{&resp.Body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl would otherwise read proxy settings from the environment.
  curl_easy_setopt(e.h, CURLOPT_PROXY, req.ProxyURL.c_str());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.Timeout).count();
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(ms, 10000)));
  if (req.Method == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else if (req.Method != "GET") {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  for (const auto& [name, value] : req.Headers) {
    e.headers = curl_slist_append(e.headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip, no default Accept header.
  e.headers = curl_slist_append(e.headers, "Expect:");
  e.headers = curl_slist_append(e.headers, "Accept:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &resp.Headers);
  CURLcode rc = curl_easy_perform(e.h);
  if (s.tooBig) return {{}, core::Errorf("%s %s: answer larger than %d bytes", req.Method, req.URL, kMaxBody)};
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return {{}, core::Errorf("%s %s: %s", req.Method, req.URL, why)};
  }
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &resp.Status);
  return {std::move(resp), {}};
}

}  // namespace

core::Var<std::function<core::Result<HTTPResponse>(const HTTPRequest&)>> doHTTP{curlDo};

}  // namespace orv::aws
