/*
 * Writes JSON text, holds and compares value trees, and reads JSON in three ways. Parser builds a
 * whole Value tree; Scanner takes bytes in chunks and finds where one value ends without storing
 * it; Reader walks text already in memory and hardly checks it. Decoder binds the members of a
 * tree or of a Reader's text to typed fields and keeps the first mismatch as its error. Writing,
 * copying, comparing, destroying and parsing a tree use explicit stacks, so deep nesting does not
 * use up the call stack. Reader borrows Parser's string decoding, and Parser and Scanner share one
 * table of plain string bytes.
 */
#include "platform/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a quoted string carries as they are: printable ASCII other than
// the quote, the backslash and the three characters that HTML gives meaning.
constexpr std::array<bool, 256> MakeWriteAsIs() {
  std::array<bool, 256> t{};
  // The range takes in 0x7F, so DEL is written raw. Bytes from 0x80 up stay false and reach
  // DecodeRune in AppendQuoted.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kWriteAsIs = MakeWriteAsIs();

// Bytes that a string literal holds as they are: ASCII from space up, except
// the quote that ends it and the backslash that starts an escape.
constexpr std::array<bool, 256> MakeReadAsIs() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kReadAsIs = MakeReadAsIs();

void AppendEscapedASCII(std::string* out, unsigned char c) {
  switch (c) {
    case '"': out->append("\\\""); return;
    case '\\': out->append("\\\\"); return;
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    case '\b': out->append("\\b"); return;
    case '\f': out->append("\\f"); return;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(esc, sizeof esc);
    }
  }
}

}  // namespace

// ---- Writer

void AppendQuoted(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kWriteAsIs[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out->append(s, run, i - run);
      AppendEscapedASCII(out, c);
      run = ++i;
      continue;
    }
    std::size_t size;
    const char32_t r = DecodeRune(s.substr(i), &size);
    const char* escape = nullptr;
    // Size 1 marks a byte that does not decode. A genuine U+FFFD is three bytes long in UTF-8 and
    // is copied as it stands.
    if (r == kReplacementChar && size == 1) {
      escape = "\\ufffd";
    } else if (r == 0x2028) {
      // Valid inside a JSON string, but U+2028 and U+2029 end a line in older JavaScript; escaped,
      // the text can also stand in a script.
      escape = "\\u2028";
    } else if (r == 0x2029) {
      escape = "\\u2029";
    }
    if (escape != nullptr) {
      out->append(s, run, i - run);
      out->append(escape);
      run = i + size;
    }
    i += size;
  }
  out->append(s, run, s.size() - run);
  out->push_back('"');
}

// Runs before every key and value. A value right after its key gets no comma; otherwise the
// innermost container's flag decides. In an array the first item finds true, writes nothing and
// clears the flag, and the second finds false and writes the comma. At top level first_ is empty
// and nothing is written.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
}

// Needs a matching BeginObject, since first_ is popped unchecked. The outer container's flag was
// already cleared when this object began.
void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

// The key takes the comma; after_key_ then makes the next value follow the colon directly.
void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(&out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(&out_, s);
}

void Writer::Int(std::int64_t v) {
  Separate();
  // The longest int64 is 19 digits and a minus sign, so the conversion always fits and res.ec
  // needs no test.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Double(double v) {
  Separate();
  // JSON has no form for these. Nothing is written in the value's place, so the text lacks a value
  // once error_ is set; later ones do not replace the first error.
  if (!std::isfinite(v)) {
    if (error_.ok()) {
      const char* what = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
      error_ = Error::Msg(std::string("unsupported value: ") + what);
    }
    return;
  }
  // Without a precision, to_chars gives the shortest text that reads back as the same double. The
  // longest is 24 characters, such as -2.2250738585072014e-308.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

// Appended unchecked, so the caller must pass a valid JSON number. WriteJSON passes the text a
// Value holds, which keeps 1.0 from turning into 1.
void Writer::Number(std::string_view literal) {
  Separate();
  out_.append(literal);
}

// Each round of the loop writes the next child of the innermost open container, or closes it when
// none is left. The frames point into the tree, which must not change meanwhile.
void WriteJSON(Writer& w, const Value& root) {
  struct Frame {
    const Value* v;
    std::size_t next;  // index of the next item or member to write
  };
  std::vector<Frame> open;
  // Writes a scalar whole, or opens a container and leaves it on `open`.
  auto start = [&](const Value& v) {
    switch (v.type()) {
      case Value::Type::kNull: w.Null(); break;
      case Value::Type::kBool: w.Bool(v.boolean()); break;
      case Value::Type::kNumber: w.Number(v.text()); break;
      case Value::Type::kString: w.String(v.text()); break;
      case Value::Type::kArray:
        w.BeginArray();
        open.push_back({&v, 0});
        break;
      case Value::Type::kObject:
        w.BeginObject();
        open.push_back({&v, 0});
        break;
    }
  };
  start(root);
  while (!open.empty()) {
    const Value& v = *open.back().v;
    // Taken and advanced before start() can push to `open` and move its frames. v refers to the
    // tree, not to a frame, so it stays valid.
    const std::size_t i = open.back().next++;
    if (v.type() == Value::Type::kArray) {
      if (i < v.items().size()) {
        start(v.items()[i]);
      } else {
        w.EndArray();
        open.pop_back();
      }
    } else if (i < v.members().size()) {
      w.Key(v.members()[i].first);
      start(v.members()[i].second);
    } else {
      w.EndObject();
      open.pop_back();
    }
  }
}

// ---- Value

Value::Value(const Value& other) {
  // Depth-first with an explicit stack; each destination is sized before
  // its children are filled, so the pointers below stay valid.
  std::vector<std::pair<const Value*, Value*>> todo = {{&other, this}};
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    dst->type_ = src->type_;
    dst->bool_ = src->bool_;
    dst->text_ = src->text_;
    dst->items_.resize(src->items_.size());
    for (std::size_t i = 0; i < src->items_.size(); ++i) {
      todo.emplace_back(&src->items_[i], &dst->items_[i]);
    }
    dst->members_.reserve(src->members_.size());
    for (const auto& [key, value] : src->members_) {
      dst->members_.emplace_back(key, Value());
      todo.emplace_back(&value, &dst->members_.back().second);
    }
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before the old content goes, so `other` may be a child of this value, and
  // an exception while copying leaves this value unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  if (!has_children()) return;
  // Children that have children of their own are moved out and taken apart
  // here, so no destructor ever recurses more than one level.
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    for (Value& item : v.items_) {
      if (item.has_children()) pending.push_back(std::move(item));
    }
    for (auto& member : v.members_) {
      if (member.second.has_children()) {
        pending.push_back(std::move(member.second));
      }
    }
    // What remains is childless or moved from, so its destructors return at the first test. This
    // relies on a moved-from Value having no children.
    v.items_.clear();
    v.members_.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    // Moved into a local because detach pushes to pending, which may reallocate it.
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

// Compares pairs from a stack. Member order counts, so {"a":1,"b":2} differs from the same members
// reversed, and numbers compare as text, so 1 differs from 1.0.
bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo = {{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type() || x->boolean() != y->boolean() ||
        x->text() != y->text() || x->items().size() != y->items().size() ||
        x->members().size() != y->members().size()) {
      return false;
    }
    for (std::size_t i = 0; i < x->items().size(); ++i) {
      todo.emplace_back(&x->items()[i], &y->items()[i]);
    }
    for (std::size_t i = 0; i < x->members().size(); ++i) {
      if (x->members()[i].first != y->members()[i].first) return false;
      todo.emplace_back(&x->members()[i].second, &y->members()[i].second);
    }
  }
  return true;
}

// ---- Parser

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  // Bytes from 0x7F up are shown in hex, so a multi-byte character appears as its first byte
  // alone, for instance '\xc3'.
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', char(c), '\''};
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

}  // namespace

// Parses one value without recursion: `open` holds the containers whose
// closing bracket is still to come, and each new element or member is
// parsed into a slot added to the innermost of them. Pointers into a
// container's storage are taken only for its last element, and it gains no
// further element while that one is open, so they stay valid.
class Parser {
 public:
  // A start position lets Reader::String decode a literal in the middle of its text.
  explicit Parser(std::string_view text, std::size_t pos = 0)
      : s_(text), pos_(pos) {}

  std::size_t pos() const { return pos_; }

  // The outer loop parses one value into `slot`; the inner loop runs once a value is complete. For
  // [[],2] the outer array is pushed and its first item becomes the slot; the empty array
  // completes at once; the comma makes a second slot for 2; the last bracket pops the outer array,
  // and the empty stack ends the parse. A failure leaves *root partly filled.
  Error ParseValue(Value* root) {
    std::vector<Value*> open;
    Value* slot = root;
    for (;;) {
      SkipWhite();
      if (AtEnd()) return End();
      const char c = s_[pos_];
      if (c == '[' || c == '{') {
        // `open` holds only the containers around this one, so kMaxDepth levels pass and the next
        // is refused, even if it is empty.
        if (open.size() == kMaxDepth) {
          return Error::Msg("nesting deeper than " +
                            std::to_string(kMaxDepth) + " levels");
        }
        ++pos_;
        const bool array = c == '[';
        slot->type_ = array ? Value::Type::kArray : Value::Type::kObject;
        SkipWhite();
        if (AtEnd()) return End();
        // Only directly after the opening bracket may the closing one come. After a comma a new
        // value or key is required, so [1,] fails.
        if (s_[pos_] == (array ? ']' : '}')) {
          ++pos_;
        } else {
          open.push_back(slot);
          // The container is passed by value, so slot can be overwritten with the place of its
          // first child.
          if (Error err = AddSlot(slot, &slot)) return err;
          continue;
        }
      } else if (Error err = Scalar(slot)) {
        return err;
      }
      // A value is complete: close what ends here, then find the next slot.
      for (;;) {
        // The root is complete and pos_ is just past it. What follows is the caller's affair:
        // Parse allows only white space, ParseFirst reports the position.
        if (open.empty()) return Error();
        Value* top = open.back();
        const bool array = top->type_ == Value::Type::kArray;
        SkipWhite();
        if (AtEnd()) return End();
        if (s_[pos_] == ',') {
          ++pos_;
          if (Error err = AddSlot(top, &slot)) return err;
          break;
        }
        if (s_[pos_] != (array ? ']' : '}')) {
          return Invalid(array ? "after array element"
                               : "after object key:value pair");
        }
        ++pos_;
        open.pop_back();
      }
    }
  }

  void SkipWhite() {
    while (pos_ < s_.size() && IsWhite(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

  // The error for the byte at the current position.
  Error Invalid(std::string_view context) const {
    // Covers the end of the text too, so callers can test "at end or wrong byte" and make one call
    // for both.
    if (AtEnd()) return End();
    return Error::Msg("invalid character " +
                      QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                      std::string(context));
  }

 private:
  static Error End() { return Error::Msg(std::string(kUnexpectedEnd)); }

  // Adds the next element to `container`; for an object first parses the
  // member's name and colon. *slot receives the place for its value.
  Error AddSlot(Value* container, Value** slot) {
    if (container->type_ == Value::Type::kArray) {
      container->items_.emplace_back();
      *slot = &container->items_.back();
      return Error();
    }
    SkipWhite();
    if (AtEnd() || s_[pos_] != '"') {
      return Invalid("looking for beginning of object key string");
    }
    std::string key;
    if (Error err = String(&key)) return err;
    SkipWhite();
    if (AtEnd() || s_[pos_] != ':') return Invalid("after object key");
    ++pos_;
    // Duplicate names are not merged: each stays a member of its own, in text order.
    container->members_.emplace_back(std::move(key), Value());
    *slot = &container->members_.back().second;
    return Error();
  }

  Error Scalar(Value* v) {
    switch (s_[pos_]) {
      case '"':
        v->type_ = Value::Type::kString;
        return String(&v->text_);
      case 't':
        v->type_ = Value::Type::kBool;
        v->bool_ = true;
        return Literal("true");
      case 'f':
        // Neither false nor null stores a value: both rely on what a newly made Value holds, so
        // Scalar must be given a fresh slot.
        v->type_ = Value::Type::kBool;
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (s_[pos_] == '-' || IsDigit(s_[pos_])) return Number(v);
        return Invalid("looking for beginning of value");
    }
  }

  // Stops after the word without looking further: truex passes here, and the x is left for whoever
  // reads on.
  Error Literal(std::string_view word) {
    for (char want : word) {
      if (AtEnd()) return End();
      if (s_[pos_] != want) {
        return Invalid("in literal " + std::string(word) + " (expecting " +
                       QuoteChar(static_cast<unsigned char>(want)) + ")");
      }
      ++pos_;
    }
    return Error();
  }

  void SkipDigits() {
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Error Number(Value* v) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (AtEnd()) return End();
    // A leading 0 is the whole integer part. In 01 the number ends after the 0, and Parse then
    // refuses the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(s_[pos_])) {
      SkipDigits();
    } else {
      return Invalid("in numeric literal");
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(s_[pos_])) {
        return Invalid("after decimal point in numeric literal");
      }
      SkipDigits();
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd() || !IsDigit(s_[pos_])) {
        return Invalid("in exponent of numeric literal");
      }
      SkipDigits();
    }
    v->type_ = Value::Type::kNumber;
    // Kept as text, so no digit is lost here; whether it fits an int64 is decided in
    // Decoder::Bind.
    v->text_.assign(s_.substr(start, pos_ - start));
    return Error();
  }

  // Parses the string literal at the current position into *out.
 public:
  Error String(std::string* out) {
    // pos_ must be at the quote. The result is appended to *out, so a caller that reuses the
    // string clears it first, as Reader::String does.
    ++pos_;  // the opening quote
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < s_.size() &&
             kReadAsIs[static_cast<unsigned char>(s_[pos_])]) {
        ++pos_;
      }
      out->append(s_, run, pos_ - run);
      if (AtEnd()) return End();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Error();
      }
      if (c == '\\') {
        if (Error err = Escape(out)) return err;
        continue;
      }
      if (c < 0x20) return Invalid("in string literal");
      std::size_t size;
      const char32_t r = DecodeRune(s_.substr(pos_), &size);
      // A byte that does not decode becomes U+FFFD, and only that byte is passed over; the next
      // one is tried afresh.
      if (r == kReplacementChar && size == 1) {
        AppendRune(out, kReplacementChar);
      } else {
        out->append(s_, pos_, size);
      }
      pos_ += size;
    }
  }

  // Decodes the escape sequence at the current position (a backslash).
 private:
  Error Escape(std::string* out) {
    ++pos_;
    if (AtEnd()) return End();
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
        AppendRune(out, JoinSurrogate(r));
        // Hex4 and JoinSurrogate have already moved past the digits, so the step at the end of
        // this method must not run.
        return Error();
      }
      default:
        return Invalid("in string escape code");
    }
    ++pos_;
    return Error();
  }

  // Each digit moves the earlier ones up four bits: 00e9 gives 0, 0, 0xE, 0xE9. On a bad digit
  // pos_ stays there, so the error quotes it.
  Error Hex4(char32_t* r) {
    *r = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return End();
      const int h = HexValue(s_[pos_]);
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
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
    // A low surrogate with no high one before it.
    if (r >= 0xDC00) return kReplacementChar;
    // pos_ is already past the first escape; a second one needs six bytes, the backslash, the u
    // and four digits.
    if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
      return kReplacementChar;
    }
    char32_t low = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int h = HexValue(s_[i]);
      // pos_ has not moved, so String meets this escape again and reports its bad digit.
      if (h < 0) return kReplacementChar;
      low = (low << 4) | char32_t(h);
    }
    if (low < 0xDC00 || low > 0xDFFF) return kReplacementChar;
    pos_ += 6;
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

Error Parse(std::string_view text, Value* out) {
  Parser p(text);
  // A local takes the result, so *out changes only when the whole text is valid.
  Value v;
  if (Error err = p.ParseValue(&v)) return err;
  p.SkipWhite();
  if (!p.AtEnd()) return p.Invalid("after top-level value");
  *out = std::move(v);
  return Error();
}

Error ParseFirst(std::string_view text, Value* out, std::size_t* end) {
  Parser p(text);
  Value v;
  if (Error err = p.ParseValue(&v)) return err;
  *out = std::move(v);
  // The index just past the value, where a caller can start on the next one; for "12 x" it is 2.
  if (end != nullptr) *end = p.pos();
  return Error();
}

// ---- Scanner

// A byte-at-a-time form of Parser::ParseValue: `step` says what the next
// byte may be, `open` holds one flag per open container (true for an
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
  // Tells what a closing quote leads to: a colon after a key, otherwise the end of a value.
  bool in_key = false;
  std::string_view literal;
  std::size_t literal_at = 0;
  int hex_left = 0;
  // Bytes accepted over all Feed calls, leading white space included. A Feed that fails adds
  // nothing.
  std::size_t consumed = 0;
  Error error;

  // Takes one byte; false when it does not belong to the value just ended
  // (the byte after a number), which is then looked at again.
  bool Take(unsigned char c);
  bool BeginValue(unsigned char c);
  bool Complete();
  bool Fail(unsigned char c, std::string_view context);
  bool FailWith(std::string message);
};

// The result suits callers whose byte belonged to the value; the number steps ignore it and return
// false.
bool Scanner::State::Complete() {
  step = open.empty() ? Step::kDone : Step::kAfterValue;
  return true;
}

// Returns true although the byte is wrong: the new step, not the result, makes Feed stop.
bool Scanner::State::FailWith(std::string message) {
  error = Error::Msg(std::move(message));
  step = Step::kFailed;
  return true;
}

bool Scanner::State::Fail(unsigned char c, std::string_view context) {
  return FailWith("invalid character " + QuoteChar(c) + " " +
                  std::string(context));
}

bool Scanner::State::BeginValue(unsigned char c) {
  switch (c) {
    case '[':
    case '{':
      if (open.size() == kMaxDepth) {
        return FailWith("nesting deeper than " + std::to_string(kMaxDepth) +
                        " levels");
      }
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
  // The first letter has been taken, so matching goes on at the second.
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
      // Only kArrayFirst accepts the bracket. A comma leads to kValue instead, so [] passes and
      // [1,] fails; kObjectFirst and kKey differ in the same way.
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
      if (c != '"') return Fail(c, "looking for beginning of object key string");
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
      // Complete chooses this step only while a container is open, so back() is valid.
      const bool object = open.back();
      if (c == ',') {
        step = object ? Step::kKey : Step::kValue;
        return true;
      }
      if (c != (object ? '}' : ']')) {
        return Fail(c, object ? "after object key:value pair"
                              : "after array element");
      }
      // Popped first, so that Complete judges by the enclosing container.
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
      // Only the form is checked here; joining surrogates is left to Parser.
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
    // The three cases run into each other because their endings overlap: after integer digits or a
    // lone 0 a point may follow, and after any of the three an exponent. Digits repeat in kNumInt
    // and kNumFrac but not after a leading 0, so in 01 the number ends before the 1.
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
      // Nothing in a number marks its end, so the byte after it is handed back. In [12] the
      // bracket ends the number, then is taken again in kAfterValue and closes the array.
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
        return Fail(c, "in literal " + std::string(literal) + " (expecting " +
                           QuoteChar(static_cast<unsigned char>(want)) + ")");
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

// Returns how many of the bytes belong to the value, or 0 on failure. A smaller count than was
// given, without an error, means the value is done: "[1] x" gives 3. Once done or failed, further
// calls take nothing.
std::size_t Scanner::Feed(std::string_view bytes) {
  State& st = *state_;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (st.step == State::Step::kDone || st.step == State::Step::kFailed) break;
    if (st.step == State::Step::kString) {
      // The bulk of most texts: bytes a string holds as they are.
      while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Bytes from 0x80 up pass unchecked, unlike in Parser::String. In UTF-8 they are never a
        // quote or a backslash, so the end of the string is still found.
        if (!kReadAsIs[c] && c < 0x80) break;
        ++i;
      }
      if (i == bytes.size()) break;
    }
    // On false the same byte comes round again. The step is then kDone or kAfterValue, so the loop
    // cannot stall.
    if (st.Take(static_cast<unsigned char>(bytes[i]))) ++i;
  }
  if (st.step == State::Step::kFailed) return 0;
  st.consumed += i;
  return i;
}

// Call when no more bytes will come. A top-level number such as 12 could still go on, so only this
// call completes it. Empty input, 1. and 1e fail, as does an open container.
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
  st.FailWith(std::string(kUnexpectedEnd));
}

bool Scanner::done() const { return state_->step == State::Step::kDone; }
const Error& Scanner::error() const { return state_->error; }
std::size_t Scanner::size() const { return state_->consumed; }

// ---- Reader

void Reader::SkipWhite() {
  while (pos_ < s_.size() && IsWhite(s_[pos_])) ++pos_;
}

// Judges by the first byte alone and moves past white space only. The end of the text counts as
// null, and an unknown byte as a number.
Value::Type Reader::Peek() {
  SkipWhite();
  if (pos_ == s_.size()) return Value::Type::kNull;
  switch (s_[pos_]) {
    case 'n': return Value::Type::kNull;
    case 't': case 'f': return Value::Type::kBool;
    case '"': return Value::Type::kString;
    case '[': return Value::Type::kArray;
    case '{': return Value::Type::kObject;
    default: return Value::Type::kNumber;
  }
}

// Steps over one byte whatever it is, so Peek should have shown a container first.
void Reader::EnterArray() {
  SkipWhite();
  if (pos_ < s_.size()) ++pos_;
}

void Reader::EnterObject() { EnterArray(); }

// Call before each element, with the previous one read or skipped. In [1,2] it finds 1 and returns
// true, then takes the comma and returns true, then takes the bracket and returns false.
bool Reader::NextItem() {
  SkipWhite();
  if (pos_ == s_.size()) return false;
  if (s_[pos_] == ']' || s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (s_[pos_] == ',') ++pos_;
  return true;
}

bool Reader::NextMember(std::string* name) {
  if (!NextItem()) return false;
  SkipWhite();
  if (pos_ < s_.size() && s_[pos_] == '"') {
    String(name);
  } else {
    // Moves on even where no name stands, so that a loop over the members comes to an end.
    Skip();
  }
  SkipWhite();
  if (pos_ < s_.size() && s_[pos_] == ':') ++pos_;
  return true;
}

void Reader::String(std::string* out) {
  out->clear();
  SkipWhite();
  if (pos_ == s_.size() || s_[pos_] != '"') return Skip();
  Parser p(s_, pos_);
  // The position is taken over on an error too; *out then holds what was decoded before it.
  p.String(out).IgnoreError();
  pos_ = p.pos();
}

// Takes a run of number characters without checking its form. Where there is none, the value is
// skipped and its text returned instead. The view points into the Reader's text.
std::string_view Reader::Number() {
  SkipWhite();
  const std::size_t start = pos_;
  while (pos_ < s_.size() &&
         (IsDigit(s_[pos_]) ||
          std::string_view("-+.eE").find(s_[pos_]) != std::string_view::npos)) {
    ++pos_;
  }
  if (pos_ == start) Skip();
  return s_.substr(start, pos_ - start);
}

bool Reader::Bool() {
  SkipWhite();
  const bool value = pos_ < s_.size() && s_[pos_] == 't';
  Skip();
  return value;
}

void Reader::SkipString() {
  ++pos_;  // the opening quote
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    // A backslash takes the next byte with it, so an escaped quote does not end the string. This
    // can step past the end, which the assignment after the loop corrects.
    pos_ += c == '\\' ? 2 : 1;
  }
  pos_ = s_.size();
}

void Reader::Skip() {
  SkipWhite();
  if (pos_ == s_.size()) return;
  const char first = s_[pos_];
  if (first == '"') return SkipString();
  if (first != '[' && first != '{') {
    // A number or a literal: everything up to the next delimiter, and at
    // least one byte so that a walk always moves on.
    ++pos_;
    while (pos_ < s_.size() &&
           std::string_view(",:]}\" \t\n\r[{").find(s_[pos_]) ==
               std::string_view::npos) {
      ++pos_;
    }
    return;
  }
  // The opening bracket is counted in the first round, so zero is reached only at its partner.
  // Strings are passed over whole, so the bracket in {"a":"]"} does not count. The two kinds of
  // bracket are not told apart.
  std::size_t depth = 0;
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c == '"') {
      SkipString();
      continue;
    }
    ++pos_;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return;
    }
  }
}

// ---- Decoder

namespace {

// Reads one character of a name for comparison without regard to case:
// ASCII letters lower-cased, and the two other characters whose simple case
// folding reaches ASCII (U+017F long s, U+212A Kelvin sign) as 's' and 'k'.
// Any other byte stands for itself, apart from every ASCII character.
char32_t NextFolded(std::string_view s, std::size_t* i) {
  const auto c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
  std::size_t size;
  const char32_t r = DecodeRune(s.substr(*i), &size);
  if (r == 0x17F || r == 0x212A) {
    *i += size;
    return r == 0x17F ? 's' : 'k';
  }
  ++*i;
  // Lifted above the ASCII range, so such a byte equals only itself; accented capitals and small
  // letters therefore stay different.
  return 0x100 + c;
}

// The two indexes advance separately, since the Kelvin sign is three bytes long and matches a
// one-byte k. Both names must end together, so a prefix is not equal.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, &i) != NextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

// Two passes, so an exact name wins over a folded one wherever it stands: with fields "ID" and
// "id", the name "id" finds the second. The result points into the caller's list and lasts no
// longer than that.
const Decoder::Field* FindField(std::initializer_list<Decoder::Field> fields,
                                std::string_view name) {
  for (const Decoder::Field& f : fields) {
    if (f.key == name) return &f;
  }
  for (const Decoder::Field& f : fields) {
    if (EqualFold(f.key, name)) return &f;
  }
  return nullptr;
}

// Long number literals are cut short in error texts.
constexpr std::size_t kMaxShownNumber = 40;

std::string Describe(Value::Type type, std::string_view number) {
  switch (type) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return "bool";
    case Value::Type::kString: return "string";
    case Value::Type::kArray: return "array";
    case Value::Type::kObject: return "object";
    case Value::Type::kNumber: break;
  }
  if (number.size() <= kMaxShownNumber) return "number " + std::string(number);
  return "number " + std::string(number.substr(0, kMaxShownNumber)) + "...";
}

// Judges the spelling, not the value: 1.0 and 1e3 are refused as int64 although they are whole
// numbers.
bool IsPlainInteger(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// A null leaves the target as it was, here and in the other Bind and Object overloads, so a
// default set beforehand survives.
void Decoder::Bind(const Value& v, std::string* out) {
  if (v.type() == Value::Type::kNull) return;
  if (v.type() != Value::Type::kString) return TypeError(v, "string");
  *out = v.text();
}

void Decoder::Bind(const Value& v, std::int64_t* out) {
  if (v.type() == Value::Type::kNull) return;
  if (v.type() != Value::Type::kNumber) return TypeError(v, "int64");
  std::optional<std::int64_t> n;
  if (IsPlainInteger(v.text())) n = ParseInt64(v.text());
  if (!n) return TypeError(v, "int64");
  *out = *n;
}

void Decoder::Bind(const Value& v, bool* out) {
  if (v.type() == Value::Type::kNull) return;
  if (v.type() != Value::Type::kBool) return TypeError(v, "bool");
  *out = v.boolean();
}

void Decoder::Object(const Value& v, std::string_view type_name,
                     std::initializer_list<Field> fields) {
  if (v.type() == Value::Type::kNull) return;
  if (v.type() != Value::Type::kObject) return TypeError(v, type_name);
  // Only the outermost object puts its type name on the path; a nested one is already named by its
  // field's key. An error then reads like Event.user.id.
  const bool outermost = path_.empty();
  if (outermost) path_.push_back(type_name);
  for (const auto& [name, value] : v.members()) {
    const Field* f = FindField(fields, name);
    if (f == nullptr) continue;
    path_.push_back(f->key);
    // Runs once for each occurrence of a name. For targets bound by the scalar overloads, the last
    // value that is neither null nor of a wrong type stands.
    f->bind(*this, value, f->target);
    path_.pop_back();
  }
  if (outermost) path_.pop_back();
}

// Every way out consumes exactly one value, since NextMember expects to start right after it.
void Decoder::Bind(Reader& r, std::string* out) {
  const Value::Type type = r.Peek();
  if (type == Value::Type::kNull) return r.Skip();
  if (type != Value::Type::kString) return TypeError(r, "string");
  r.String(out);
}

void Decoder::Bind(Reader& r, std::int64_t* out) {
  const Value::Type type = r.Peek();
  if (type == Value::Type::kNull) return r.Skip();
  if (type != Value::Type::kNumber) return TypeError(r, "int64");
  const std::string_view literal = r.Number();
  std::optional<std::int64_t> n;
  if (IsPlainInteger(literal)) n = ParseInt64(literal);
  // Not TypeError, which would read from r again: the literal is already consumed, and the next
  // value would be lost.
  if (!n) return Mismatch(type, literal, "int64");
  *out = *n;
}

void Decoder::Bind(Reader& r, bool* out) {
  const Value::Type type = r.Peek();
  if (type == Value::Type::kNull) return r.Skip();
  if (type != Value::Type::kBool) return TypeError(r, "bool");
  *out = r.Bool();
}

void Decoder::Object(Reader& r, std::string_view type_name,
                     std::initializer_list<Field> fields) {
  const Value::Type type = r.Peek();
  if (type == Value::Type::kNull) return r.Skip();
  if (type != Value::Type::kObject) return TypeError(r, type_name);
  const bool outermost = path_.empty();
  if (outermost) path_.push_back(type_name);
  r.EnterObject();
  std::string name;
  while (r.NextMember(&name)) {
    const Field* f = FindField(fields, name);
    if (f == nullptr) {
      // Without this, NextMember would take the unknown member's value for the next name.
      r.Skip();
      continue;
    }
    path_.push_back(f->key);
    // A field without a read function is reported as a mismatch, and TypeError also skips its
    // value.
    if (f->read != nullptr) {
      f->read(*this, r, f->target);
    } else {
      TypeError(r, "a type without a streaming reader");
    }
    path_.pop_back();
  }
  if (outermost) path_.pop_back();
}

void Decoder::TypeError(Reader& r, std::string_view wanted) {
  const Value::Type type = r.Peek();
  std::string_view number;
  if (type == Value::Type::kNumber) {
    number = r.Number();
  } else {
    r.Skip();
  }
  Mismatch(type, number, wanted);
}

void Decoder::TypeError(const Value& v, std::string_view wanted) {
  // For a string, text() is its content, but Describe uses the text of numbers only, so the
  // content stays out of the error.
  Mismatch(v.type(), v.text(), wanted);
}

void Decoder::Mismatch(Value::Type type, std::string_view number,
                       std::string_view wanted) {
  // The first mismatch is kept. Decoding goes on after it, so later fields are still filled even
  // though an error is set.
  if (error_) return;
  std::string where;
  for (std::string_view part : path_) {
    if (!where.empty()) where.push_back('.');
    where.append(part);
  }
  // The path is empty when a value is bound outside any Object call.
  if (where.empty()) where = "value";
  error_ = Error::Msg("cannot decode " + Describe(type, number) + " into " + where +
                      " of type " + std::string(wanted));
}

}  // namespace platform::json
