#include "platform/http_redirect.h"

#include <curl/curl.h>

#include <utility>

#include "platform/http_headers.h"

namespace platform {

namespace {

bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme &&
         EqualIgnoringASCIICase(a.Hostname(), b.Hostname()) &&
         EffectivePort(a) == EffectivePort(b);
}

// The absolute URL that `location` names relative to `base`, in libcurl's
// reading, as libcurl itself would follow it; empty when it names none.
std::string Resolve(const URL& base, const std::string& location) {
  std::string resolved;
  CURLU* url = curl_url();
  if (url != nullptr &&
      curl_url_set(url, CURLUPART_URL, base.String().c_str(), 0) ==
          CURLUE_OK &&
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

}  // namespace

bool IsRedirect(long status, bool has_location) {
  return status >= 300 && status < 400 && status != 304 && has_location;
}

Error Redirected(const Hop& from, const std::string& location, long status,
                 const URL& first, Hop* next) {
  const std::string target = Resolve(from.url, location);
  if (target.empty()) return Error::Msg("invalid Location");
  URL to;
  if (Error err = ParseURL(target, &to)) return err;
  if (Error err = CheckRequestURL(to)) return err;
  *next = from;
  next->url = std::move(to);
  if (from.method == "POST" &&
      (status == 301 || status == 302 || status == 303)) {
    next->method = "GET";
    next->with_body = false;
  }
  // Judged against the first URL on every hop: the token belongs to that
  // origin, and a detour elsewhere does not take it there.
  next->with_auth = SameOrigin(first, next->url);
  return Error();
}

}  // namespace platform
