#include "metrics/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

namespace metrics {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

using Kind = sidecar::Outcome::Kind;
using exporter::CycleRequest;

// The label of each value, keyed by the value: a row's position is where
// its count sits, in the order rendered.
template <class Key>
struct Row {
  Key key;
  std::string_view label;
};
constexpr std::array<Row<Kind>, 3> kReasons = {{
    {Kind::kAnswered, "status"},
    {Kind::kTransport, "transport"},
    {Kind::kNotSent, "request"},
}};
constexpr std::array<Row<CycleRequest>, 2> kRequests = {{
    {CycleRequest::kEvents, "events"},
    {CycleRequest::kWebhook, "webhook"},
}};

// The row of each value. The switches name every value, so a new one fails
// the build (-Wswitch) until it has a row here and in the table above.
constexpr std::size_t RowOf(Kind k) {
  switch (k) {
    case Kind::kAnswered: return 0;
    case Kind::kTransport: return 1;
    case Kind::kNotSent: return 2;
  }
  return 0;
}
constexpr std::size_t RowOf(CycleRequest r) {
  switch (r) {
    case CycleRequest::kEvents: return 0;
    case CycleRequest::kWebhook: return 1;
  }
  return 0;
}

template <class Table>
constexpr bool RowsInPlace(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (RowOf(table[i].key) != i) return false;
  }
  return true;
}
static_assert(RowsInPlace(kReasons), "a reason's row is not where it counts");
static_assert(RowsInPlace(kRequests), "a request's row is not where it counts");

template <class Key, std::size_t N>
std::array<Labelled, N> Read(const std::array<Row<Key>, N>& rows,
                             const std::array<std::atomic<std::uint64_t>, N>& counts) {
  std::array<Labelled, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = {rows[i].label, counts[i].load(kRelaxed)};
  }
  return out;
}

}  // namespace

Metrics::Metrics(platform::Clock* clock)
    : clock_(clock), startTimeMS_(platform::UnixMS(clock->WallNow())) {}

void Metrics::RequestTimed(CycleRequest request,
                           platform::SteadyClock::duration took) {
  DurationHistogram& h = request == CycleRequest::kEvents
                             ? eventsQueryDuration_
                             : webhookRequestDuration_;
  h.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

void Metrics::Delivered(const exporter::Event& ev) {
  if (delivered_.alreadyDelivered(ev)) {
    eventsRedelivered_.fetch_add(1, kRelaxed);
    return;
  }
  delivered_ = std::move(delivered_).afterDelivery(ev);
  const std::int64_t nowMS = platform::UnixMS(clock_->WallNow());
  const std::int64_t lagMS = std::max<std::int64_t>(nowMS - ev.TimeMS, 0);
  eventsDelivered_.fetch_add(1, kRelaxed);
  lastDeliveryTimeMS_.store(nowMS, kRelaxed);
  lastDeliveryLagMS_.store(lagMS, kRelaxed);
  deliveryLag_.Observe(lagMS);
}

void Metrics::DeliveryFailed(Kind why) {
  deliveryFailures_[RowOf(why)].fetch_add(1, kRelaxed);
}

void Metrics::Retrying(CycleRequest request) {
  retries_[RowOf(request)].fetch_add(1, kRelaxed);
}

void Metrics::CursorAt(std::int64_t cursorMS) {
  cursorTimeMS_.store(cursorMS, kRelaxed);
}

void Metrics::PollCycleDone(bool ok) {
  pollCycles_.fetch_add(1, kRelaxed);
  if (ok) {
    lastSuccessfulPollTimeMS_.store(platform::UnixMS(clock_->WallNow()),
                                    kRelaxed);
  } else {
    pollFailures_.fetch_add(1, kRelaxed);
  }
}

void Metrics::CursorSaveDone(bool ok, std::int64_t cursorMS) {
  cursorSaves_.fetch_add(1, kRelaxed);
  if (ok) {
    cursorTimeMS_.store(cursorMS, kRelaxed);
  } else {
    cursorSaveFailures_.fetch_add(1, kRelaxed);
  }
}

void Metrics::HeartbeatDone(HeartbeatEnd end, bool ready) {
  heartbeats_.fetch_add(1, kRelaxed);
  if (end == HeartbeatEnd::kFailed) heartbeatFailures_.fetch_add(1, kRelaxed);
  if (end == HeartbeatEnd::kTaken) {
    lastHeartbeatAcceptedMS_.store(platform::UnixMS(clock_->WallNow()),
                                   kRelaxed);
  }
  healthy_.store(ready, kRelaxed);
}

Figures Metrics::Snapshot() const {
  Figures f;
  f.startTimeMS = startTimeMS_;
  f.pollCycles = pollCycles_.load(kRelaxed);
  f.pollFailures = pollFailures_.load(kRelaxed);
  f.eventsDelivered = eventsDelivered_.load(kRelaxed);
  f.eventsRedelivered = eventsRedelivered_.load(kRelaxed);
  f.deliveryFailures = Read(kReasons, deliveryFailures_);
  f.retries = Read(kRequests, retries_);
  f.cursorSaves = cursorSaves_.load(kRelaxed);
  f.cursorSaveFailures = cursorSaveFailures_.load(kRelaxed);
  f.heartbeats = heartbeats_.load(kRelaxed);
  f.heartbeatFailures = heartbeatFailures_.load(kRelaxed);
  f.healthy = healthy_.load(kRelaxed);
  f.lastHeartbeatAcceptedMS = lastHeartbeatAcceptedMS_.load(kRelaxed);
  f.cursorTimeMS = cursorTimeMS_.load(kRelaxed);
  f.lastDeliveryTimeMS = lastDeliveryTimeMS_.load(kRelaxed);
  f.lastDeliveryLagMS = lastDeliveryLagMS_.load(kRelaxed);
  f.lastSuccessfulPollTimeMS = lastSuccessfulPollTimeMS_.load(kRelaxed);
  f.deliveryLag = deliveryLag_.Read();
  f.webhookRequestDuration = webhookRequestDuration_.Read();
  f.eventsQueryDuration = eventsQueryDuration_.Read();
  return f;
}

}  // namespace metrics
