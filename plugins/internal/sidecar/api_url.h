#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/url.h"

namespace sidecar {

// The URL of an endpoint of the recorder's plugin API: `baseURL` as
// configured, its trailing "/" characters removed from the text and then
// from its path, with `escapedPath` (already escaped, starting with "/")
// appended to the path. The base URL's query and fragment stay.
// Fails with "parse omrik_base_url: ..." on a base URL that does not parse,
// or with "build API path: ..." on an `escapedPath` that is not a valid
// escaped path.
platform::Error apiURL(std::string_view baseURL, std::string_view escapedPath,
                       platform::URL* out);

}  // namespace sidecar
