#pragma once

// Time and text as the tools show them to a person.

#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// Wall-clock time in whole milliseconds since the Unix epoch.
std::int64_t NowMS();

// "2024-05-01T10:00:00.123Z".
std::string UTCTime(std::int64_t ms);

// Local time of day, "10:00:00.123".
std::string LocalClock(std::int64_t ms);

// `s` as it can be printed on one terminal line: bare when it holds only
// printable characters, none of them a space, a quote or a backslash;
// otherwise in double quotes, escaped as platform::AppendTerminalSafe does
// with quotes. (platform::TerminalSafe escapes alone, for messages that
// already hold spaces and quotes of their own.)
std::string Printable(std::string_view s);

}  // namespace tools
