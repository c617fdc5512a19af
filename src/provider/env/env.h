// Environments for child processes, and the agent's own environment variables.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/provider.h"

namespace orv::provider::env {

// A set of environment variables, one value per name. (C++ does not allow a member named like
// its class, so the list of NAME=VALUE texts is List().)
class Environ {
 public:
  virtual ~Environ() = default;
  // One NAME=VALUE text per variable, in no particular order.
  virtual std::vector<std::string> List() const = 0;
  // The value, empty when the variable is absent.
  virtual std::string Get(const std::string& name) const = 0;
  virtual void Set(const std::string& name, const std::string& value) = 0;
  virtual void SetMultiple(const std::map<std::string, std::string>& vars) = 0;
};

using EnvironPtr = std::shared_ptr<Environ>;

// An Environ from NAME=VALUE texts: split at the first "="; texts without "=" or starting with
// "=" are skipped; a later text with the same name wins.
EnvironPtr Read(const std::vector<std::string>& list);
// Read over the agent's own environment.
EnvironPtr ReadOs();
// The agent's own environment as NAME=VALUE texts.
std::vector<std::string> OsList();

inline core::Var<std::function<EnvironPtr(const std::vector<std::string>&)>> read{Read};
inline core::Var<std::function<EnvironPtr()>> readOs{ReadOs};

// The agent's own variables. setEnv and unsetEnv serialise with each other and with OsList.
std::optional<std::string> LookupEnv(const std::string& name);
core::Error SetEnv(const std::string& name, const std::string& value);
core::Error UnsetEnv(const std::string& name);

inline core::Var<std::function<std::optional<std::string>(const std::string&)>> lookupEnv{LookupEnv};
inline core::Var<std::function<core::Error(const std::string&, const std::string&)>> setEnv{SetEnv};
inline core::Var<std::function<core::Error(const std::string&)>> unsetEnv{UnsetEnv};

}  // namespace orv::provider::env
