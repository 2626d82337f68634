#pragma once

#include <string_view>

namespace tools {

// True when a Content-Type value names application/json, in any letter
// case and with or without parameters such as a charset.
bool IsJSONMediaType(std::string_view content_type);

// `s` without the spaces and tabs that HTTP drops around a header value.
std::string_view TrimHeaderSpace(std::string_view s);

}  // namespace tools
