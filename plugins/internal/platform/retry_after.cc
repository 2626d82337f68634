/*
 * Turns a Retry-After value into a wait in seconds. RetryAfterSeconds takes an all-digit value as
 * the delay itself and hands anything else to ParseHTTPDate, which tries the date layouts in turn.
 * DateScan reads the text into a Civil, UnixSeconds checks the ranges and converts it, and the
 * current time is then subtracted.
 */
#include "platform/retry_after.h"

#include <array>
#include <limits>

#include "platform/text.h"

namespace platform {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {
    "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday",
    "Friday", "Saturday", "Sunday"};
// The order matters: Month turns the index found here into the month number.
constexpr std::array<std::string_view, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the date forms left to right; every Take* consumes its text only on
// success, and a failed step fails the whole date.
class DateScan {
 public:
  explicit DateScan(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  bool Take(std::string_view literal) {
    if (!s_.starts_with(literal)) return false;
    s_.remove_prefix(literal.size());
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, int* out) {
    // The length is checked first, so the loop cannot index past the end of the view.
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index) {
    // No name in a table is a prefix of another in the same table, so the first match is the only
    // one.
    for (std::size_t i = 0; i < N; ++i) {
      if (Take(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // A month name, as 1..12.
  bool Month(int* month) {
    if (!OneOf(kMonths, month)) return false;
    ++*month;
    return true;
  }
  // "HH:MM:SS"
  bool Time(int* h, int* m, int* sec) {
    return Digits(2, h) && Take(":") && Digits(2, m) && Take(":") &&
           Digits(2, sec);
  }

 private:
  std::string_view s_;
};

// Holds the numbers as read; a day such as 31 November can stand here until UnixSeconds rejects
// it.
struct Civil {
  int year = 0, month = 0, day = 0;  // month 1..12
  int hour = 0, minute = 0, second = 0;
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  // Indexed by month - 1, so the month must already be known to be 1..12.
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from 1 March, which puts the leap day last. 1970-01-01 becomes year 1969
  // with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> UnixSeconds(const Civil& c) {
  // The month test must come before DaysIn, which uses it as an index. Second 60 is accepted for
  // leap seconds, so 23:59:60 equals midnight of the next day.
  if (c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysIn(c.year, c.month) || c.hour > 23 || c.minute > 59 ||
      c.second > 60) {
    return std::nullopt;
  }
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 +
         c.minute * 60 + c.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (short day names, " ", four-digit year)
// or "Sunday, 06-Nov-94 08:49:37 GMT" (long day names, "-", two-digit year
// whose century the caller settles).
bool ReadGMTDate(std::string_view s,
                 const std::array<std::string_view, 7>& days,
                 std::string_view sep, int year_digits, Civil* c) {
  DateScan r(s);
  int ignored;
  // The weekday must be a known name but is not compared with the date.
  return r.OneOf(days, &ignored) && r.Take(", ") && r.Digits(2, &c->day) &&
         r.Take(sep) && r.Month(&c->month) && r.Take(sep) &&
         r.Digits(year_digits, &c->year) && r.Take(" ") &&
         r.Time(&c->hour, &c->minute, &c->second) && r.Take(" GMT") &&
         r.done();
}

// "Sun Nov  6 08:49:37 1994"
bool ReadAsctime(std::string_view s, Civil* c) {
  DateScan r(s);
  int ignored;
  if (!r.OneOf(kShortDays, &ignored) || !r.Take(" ") ||
      !r.Month(&c->month) || !r.Take(" ")) {
    return false;
  }
  // One space is already consumed; a second one is padding and announces a one-digit day, as in
  // "Nov  6" against "Nov 14".
  const bool day = r.Take(" ") ? r.Digits(1, &c->day) : r.Digits(2, &c->day);
  return day && r.Take(" ") && r.Time(&c->hour, &c->minute, &c->second) &&
         r.Take(" ") && r.Digits(4, &c->year) && r.done();
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view s,
                                          std::int64_t nowUnix) {
  Civil c;
  if (ReadGMTDate(s, kShortDays, " ", 4, &c) || ReadAsctime(s, &c)) {
    return UnixSeconds(c);
  }
  // A failed attempt may have filled some fields, so the next layout starts from a fresh value.
  c = Civil();
  if (!ReadGMTDate(s, kLongDays, "-", 2, &c)) return std::nullopt;
  // The year in this century, or in the last when that would put it more
  // than 50 years ahead.
  const std::int64_t days = nowUnix >= 0 ? nowUnix / 86400 : 0;
  // Dividing by 366 never overshoots the year, so the loop only has to step forward.
  int thisYear = 1970 + static_cast<int>(days / 366);
  while (DaysFromCivil(thisYear + 1, 1, 1) <= days) ++thisYear;
  const int yy = c.year;
  c.year = thisYear - thisYear % 100 + yy;
  // With 2026 as the current year, 76 stays 2076, exactly 50 years ahead, while 77 becomes 1977.
  if (c.year > thisYear + 50) c.year -= 100;
  return UnixSeconds(c);
}

}  // namespace

std::optional<std::int64_t> RetryAfterSeconds(std::string_view value,
                                              std::int64_t nowUnix) {
  value = TrimSpace(value);
  if (value.empty()) return std::nullopt;
  // Signs and decimal points fail this test, so "-5" and "1.5" go to the date parser and are
  // rejected there.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Only digits: the parse fails only past the type's range.
    return ParseInt64(value).value_or(std::numeric_limits<std::int64_t>::max());
  }
  const std::optional<std::int64_t> at = ParseHTTPDate(value, nowUnix);
  if (!at) return std::nullopt;
  // A date equal to or before `nowUnix` gives 0, never a negative wait.
  return *at > nowUnix ? *at - nowUnix : 0;
}

}  // namespace platform
