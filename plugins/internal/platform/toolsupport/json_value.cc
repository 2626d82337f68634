#include "platform/toolsupport/json_value.h"

#include <vector>

namespace platform::json {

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
    v.items_.clear();
    v.members_.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

// Parses one value without recursion: `open` holds the containers whose
// closing bracket is still to come, and each new element or member is
// parsed into a slot added to the innermost of them. Pointers into a
// container's storage are taken only for its last element, and it gains no
// further element while that one is open, so they stay valid.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Error ParseValue(Value* root) {
    std::vector<Value*> open;
    Value* slot = root;
    for (;;) {
      SkipWhite();
      if (AtEnd()) return End();
      const char c = s_[pos_];
      if (c == '[' || c == '{') {
        if (open.size() == kMaxDepth) return syntax::TooDeep();
        ++pos_;
        const bool array = c == '[';
        slot->type_ = array ? Value::Type::kArray : Value::Type::kObject;
        SkipWhite();
        if (AtEnd()) return End();
        if (s_[pos_] == (array ? ']' : '}')) {
          ++pos_;
        } else {
          open.push_back(slot);
          if (Error err = AddSlot(slot, &slot)) return err;
          continue;
        }
      } else if (Error err = Scalar(slot)) {
        return err;
      }
      // A value is complete: close what ends here, then find the next slot.
      for (;;) {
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
    while (pos_ < s_.size() && syntax::IsWhite(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

  // The error for the byte at the current position.
  Error Invalid(std::string_view context) const {
    return syntax::InvalidAt(s_, pos_, context);
  }

 private:
  static Error End() { return syntax::UnexpectedEnd(); }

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
        v->type_ = Value::Type::kBool;
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (s_[pos_] == '-' || syntax::IsDigit(s_[pos_])) return Number(v);
        return Invalid("looking for beginning of value");
    }
  }

  Error Literal(std::string_view word) {
    for (char want : word) {
      if (AtEnd()) return End();
      if (s_[pos_] != want) return Invalid(syntax::InLiteral(word, want));
      ++pos_;
    }
    return Error();
  }

  void SkipDigits() {
    while (pos_ < s_.size() && syntax::IsDigit(s_[pos_])) ++pos_;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Error Number(Value* v) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (AtEnd()) return End();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (syntax::IsDigit(s_[pos_])) {
      SkipDigits();
    } else {
      return Invalid("in numeric literal");
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (AtEnd() || !syntax::IsDigit(s_[pos_])) {
        return Invalid("after decimal point in numeric literal");
      }
      SkipDigits();
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd() || !syntax::IsDigit(s_[pos_])) {
        return Invalid("in exponent of numeric literal");
      }
      SkipDigits();
    }
    v->type_ = Value::Type::kNumber;
    v->text_.assign(s_.substr(start, pos_ - start));
    return Error();
  }

  // The string literal at the current position, decoded into *out.
  Error String(std::string* out) {
    return syntax::ReadString(s_, &pos_, out);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

Error Parse(std::string_view text, Value* out) {
  Parser p(text);
  Value v;
  if (Error err = p.ParseValue(&v)) return err;
  p.SkipWhite();
  if (!p.AtEnd()) return p.Invalid("after top-level value");
  *out = std::move(v);
  return Error();
}

}  // namespace platform::json
