// A registrar for discovery tests: it records every host and agent the drivers declare.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discover/discover.h"

namespace orv::testutil {

class RecordingRegistrar : public discover::Registrar {
 public:
  struct Entry {
    discover::Host host;
    std::vector<discover::Agent> agents;
    std::map<std::string, std::string> credentials;
  };

  std::vector<std::string> IgnoredBindings() override { return ignored; }
  std::int64_t MaxAvailableSlots() override;
  std::uint64_t OsHostID() override { return osHostID; }
  std::string OsHostName() override { return osHostName; }
  core::Result<discover::HostHandlePtr> RegisterHost(const discover::Host& host) override;

  // The host registered with this UUID, or nullptr.
  const Entry* Find(const std::string& uuid) const;
  // The hosts registered so far, in order.
  std::vector<Entry> Entries() const;

  std::vector<std::string> ignored;
  std::int64_t limit = -1;  // negative: no limit
  std::uint64_t osHostID = 1234;
  std::string osHostName = "db1";

 private:
  class handle;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace orv::testutil
