/*
 * Decodes string literals and builds the error texts shared by the JSON code. ReadString hands the
 * text and the caller's position to a short-lived decoder, which copies plain runs, resolves
 * escapes and appends to the output as it goes. Because it works directly on the caller's
 * position, that position ends just past the closing quote, or where decoding stopped on an error.
 */
#include "platform/json_syntax.h"

#include "platform/hex.h"
#include "platform/text.h"

namespace platform::json::syntax {

namespace {

// The offending byte as error texts show it: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', char(c), '\''};
  // Other control bytes, DEL and bytes from 0x80 up are shown as two hex digits, high half first:
  // 0xEF gives '\xef'.
  return std::string{'\'', '\\', 'x', kLowerHexDigits[c >> 4],
                     kLowerHexDigits[c & 0xF], '\''};
}

// One string literal being decoded; `pos` is the caller's position.
class StringLiteral {
 public:
  StringLiteral(std::string_view s, std::size_t* pos) : s_(s), pos_(*pos) {}

  Error Read(std::string* out) {
    ++pos_;  // the opening quote
    for (;;) {
      const std::size_t run = pos_;
      // Bytes the table marks as plain are gathered and appended in one go; only the byte that
      // stops the run needs a closer look.
      while (pos_ < s_.size() &&
             kReadAsIs[static_cast<unsigned char>(s_[pos_])]) {
        ++pos_;
      }
      out->append(s_, run, pos_ - run);
      if (AtEnd()) return UnexpectedEnd();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Error();
      }
      if (c == '\\') {
        if (Error err = Escape(out)) return err;
        continue;
      }
      if (c < 0x20) return InvalidAt(s_, pos_, "in string literal");
      std::size_t size;
      const char32_t r = DecodeRune(s_.substr(pos_), &size);
      // Size 1 marks a byte that is not valid UTF-8, which is replaced. A U+FFFD properly encoded
      // in the text is three bytes long and is copied like any other character.
      if (r == kReplacementChar && size == 1) {
        AppendRune(out, kReplacementChar);
      } else {
        out->append(s_, pos_, size);
      }
      pos_ += size;
    }
  }

 private:
  bool AtEnd() const { return pos_ == s_.size(); }

  // Decodes the escape sequence at the current position (a backslash).
  Error Escape(std::string* out) {
    ++pos_;
    if (AtEnd()) return UnexpectedEnd();
    const char c = s_[pos_];
    switch (c) {
      case '"': case '\\': case '/': out->push_back(c); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        ++pos_;
        char32_t r;
        if (Error err = Hex4(&r)) return err;
        // Returns without the final step below, since the digits, and a joined second escape, are
        // already consumed.
        AppendRune(out, JoinSurrogate(r));
        return Error();
      }
      default:
        return InvalidAt(s_, pos_, "in string escape code");
    }
    ++pos_;
    return Error();
  }

  // Reads four hex digits, shifting in 4 bits for each: 00e9 gives 0, 0, 0xE, 0xE9. On a bad digit
  // the position stays on it, so the error names that byte.
  Error Hex4(char32_t* r) {
    *r = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return UnexpectedEnd();
      const int h = HexValue(s_[pos_]);
      if (h < 0) {
        return InvalidAt(s_, pos_, "in \\u hexadecimal character escape");
      }
      *r = (*r << 4) | char32_t(h);
      ++pos_;
    }
    return Error();
  }

  // `r` has just been read from a \u escape. A high surrogate followed by a
  // \u escape of a low one makes one character (both are consumed); any
  // other surrogate stands for U+FFFD and what follows is read on its own.
  char32_t JoinSurrogate(char32_t r) {
    if (r < 0xD800 || r > 0xDFFF) return r;
    if (r >= 0xDC00) return kReplacementChar;
    // Six bytes are needed for a whole second escape; testing that first keeps the reads below in
    // bounds.
    if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
      return kReplacementChar;
    }
    char32_t low = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int h = HexValue(s_[i]);
      // Nothing has been consumed yet, so the bad digit is reported when Read reaches this escape
      // itself.
      if (h < 0) return kReplacementChar;
      low = (low << 4) | char32_t(h);
    }
    if (low < 0xDC00 || low > 0xDFFF) return kReplacementChar;
    pos_ += 6;
    // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
  }

  std::string_view s_;
  // A reference, so each step moves the caller's position too.
  std::size_t& pos_;
};

}  // namespace

Error UnexpectedEnd() { return Error::Msg("unexpected end of JSON input"); }

Error TooDeep() {
  return Error::Msg("nesting deeper than " + std::to_string(kMaxDepth) +
                    " levels");
}

Error InvalidChar(unsigned char c, std::string_view context) {
  return Error::Msg("invalid character " + QuoteChar(c) + " " +
                    std::string(context));
}

Error InvalidAt(std::string_view s, std::size_t pos, std::string_view context) {
  // Running out of text is reported as such, so callers may pass the end position; a position
  // beyond it is not allowed.
  if (pos == s.size()) return UnexpectedEnd();
  return InvalidChar(static_cast<unsigned char>(s[pos]), context);
}

// Builds a context for InvalidChar, as in "invalid character 'U' in literal true (expecting 'u')".
std::string InLiteral(std::string_view word, char want) {
  return "in literal " + std::string(word) + " (expecting " +
         QuoteChar(static_cast<unsigned char>(want)) + ")";
}

// *pos must be at the opening quote, which is stepped over unchecked. Text is appended to *out, so
// a caller that wants only this string clears it first, and after an error the part already
// decoded remains.
Error ReadString(std::string_view s, std::size_t* pos, std::string* out) {
  return StringLiteral(s, pos).Read(out);
}

}  // namespace platform::json::syntax
