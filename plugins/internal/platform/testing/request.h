#pragma once

// Building requests in tests, where a request that cannot be built is a
// fault of the test itself.

#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "platform/context.h"
#include "platform/http_client.h"

namespace platform::test_support {

inline Request MustRequest(const Context& ctx, const std::string& method,
                           const std::string& url, std::string body = "") {
  Request req;
  Error err = NewRequest(ctx, method, url, std::move(body), &req);
  EXPECT_FALSE(err) << err.message();
  return req;
}

inline Request MustRequest(const std::string& method, const std::string& url,
                           std::string body = "") {
  return MustRequest(Context::Background(), method, url, std::move(body));
}

}  // namespace platform::test_support
