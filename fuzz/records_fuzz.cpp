// The service's JSON answers: the input is an answer body, decoded as each record the client
// reads from the service. What decodes must encode, and the encoding must decode to itself.
#include <cstdlib>

#include "apiclient/records.h"
#include "fuzzutil.h"

using namespace orv;
namespace api = orv::apiclient;

namespace {

template <class T>
std::string encode(const T& v) {
  api::Json j;
  if constexpr (std::is_same_v<T, api::StringMap>) {
    j = v;
  } else {
    to_json(j, v);
  }
  return api::Encode(j);
}

template <class T>
void roundTrip(const api::Json& j) {
  T v{};
  if (api::DecodeValue(j, v)) return;
  const std::string text = encode(v);
  T again{};
  if (auto err = api::Decode(text, again)) std::abort();
  if (encode(again) != text) std::abort();
}

template <class... T>
void roundTripAll(const api::Json& j) {
  (roundTrip<T>(j), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [j, err] = api::ParseJSON(fuzz::Bytes(data, size));
  if (err) return 0;
  roundTripAll<api::Host, api::HostList, api::Agent, api::AgentList, api::HostAgents, api::HostAgentsResponse,
               api::CommandList, api::Command, api::HostID, api::ConfigData, api::Event, api::AgentStatus,
               api::StringMap>(j);
  (void)api::Encode(j);
  return 0;
}
