#pragma once

// Any JSON text parsed into a tree, for callers that look at a document
// whose shape they do not bind into fields.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json_syntax.h"

namespace platform::json {

// A parsed JSON value. Strings hold their decoded UTF-8 text (invalid UTF-8
// and unpaired surrogates already replaced by U+FFFD); numbers hold their
// literal text, so integers are converted exactly when read.
//
// Destroying works without recursion, so a value nested kMaxDepth deep is
// safe on a small thread stack.
class Value {
 public:
  using Type = json::Type;

  Value() = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value(Value&& other) noexcept = default;
  Value& operator=(Value&& other) noexcept = default;
  ~Value();

  Type type() const { return type_; }
  bool boolean() const { return bool_; }
  // The decoded string, or the number's literal text.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const {
    return members_;
  }

 private:
  friend class Parser;

  bool has_children() const { return !items_.empty() || !members_.empty(); }

  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Exactly one value, optionally surrounded by white space, the whole syntax
// checked before anything is stored. An empty text fails with "unexpected
// end of JSON input". On failure *out is unchanged.
Error Parse(std::string_view text, Value* out);

}  // namespace platform::json
