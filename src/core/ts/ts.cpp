#include "core/ts/ts.h"
#include "core/thread.h"

#include <openssl/evp.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace orv::core::ts {

Result<Ts> RandomlyWithinNext(Ts t, std::uint32_t n, std::initializer_list<std::uint32_t> extra) {
  if (n == 0) return {0, ErrZeroInterval};
  std::uint32_t v = t;
  // The extra value changes only the hash input; the result is still counted from t.
  if (extra.size() > 0) v += *extra.begin();
  // Fixed big-endian order makes the digest, and so the chosen second, the same on every host.
  unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(in, sizeof in, md, &mdLen, EVP_md5(), nullptr) != 1 || mdLen < 4) {
    return {0, Error::New("randomly within next: md5 digest failed")};
  }
  std::uint32_t r = (std::uint32_t(md[0]) << 24) | (std::uint32_t(md[1]) << 16) | (std::uint32_t(md[2]) << 8) |
                    std::uint32_t(md[3]);
  // With n = 60 the remainder is 0 to 59, so t + n itself is not reached; n = 1 gives back t.
  return {static_cast<Ts>(t + r % n), Error()};
}

namespace {

struct quitMsg {};

class ticker : public Ticker {
 public:
  explicit ticker(std::shared_ptr<timeutil::Ticker> under) : under_(std::move(under)) {
    // The task holds only the queues and the underlying ticker, never this object.
    auto [t, err] = StartThread("ts-ticker", StackSmall, [ticks = ticks_, quit = quit_, src = under_->C()]() mutable {
      for (bool done = false; !done;) {
        Select()
            .Recv(quit, [&](std::optional<quitMsg>) { done = true; })
            .Recv(src,
                  [&](std::optional<clock::Time> t) {
                    if (!t) {
                      src = Chan<clock::Time>();  // the source ended: no more ticks
                      return;
                    }
                    ticks.TrySend(FromTime(*t));
                  })
            .Wait();
      }
    });
    if (err) {
      // Out of threads: a ticker that never ticks, seen as ended by its reader.
      under_->Stop();
      ticks_.Close();
    }
    task_ = std::move(t);
  }
  ~ticker() override { Stop(); }

  Chan<Ts> C() const override { return ticks_; }

  void Stop() override {
    std::lock_guard<std::mutex> l(mu_);
    // After the first join the thread is no longer joinable, so a later Stop, the destructor's
    // included, returns here instead of sending to a task that has ended.
    if (!task_.joinable()) return;
    under_->Stop();
    quit_.Send(quitMsg{});  // waits until the task has taken it
    quit_.Close();
    task_.join();
  }

 private:
  std::shared_ptr<timeutil::Ticker> under_;
  Chan<Ts> ticks_{1};
  Chan<quitMsg> quit_{0};
  std::mutex mu_;
  Thread task_;
};

}  // namespace

std::shared_ptr<Ticker> NewTicker(Duration period) {
  auto under = newTimeutilTicker(period);
  if (!under) throw std::invalid_argument("ts: ticker factory returned no ticker");
  return std::make_shared<ticker>(std::move(under));
}

}  // namespace orv::core::ts
