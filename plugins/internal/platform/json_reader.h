#pragma once

// Walking JSON text whose syntax was already checked, one token at a time,
// without building anything.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json_syntax.h"

namespace platform::json {

// Walks the first value of a text that a Scanner or CheckDocument accepted.
// On a text that was not accepted the walk stays inside the text but its
// results mean nothing.
class Reader final {
 public:
  explicit Reader(std::string_view checked_text) : s_(checked_text) {}

  // The type of the next value; kNull also at the end of the text.
  Type Peek();
  // At an array: steps inside it.
  void EnterArray();
  // Inside an array: true when the next element is ready to be read; false
  // after the closing bracket, which it consumes.
  bool NextItem();
  // At an object: steps inside it.
  void EnterObject();
  // Inside an object: true with the next member's decoded name in *name and
  // its value ready to be read; false after the closing brace.
  bool NextMember(std::string* name);
  // Reads a string, its escapes decoded as syntax::ReadString does, into
  // *out (replacing it).
  void String(std::string* out);
  // Reads a number and returns its literal text.
  std::string_view Number();
  bool Bool();
  // Skips the next value whole, however deeply nested, without recursion.
  void Skip();

 private:
  void SkipWhite();
  void SkipString();

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace platform::json
