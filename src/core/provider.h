// Replaceable process-wide variables for everything that reaches the OS, the clock or a service.
//
//   inline core::Var<std::function<Error(const std::string&)>> removeFile{realRemove};
//   removeFile(path);                                   // calls through the current value
//   auto restore = removeFile.Override(fakeRemove);     // tests: swapped until `restore` ends
//
// A call works on a snapshot of the value taken under a short lock, so a swap never tears a call
// in progress; the old value is released outside the lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace orv::core {

template <class T>
class Var {
 public:
  explicit Var(T v) : cur_(std::make_shared<const T>(std::move(v))) {}
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard lk(mu_);
    return cur_;
  }
  T Get() const { return *Load(); }
  void Set(T v) { store(std::make_shared<const T>(std::move(v))); }

  template <class... A>
  decltype(auto) operator()(A&&... args) const
    requires std::is_invocable_v<const T&, A...>
  {
    auto p = Load();
    return (*p)(std::forward<A>(args)...);
  }

  // Restores the previous value when it goes out of scope.
  class [[nodiscard]] Override {
   public:
    Override(Var* v, T value) : var_(v), prev_(v->Load()) { v->Set(std::move(value)); }
    Override(Override&& o) noexcept : var_(std::exchange(o.var_, nullptr)), prev_(std::move(o.prev_)) {}
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;
    Override& operator=(Override&&) = delete;
    ~Override() {
      if (var_) var_->store(std::move(prev_));
    }

   private:
    Var* var_;
    std::shared_ptr<const T> prev_;
  };
  Override Swap(T value) { return Override(this, std::move(value)); }

 private:
  void store(std::shared_ptr<const T> v) {
    std::lock_guard lk(mu_);
    cur_.swap(v);
  }

  mutable std::mutex mu_;
  std::shared_ptr<const T> cur_;
};

}  // namespace orv::core
