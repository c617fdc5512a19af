/*
 * Computes message digests with OpenSSL's EVP interface, either on the caller's thread or on a
 * helper thread, and turns digests into hexadecimal text. The EVP-based hash does the real work
 * for every algorithm. The background hash wraps any other hash, gathers the written bytes into
 * blocks and queues them for its thread. The two sides meet through three channels: filled blocks
 * go out, emptied ones come back for reuse, and a reply tells the caller that the queue is worked
 * off. The wrapped hash is touched by the caller only after that reply, so it needs no lock.
 */
#include "checksum/checksum.h"

#include <openssl/evp.h>
#include <sched.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/chan.h"
#include "core/format.h"
#include "core/tasks.h"
#include "core/thread.h"

namespace orv::checksum {
namespace {

// Owns one EVP context, which is why copying is deleted: two owners would free the same context
// twice.
class evpHash : public Hash {
 public:
  evpHash(const EVP_MD* md, std::string kind) : md_(md), kind_(std::move(kind)), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    Reset();
  }
  ~evpHash() override { EVP_MD_CTX_free(ctx_); }
  evpHash(const evpHash&) = delete;
  evpHash& operator=(const evpHash&) = delete;

  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    // An empty write returns before OpenSSL is called, so a null buf with n = 0 is fine here.
    if (n > 0 && EVP_DigestUpdate(ctx_, buf, n) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
    return {n, {}};
  }
  void Reset() override {
    // Initialising the same context again discards its running state, so the constructor and later
    // resets share this path.
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) throw std::runtime_error("EVP_DigestInit_ex failed");
  }
  Digest Sum() override {
    // Finish a copy so that the running state can take more bytes.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c == nullptr) throw std::bad_alloc();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The copy must succeed before the final step runs, and c is freed before the result is
    // tested, so a failure does not leak it. Finalising sets len to the real size, for example 32
    // of the buffer's 64 bytes for SHA-256.
    bool ok = EVP_MD_CTX_copy_ex(c, ctx_) == 1 && EVP_DigestFinal_ex(c, out, &len) == 1;
    EVP_MD_CTX_free(c);
    if (!ok) throw std::runtime_error("EVP_DigestFinal_ex failed");
    return Digest(out, out + len);
  }
  std::string Kind() const override { return kind_; }

 private:
  const EVP_MD* md_;
  std::string kind_;
  EVP_MD_CTX* ctx_;
};

// The bytes go to the hashing thread in blocks, so that it is woken once per block, not per write.
// An empty block asks the thread to report that everything before it is hashed.
class backgroundHash : public Hash {
 public:
  // Eight queued blocks of 128 KiB make up the 1 MiB that can wait before Send blocks the writer.
  static constexpr std::size_t kBlock = 128 << 10;
  static constexpr std::size_t kBlocks = 8;

  // The thread starts in the constructor's body, when the channels it uses already exist. It never
  // reads inline_, so setting that flag after the start is harmless.
  explicit backgroundHash(std::unique_ptr<Hash> inner)
      : inner_(std::move(inner)), kind_(inner_->Kind()), blocks_(kBlocks), spare_(2), hashed_(1) {
    fill_.reserve(kBlock);
    // Out of threads the bytes are hashed on the writer's thread instead.
    auto [t, err] = core::StartThread("orv-hash", core::StackSmall, [this] { run(); });
    inline_ = static_cast<bool>(err);
    thread_ = std::move(t);
  }
  ~backgroundHash() override {
    // Closing the channel ends the loop in run(), and the join must come before the members go,
    // since the thread uses them. Bytes still in fill_ are dropped.
    blocks_.Close();
    thread_.join();
  }
  backgroundHash(const backgroundHash&) = delete;
  backgroundHash& operator=(const backgroundHash&) = delete;

  core::Result<std::size_t> Write(const char* buf, std::size_t n) override {
    if (inline_) return inner_->Write(buf, n);
    std::size_t done = 0;
    while (done < n) {
      // fill_ is never full here, so k is at least 1 and the loop advances. With 100 KiB gathered,
      // a write of 200 KiB takes 28 KiB and hands over, takes 128 KiB and hands over, then keeps
      // 44 KiB.
      std::size_t k = std::min(n - done, kBlock - fill_.size());
      fill_.insert(fill_.end(), buf + done, buf + done + k);
      done += k;
      if (fill_.size() == kBlock) hand();
    }
    return {n, {}};
  }
  void Reset() override {
    drain();
    inner_->Reset();
  }
  Digest Sum() override {
    drain();
    return inner_->Sum();
  }
  std::string Kind() const override { return kind_; }

 private:
  void hand() {
    // An empty block is the marker that drain() sends, so an empty fill_ must not go out as data.
    if (fill_.empty()) return;
    (void)blocks_.Send(std::move(fill_));  // open while this object lives
    // The move gave the storage away; a returned block saves an allocation, and clear() removes
    // its old bytes.
    fill_ = spare_.TryRecv().value_or(std::vector<char>());
    fill_.clear();
    fill_.reserve(kBlock);
  }
  // Pushes out the partly filled block, then the marker, and waits for the answer. As blocks
  // arrive in order, the answer means that the thread is idle, and the caller may use inner_ until
  // the next hand().
  void drain() {
    if (inline_) return;
    hand();
    (void)blocks_.Send(std::vector<char>());
    (void)hashed_.Recv();
  }

  void run() {
    while (auto block = blocks_.Recv()) {
      if (block->empty()) {
        (void)hashed_.Send(true);
        continue;
      }
      (void)inner_->Write(block->data(), block->size());  // a hash takes every byte
      (void)spare_.TrySend(std::move(*block));           // kept for reuse, or dropped
    }
  }

  // Must stay declared before kind_, whose initialiser calls inner_->Kind().
  const std::unique_ptr<Hash> inner_;
  const std::string kind_;
  std::vector<char> fill_;  // the caller's side only
  core::Chan<std::vector<char>> blocks_;
  core::Chan<std::vector<char>> spare_;
  core::Chan<bool> hashed_;
  bool inline_ = false;  // no thread: Write hashes at once
  core::Thread thread_;
};

std::string oneShot(std::unique_ptr<Hash> h, std::string_view data) {
  h->Write(data.data(), data.size());
  return Hex(h->Sum());
}

}  // namespace

std::unique_ptr<Hash> NewMD5() { return std::make_unique<evpHash>(EVP_md5(), "md5"); }
std::unique_ptr<Hash> NewSHA1() { return std::make_unique<evpHash>(EVP_sha1(), "sha1"); }
std::unique_ptr<Hash> NewSHA256() { return std::make_unique<evpHash>(EVP_sha256(), "sha256"); }
std::unique_ptr<Hash> NewBLAKE2b512() { return std::make_unique<evpHash>(EVP_blake2b512(), "blake2b512"); }
std::unique_ptr<Hash> NewBackground(std::unique_ptr<Hash> inner) {
  return std::make_unique<backgroundHash>(std::move(inner));
}

std::unique_ptr<Hash> NewBeside(std::unique_ptr<Hash> inner) {
  // Asks through the replaceable usableCPUs, so a test can force either branch.
  if (usableCPUs.Get()() <= 1) return inner;
  return NewBackground(std::move(inner));
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed query counts as one CPU, which makes NewBeside pick the plain hash.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Names match exactly, so "MD5" gives the error and a null factory.
core::Result<std::shared_ptr<HashFactory>> NewHashFactory(std::string_view name) {
  if (name == "md5") return {std::make_shared<md5Hash>(), {}};
  if (name == "sha256") return {std::make_shared<sha256Hash>(), {}};
  return {nullptr, core::Errorf("unknown hash %q", name)};
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes; 0x3f gives "3f".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string Hex(const Digest& d) {
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string MD5Hex(std::string_view data) { return oneShot(NewMD5(), data); }
std::string SHA1Hex(std::string_view data) { return oneShot(NewSHA1(), data); }
std::string SHA256Hex(std::string_view data) { return oneShot(NewSHA256(), data); }

}  // namespace orv::checksum
