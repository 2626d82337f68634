#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Standard Base64 (RFC 4648, section 4): the alphabet A-Z a-z 0-9 + /, with
// "=" padding to a multiple of four characters.
std::string Base64Encode(std::string_view bytes);

// Decodes standard Base64 strictly, so that one text has one meaning: the
// length a multiple of four, "=" only as one or two final padding
// characters, the unused low bits of the last character zero, and no white
// space or line breaks. Anything else gives no value. The empty text decodes
// to no bytes.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace platform
