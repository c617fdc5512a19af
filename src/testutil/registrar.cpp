/*
 * Stands in for a host registrar by keeping hosts, credentials and agents in memory for tests to
 * inspect. RegisterHost hands out handles that share the recorded entry, so what is set through a
 * handle shows up in Find and Entries. The registrar's mutex guards the records, and handles lock
 * it through a plain pointer, so the registrar must outlive their use.
 */
#include "testutil/registrar.h"

namespace orv::testutil {

class RecordingRegistrar::handle : public discover::HostHandle {
 public:
  handle(RecordingRegistrar* r, std::shared_ptr<Entry> e, std::uint64_t id) : r_(r), e_(std::move(e)), id_(id) {}
  std::uint64_t ID() const override { return id_; }
  core::Result<std::map<std::string, std::string>> Options() override {
    std::lock_guard<std::mutex> l(r_->mu_);
    return {e_->host.Options, {}};
  }
  core::Error SetCredentials(const std::map<std::string, std::string>& creds) override {
    std::lock_guard<std::mutex> l(r_->mu_);
    e_->credentials = creds;
    return {};
  }
  core::Error SetupAgent(const discover::Agent& agent) override {
    std::lock_guard<std::mutex> l(r_->mu_);
    e_->agents.push_back(agent);
    return {};
  }
  std::string String() const override { return e_->host.Name + "/" + e_->host.UUID; }

 private:
  RecordingRegistrar* r_;
  std::shared_ptr<Entry> e_;
  std::uint64_t id_;
};

std::int64_t RecordingRegistrar::MaxAvailableSlots() {
  std::lock_guard<std::mutex> l(mu_);
  if (limit < 0) return -1;
  // The signed subtraction may go below zero: limit 2 with 3 entries gives -1, raised to 0 so that
  // it is not taken for the negative-limit answer.
  return std::max<std::int64_t>(0, limit - static_cast<std::int64_t>(entries_.size()));
}

core::Result<discover::HostHandlePtr> RecordingRegistrar::RegisterHost(const discover::Host& host) {
  std::lock_guard<std::mutex> l(mu_);
  for (std::size_t i = 0; i < entries_.size(); i++) {
    if (entries_[i]->host.UUID == host.UUID) {
      // A repeated UUID keeps its entry and credentials but starts with no agents. The caller gets
      // a working handle together with the error.
      entries_[i]->agents.clear();
      return {std::make_shared<handle>(this, entries_[i], 1000 + i), discover::ErrAlreadyRegistered};
    }
  }
  entries_.push_back(std::make_shared<Entry>(Entry{host, {}, {}}));
  // The number is 1000 plus the entry's index: the first host gets 1000, the second 1001, and a
  // host registered again keeps its own.
  return {std::make_shared<handle>(this, entries_.back(), 1000 + entries_.size() - 1), {}};
}

const RecordingRegistrar::Entry* RecordingRegistrar::Find(const std::string& uuid) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& e : entries_) {
    // The pointer leads to the shared entry, not into the vector, so it stays valid when more
    // hosts are added.
    if (e->host.UUID == uuid) return e.get();
  }
  return nullptr;
}

std::vector<RecordingRegistrar::Entry> RecordingRegistrar::Entries() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Entry> out;
  // Entries are copied under the lock, so later changes through handles do not reach the result.
  for (const auto& e : entries_) out.push_back(*e);
  return out;
}

}  // namespace orv::testutil
