/*
 * Checks the method and the URL text before it fills a Request, and tests a parsed URL's scheme
 * and host in a separate function.
 */
#include "platform/http_request.h"

namespace platform {

Error NewRequest(const Context& ctx, std::string_view method,
                 std::string_view url, std::string body, Request* req) {
  if (!IsToken(method)) return Error::Msg("invalid method");
  // Parsed into a local first, so a failure leaves *req as it was.
  URL parsed;
  if (Error err = ParseURL(url, &parsed)) return err;
  *req = Request();
  req->method_.assign(method);
  req->url_ = std::move(parsed);
  req->body_ = std::move(body);
  req->ctx_ = ctx;
  return Error();
}

Error CheckRequestURL(const URL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Error::Msg("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (url.Hostname().empty()) return Error::Msg("no host in request URL");
  return Error();
}

}  // namespace platform
