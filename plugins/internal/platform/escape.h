#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Every byte as "%" and two upper-case hex digits, except ASCII letters,
// digits and - . _ ~ $ & + , / : ; = @
std::string EscapePath(std::string_view s);
// As EscapePath, but for one segment: "/", "," and ";" are escaped too
// (the kept set is ASCII letters, digits and - . _ ~ $ & + = : @).
std::string EscapePathSegment(std::string_view s);
// Space as "+"; every byte other than ASCII letters, digits and - _ . ~ as
// "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);
// As EscapePath, but "?", "!", "(", ")" and "*" are kept too (the kept
// set is ASCII letters, digits and - . _ ~ $ & + , / : ; = ? @ ! ( ) *).
std::string EscapeFragment(std::string_view s);

// Decode "%XX" escapes; QueryUnescape also turns "+" into a space. A "%"
// not followed by two hex digits is an error, and *out is then unspecified.
Error PathUnescape(std::string_view s, std::string* out);
Error QueryUnescape(std::string_view s, std::string* out);

// ASCII letters, digits and - . _ ~: never escaped anywhere.
bool IsUnreserved(unsigned char c);
// True when s[i] starts a well-formed "%XX".
bool IsEscapeAt(std::string_view s, std::size_t i);

}  // namespace platform
