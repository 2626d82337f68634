/*
 * Converts between bytes and Base64 text by packing each group into a 24-bit number, three bytes
 * on one side and four 6-bit digits on the other. Both directions share kAlphabet, where a
 * character's position is its value; only the final group may be short.
 */
#include "platform/base64.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a Base64 character, or -1.
int Value(char c) {
  // The view ends before the terminating NUL, so a NUL character in the input gives -1 too.
  const std::size_t v = std::string_view(kAlphabet).find(c);
  return v == std::string_view::npos ? -1 : static_cast<int>(v);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The length is a nonzero multiple of four here, so the index cannot wrap.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Padding adds zero bits, which keeps `n` at 24 bits; an "=" anywhere earlier goes through
      // Value and is refused.
      int v = 0;
      if (j < digits) {
        v = Value(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(n >> 16);
    if (digits == 2) {
      // One byte: the last character's low four bits are unused.
      if ((n & 0xFFFF) != 0) return std::nullopt;
      break;
    }
    out += static_cast<char>((n >> 8) & 0xFF);
    if (digits == 3) {
      // In "Zm9=" the digit 9 is 61, which leaves 0x40 in the low byte, so the text is refused.
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace platform
