#pragma once

#include <string>
#include <string_view>

namespace platform {

// HMAC-SHA256 of `message` keyed with `key`: the 32 bytes of the digest.
std::string HmacSha256(std::string_view key, std::string_view message);

// HMAC-SHA256 of `message` keyed with `key`, as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// SHA-256 of `message`, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view message);

// Compares two texts in time that depends only on their lengths, so a
// signature check leaks nothing about where a mismatch is.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace platform
