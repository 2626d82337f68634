#include "platform/http_redirect.h"

#include <curl/curl.h>

#include <utility>

#include "platform/http_headers.h"

namespace platform {

namespace {

bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && EqualFold(a.Hostname(), b.Hostname()) &&
         EffectivePort(a) == EffectivePort(b);
}

}  // namespace

bool IsRedirect(long status, bool has_location) {
  return status >= 300 && status < 400 && status != 304 && has_location;
}

// libcurl's URL parser, as libcurl itself uses when it follows a redirect.
std::string ResolveLocation(const std::string& base,
                            const std::string& location) {
  std::string resolved;
  CURLU* url = curl_url();
  if (url != nullptr &&
      curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE |
                       CURLU_ALLOW_SPACE) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      resolved = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(url);
  return resolved;
}

Hop Redirected(const Hop& from, URL to, long status, const URL& first) {
  Hop next = from;
  next.url = std::move(to);
  if (from.method == "POST" &&
      (status == 301 || status == 302 || status == 303)) {
    next.method = "GET";
    next.with_body = false;
  }
  // Judged against the first URL on every hop: the token belongs to that
  // origin, and a detour elsewhere does not take it there.
  next.with_auth = SameOrigin(first, next.url);
  return next;
}

}  // namespace platform
