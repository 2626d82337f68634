#pragma once

// JSON as this system writes it on the wire and on disk: compact and
// HTML-safe. Strings carry <, > and & as \u003c, \u003e, \u0026, U+2028 and
// U+2029 escaped, other control characters as lower-case \u00XX, each
// invalid UTF-8 byte as \ufffd, everything else as is.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::json {

// Builds one JSON text. Commas and colons are placed automatically.
class Writer {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool v);
  void Null();

  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  void Open(char bracket);
  void Close(char bracket);

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Writing of common types; records add `void WriteJSON(Writer&, const T&)`
// in their own namespace and are found by argument-dependent lookup.
inline void WriteJSON(Writer& w, std::string_view s) { w.String(s); }
// Without this a string literal would convert to bool.
inline void WriteJSON(Writer& w, const char* s) { w.String(s); }
inline void WriteJSON(Writer& w, std::int64_t v) { w.Int(v); }
inline void WriteJSON(Writer& w, bool v) { w.Bool(v); }
template <class T>
void WriteJSON(Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) WriteJSON(w, item);
  w.EndArray();
}

// `value` encoded compactly. Every value this system writes can be
// encoded, so encoding cannot fail.
template <class T>
std::string Marshal(const T& value) {
  Writer w;
  WriteJSON(w, value);
  return w.Take();
}

}  // namespace platform::json
