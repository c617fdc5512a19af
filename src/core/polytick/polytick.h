// A shared ticker: one periodic base clock that any number of named subscribers share, each
// receiving a tick every N base ticks. Each subscriber has a one-slot mailbox; a tick that finds
// the previous one unread replaces it and counts as dropped, so a slow subscriber never delays
// the clock or the others.
//
// The base ticks are counted, not waited for: the ticker sleeps on one timer until the earliest
// base tick that delivers to a subscriber, so an idle ticker costs no wake-ups. Deliveries fall
// on exactly the base ticks they would fall on with a timer firing every interval.
//
//   auto t = polytick::New(1s, 0);            // ticks on whole seconds
//   auto s = t->Subscribe("ConfigPoll");
//   s->SetPeriod(15, -1);                     // next base tick, then every 15
//   for (auto c = s->C(); auto when = c.Recv();) { ... }   // ends when the mailbox closes
//   s->Unsubscribe(); t->Stop();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"

namespace orv::core::polytick {

class Subscriber;

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Ticks dropped over all subscribers.
  virtual std::int64_t Dropped() = 0;
  // Dropped ticks of each current subscriber.
  virtual std::map<std::string, std::int64_t> DroppedDetails() = 0;
  // Like Subscribe, but the mailbox is closed at once.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Closed when the ticker is stopped and no subscriber is left.
  virtual Signal FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the base clock (once) and closes every open mailbox.
  virtual void Stop() = 0;
  virtual Signal StopCh() = 0;
  virtual bool Stopped() = 0;
  // A new subscriber under name (period 1, not started until C() is called). It replaces an
  // existing one of that name, whose mailbox is closed and whose dropped count carries over.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when ctx closes; returns this ticker.
  virtual std::shared_ptr<Ticker> WithContext(Signal ctx) = 0;
  // "polytick.ticker{subscribers:{a(chClosed:false),...}, stopChClosed:..., finishChClosed:..., dropped:...}"
  virtual std::string String() = 0;
};

// Dropping the last reference to a Subscriber unsubscribes it.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The mailbox; the first call starts the subscriber (only started ones receive ticks). A
  // closed mailbox means no more ticks will come.
  virtual Chan<clock::Time> C() = 0;
  virtual std::string Name() = 0;
  // Closes the mailbox: no more ticks; the name stays subscribed until Unsubscribe.
  virtual void Nuke() = 0;
  // Closes the mailbox once, after at least 10 deliveries, fewer than percent of the recent
  // deliveries found the previous tick read (percent <= 0 switches the rule off).
  virtual void NukeOnDroppedRate(int percent) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // Delivers one tick every period base ticks; period <= 0 pauses the subscriber until its
  // period is set again. offset is the number of base ticks of the new period already passed:
  // 0 waits a whole period; a negative offset, or one not below the period, delivers on the
  // next base tick. When the period changes, an unread tick is taken out of the mailbox.
  virtual void SetPeriod(std::int64_t period, std::int64_t offset) = 0;
  // Removes the subscriber (first call only) and closes its mailbox.
  virtual void Unsubscribe() = 0;
};

// Creates the ticker and starts its clock. interval is the base period; offset >= 0 aligns
// the ticks to instants whose Unix time modulo interval equals offset (1s, 0: whole seconds) and
// delivers a first tick as soon as aligned; a negative offset means no alignment. A ticker with
// an interval <= 0 never ticks. The ticker runs until Stop (also while only its subscribers are
// referenced); the last reference going away stops it too.
std::shared_ptr<Ticker> New(Duration interval, Duration offset);

}  // namespace orv::core::polytick
