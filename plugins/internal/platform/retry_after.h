#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The wait in whole seconds that a Retry-After field value asks for: either
// delay-seconds, or an HTTP date in any of the three forms an HTTP recipient
// must accept (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994"),
// counted from `nowUnix` (whole seconds since the Unix epoch); a date already
// past asks for 0. A two-digit year is the one nearest `nowUnix` that is not
// more than 50 years ahead. nullopt when the value is none of these. A delay
// too large for the type is the type's maximum.
std::optional<std::int64_t> RetryAfterSeconds(std::string_view value,
                                              std::int64_t nowUnix);

}  // namespace platform
