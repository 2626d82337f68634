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
// otherwise in double quotes with \" and \\ escaped and what Escaped escapes
// escaped as there.
std::string Printable(std::string_view s);

// `s` with what could move the cursor, change the terminal's state or the
// order in which text is shown escaped: C0 control characters, DEL and
// invalid UTF-8 as \xNN; C1 control characters, the line and paragraph
// separators and the bidirectional controls (marks, embeddings, overrides,
// isolates) as \uNNNN; and the backslash as \\, so that no text passes for
// an escape. Nothing else, for messages that already hold spaces and quotes
// of their own.
std::string Escaped(std::string_view s);

}  // namespace tools
