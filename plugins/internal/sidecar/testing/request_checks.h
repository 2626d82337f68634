#pragma once

// For the sidecar tests: the shared loopback servers (one that records every
// request it answers, and a bare socket that keeps the exact bytes of one
// request or shows that nothing connected at all), a context that bounds a
// request, and the check of a call that had to fail before sending.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/testing/latch.h"
#include "platform/testing/recording_server.h"
#include "platform/testing/raw_listener.h"

namespace sidecar::test_support {

using platform::test_support::Latch;
using platform::test_support::RawListener;
using platform::test_support::Received;
using platform::test_support::RecordingServer;
using platform::test_support::Replies;
using platform::test_support::Reply;

// A context that bounds a test's request, so that a client that fails to
// give up shows as a failed assertion rather than a hung test.
inline std::pair<platform::Context, std::function<void()>> Bounded() {
  return platform::WithTimeout(platform::Context::Background(),
                               std::chrono::seconds(10));
}

// Checks an error of a call that had to fail before sending anything: it
// starts with `prefix` and gives a reason after it, is of `kind` (any, for kOther),
// shows nothing of `secret`, and nothing connected to `listener`.
inline void ExpectFailedUnsent(const platform::Error& err,
                               const std::string& prefix,
                               platform::ErrorKind kind,
                               const std::string& secret,
                               const RawListener& listener) {
  EXPECT_THAT(err.message(), ::testing::StartsWith(prefix));
  EXPECT_GT(err.message().size(), prefix.size()) << "no reason given";
  if (kind != platform::ErrorKind::kOther) {
    EXPECT_TRUE(err.Is(kind));
  }
  EXPECT_THAT(err.message(), ::testing::Not(::testing::HasSubstr(secret)));
  EXPECT_FALSE(listener.HasPendingConnection());
}

inline constexpr char kEmptyReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace sidecar::test_support
