#pragma once

#include <string>

#include "platform/error.h"
#include "platform/http_hop.h"
#include "platform/url.h"

namespace platform {

// True when an answer with `status` is a redirect to follow: a 3xx other
// than 304 that carries a Location field.
bool IsRedirect(long status, bool has_location);

// Sets *next to the hop after `from`, which answered `status` with a
// redirect to `location` (the Location field's value as sent). The target is
// resolved against from's URL as libcurl resolves it; fails when it names no
// URL, or one that is not an absolute http or https URL with a host. A POST
// becomes a GET without body after 301, 302 and 303; any other method is
// repeated as it was. The Authorization header goes only to the origin
// (scheme, host and port) of `first`, the request's own URL.
Error Redirected(const Hop& from, const std::string& location, long status,
                 const URL& first, Hop* next);

}  // namespace platform
