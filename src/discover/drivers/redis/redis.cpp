#include "discover/drivers/redis/redis.h"

#include <exception>
#include <memory>

#include "core/format.h"
#include "core/strings.h"
#include "discover/drivers/driver.h"
#include "sys/ps/ps.h"
#include "xnet/conn.h"

namespace orv::discover::drivers::redis {

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }


}  // namespace

void Register() {
  RegisterFinderDriver({.name = "redis",
                        .product = "Redis",
                        .procNames = {"redis-server", "redis-check-rdb"},
                        .validators = {.bindings = validateBindings},
                        .agents = {"orv-redis-metrics", "orv-redis-query"},
                        .hostAgents = HostAgents});
}

core::Result<std::vector<Agent>> HostAgents(const std::string& binding,
                                            const std::map<std::string, std::string>& options) {
  auto [choice, err] = QueryCapture(options);
  if (err) return {{}, err};
  Agent metrics{"orv-redis-metrics", {{"binding", binding}}};
  if (choice == "sniff") return {{metrics, {"orv-redis-query", {{"binding", binding}}}}, {}};
  if (choice == "poll") return {{metrics}, {}};
  return {{}, BadQueryCapture(choice)};
}

core::Result<redisclient::PoolPtr> connect(const std::string& address) {
  auto [addr, err] = finder::GetConnectableHostAndPort(address);
  if (err) return {nullptr, err};
  auto pool = redisclient::Pool::New(
      [hostPort = addr, t = probeTimeout.Get()] { return redisclient::DialTimeout("tcp", hostPort, t, t, t); }, 1s);
  try {
    auto c = pool->Get();
    auto [reply, perr] = c->Do("PING");
    err = perr;
    if (reply.IsError() && (contains(reply.str, "Authentication") || contains(reply.str, "operation not permitted"))) {
      err = ErrAuthRequired;
    }
    (void)c->Close();  // back to the pool; the PING's answer is what counts
  } catch (...) {
    err = core::Errorf("panic prev=%v", err);
  }
  if (err) {
    (void)pool->Close();  // given up on; err says why
    return {nullptr, err};
  }
  return {pool, {}};
}

core::Result<std::string> validateBindings(const std::string& /*baseName*/, const std::string& bindings) {
  core::Error last;
  for (const auto& addr : sys::ps::Addresses(bindings)) {
    auto [pool, err] = connect(addr);
    if (err == ErrAuthRequired) return {bindings, {}};
    if (err) {
      last = core::Errorf("can't connect to {%s}: %v", addr, err);
      continue;
    }
    auto c = pool->Get();
    auto [reply, echoErr] = c->Do("ECHO", "blah");
    // Only the ECHO's answer counts; the probe's connection and pool are done with.
    (void)c->Close();
    (void)pool->Close();
    if (!echoErr) return {bindings, {}};
    if (reply.IsError() && contains(reply.str, "unknown command")) return {"", ErrSentinel};
  }
  return {"", last ? last : xnet::ErrUnexpectedEOF};
}

}  // namespace orv::discover::drivers::redis
