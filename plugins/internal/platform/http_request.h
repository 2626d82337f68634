#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_headers.h"
#include "platform/url.h"

namespace platform {

// Takes the next piece of a streamed body; returns true to go on reading,
// false once it has all it needs.
using BodySink = std::function<bool(std::string_view piece)>;

// What Client::Do does with the response body.
struct BodyPolicy {
  enum class Mode { kDiscard, kStream };

  // Drain and drop up to 64 KiB, for at most 200 ms after the headers.
  static BodyPolicy Discard() { return BodyPolicy{}; }

  // Hand a 2xx answer's body to `sink` piece by piece as it arrives, at
  // most `max_bytes` in all; a sink that still wants more past that fails
  // the body. When the sink has enough, reading stops at once and the
  // connection is dropped unless the body had ended there. Any other
  // answer's body is discarded as Discard does.
  static BodyPolicy StreamOnSuccess(std::size_t max_bytes, BodySink sink) {
    return BodyPolicy{Mode::kStream, max_bytes, std::move(sink)};
  }

  Mode mode = Mode::kDiscard;
  std::size_t max_bytes = 64 * 1024;
  BodySink sink;
};

// One HTTP request: made by NewRequest, then headers and body policy are set
// by the caller before Client::Do.
class Request final {
 public:
  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }
  const std::string& body() const { return body_; }
  const Context& context() const { return ctx_; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  const BodyPolicy& body_policy() const { return body_policy_; }
  void set_body_policy(BodyPolicy policy) { body_policy_ = policy; }

 private:
  friend Error NewRequest(const Context& ctx, std::string_view method,
                          std::string_view url, std::string body,
                          Request* req);

  std::string method_ = "GET";
  URL url_;
  std::string body_;
  Context ctx_ = Context::Background();
  Headers headers_;
  BodyPolicy body_policy_;
};

// Builds a request for `method` on `url` with `body` (sent with its length
// declared; empty for none), bound to `ctx`. Fails when the method is not an
// HTTP token or the URL text does not parse; the scheme and host are checked
// when the request is sent.
Error NewRequest(const Context& ctx, std::string_view method,
                 std::string_view url, std::string body, Request* req);

// Fails unless `url` is an absolute http or https URL with a host, as every
// URL a request goes to must be: its own and each redirect's.
Error CheckRequestURL(const URL& url);

}  // namespace platform
