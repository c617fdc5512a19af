/*
 * Sends one HTTP request to the gateway and turns the answer into a decoded result, a response
 * object and an error. The constructor fixes the headers and a private HTTP client; makeRequest
 * turns the body into a payload, builds the URL from SGBaseURL, sends it and decodes the answer.
 * Ping goes through makeRequest and then checks the decoded map. SGBaseURL is shared by the
 * clients and read at each request, so it must be set before the first call, and a later change
 * reaches existing clients too.
 */
#include "sgclient/sgclient.h"

#include "apiclient/request.h"
#include "core/format.h"
#include "xnet/url.h"

namespace orv::sgclient {

core::Var<std::string> SGBaseURL{std::string()};

Client::Client(std::string token) : token_(std::move(token)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = std::string("orv-sg-client/") + std::string(kClientVersion);
  // Copied, so the timeout and the redirect rule set below stay out of the shared client; without
  // a shared one, http_ keeps its defaults.
  if (auto shared = xnet::DefaultClient()) http_ = *shared;
  http_.timeout = std::chrono::seconds(60);
  http_.checkRedirect = [](const xnet::Request&, int) { return ErrNoRedirects; };
}

std::shared_ptr<Client> NewClient(std::string token) { return std::make_shared<Client>(std::move(token)); }

Outcome Client::makeRequest(std::string_view method, std::string_view path, const Query& query, Body body,
                            const ResultHolder& result) {
  // A JSON value becomes a compressed stream, so one branch below serves both. The stream is built
  // in a local first, because assigning to body destroys the Json that j points to.
  if (auto* j = std::get_if<Json>(&body)) {
    stream s{apiclient::StringReader(apiclient::Encode(*j)), "application/json", true};
    body = std::move(s);
  }
  std::shared_ptr<apiclient::Reader> reader;
  std::optional<std::string> payload;
  std::string contentType = "application/json";
  bool gzipped = false;
  if (auto* s = std::get_if<stream>(&body)) {
    reader = s->reader;
    auto [data, rerr] = reader ? apiclient::ReadAll(*reader) : core::Result<std::string>{"", {}};
    if (rerr) {
      if (reader) reader->Close();
      return {nullptr, rerr};
    }
    if (s->compress) {
      auto [gz, gerr] = apiclient::Gzip(data, compressionLevel_);
      if (gerr) {
        if (reader) reader->Close();
        return {nullptr, gerr};
      }
      payload = std::move(gz);
      gzipped = true;
    } else {
      payload = std::move(data);
    }
    contentType = s->contentType;
  }

  std::string queryText;
  // A path that already has a '?' gets its query joined with '&': "/a?x=1" with y=2 gives
  // "/a?x=1&y=2".
  if (!query.empty()) queryText = (path.find('?') == std::string_view::npos ? "?" : "&") + xnet::EncodeQuery(query);
  xnet::Request req;
  req.method = std::string(method);
  req.url = core::Sprintf("%s/%s%s%s", SGBaseURL.Get(), "v1", path, queryText);
  // Appended to the request's own (empty) header set.
  for (const auto& [k, v] : Headers) req.header.Add(k, v);
  req.header.Set("Content-Type", contentType);
  if (gzipped) req.header.Set("Content-Encoding", "gzip");
  req.body = std::move(payload);
  req.maxBodyBytes = apiclient::kMaxAnswerBytes;

  auto [resp, err] = http_.Do(std::move(req));

  ApiResponsePtr api = apiclient::NewApiResponse(resp);
  // An error from Do is kept; the status is looked at only without one. 299 passes, 300 is an
  // error.
  if (!err) {
    if (!resp) {
      err = apiclient::ErrNilResponse;
    } else if (resp->StatusCode > 299) {
      err = core::Errorf("HTTP Status Code: %s", resp->Status);
    }
  }

  bool decoded = apiclient::DecodeAnswer(resp, method, result, err);
  if (resp && !err && !decoded) apiclient::WarnUnexpectedPayload(Log, method, path, resp->Body);
  if (reader) reader->Close();
  apiclient::DropAnswer(resp);
  return {api, err};
}

std::tuple<StringMap, ApiResponsePtr, core::Error> QueriesService::Ping() {
  StringMap answer;
  auto [resp, err] = c_->makeRequest("GET", "/queries/ping", {}, {}, answer);
  if (!err) {
    auto it = answer.find("VEZEV");
    if (it == answer.end() || it->second != "OK") err = ErrUnexpectedPing;
  }
  return {std::move(answer), resp, err};
}

}  // namespace orv::sgclient
