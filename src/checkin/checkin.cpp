/*
 * Keeps the agent's own status and that of its tasks in one shared record and reports them to the
 * API. Setup fills in the identity and the service to use, Update records a task, and Send posts a
 * copy and stores the outcome that LastCheckin returns. Update works before Setup, but Send only
 * logs a warning until Setup has supplied a service. Startup and shutdown events go out separately
 * and leave the record alone. The variables at the end are replaceable entry points to these
 * functions.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "core/format.h"
#include "core/timeutil/timeutil.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace orv::checkin {
namespace {

// mu guards all the other fields. Tasks live in the map, keyed by name, and reach the status's own
// task list only in the copies that copyLocked makes.
struct state {
  std::mutex mu;
  apiclient::AgentStatus status;
  std::string agentName;
  std::shared_ptr<provider::api::AgentsService> agents;
  std::map<std::string, apiclient::AgentTaskStatus> tasks;
  Outcome last;
};

state& st() {
  static state* s = new state;  // lives until exit: services may check in while the process ends
  return *s;
}

// The caller must hold s.mu. Tasks come out in name order, since the map is sorted.
apiclient::AgentStatus copyLocked(state& s) {
  apiclient::AgentStatus out = s.status;
  out.tasks.clear();
  out.tasks.reserve(s.tasks.size());
  for (const auto& [name, t] : s.tasks) out.tasks.push_back(t);
  return out;
}

// The reason phrase of a status line such as "404 Not Found".
std::string statusText(const apiclient::ApiResponse& r) {
  // The code is cut off only if the text starts with it, then one blank: "404 Not Found" with code
  // 404 gives "Not Found", and a bare "404" gives an empty text.
  std::string s = r.Status;
  auto code = std::to_string(r.StatusCode);
  if (s.rfind(code, 0) == 0) s = s.substr(code.size());
  if (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// Overwrites err in both cases, so a caller sees no error left over from before. A missing service
// is reported as an error instead of being called.
void sendEvent(const std::shared_ptr<provider::api::EventsService>& events, apiclient::Event& ev, core::Error& err) {
  if (!events) {
    err = core::Error::New("no API client");
    return;
  }
  err = events->Create(ev).second;
}

}  // namespace

// Returns to the state before Setup, tasks and last outcome included. A Send already under way
// still writes its outcome afterwards.
void Reset() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  s.status = apiclient::AgentStatus{};
  s.agentName.clear();
  s.agents.reset();
  s.tasks.clear();
  s.last = Outcome{};
}

// Takes the last word: "1.4.2 abc123" gives "abc123". A text without a blank, or whose only blank
// is its first character, gives an empty result.
std::string ShaOf(const std::string& buildVersion) {
  auto i = buildVersion.rfind(' ');
  if (i == std::string::npos || i == 0) return "";
  return buildVersion.substr(i + 1);
}

// Starts the status afresh but keeps the tasks and the last outcome, so a task that reported
// before this call is not lost.
void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
           std::shared_ptr<provider::api::AgentsService> agents) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  auto now = core::ts::Now();
  s.status = apiclient::AgentStatus{};
  s.status.pid = ::getpid();
  s.status.version = version;
  s.status.started = now;
  s.status.ts = now;
  s.status.sha = ShaOf(buildVersion);
  s.agentName = agentName;
  s.agents = std::move(agents);
}

std::string Update(const std::string& task, const std::string& status, const std::string& event) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  std::string prev;
  if (auto it = s.tasks.find(task); it != s.tasks.end()) prev = it->second.status;
  std::string stored = status;
  // A plain "Exited" does not say how the task ended, so the previous status decides. "Warn"
  // followed by "Exited" is stored as "ExitedWarn", a task not seen before becomes "ExitedOK", and
  // after another status such as "Error" it stays "Exited". Accepting the two exit results as
  // previous values keeps a repeated "Exited" from changing them.
  if (status == "Exited") {
    if (prev.empty() || prev == "OK" || prev == "Started" || prev == "ExitedOK") {
      stored = "ExitedOK";
    } else if (prev == "Warn" || prev == "ExitedWarn") {
      stored = "ExitedWarn";
    }
  }
  // Replaces the whole entry, so an empty event also clears the earlier event text.
  s.tasks[task] = apiclient::AgentTaskStatus{task, stored, event, core::ts::Now()};
  return stored;
}

apiclient::AgentStatus Snapshot() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  return copyLocked(s);
}

void Send(std::uint64_t hostID) {
  auto& s = st();
  apiclient::AgentStatus rec;
  std::string agentName;
  std::shared_ptr<provider::api::AgentsService> agents;
  {
    // The lock covers only the copying. Holding it during the request would make each Update wait
    // for the network. The shared pointer keeps the service alive if Setup or Reset replaces it
    // meanwhile.
    std::lock_guard lk(s.mu);
    s.status.ts = core::ts::Now();
    rec = copyLocked(s);
    agentName = s.agentName;
    agents = s.agents;
  }
  if (!agents) {
    log::Warnln("checkin failed:", core::Error::New("check-in not set up"));
    // Leaves the last outcome as it was, because no check-in was attempted.
    return;
  }
  auto [resp, err] = agents->CheckIn(hostID, agentName, rec);
  std::string failure;
  // Only status 200 counts as success among the answers; a 201 would be recorded as "http status
  // 201".
  if (err) {
    log::Warnln("checkin failed:", err);
    failure = err.text();
  } else if (resp && resp->StatusCode != 200) {
    log::Println("checkin failed with http status", resp->StatusCode, statusText(*resp));
    failure = core::Sprintf("http status %d", resp->StatusCode);
  } else {
    log::Println("checkin OK");
  }
  // Taken again now that the request is over. An empty failure text marks success, and with
  // overlapping calls the one that finishes last is kept.
  std::lock_guard lk(s.mu);
  s.last = Outcome{core::clock::Now(), std::move(failure)};
}

// Before a first check-in has finished this is a default Outcome, whose failure text alone cannot
// be told from success.
Outcome LastCheckin() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  return s.last;
}

// An information event of this host, stamped now.
static apiclient::Event infoEvent(std::uint64_t hostID, const std::string& type, const std::string& message) {
  apiclient::Event ev;
  ev.start = core::ts::Now();
  ev.uuid = core::timeutil::Rand();
  ev.host = hostID;
  ev.type = type;
  ev.level = "info";
  ev.message = message;
  return ev;
}

// A failure is only logged and not returned, so it cannot hold up the agent's start.
void SendStartupEvent(std::shared_ptr<provider::api::EventsService> events, std::uint64_t hostID,
                      const std::string& appName, const std::string& version) {
  apiclient::Event ev = infoEvent(hostID, "Agent Startup", core::Sprintf("%s starting version %s", appName, version));
  core::Error err;
  sendEvent(events, ev, err);
  if (err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(std::shared_ptr<provider::api::EventsService> events, std::uint64_t hostID,
                       const std::string& message) {
  // Logged before the request, so the attempt is on record even if the process ends during it.
  log::Println("sending shutdown event");
  apiclient::Event ev = infoEvent(hostID, "Agent Shutdown", message);
  core::Error err;
  sendEvent(events, ev, err);
  if (err) log::Println("could not send shutdown event:", err);
}

// The service is looked up when this is called, not when the variable is initialised. Setup then
// stores it, so replacing Agents later has no effect on Send until setup runs again.
core::Var<std::function<void(const std::string&, const std::string&, const std::string&)>> setup{
    [](const std::string& agentName, const std::string& version, const std::string& buildVersion) {
      Setup(agentName, version, buildVersion, provider::api::Agents.Get());
    }};
core::Var<std::function<std::string(const std::string&, const std::string&, const std::string&)>> update{
    [](const std::string& task, const std::string& status, const std::string& event) {
      return Update(task, status, event);
    }};
core::Var<std::function<void(std::uint64_t)>> send{[](std::uint64_t hostID) { Send(hostID); }};
// Here the service is looked up for each event, so a replaced Events applies from the next event
// on.
core::Var<std::function<void(std::uint64_t, const std::string&, const std::string&)>> sendStartupEvent{
    [](std::uint64_t hostID, const std::string& appName, const std::string& version) {
      SendStartupEvent(provider::api::Events.Get(), hostID, appName, version);
    }};
core::Var<std::function<void(std::uint64_t, const std::string&)>> sendShutdownEvent{
    [](std::uint64_t hostID, const std::string& message) {
      SendShutdownEvent(provider::api::Events.Get(), hostID, message);
    }};

}  // namespace orv::checkin
