/*
 * Walks a text with a single cursor, pos_, that only moves forward; a reading call first passes
 * white space, then consumes its token. The caller enters containers, while NextItem and
 * NextMember take the commas, colons and closing brackets. No record of open containers is kept,
 * so the caller has to know which kind it is in. Malformed text is not reported: the bounds tests
 * just keep the cursor inside.
 */
#include "platform/json_reader.h"

namespace platform::json {

void Reader::SkipWhite() {
  while (pos_ < s_.size() && syntax::IsWhite(s_[pos_])) ++pos_;
}

Type Reader::Peek() {
  SkipWhite();
  if (pos_ == s_.size()) return Type::kNull;
  switch (s_[pos_]) {
    case 'n': return Type::kNull;
    case 't': case 'f': return Type::kBool;
    case '"': return Type::kString;
    case '[': return Type::kArray;
    case '{': return Type::kObject;
    default: return Type::kNumber;
  }
}

void Reader::EnterArray() {
  SkipWhite();
  if (pos_ < s_.size()) ++pos_;
}

void Reader::EnterObject() { EnterArray(); }

bool Reader::NextItem() {
  SkipWhite();
  if (pos_ == s_.size()) return false;
  if (s_[pos_] == ']' || s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  // The first element has no comma before it, so in [1,2] only the second call steps over one.
  if (s_[pos_] == ',') ++pos_;
  return true;
}

bool Reader::NextMember(std::string* name) {
  if (!NextItem()) return false;
  SkipWhite();
  if (pos_ < s_.size() && s_[pos_] == '"') {
    String(name);
  } else {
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
  syntax::ReadString(s_, &pos_, out).IgnoreError();
}

std::string_view Reader::Number() {
  SkipWhite();
  const std::size_t start = pos_;
  while (pos_ < s_.size() &&
         (syntax::IsDigit(s_[pos_]) ||
          std::string_view("-+.eE").find(s_[pos_]) != std::string_view::npos)) {
    ++pos_;
  }
  // Moves on even when no number is here; the bytes skipped are then what is returned.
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
    pos_ += c == '\\' ? 2 : 1;
  }
  // A backslash as the last byte sends pos_ one past the end, and the end tests elsewhere compare
  // with ==.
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
  // Both bracket kinds share one counter, and strings are jumped whole so that brackets in them do
  // not count: [{"a":"]"}] goes 1, 2, 1, 0.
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

}  // namespace platform::json
