// Pieces of the request function shared with the other clients built the same way (the
// security gateway's): reading a body, turning an answer into an ApiResponse, decoding it and
// warning about a payload nobody asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apiclient/apiclient.h"

namespace orv::apiclient {

// The largest answer read from a service: its records are small, and a JSON document takes
// several times its size once decoded.
inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;

// Drops the answer; after a large one, hands the heap pages it used back to the system, so that
// one oversized answer does not stay in the daemon's resident memory.
void DropAnswer(std::optional<xnet::Response>& resp);

// Everything the reader holds, with the first error.
core::Result<std::string> ReadAll(Reader& r);

// The ApiResponse of an answer; null when none arrived.
ApiResponsePtr NewApiResponse(const std::optional<xnet::Response>& resp);

// Decodes the answer into result when there is one to decode: an answer arrived, a holder was
// given, the length is not 0 and the method is not HEAD. err becomes the decoding error unless
// it is set already; an empty body of unknown length is not an error. Returns whether it decoded.
bool DecodeAnswer(const std::optional<xnet::Response>& resp, std::string_view method, const ResultHolder& result,
                  core::Error& err);

// After a successful request whose answer was not decoded: reports a non-empty body through l as
// "%s %s unexpected payload[%d] %q" with its first 50 bytes, non-printable bytes shown as ".".
void WarnUnexpectedPayload(const std::shared_ptr<Logger>& l, std::string_view method, std::string_view path,
                           std::string_view body);

}  // namespace orv::apiclient
