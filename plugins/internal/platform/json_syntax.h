#pragma once

// What the parser, the scanner and the reader of JSON text agree on: the
// kinds of value, the nesting bound, which bytes are white space and which a
// string holds as they are, how a string literal decodes, and the texts of
// syntax errors.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// Containers nested deeper than this are a syntax error.
inline constexpr std::size_t kMaxDepth = 10000;

namespace syntax {

inline bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that a string literal holds as they are: ASCII from space up, except
// the quote that ends it and the backslash that starts an escape.
constexpr std::array<bool, 256> MakeReadAsIs() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}
inline constexpr std::array<bool, 256> kReadAsIs = MakeReadAsIs();

// "unexpected end of JSON input"
Error UnexpectedEnd();
// "nesting deeper than 10000 levels"
Error TooDeep();
// "invalid character 'x' <context>".
Error InvalidChar(unsigned char c, std::string_view context);
// The same for the byte at s[pos], or UnexpectedEnd() when pos is the end.
Error InvalidAt(std::string_view s, std::size_t pos, std::string_view context);
// The context of a wrong byte inside true, false or null where `want` was
// due: "in literal true (expecting 'u')".
std::string InLiteral(std::string_view word, char want);

// Decodes the string literal whose opening quote is at s[*pos], appending
// its text to *out: invalid UTF-8 and unpaired surrogates become U+FFFD.
// *pos ends past the closing quote, or at the byte a syntax error names.
Error ReadString(std::string_view s, std::size_t* pos, std::string* out);

}  // namespace syntax
}  // namespace platform::json
