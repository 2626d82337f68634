/*
 * Percent-encodes and decodes the parts of a URL. The four encoders differ only in the mode they
 * hand to one shared loop, which asks a per-mode table which bytes may stand as they are. The two
 * decoders share another loop and differ only in how they read "+". No state is kept between
 * calls.
 */
#include "platform/escape.h"

#include <utility>

#include "platform/hex.h"

namespace platform {
namespace {

enum class Escaping { kPath, kSegment, kQuery, kFragment };

// Unreserved bytes pass in every mode; the mode only adds punctuation to them. The query mode adds
// none, so "&", "=" and "+" inside a value cannot be taken for separators or a space.
bool Keep(unsigned char c, Escaping mode) {
  if (IsUnreserved(c)) return true;
  std::string_view kept;
  switch (mode) {
    case Escaping::kPath:
      kept = "$&+,/:;=@";
      break;
    case Escaping::kSegment:
      kept = "$&+=:@";
      break;
    case Escaping::kQuery:
      return false;
    case Escaping::kFragment:
      kept = "$&+,/:;=?@!()*";
      break;
  }
  return kept.find(static_cast<char>(c)) != std::string_view::npos;
}

// The first pass counts the bytes to escape, as each grows from one to three. "a b" as a path
// reserves 3 + 2 = 5 bytes for "a%20b"; as a query it becomes "a+b" and the reserve is merely
// generous.
std::string Escape(std::string_view s, Escaping mode) {
  std::size_t escaped = 0;
  for (unsigned char c : s) {
    if (!Keep(c, mode)) ++escaped;
  }
  std::string out;
  out.reserve(s.size() + 2 * escaped);
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : s) {
    if (Keep(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Escaping::kQuery) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 0x0F]);
    }
  }
  return out;
}

Error Unescape(std::string_view s, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (!IsEscapeAt(s, i)) {
        std::string text("invalid URL escape \"");
        // substr stops at the end of the text, so a cut-off escape such as "ab%4" is reported as
        // "%4".
        text.append(s.substr(i, 3)).append("\"");
        return Error::Msg(std::move(text));
      }
      // "%2F" gives 2 << 4 | 15 = 47, which is "/".
      out->push_back(
          static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      // Skips the two digits; the loop's own increment steps past the "%".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return Error();
}

}  // namespace

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool IsEscapeAt(std::string_view s, std::size_t i) {
  // The length test must come first, as it keeps both digit reads in bounds. For "%41" at i = 0 it
  // is 2 < 3, which holds; "%4" fails.
  return i + 2 < s.size() && s[i] == '%' && HexValue(s[i + 1]) >= 0 &&
         HexValue(s[i + 2]) >= 0;
}

std::string EscapePath(std::string_view s) {
  return Escape(s, Escaping::kPath);
}

std::string EscapePathSegment(std::string_view s) {
  return Escape(s, Escaping::kSegment);
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, Escaping::kQuery);
}

std::string EscapeFragment(std::string_view s) {
  return Escape(s, Escaping::kFragment);
}

Error PathUnescape(std::string_view s, std::string* out) {
  return Unescape(s, false, out);
}

Error QueryUnescape(std::string_view s, std::string* out) {
  return Unescape(s, true, out);
}

}  // namespace platform
