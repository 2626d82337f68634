#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 character at the start of `s` (which must not be empty).
// Sets *size to the bytes it takes. A byte that does not begin a valid,
// shortest-form encoding of a scalar value decodes as U+FFFD with size 1, so
// a caller can tell it from a genuine U+FFFD (size 3).
char32_t DecodeRune(std::string_view s, std::size_t* size);

// Appends the UTF-8 encoding of `r` (a scalar value) to `out`.
template <class String>
void AppendRune(String* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// True for characters with the Unicode White_Space property.
bool IsSpace(char32_t r);

// `s` without leading and trailing White_Space characters.
std::string_view TrimSpace(std::string_view s);

// True when `s` is empty after TrimSpace.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Appends `s` to *out as it can be shown on a terminal, whoever wrote it:
// what could move the cursor, change the terminal's state or the order in
// which text is shown is escaped (C0 control characters, DEL and invalid
// UTF-8 as \xNN; C1 control characters, the line and paragraph separators
// and the bidirectional controls as \uNNNN), and so is the backslash, as
// \\, so that no text passes for an escape; with `quotes`, '"' as \" too.
// Returns whether anything was escaped.
bool AppendTerminalSafe(std::string_view s, bool quotes, std::string* out);

// `s` with AppendTerminalSafe's escapes, for text that keeps its spaces and
// quotes.
std::string TerminalSafe(std::string_view s);

// `s` without any trailing `c` characters.
std::string_view TrimRight(std::string_view s, char c);

// Parses an optional single '+' or '-' followed by one or more ASCII digits
// and nothing else (no white space, separators, prefix, fraction or
// exponent; leading zeros allowed). Empty when the text does not match or
// the value is outside the signed 64-bit range.
std::optional<std::int64_t> ParseInt64(std::string_view s);

}  // namespace platform
