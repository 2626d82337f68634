#include "platform/json_scanner.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hex.h"

namespace platform::json {

using syntax::IsDigit;
using syntax::IsWhite;

// A byte-at-a-time form of the parser behind Parse: `step` says what the
// next byte may be, `open` holds one flag per open container (true for an
// object), so the scan can stop at any byte and go on with the next chunk.
struct Scanner::State {
  enum class Step : std::uint8_t {
    kValue,        // the beginning of a value
    kArrayFirst,   // after '[': a value or ']'
    kObjectFirst,  // after '{': a key or '}'
    kKey,          // after ',' in an object: a key
    kColon,        // after a key
    kAfterValue,   // after a value inside a container: ',' or the closing
    kString,
    kEscape,       // after a backslash
    kHex,          // in the hex digits of a u escape; hex_left to come
    kNumMinus,     // after '-'
    kNumZero,      // after a leading 0
    kNumInt,       // in the integer digits
    kNumDot,       // after '.'
    kNumFrac,      // in the fraction digits
    kNumExp,       // after 'e'
    kNumExpSign,   // after the exponent's sign
    kNumExpDigits,
    kLiteral,      // inside true, false or null
    kDone,
    kFailed,
  };

  Step step = Step::kValue;
  std::vector<bool> open;
  bool in_key = false;
  std::string_view literal;
  std::size_t literal_at = 0;
  int hex_left = 0;
  Error error;

  // Takes one byte; false when it does not belong to the value just ended
  // (the byte after a number), which is then looked at again.
  bool Take(unsigned char c);
  bool BeginValue(unsigned char c);
  bool Complete();
  bool Fail(unsigned char c, std::string_view context);
  bool FailWith(Error err);
};

bool Scanner::State::Complete() {
  step = open.empty() ? Step::kDone : Step::kAfterValue;
  return true;
}

bool Scanner::State::FailWith(Error err) {
  error = std::move(err);
  step = Step::kFailed;
  return true;
}

bool Scanner::State::Fail(unsigned char c, std::string_view context) {
  return FailWith(syntax::InvalidChar(c, context));
}

bool Scanner::State::BeginValue(unsigned char c) {
  switch (c) {
    case '[':
    case '{':
      if (open.size() == kMaxDepth) return FailWith(syntax::TooDeep());
      open.push_back(c == '{');
      step = c == '[' ? Step::kArrayFirst : Step::kObjectFirst;
      return true;
    case '"':
      in_key = false;
      step = Step::kString;
      return true;
    case 't': literal = "true"; break;
    case 'f': literal = "false"; break;
    case 'n': literal = "null"; break;
    case '-': step = Step::kNumMinus; return true;
    case '0': step = Step::kNumZero; return true;
    default:
      if (IsDigit(static_cast<char>(c))) {
        step = Step::kNumInt;
        return true;
      }
      return Fail(c, "looking for beginning of value");
  }
  literal_at = 1;
  step = Step::kLiteral;
  return true;
}

bool Scanner::State::Take(unsigned char c) {
  const bool white = IsWhite(static_cast<char>(c));
  const bool digit = IsDigit(static_cast<char>(c));
  switch (step) {
    case Step::kValue:
    case Step::kArrayFirst:
      if (white) return true;
      if (step == Step::kArrayFirst && c == ']') {
        open.pop_back();
        return Complete();
      }
      return BeginValue(c);
    case Step::kObjectFirst:
    case Step::kKey:
      if (white) return true;
      if (step == Step::kObjectFirst && c == '}') {
        open.pop_back();
        return Complete();
      }
      if (c != '"')
        return Fail(c, "looking for beginning of object key string");
      in_key = true;
      step = Step::kString;
      return true;
    case Step::kColon:
      if (white) return true;
      if (c != ':') return Fail(c, "after object key");
      step = Step::kValue;
      return true;
    case Step::kAfterValue: {
      if (white) return true;
      const bool object = open.back();
      if (c == ',') {
        step = object ? Step::kKey : Step::kValue;
        return true;
      }
      if (c != (object ? '}' : ']')) {
        return Fail(c, object ? "after object key:value pair"
                              : "after array element");
      }
      open.pop_back();
      return Complete();
    }
    case Step::kString:
      if (c == '"') {
        if (!in_key) return Complete();
        step = Step::kColon;
        return true;
      }
      if (c == '\\') {
        step = Step::kEscape;
        return true;
      }
      if (c < 0x20) return Fail(c, "in string literal");
      return true;
    case Step::kEscape:
      if (c == 'u') {
        hex_left = 4;
        step = Step::kHex;
        return true;
      }
      if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) ==
          std::string_view::npos) {
        return Fail(c, "in string escape code");
      }
      step = Step::kString;
      return true;
    case Step::kHex:
      if (HexValue(static_cast<char>(c)) < 0) {
        return Fail(c, "in \\u hexadecimal character escape");
      }
      if (--hex_left == 0) step = Step::kString;
      return true;
    case Step::kNumMinus:
      if (c == '0') {
        step = Step::kNumZero;
      } else if (digit) {
        step = Step::kNumInt;
      } else {
        return Fail(c, "in numeric literal");
      }
      return true;
    case Step::kNumInt:
      if (digit) return true;
      [[fallthrough]];
    case Step::kNumZero:
      if (c == '.') {
        step = Step::kNumDot;
        return true;
      }
      [[fallthrough]];
    case Step::kNumFrac:
      if (step == Step::kNumFrac && digit) return true;
      if (c == 'e' || c == 'E') {
        step = Step::kNumExp;
        return true;
      }
      Complete();
      return false;
    case Step::kNumDot:
      if (!digit) return Fail(c, "after decimal point in numeric literal");
      step = Step::kNumFrac;
      return true;
    case Step::kNumExp:
      if (c == '+' || c == '-') {
        step = Step::kNumExpSign;
        return true;
      }
      [[fallthrough]];
    case Step::kNumExpSign:
      if (!digit) return Fail(c, "in exponent of numeric literal");
      step = Step::kNumExpDigits;
      return true;
    case Step::kNumExpDigits:
      if (digit) return true;
      Complete();
      return false;
    case Step::kLiteral: {
      const char want = literal[literal_at];
      if (static_cast<char>(c) != want) {
        return Fail(c, syntax::InLiteral(literal, want));
      }
      if (++literal_at == literal.size()) return Complete();
      return true;
    }
    case Step::kDone:
    case Step::kFailed:
      break;
  }
  return false;
}

Scanner::Scanner() : state_(std::make_unique<State>()) {}
Scanner::~Scanner() = default;

std::size_t Scanner::Feed(std::string_view bytes) {
  State& st = *state_;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (st.step == State::Step::kDone || st.step == State::Step::kFailed) break;
    if (st.step == State::Step::kString) {
      // The bulk of most texts: bytes a string holds as they are.
      while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (!syntax::kReadAsIs[c] && c < 0x80) break;
        ++i;
      }
      if (i == bytes.size()) break;
    }
    if (st.Take(static_cast<unsigned char>(bytes[i]))) ++i;
  }
  if (st.step == State::Step::kFailed) return 0;
  return i;
}

void Scanner::Finish() {
  State& st = *state_;
  using Step = State::Step;
  if (st.step == Step::kDone || st.step == Step::kFailed) return;
  const bool number_may_end =
      st.step == Step::kNumZero || st.step == Step::kNumInt ||
      st.step == Step::kNumFrac || st.step == Step::kNumExpDigits;
  if (number_may_end && st.open.empty()) {
    st.step = Step::kDone;
    return;
  }
  st.FailWith(syntax::UnexpectedEnd());
}

bool Scanner::done() const { return state_->step == State::Step::kDone; }
const Error& Scanner::error() const { return state_->error; }

Error CheckDocument(std::string_view text) {
  Scanner sc;
  const std::size_t taken = sc.Feed(text);
  if (taken == text.size()) sc.Finish();
  if (sc.error()) return sc.error();
  std::size_t pos = taken;
  while (pos < text.size() && IsWhite(text[pos])) ++pos;
  if (pos < text.size()) {
    return syntax::InvalidAt(text, pos, "after top-level value");
  }
  return Error();
}

}  // namespace platform::json
