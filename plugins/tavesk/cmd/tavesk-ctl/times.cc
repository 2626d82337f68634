/*
 * Turns a typed time into Unix milliseconds, trying a plain count of seconds first and a calendar
 * date second. The small readers share a cursor, `at`, which each moves past what it accepts. An
 * empty optional means no match, and both formats must end with the cursor at the end of the text,
 * so trailing characters are refused.
 */
#include "times.h"

#include <ctime>

namespace tavesk {

namespace {

// Reads exactly `n` digits at *at.
std::optional<int> digits(std::string_view s, std::size_t* at, int n) {
  // Checked first so that the indexing below stays inside s. The cursor moves only once all n
  // digits are read, so a failure leaves it in place.
  if (*at + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[*at + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  *at += static_cast<std::size_t>(n);
  return v;
}

bool take(std::string_view s, std::size_t* at, char c) {
  if (*at >= s.size() || s[*at] != c) return false;
  ++*at;
  return true;
}

// Up to three digits of a fraction as milliseconds; further digits are
// read and dropped.
std::optional<std::int64_t> fractionMS(std::string_view s, std::size_t* at) {
  std::int64_t ms = 0;
  int n = 0;
  while (*at < s.size() && s[*at] >= '0' && s[*at] <= '9') {
    // n counts the dropped digits too, so only a short fraction is padded below: "25" gives 25,
    // then 250, while "1239" gives 123 and no padding.
    if (n < 3) ms = ms * 10 + (s[*at] - '0');
    ++n;
    ++*at;
  }
  if (n == 0) return std::nullopt;
  for (; n < 3; ++n) ms *= 10;
  return ms;
}

std::optional<std::int64_t> unixSeconds(std::string_view s) {
  std::size_t at = 0;
  std::int64_t seconds = 0;
  // The cap covers the point and fraction as well. At most 15 digits times 1000 stays under 10^18,
  // which fits in 64 bits.
  if (s.empty() || s.size() > 15) return std::nullopt;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    seconds = seconds * 10 + (s[at] - '0');
    ++at;
  }
  if (at == 0) return std::nullopt;
  std::int64_t ms = 0;
  if (take(s, &at, '.')) {
    std::optional<std::int64_t> f = fractionMS(s, &at);
    if (!f) return std::nullopt;
    ms = *f;
  }
  // A date such as "2026-03-01" stops here at its first dash, and is left to rfc3339.
  if (at != s.size()) return std::nullopt;
  return seconds * 1000 + ms;
}

std::optional<std::int64_t> rfc3339(std::string_view s) {
  std::size_t at = 0;
  std::tm tm{};
  auto year = digits(s, &at, 4);
  if (!year || !take(s, &at, '-')) return std::nullopt;
  auto month = digits(s, &at, 2);
  if (!month || !take(s, &at, '-')) return std::nullopt;
  auto day = digits(s, &at, 2);
  if (!day || !(take(s, &at, 'T') || take(s, &at, 't') || take(s, &at, ' '))) {
    return std::nullopt;
  }
  auto hour = digits(s, &at, 2);
  if (!hour || !take(s, &at, ':')) return std::nullopt;
  auto minute = digits(s, &at, 2);
  if (!minute || !take(s, &at, ':')) return std::nullopt;
  auto second = digits(s, &at, 2);
  if (!second) return std::nullopt;
  // Unix time has no leap second: 23:59:60 would silently become the next
  // minute's first second, so it is refused with the rest.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  if (take(s, &at, '.')) {
    std::optional<std::int64_t> f = fractionMS(s, &at);
    if (!f) return std::nullopt;
    ms = *f;
  }
  std::int64_t offsetSeconds = 0;
  // Nothing to do in this branch: take has already passed the letter and the offset stays zero.
  if (take(s, &at, 'Z') || take(s, &at, 'z')) {
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int sign = s[at] == '-' ? -1 : 1;
    ++at;
    auto oh = digits(s, &at, 2);
    if (!oh || !take(s, &at, ':')) return std::nullopt;
    auto om = digits(s, &at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Positive when local time is ahead of UTC, hence subtracted at the end: 14:00:00+01:00 has
    // 3600 taken off and becomes 13:00:00 UTC.
    offsetSeconds = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // Reads the fields as UTC, whatever the machine's time zone, and writes the normalised date back
  // into tm, which the next check needs.
  const std::time_t t = ::timegm(&tm);
  // timegm normalises 31 February into March: such a date is refused.
  if (tm.tm_mday != *day) return std::nullopt;
  return (static_cast<std::int64_t>(t) - offsetSeconds) * 1000 + ms;
}

}  // namespace

std::optional<std::int64_t> parseTimeArg(std::string_view text) {
  if (std::optional<std::int64_t> ms = unixSeconds(text)) return ms;
  return rfc3339(text);
}

}  // namespace tavesk
