// Tasks and queues: a bounded Chan<T>, a once-closed Signal, and Select over several of them.
//
//  - Chan<T>(n) holds up to n values; Chan<T>(0) is a rendezvous: Send returns only when a
//    receiver has taken the value. A default-constructed Chan is "nil": never ready in a Select,
//    which lets a loop switch a source off by assigning an empty Chan.
//  - Close() wakes every waiter at once; values still buffered can be received after Close, then
//    Recv returns nullopt.
//  - Signal is a Chan that carries no values and is only ever closed.
//  - Select waits for the first of several receive cases (in listed order when several are ready)
//    with an optional deadline, and runs that case's handler outside every lock.
//
// Each queue keeps a list of registered waiters; a blocked operation or a Select registers one
// waiter (mutex, condition variable, ready flag) with every queue it watches, re-checks them and
// sleeps until one of them changes or its deadline passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orv::core {

namespace chandetail {

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;

  void wake() {
    {
      std::lock_guard<std::mutex> l(m);
      ready = true;
    }
    cv.notify_one();
  }
  // Sleeps until woken or until the deadline; returns false on time-out. Clears the flag.
  bool sleep(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    std::unique_lock<std::mutex> l(m);
    if (deadline) {
      if (!cv.wait_until(l, *deadline, [&] { return ready; })) return false;
    } else {
      cv.wait(l, [&] { return ready; });
    }
    ready = false;
    return true;
  }
};

// Common part of every queue: its lock and the waiters registered with it.
class Waitable {
 public:
  void addWaiter(Waiter* w, bool receiver) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.push_back(w);
    if (receiver) receivers_++;
  }
  void removeWaiter(Waiter* w, bool receiver) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
    if (receiver) receivers_--;
  }

 protected:
  void notifyLocked() {
    for (Waiter* w : waiters_) w->wake();
  }
  std::mutex mu_;
  std::vector<Waiter*> waiters_;
  std::size_t receivers_ = 0;  // registered receivers (blocked Recv or Select)
};

// Registers one waiter with several queues for the lifetime of the object.
class Registration {
 public:
  Registration(Waiter* w) : w_(w) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    for (auto& [q, recv] : queues_) q->removeWaiter(w_, recv);
  }
  void add(Waitable* q, bool receiver) {
    if (!q) return;
    q->addWaiter(w_, receiver);
    queues_.emplace_back(q, receiver);
  }

 private:
  Waiter* w_;
  std::vector<std::pair<Waitable*, bool>> queues_;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

}  // namespace chandetail

class Signal {
  struct State : chandetail::Waitable {
    bool closed = false;
    friend class Signal;
  };

 public:
  // A nil signal: never closes; Close() on it does nothing.
  Signal() = default;
  static Signal New() {
    Signal s;
    s.s_ = std::make_shared<State>();
    return s;
  }

  bool nil() const { return !s_; }
  // Closes the signal; true when this call closed it.
  bool Close() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu_);
    if (s_->closed) return false;
    s_->closed = true;
    s_->notifyLocked();
    return true;
  }
  bool Closed() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu_);
    return s_->closed;
  }
  void Wait() const { waitImpl(std::nullopt); }
  // True when the signal was closed within d.
  template <class R, class P>
  bool WaitFor(std::chrono::duration<R, P> d) const {
    return waitImpl(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }

  friend bool operator==(const Signal& a, const Signal& b) { return a.s_ == b.s_; }

  // For Select.
  chandetail::Waitable* waitable() const { return s_.get(); }
  bool tryTake() const { return Closed(); }

 private:
  bool waitImpl(chandetail::Deadline deadline) const {
    chandetail::Waiter w;
    chandetail::Registration reg(&w);
    reg.add(s_.get(), true);
    for (;;) {
      if (Closed()) return true;
      if (!w.sleep(deadline)) return Closed();
    }
  }
  std::shared_ptr<State> s_;
};

template <class T>
class Chan {
  struct State : chandetail::Waitable {
    explicit State(std::size_t c) : cap(c) {}
    std::deque<T> buf;
    std::size_t cap;
    bool closed = false;
    std::uint64_t sent = 0;   // tickets handed to values put in the buffer
    std::uint64_t taken = 0;  // values taken out of the buffer
    friend class Chan;
  };

 public:
  Chan() = default;  // nil
  explicit Chan(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  bool nil() const { return !s_; }
  std::size_t Cap() const { return s_ ? s_->cap : 0; }
  std::size_t Len() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> l(s_->mu_);
    return s_->cap == 0 ? 0 : s_->buf.size();
  }

  // Blocks until the value is buffered (or, for a rendezvous, taken). False when the queue is
  // closed before that.
  bool Send(T v) const { return sendImpl(std::move(v), Signal(), std::nullopt); }
  // Like Send, but gives up (false) when cancel is closed first.
  bool Send(T v, const Signal& cancel) const { return sendImpl(std::move(v), cancel, std::nullopt); }
  template <class R, class P>
  bool SendFor(T v, std::chrono::duration<R, P> d) const {
    return sendImpl(std::move(v), Signal(),
                    std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  // Puts the value without waiting: when there is room, or for a rendezvous when a receiver is
  // waiting. False otherwise and when closed.
  bool TrySend(T v) const {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu_);
    if (s_->closed) return false;
    if (s_->cap == 0 ? !(s_->buf.empty() && s_->receivers_ > 0) : s_->buf.size() >= s_->cap) return false;
    s_->buf.push_back(std::move(v));
    s_->sent++;
    s_->notifyLocked();
    return true;
  }

  // Blocks until a value arrives; nullopt when the queue is closed and empty.
  std::optional<T> Recv() const {
    bool closed = false;
    return recvImpl(std::nullopt, &closed);
  }
  // Waits at most d; nullopt on time-out or when closed (closed tells which).
  template <class R, class P>
  std::optional<T> RecvFor(std::chrono::duration<R, P> d, bool* closed = nullptr) const {
    bool c = false;
    auto v = recvImpl(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d), &c);
    if (closed) *closed = c;
    return v;
  }
  // Takes a value if one is there.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    bool c = false;
    auto v = tryTake(&c);
    if (closed) *closed = c;
    return v;
  }

  // Closes the queue; true when this call closed it.
  bool Close() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu_);
    if (s_->closed) return false;
    s_->closed = true;
    s_->notifyLocked();
    return true;
  }
  bool Closed() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu_);
    return s_->closed;
  }
  // Removes every buffered value.
  void Drain() const {
    while (TryRecv()) {
    }
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  // For Select: takes a value or reports closed (closed=true, nullopt); nullopt/false when empty.
  chandetail::Waitable* waitable() const { return s_.get(); }
  std::optional<T> tryTake(bool* closed) const {
    *closed = false;
    if (!s_) return std::nullopt;
    std::lock_guard<std::mutex> l(s_->mu_);
    if (!s_->buf.empty()) {
      std::optional<T> v(std::move(s_->buf.front()));
      s_->buf.pop_front();
      s_->taken++;
      s_->notifyLocked();
      return v;
    }
    *closed = s_->closed;
    return std::nullopt;
  }

 private:
  std::optional<T> recvImpl(chandetail::Deadline deadline, bool* closed) const {
    chandetail::Waiter w;
    chandetail::Registration reg(&w);
    reg.add(s_.get(), true);
    for (;;) {
      auto v = tryTake(closed);
      if (v || *closed) return v;
      if (!w.sleep(deadline)) return tryTake(closed);
    }
  }

  bool sendImpl(T v, const Signal& cancel, chandetail::Deadline deadline) const {
    if (!s_) {
      // A nil queue never accepts a value: wait for the cancel signal or the deadline.
      chandetail::Waiter w;
      chandetail::Registration reg(&w);
      reg.add(cancel.waitable(), false);
      while (!cancel.Closed()) {
        if (!w.sleep(deadline)) return false;
      }
      return false;
    }
    chandetail::Waiter w;
    chandetail::Registration reg(&w);
    reg.add(s_.get(), false);
    reg.add(cancel.waitable(), false);
    std::uint64_t ticket = 0;
    for (;;) {
      bool timedOut = false;
      {
        std::lock_guard<std::mutex> l(s_->mu_);
        if (ticket == 0) {
          if (s_->closed) return false;
          bool room = s_->cap == 0 ? s_->buf.empty() : s_->buf.size() < s_->cap;
          if (room) {
            s_->buf.push_back(std::move(v));
            ticket = ++s_->sent;
            s_->notifyLocked();
            if (s_->cap > 0) return true;
          }
        }
        if (ticket != 0) {
          // Rendezvous: wait until the value is taken.
          if (s_->taken >= ticket) return true;
        }
      }
      bool cancelled = cancel.Closed();
      if (!cancelled) timedOut = !w.sleep(deadline);
      if (cancelled || timedOut || (ticket != 0 && Closed())) {
        std::lock_guard<std::mutex> l(s_->mu_);
        if (ticket == 0) return false;
        if (s_->taken >= ticket) return true;
        if (cancelled || timedOut || s_->closed) {
          // Take our value back: the buffer of a rendezvous holds at most the one value.
          s_->buf.pop_back();
          s_->sent--;
          s_->notifyLocked();
          return false;
        }
      }
    }
  }

  std::shared_ptr<State> s_;
};

// Waits for the first ready case. Build it, then call Wait, WaitUntil, WaitFor or Poll once:
//
//   Select()
//       .Recv(ticks, [&](std::optional<Time> t) { ... })   // t is nullopt when ticks is closed
//       .On(quit, [&] { ... })
//       .Wait();
class Select {
 public:
  template <class T, class F>
  Select& Recv(const Chan<T>& ch, F&& f) {
    cases_.push_back(std::make_unique<recvCase<T, std::decay_t<F>>>(ch, std::forward<F>(f)));
    return *this;
  }
  template <class F>
  Select& On(const Signal& s, F&& f) {
    cases_.push_back(std::make_unique<signalCase<std::decay_t<F>>>(s, std::forward<F>(f)));
    return *this;
  }
  // Index of the case that fired.
  int Wait() { return run(std::nullopt, false); }
  // -1 when the deadline passes first.
  int WaitUntil(std::chrono::steady_clock::time_point deadline) { return run(deadline, false); }
  template <class R, class P>
  int WaitFor(std::chrono::duration<R, P> d) {
    return run(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d), false);
  }
  // -1 when no case is ready now.
  int Poll() { return run(std::nullopt, true); }

 private:
  struct caseBase {
    virtual ~caseBase() = default;
    virtual chandetail::Waitable* waitable() = 0;
    virtual bool tryTake() = 0;
    virtual void fire() = 0;
  };
  template <class T, class F>
  struct recvCase : caseBase {
    recvCase(const Chan<T>& c, F fn) : ch(c), f(std::move(fn)) {}
    chandetail::Waitable* waitable() override { return ch.waitable(); }
    bool tryTake() override {
      bool closed = false;
      value = ch.tryTake(&closed);
      return value.has_value() || closed;
    }
    void fire() override { f(std::move(value)); }
    Chan<T> ch;
    F f;
    std::optional<T> value;
  };
  template <class F>
  struct signalCase : caseBase {
    signalCase(const Signal& sig, F fn) : s(sig), f(std::move(fn)) {}
    chandetail::Waitable* waitable() override { return s.waitable(); }
    bool tryTake() override { return s.tryTake(); }
    void fire() override { f(); }
    Signal s;
    F f;
  };

  int scan() {
    for (std::size_t i = 0; i < cases_.size(); i++) {
      if (cases_[i]->tryTake()) return static_cast<int>(i);
    }
    return -1;
  }

  int run(chandetail::Deadline deadline, bool poll) {
    int idx = -1;
    if (poll) {
      idx = scan();
    } else {
      chandetail::Waiter w;
      chandetail::Registration reg(&w);
      for (auto& c : cases_) reg.add(c->waitable(), true);
      for (;;) {
        idx = scan();
        if (idx >= 0) break;
        if (!w.sleep(deadline)) {
          idx = scan();
          break;
        }
      }
    }
    if (idx >= 0) cases_[static_cast<std::size_t>(idx)]->fire();
    return idx;
  }

  std::vector<std::unique_ptr<caseBase>> cases_;
};

}  // namespace orv::core
