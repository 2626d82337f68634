/*
 * Keeps header fields under case-insensitive names and checks their syntax. Set stores whatever it
 * is given; only CheckHeaders judges it, stopping at the first bad field.
 */
#include "platform/http_headers.h"

#include <algorithm>

namespace platform {

namespace {

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool IsValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as controls. CR and LF are refused, so a value cannot start a new header line.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Capitalizes the first letter and each one after a hyphen, and lowers the rest: "x-API-key"
// becomes "X-Api-Key".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper) {
      c = AsciiLower(c);
    }
    upper = c == '-';
  }
  return out;
}

}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  for (auto& field : fields_) {
    if (EqualIgnoringASCIICase(field.first, name)) {
      // The field keeps its place and its stored spelling; only the value changes.
      field.second.assign(value);
      return;
    }
  }
  fields_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualIgnoringASCIICase(f.first, name); });
}

bool EqualIgnoringASCIICase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool IsToken(std::string_view s) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!IsToken(name)) return Error::Msg("invalid header field name");
    if (!IsValidHeaderValue(value)) {
      // The message quotes the name, which has passed IsToken, but not the value.
      return Error::Msg("invalid header field value for \"" + name + "\"");
    }
  }
  return Error();
}

}  // namespace platform
