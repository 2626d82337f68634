#pragma once

// What a poll cycle tells, as it goes, to whoever keeps figures about it.

#include "exporter/records.h"
#include "platform/clock.h"
#include "sidecar/outcome.h"

namespace exporter {

// The requests of a poll cycle.
enum class CycleRequest { kEvents, kWebhook };

// Told about the requests of every poll cycle as each one ends. Each method
// does nothing unless overridden. Called on the polling thread, one call at
// a time, never while a request is under way; an override must return soon
// and must not fail.
class CycleObserver {
 public:
  CycleObserver() = default;
  CycleObserver(const CycleObserver&) = delete;
  CycleObserver& operator=(const CycleObserver&) = delete;
  virtual ~CycleObserver() = default;

  // A request that went out ended after `took` on the exporter's clock,
  // answered or not. A request that could not be sent is not timed.
  virtual void RequestTimed(CycleRequest /*request*/,
                            platform::SteadyClock::duration /*took*/) {}
  // The webhook accepted `ev`.
  virtual void Delivered(const Event& /*ev*/) {}
  // The delivery of `payload` failed for good, after any retries; `why` is
  // how its last attempt ended. The cycle ends with it, unless parking goes
  // on past the event (Exporter::PollOnce says when). A delivery cut short
  // by the cycle's context ending (a stop), whether a first offer, a second
  // or the event after one due for parking, is no failure of the webhook's
  // and is not told.
  virtual void DeliveryFailed(const WebhookPayload& /*payload*/,
                              sidecar::Outcome::Kind /*why*/) {}
  // A request that failed is about to be sent again.
  virtual void Retrying(CycleRequest /*request*/) {}
  // The cycle delivered all it fetched but ended at its bound on pages
  // with a full one: more events may be waiting for the next cycle.
  virtual void MoreWaiting() {}
};

}  // namespace exporter
