#include "core/thread.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>

#ifdef ORV_STACK_PROBE
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <vector>
#endif

namespace orv::core {

Var<PthreadCreateFunc> pthreadCreate{
    [](const std::string&, pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
      return ::pthread_create(t, a, fn, arg);
    }};

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerFactor = 4;
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif

#ifdef ORV_STACK_PROBE
// A measuring build: every thread gets a large stack, and how deep each one reached (its lowest
// resident page) is written to the file named by ORV_STACK_PROBE when it ends, or at exit for the
// threads still running then. Run with GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0 so that no
// stack is reused.
constexpr std::size_t kProbeStack = 8 << 20;

struct probed {
  std::string name;
  char* lo;
  std::size_t size;
};

std::mutex& probeMu() {
  static std::mutex mu;
  return mu;
}
std::list<probed>& probeLive() {
  static auto* live = new std::list<probed>;
  return *live;
}

std::size_t deepest(const probed& p) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t pages = p.size / static_cast<std::size_t>(page);
  std::vector<unsigned char> in(pages);
  if (::mincore(p.lo, p.size, in.data()) != 0) return 0;
  for (std::size_t i = 0; i < pages; ++i) {
    if (in[i] & 1) return p.size - i * static_cast<std::size_t>(page);
  }
  return 0;
}

void probeWrite(const probed& p, const char* when) {
  const char* path = std::getenv("ORV_STACK_PROBE");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\t%zu\t%zu\t%s\n", p.name.c_str(), deepest(p), p.size, when);
    std::fclose(f);
  }
}

void probeAtExit() {
  std::lock_guard<std::mutex> l(probeMu());
  for (const auto& p : probeLive()) probeWrite(p, "running");
}

std::list<probed>::iterator probeStart(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(probeAtExit); });
  pthread_attr_t a;
  void* lo = nullptr;
  std::size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &a) == 0) {
    ::pthread_attr_getstack(&a, &lo, &size);
    ::pthread_attr_destroy(&a);
  }
  std::lock_guard<std::mutex> l(probeMu());
  return probeLive().insert(probeLive().end(), probed{name, static_cast<char*>(lo), size});
}

void probeEnd(std::list<probed>::iterator it) {
  std::lock_guard<std::mutex> l(probeMu());
  probeWrite(*it, "ended");
  probeLive().erase(it);
}
#endif

struct start {
  std::string name;
  std::function<void()> fn;
};

void* trampoline(void* arg) {
  std::unique_ptr<start> s(static_cast<start*>(arg));
  ::pthread_setname_np(::pthread_self(), s->name.substr(0, 15).c_str());
#ifdef ORV_STACK_PROBE
  auto probe = probeStart(s->name);
#endif
  try {
    s->fn();
  } catch (...) {
    std::terminate();  // as a std::thread does
  }
#ifdef ORV_STACK_PROBE
  probeEnd(probe);
#endif
  return nullptr;
}

std::string errnoText(int code) {
  const char* d = ::strerrordesc_np(code);
  std::string s = d ? d : "errno " + std::to_string(code);
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) && !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace

std::size_t StackFor(std::size_t size) {
#ifdef ORV_STACK_PROBE
  (void)size;
  return kProbeStack;
#else
  const long min = ::sysconf(_SC_THREAD_STACK_MIN);
  return std::max<std::size_t>(size * kSanitizerFactor, min > 0 ? static_cast<std::size_t>(min) : PTHREAD_STACK_MIN);
#endif
}

std::string ThreadError::Message() const { return "can't start thread " + name + ": " + errnoText(code); }

Thread::~Thread() {
  if (joinable_) join();
}

Thread::Thread(Thread&& o) noexcept : handle_(o.handle_), joinable_(o.joinable_) { o.joinable_ = false; }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable_) join();
    handle_ = o.handle_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(handle_, nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_detach(handle_);
}

std::thread::id Thread::get_id() const noexcept { return joinable_ ? std::thread::id(handle_) : std::thread::id(); }

Result<Thread> StartThread(std::string name, std::size_t stack, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return {Thread(), Error::Make<ThreadError>(std::move(name), rc)};
  int rc = ::pthread_attr_setstacksize(&attr, StackFor(stack));
  auto s = std::make_unique<start>(start{name, std::move(fn)});
  Thread t;
  if (rc == 0) rc = pthreadCreate(name, &t.handle_, &attr, trampoline, s.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return {Thread(), Error::Make<ThreadError>(std::move(name), rc)};
  s.release();  // the thread owns it now
  t.joinable_ = true;
  return {std::move(t), Error()};
}

}  // namespace orv::core
