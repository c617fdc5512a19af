/*
 * Serves in-memory files from a background HTTP server on loopback, parses the sample agent's
 * report text into records, and stores log lines by taking the place of the current log sink.
 * Server threads answer requests while a test calls Put, SetFault or the counters, so one mutex
 * guards the three maps. The capture's sink has its own lock and a signal that is replaced on each
 * line, which WaitFor sleeps on. A capture puts back the sink and level it found, so nested
 * captures must end in reverse order.
 */
#include "supervisor/program/testutil/testutil.h"

#include <httplib.h>

#include <fstream>
#include <sstream>

#include "checksum/checksum.h"
#include "testutil/basics.h"

namespace orv::supervisor::program::testutil {

DownloadHost::DownloadHost() : svr_(std::make_unique<httplib::Server>()), stop_(core::Signal::New()) {
  // One request per connection, so an idle kept-alive client cannot hold a server thread and delay
  // the join in the destructor.
  svr_->set_keep_alive_max_count(1);
  svr_->set_read_timeout(1, 0);
  // Registered before the catch-all pattern, which would otherwise match first and add the
  // readiness probe to TotalRequests.
  svr_->Get("/__ready", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::string data;
    Fault fault = Fault::None;
    bool found = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Counted before the fault is looked at, so failed and unknown paths count as well.
      counts_[req.path]++;
      if (auto it = faults_.find(req.path); it != faults_.end()) fault = it->second;
      if (auto it = files_.find(req.path); it != files_.end()) {
        // The bytes are copied, so a later Put does not change an answer already under way.
        data = it->second;
        found = true;
      }
    }
    switch (fault) {
      case Fault::NotFound:
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      case Fault::ServerError:
        res.status = 500;
        res.set_content("internal error", "text/plain");
        return;
      case Fault::Truncated:
      case Fault::Slow: {
        // Half of the body must be at least one byte. A path without a file, or with 0 or 1 bytes,
        // gets 4096: 4096 announced, 2048 sent.
        if (data.size() < 2) data = std::string(4096, 'x');
        core::Signal stop = stop_;
        bool slow = fault == Fault::Slow;
        // The provider runs after this handler has returned, so it captures copies, not references
        // to locals. The full length is announced, and returning false after the first half breaks
        // off the answer.
        res.set_content_provider(data.size(), "application/octet-stream",
                                 [data, stop, slow](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(data.data(), data.size() / 2);
                                   // Bounded: the host releases a stalled answer when it stops.
                                   if (slow) stop.WaitFor(std::chrono::seconds(20));
                                   return false;
                                 });
        return;
      }
      case Fault::None:
        break;
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(data, "application/octet-stream");
  });
  // The system picks a free port. Binding comes before the thread starts, so port_ is set for the
  // probe below and for URI.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // Once a request has been answered the server runs, and stop() will end it.
  httplib::Client ready("127.0.0.1", port_);
  ready.set_connection_timeout(5, 0);
  ready.set_read_timeout(5, 0);
  ready.Get("/__ready");
}

DownloadHost::~DownloadHost() {
  // Closed first to wake handlers stalled by Slow; otherwise the join could wait out their 20
  // seconds.
  stop_.Close();
  svr_->stop();
  thread_.join();
}

void DownloadHost::Put(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> l(mu_);
  // The key is the request path with its leading slash: Put("/a") is fetched as URI() + "a". A
  // second Put replaces the bytes.
  files_[path] = std::move(bytes);
}

void DownloadHost::SetFault(const std::string& path, Fault f) {
  std::lock_guard<std::mutex> l(mu_);
  faults_[path] = f;
}

int DownloadHost::Requests(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int DownloadHost::TotalRequests() {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (auto& [_, c] : counts_) n += c;
  return n;
}

std::string DownloadHost::URI() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Reads line by line, with open telling whether a block has begun. Only "end" stores a block, so
// one cut off at the end of the file, or by another "start pid=", is dropped.
std::vector<AgentReport> ReadReports(const std::string& path) {
  std::vector<AgentReport> out;
  std::ifstream in(path);
  std::string line;
  AgentReport cur;
  bool open = false;
  while (std::getline(in, line)) {
    auto after = [&](const std::string& prefix) -> std::optional<std::string> {
      // A line shorter than the prefix simply compares unequal.
      if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = after("start pid=")) {
      cur = AgentReport{};
      cur.pid = std::atoi(v->c_str());
      open = true;
    } else if (!open) {
      continue;
    } else if (line == "end") {
      out.push_back(cur);
      open = false;
    } else if (auto v = after("argv0=")) {
      cur.argv0 = *v;
    } else if (auto v = after("arg=")) {
      cur.args.push_back(*v);
    } else if (auto v = after("env ")) {
      // Splits at the first '=', so "env A=b=c" gives A the value "b=c".
      auto eq = v->find('=');
      cur.env[v->substr(0, eq)] = v->substr(eq + 1);
    } else if (auto v = after("fd ")) {
      // "fd 0 r /dev/null" becomes fds[0] = "r /dev/null".
      auto sp = v->find(' ');
      cur.fds[std::atoi(v->substr(0, sp).c_str())] = v->substr(sp + 1);
    } else if (auto v = after("lockfd=")) {
      cur.lock = *v;
    }
  }
  return out;
}

class LogCapture::sink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
    // A signal fires once: closing it wakes the current waiters, and a fresh one serves the next
    // line.
    changed_.Close();
    changed_ = core::Signal::New();
  }
  bool DateTime() const override { return false; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  core::Signal changed() {
    std::lock_guard<std::mutex> l(mu_);
    return changed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  core::Signal changed_ = core::Signal::New();
};

LogCapture::LogCapture(log::LogLevel level) : sink_(std::make_shared<sink>()), prevLevel_(log::GetLevel()) {
  prev_ = log::SetSink(sink_);
  log::SetLevel(level);
}

LogCapture::~LogCapture() {
  log::SetSink(prev_);
  log::SetLevel(prevLevel_);
}

std::vector<std::string> LogCapture::Lines() { return sink_->lines(); }

std::vector<std::string> LogCapture::Matching(const std::string& text) {
  std::vector<std::string> out;
  // Works on a copy of the lines, so logging threads are not blocked during the search.
  for (auto& l : sink_->lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool LogCapture::WaitFor(const std::string& text, core::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The signal must be fetched before the search. A line that arrives between search and wait
    // then closes this very signal, and the wait returns at once instead of missing it.
    core::Signal changed = sink_->changed();
    if (!Matching(text).empty()) return true;
    // The deadline is fixed, so unrelated lines wake the loop without extending the limit. Lines
    // captured before the call count too, even with a limit of zero.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= core::Duration::zero()) return false;
    changed.WaitFor(left);
  }
}

std::string SampleAgentPath() { return orv::testutil::Program("orv-sample-agent"); }

std::string SampleAgentBytes() { return orv::testutil::ReadFile(SampleAgentPath()); }

std::string Sha256Hex(const std::string& bytes) { return checksum::SHA256Hex(bytes); }

}  // namespace orv::supervisor::program::testutil
