#pragma once

// The times an operator types and reads: RFC 3339 or Unix seconds in, RFC
// 3339 UTC with milliseconds out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavesk {

// Unix milliseconds of "2026-03-01T14:00:00Z", "2026-03-01T14:00:00.250+01:00"
// (a date, "T" or a space, a time with optional fraction, "Z" or an offset),
// or of whole or fractional Unix seconds ("1772373600", "1772373600.25").
// Fractions below a millisecond are dropped. Nothing for anything else, a
// leap second (":60") included: Unix time has none to name.
std::optional<std::int64_t> parseTimeArg(std::string_view text);

}  // namespace tavesk
