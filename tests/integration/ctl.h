// The local service's control API, for the integration tests that run it in-process.
#pragma once

#include <string>

#include "apiclient/records.h"
#include "core/error.h"
#include "xnet/xnet.h"

namespace orv::testutil {

// GET base + path with the control token; the answer's JSON, or the error of the request.
inline core::Result<apiclient::Json> CtlGet(const std::string& base, const std::string& path, const std::string& token) {
  xnet::Request req;
  req.method = "GET";
  req.url = base + path;
  req.header.Set("Authorization", "Bearer " + token);
  auto [resp, err] = xnet::DefaultClient()->Do(req);
  if (err) return {apiclient::Json(), err};
  return apiclient::ParseJSON(resp->Body);
}

}  // namespace orv::testutil
