#pragma once

#include <string>

#include "platform/http_hop.h"
#include "platform/url.h"

namespace platform {

// True when an answer with `status` is a redirect to follow: a 3xx other
// than 304 that carries a Location field.
bool IsRedirect(long status, bool has_location);

// The absolute URL that a Location field's value names, relative to `base`;
// empty when it names none.
std::string ResolveLocation(const std::string& base,
                            const std::string& location);

// The hop after `from`, which answered `status` with a redirect to `to`.
// A POST becomes a GET without body after 301, 302 and 303; any other method
// is repeated as it was. The Authorization header goes only to the origin
// (scheme, host and port) of `first`, the request's own URL.
Hop Redirected(const Hop& from, URL to, long status, const URL& first);

}  // namespace platform
