// The process's operator new and delete, with a sampling allocation recorder behind a branch.
//
// While no heap profile runs, new is malloc and delete is free behind one relaxed atomic load.
// While one runs, each thread counts down the bytes it allocates from a random interval (mean
// MemProfileRate() bytes, exponentially distributed), and the allocation that crosses zero is a
// sample: its stack goes into a table of stacks with allocation counts, and its address into a
// table of live samples, so that delete can count it as freed. Both tables are bounded and
// allocate with malloc, never through operator new; a thread-local flag keeps the recorder from
// sampling its own allocations.
#include <fcntl.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "service/prof/prof.h"
#include "service/prof/recorder.h"

namespace orv::service::prof {
namespace {

// Memory for the recorder's tables, straight from malloc.
template <class T>
struct rawAlloc {
  using value_type = T;
  rawAlloc() = default;
  template <class U>
  rawAlloc(const rawAlloc<U>&) {}
  T* allocate(std::size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(const rawAlloc&, const rawAlloc&) { return true; }
};

struct stackKey {
  std::array<void*, kMaxStackDepth> pc{};
  int depth = 0;
  bool operator==(const stackKey& o) const {
    return depth == o.depth && std::equal(pc.begin(), pc.begin() + depth, o.pc.begin());
  }
};
struct stackHash {
  std::size_t operator()(const stackKey& k) const {
    std::uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < k.depth; i++) h = (h ^ reinterpret_cast<std::uintptr_t>(k.pc[i])) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};
struct counts {
  std::int64_t allocObjs = 0, allocBytes = 0, freeObjs = 0, freeBytes = 0;
};
struct liveSample {
  std::size_t size;
  counts* stack;
};

using stackTable = std::unordered_map<stackKey, counts, stackHash, std::equal_to<stackKey>,
                                      rawAlloc<std::pair<const stackKey, counts>>>;
using liveTable = std::unordered_map<void*, liveSample, std::hash<void*>, std::equal_to<void*>,
                                     rawAlloc<std::pair<void* const, liveSample>>>;

struct recorder {
  std::mutex mu;
  int users = 0;  // recordings in progress
  stackTable stacks;
  liveTable live;
};

// Made on first use and never destroyed: operator delete may run during the process's exit.
recorder& rec() {
  alignas(recorder) static unsigned char storage[sizeof(recorder)];
  static recorder* r = new (storage) recorder;
  return *r;
}

std::atomic<bool> recording{false};
// Counts recordings begun, so every thread starts a new recording with a fresh countdown.
std::atomic<unsigned> generation{0};

thread_local bool inRecorder = false;
thread_local unsigned tlGeneration = 0;
thread_local std::int64_t tlUntilSample = 0;
thread_local std::uint64_t tlRandom = 0;

struct recorderScope {
  recorderScope() { inRecorder = true; }
  ~recorderScope() { inRecorder = false; }
  recorderScope(const recorderScope&) = delete;
  recorderScope& operator=(const recorderScope&) = delete;
};

// Bytes until the next sample: exponentially distributed with mean MemProfileRate(), so samples
// form a Poisson process over the bytes allocated.
std::int64_t nextInterval() {
  int rate = MemProfileRate();
  if (rate <= 0) return INT64_MAX;
  if (tlRandom == 0) {
    tlRandom = (reinterpret_cast<std::uintptr_t>(&tlRandom) ^
                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())) |
               1;
  }
  // xorshift64*
  tlRandom ^= tlRandom >> 12;
  tlRandom ^= tlRandom << 25;
  tlRandom ^= tlRandom >> 27;
  std::uint64_t r = tlRandom * 2685821657736338717ull;
  double u = (static_cast<double>(r >> 11) + 1.0) / 9007199254740992.0;  // (0, 1]
  return static_cast<std::int64_t>(-std::log(u) * rate) + 1;
}

void clearTables(recorder& r) {
  stackTable().swap(r.stacks);
  liveTable().swap(r.live);
}

void atforkPrepare() { rec().mu.lock(); }
void atforkParent() { rec().mu.unlock(); }
// A child process is not profiled.
void atforkChild() {
  auto& r = rec();
  recording.store(false, std::memory_order_relaxed);
  r.users = 0;
  clearTables(r);
  r.mu.unlock();
}

// Frames from the top of a sample's stack that belong to the recorder: record, sampledNew and
// the operator new that called it.
constexpr int kRecorderFrames = 3;

[[gnu::noinline]] void record(void* p, std::size_t n) {
  stackKey key;
  // The recorder's own frames are taken and dropped.
  void* frames[kMaxStackDepth + kRecorderFrames];
  const int got = ::backtrace(frames, kMaxStackDepth + kRecorderFrames);
  key.depth = std::max(0, got - kRecorderFrames);
  for (int i = 0; i < key.depth; i++) key.pc[i] = frames[i + kRecorderFrames];
  recorderScope scope;
  auto& r = rec();
  std::lock_guard lk(r.mu);
  if (r.users == 0) return;
  try {
    auto it = r.stacks.find(key);
    if (it == r.stacks.end()) {
      if (r.stacks.size() >= kMaxStacks) return;
      it = r.stacks.emplace(key, counts{}).first;
    }
    auto old = r.live.find(p);
    if (old == r.live.end() && r.live.size() >= kMaxLiveSamples) return;
    it->second.allocObjs++;
    it->second.allocBytes += static_cast<std::int64_t>(n);
    if (old != r.live.end()) {
      // The block went back to the allocator without delete; count it freed.
      old->second.stack->freeObjs++;
      old->second.stack->freeBytes += static_cast<std::int64_t>(old->second.size);
      old->second = liveSample{n, &it->second};
    } else {
      r.live.emplace(p, liveSample{n, &it->second});
    }
  } catch (const std::bad_alloc&) {
    // No memory for the tables: the sample is left out.
  }
}

void forget(void* p) noexcept {
  if (!p || inRecorder) return;
  recorderScope scope;
  auto& r = rec();
  std::lock_guard lk(r.mu);
  auto it = r.live.find(p);
  if (it == r.live.end()) return;
  it->second.stack->freeObjs++;
  it->second.stack->freeBytes += static_cast<std::int64_t>(it->second.size);
  r.live.erase(it);
}

void* plainNew(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
      p = std::malloc(n);
    } else if (posix_memalign(&p, align, n) != 0) {
      p = nullptr;
    }
    if (p) return p;
    auto handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

[[gnu::noinline]] void* sampledNew(std::size_t n, std::size_t align) {
  void* p = plainNew(n, align);
  if (inRecorder) return p;
  unsigned gen = generation.load(std::memory_order_relaxed);
  if (tlGeneration != gen) {
    tlGeneration = gen;
    tlUntilSample = nextInterval();
  }
  tlUntilSample -= static_cast<std::int64_t>(n);
  if (tlUntilSample > 0) return p;
  tlUntilSample = nextInterval();
  record(p, n);
  return p;
}

[[gnu::always_inline]] inline void* newImpl(std::size_t n, std::size_t align) {
  if (__builtin_expect(recording.load(std::memory_order_relaxed), false)) {
    void* p = sampledNew(n, align);
    asm volatile("" : : "r"(p) : "memory");  // keeps this frame on the stack (no tail call)
    return p;
  }
  return plainNew(n, align);
}

[[gnu::always_inline]] inline void deleteImpl(void* p) noexcept {
  if (__builtin_expect(recording.load(std::memory_order_relaxed), false)) forget(p);
  std::free(p);
}

std::string readSelfMaps() {
  constexpr std::size_t kMaxMaps = 8 << 20;
  std::string out;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[16 * 1024];
  while (out.size() < kMaxMaps) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

void beginHeapRecording() {
  static std::once_flag forkHandlers;
  std::call_once(forkHandlers, [] {
    pthread_atfork(atforkPrepare, atforkParent, atforkChild);
    // The first backtrace loads the unwinder; do it here rather than inside an allocation.
    void* warm[1];
    ::backtrace(warm, 1);
  });
  recorderScope scope;
  auto& r = rec();
  std::lock_guard lk(r.mu);
  if (r.users++ > 0) return;
  clearTables(r);
  generation.fetch_add(1, std::memory_order_relaxed);
  recording.store(true, std::memory_order_relaxed);
}

void endHeapRecording(core::Writer& w) {
  std::vector<std::pair<stackKey, counts>> stacks;
  {
    recorderScope scope;
    auto& r = rec();
    std::lock_guard lk(r.mu);
    if (r.users == 0) return;
    stacks.assign(r.stacks.begin(), r.stacks.end());
    if (--r.users == 0) {
      recording.store(false, std::memory_order_relaxed);
      clearTables(r);
    }
  }
  auto inuse = [](const counts& c) { return c.allocBytes - c.freeBytes; };
  std::sort(stacks.begin(), stacks.end(),
            [&](const auto& a, const auto& b) { return inuse(a.second) > inuse(b.second); });
  counts total;
  for (const auto& [key, c] : stacks) {
    total.allocObjs += c.allocObjs;
    total.allocBytes += c.allocBytes;
    total.freeObjs += c.freeObjs;
    total.freeBytes += c.freeBytes;
  }
  // In use first, then allocated in total; the rate tells the reader how to scale the samples.
  std::string out = core::Sprintf("heap profile: %d: %d [%d: %d] @ heap_v2/%d\n", total.allocObjs - total.freeObjs,
                                  inuse(total), total.allocObjs, total.allocBytes, MemProfileRate());
  for (const auto& [key, c] : stacks) {
    out += core::Sprintf("%d: %d [%d: %d] @", c.allocObjs - c.freeObjs, inuse(c), c.allocObjs, c.allocBytes);
    for (int i = 0; i < key.depth; i++) out += core::Sprintf(" %#x", reinterpret_cast<std::uintptr_t>(key.pc[i]));
    out += '\n';
  }
  out += "\nMAPPED_LIBRARIES:\n";
  out += readSelfMaps();
  w.Write(out.data(), out.size());
}

bool HeapRecorderActive() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace orv::service::prof

// ---- the replaceable allocation functions -------------------------------------------------------

// Sanitizer builds keep the sanitizer's own operator new and delete (which check that new and
// delete match); heap profiles are then empty.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

using orv::service::prof::deleteImpl;
using orv::service::prof::newImpl;

void* operator new(std::size_t n) { return newImpl(n, 0); }
void* operator new[](std::size_t n) { return newImpl(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return newImpl(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return newImpl(n, static_cast<std::size_t>(a)); }

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return newImpl(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return newImpl(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return newImpl(n, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return newImpl(n, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { deleteImpl(p); }
void operator delete[](void* p) noexcept { deleteImpl(p); }
void operator delete(void* p, std::size_t) noexcept { deleteImpl(p); }
void operator delete[](void* p, std::size_t) noexcept { deleteImpl(p); }
void operator delete(void* p, std::align_val_t) noexcept { deleteImpl(p); }
void operator delete[](void* p, std::align_val_t) noexcept { deleteImpl(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { deleteImpl(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { deleteImpl(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deleteImpl(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deleteImpl(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { deleteImpl(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { deleteImpl(p); }

#endif  // no sanitizer
