#pragma once

#include <chrono>
#include <string>

#include "health.h"
#include "metrics/metrics.h"
#include "platform/clock.h"
#include "platform/context.h"

namespace tavesk {

// How often the service manager's status line is brought up to date.
inline constexpr std::chrono::seconds kUnitStatusInterval{5};

// The status line that "systemctl status" shows: the delivery health, the
// events delivered since start and when the last poll without failure
// ended (UTC), for example "webhook delivery active; 12 delivered, last good
// poll 2026-12-17T20:41:07Z"; then, while the camera is stuck on an event,
// which one, since when and why, for example "; stuck on
// front-door:evt-4712 since 2026-12-17T20:41:07Z (status)". The delivery ID
// comes from the recorder, so its control characters are escaped
// (platform::TerminalSafe): a line feed would end the notice's STATUS=.
std::string unitStatus(const std::string& health, const metrics::Figures& now);

// Sends READY=1 with the first status line to the service manager at
// `socket` (NOTIFY_SOCKET; nothing is sent when it is empty), then a status
// line on every tick of kUnitStatusInterval until `ctx` is done. No notice
// waits: one the socket cannot take at once is dropped. Returns the error
// of the READY=1 notice; later failures are not reported, the status line
// being a convenience. While READY=1 has not gone through (`ready` false),
// each status line carries it again, so that the service manager still
// hears of the start once its queue has room.
platform::Error notifyReady(const std::string& socket,
                            const DeliveryHealth& health,
                            const metrics::Metrics& figures);
void runUnitStatusLoop(const platform::Context& ctx, const std::string& socket,
                       const DeliveryHealth& health,
                       const metrics::Metrics& figures, bool ready,
                       platform::Clock* clock);

}  // namespace tavesk
