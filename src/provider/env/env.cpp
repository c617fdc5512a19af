/*
 * Offers the environment in two forms: a snapshot in a map that can be changed without touching
 * the process, and access to the process's own variables under one mutex. ReadOs joins them,
 * copying the list under the lock and parsing it afterwards.
 */
#include "provider/env/env.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "sys/errors.h"

extern char** environ;

namespace orv::provider::env {
namespace {

class environ : public Environ {
 public:
  std::vector<std::string> List() const override {
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
    return out;
  }
  std::string Get(const std::string& name) const override {
    auto it = vars_.find(name);
    // An unset name and an empty value look the same here; LookupEnv tells them apart.
    return it == vars_.end() ? std::string() : it->second;
  }
  void Set(const std::string& name, const std::string& value) override { vars_[name] = value; }
  void SetMultiple(const std::map<std::string, std::string>& vars) override {
    for (const auto& [k, v] : vars) Set(k, v);
  }

 private:
  std::map<std::string, std::string> vars_;
};

// The mutex orders only calls made through these functions, not a direct setenv elsewhere.
std::mutex& envMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

EnvironPtr Read(const std::vector<std::string>& list) {
  auto e = std::make_shared<environ>();
  for (const auto& s : list) {
    // Splits at the first '=': "A=b=c" gives A the value "b=c". A repeated name keeps its last
    // value.
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    e->Set(s.substr(0, eq), s.substr(eq + 1));
  }
  return e;
}

std::vector<std::string> OsList() {
  std::lock_guard<std::mutex> l(envMu());
  std::vector<std::string> out;
  // The leading :: picks the C library's array over the class above.
  for (char** p = ::environ; p && *p; p++) out.emplace_back(*p);
  return out;
}

EnvironPtr ReadOs() { return Read(OsList()); }

std::optional<std::string> LookupEnv(const std::string& name) {
  std::lock_guard<std::mutex> l(envMu());
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied under the lock, since a later setenv may invalidate v.
  return std::string(v);
}

core::Error SetEnv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> l(envMu());
  if (name.empty() || name.find('=') != std::string::npos) return sys::SyscallError("setenv", EINVAL);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return sys::SyscallError("setenv", errno);
  return {};
}

core::Error UnsetEnv(const std::string& name) {
  std::lock_guard<std::mutex> l(envMu());
  if (::unsetenv(name.c_str()) != 0) return sys::SyscallError("unsetenv", errno);
  return {};
}

}  // namespace orv::provider::env
