/*
 * Decodes, trims, escapes and parses text held in string views, keeping no state between calls.
 * DecodeRune is the base: TrimSpace and AppendTerminalSafe walk their input with it and advance by
 * the size it reports, so malformed bytes are met one at a time and never skipped. IsSpace and
 * IsBidiControl then classify the decoded value. The trimming functions return views into the
 * caller's text, which must outlive them. TrimRight and ParseInt64 work on single bytes and need
 * no decoding.
 */
#include "platform/text.h"

#include <cstdio>

namespace platform {

char32_t DecodeRune(std::string_view s, std::size_t* size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  *size = 1;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;

  // The bounds test comes first, so a sequence cut off by the end of the view is rejected without
  // reading past it.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only spell values below 0x80: C1 BF would give 0x7F,
  // which has a one-byte form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kReplacementChar;
    *size = 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kReplacementChar;
    // Reject overlong forms and UTF-16 surrogates.
    if (b0 == 0xE0 && p[1] < 0xA0) return kReplacementChar;
    if (b0 == 0xED && p[1] > 0x9F) return kReplacementChar;
    *size = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) |
           (p[2] & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacementChar;
    // Reject overlong forms and values above U+10FFFF.
    if (b0 == 0xF0 && p[1] < 0x90) return kReplacementChar;
    if (b0 == 0xF4 && p[1] > 0x8F) return kReplacementChar;
    *size = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  // Reached by lead bytes 80..C1 and F5..FF, with *size still 1.
  return kReplacementChar;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward.
  while (!s.empty()) {
    std::size_t size;
    char32_t r = DecodeRune(s, &size);
    if (!IsSpace(r)) break;
    s.remove_prefix(size);
  }
  // Trailing: find the start of the last character by skipping back over
  // continuation bytes (at most three), then decode it.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // For "a" E3 80 80 80 this stops at E3, four bytes from the end. Decoding there takes three
    // bytes, which misses the end by one, so nothing is trimmed.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t size;
    char32_t r = DecodeRune(s.substr(start), &size);
    if (start + size != s.size()) {
      // The tail is not one whole character (invalid bytes): not space.
      break;
    }
    if (!IsSpace(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

namespace {

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

bool AppendTerminalSafe(std::string_view s, bool quotes, std::string* out) {
  bool escaped = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s.substr(i), &size);
    char buf[16];
    // The size tells an invalid byte from a genuine U+FFFD, which takes three bytes and is copied
    // unchanged.
    if ((r == kReplacementChar && size == 1) || r < 0x20 || r == 0x7F) {
      // An invalid byte, or a one-byte control: either way the byte itself.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      *out += buf;
      escaped = true;
    } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
               IsBidiControl(r)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      *out += buf;
      escaped = true;
    } else if (r == '\\' || (quotes && r == '"')) {
      *out += '\\';
      *out += static_cast<char>(r);
      escaped = true;
    } else {
      out->append(s.substr(i, size));
    }
    i += size;
  }
  return escaped;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  AppendTerminalSafe(s, false, &out);
  return out;
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580,
    // digit 8 gives a limit of -922337203685477580 and passes, reaching INT64_MIN; digit 9 gives
    // -922337203685477579 and is refused.
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so an unsigned 9223372036854775808 gets through the
    // loop and is refused here.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace platform
