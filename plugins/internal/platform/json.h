#pragma once

// JSON as this system writes and reads it on the wire and on disk.
//
// Writing is compact and HTML-safe: <, > and & as \u003c, \u003e, \u0026,
// U+2028 and U+2029 escaped, other control characters as lower-case \u00XX,
// each invalid UTF-8 byte as \ufffd, everything else as is.
//
// Reading first parses text into a Value (the whole syntax is checked before
// anything is stored), then binds the Value into typed fields with a
// Decoder, which keeps going past a value of the wrong type and reports the
// first such error at the end.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::json {

class Value;

// Containers nested deeper than this are a syntax error.
inline constexpr std::size_t kMaxDepth = 10000;

// Builds one JSON text. Commas and colons are placed automatically.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool v);
  void Null();
  // Finite values in shortest round-trip form. Not-a-number and infinities
  // cannot be written: they set error().
  void Double(double v);

  // The first failure, if any.
  const Error& error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  friend void WriteJSON(Writer& w, const Value& v);

  void Separate();
  // `literal` is a number already checked by the parser.
  void Number(std::string_view literal);

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  Error error_;
};

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string* out, std::string_view s);

// Writing of common types; records add `void WriteJSON(Writer&, const T&)`
// in their own namespace and are found by argument-dependent lookup.
inline void WriteJSON(Writer& w, std::string_view s) { w.String(s); }
inline void WriteJSON(Writer& w, const std::string& s) { w.String(s); }
// Without this a string literal would convert to bool.
inline void WriteJSON(Writer& w, const char* s) { w.String(s); }
inline void WriteJSON(Writer& w, std::int64_t v) { w.Int(v); }
inline void WriteJSON(Writer& w, bool v) { w.Bool(v); }
inline void WriteJSON(Writer& w, double v) { w.Double(v); }
template <class T>
void WriteJSON(Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) WriteJSON(w, item);
  w.EndArray();
}

// Encodes `value` compactly into *out. On failure *out is unchanged.
template <class T>
Error Marshal(const T& value, std::string* out) {
  Writer w;
  WriteJSON(w, value);
  if (w.error()) return w.error();
  *out = w.Take();
  return Error();
}

// A parsed JSON value. Strings hold their decoded UTF-8 text (invalid UTF-8
// and unpaired surrogates already replaced by U+FFFD); numbers hold their
// literal text, so integers are converted exactly when bound.
//
// Copying, comparing, writing and destroying work without recursion, so a
// value nested kMaxDepth deep is safe on a small thread stack.
class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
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

// Same type and content; numbers compare by literal text, members in order.
bool operator==(const Value& a, const Value& b);

// Writes `v` compactly; numbers keep their literal text.
void WriteJSON(Writer& w, const Value& v);

// Whole-document mode: exactly one value, optionally surrounded by white
// space. An empty text fails with "unexpected end of JSON input". On failure
// *out is unchanged.
Error Parse(std::string_view text, Value* out);
// Stream mode: the first value from the start of `text`; whatever follows it
// is not looked at. An empty text is an error. On failure *out is unchanged.
Error ParseFirst(std::string_view text, Value* out);

// Binds a Value into typed destinations. A value of the wrong JSON type
// leaves its destination unchanged and is remembered; the first such error
// is reported by error() once everything else has been bound.
class Decoder {
 public:
  // null leaves the destination unchanged.
  void Bind(const Value& v, std::string* out);
  // Only plain integers in the signed 64-bit range: no fraction, exponent.
  void Bind(const Value& v, std::int64_t* out);
  void Bind(const Value& v, bool* out);
  // null makes the list empty; each element is bound into a new T.
  template <class T>
  void Bind(const Value& v, std::vector<T>* out) {
    if (v.type() == Value::Type::kNull) {
      out->clear();
      return;
    }
    if (v.type() != Value::Type::kArray) {
      TypeError(v, "array");
      return;
    }
    out->clear();
    out->reserve(v.items().size());
    for (const Value& item : v.items()) {
      out->emplace_back();
      Bind(item, &out->back());
    }
  }
  // Records add `void ReadJSON(Decoder&, const Value&, T*)` in their own
  // namespace, usually written with Object().
  template <class T>
  void Bind(const Value& v, T* out) {
    ReadJSON(*this, v, out);
  }

  // One field of a record: its JSON key and a way to bind a value into it.
  struct Field {
    template <class T>
    Field(std::string_view k, T* dest)
        : key(k),
          target(dest),
          bind([](Decoder& d, const Value& v, void* t) {
            d.Bind(v, static_cast<T*>(t));
          }) {}
    std::string_view key;
    void* target;
    void (*bind)(Decoder&, const Value&, void*);
  };

  // Binds an object's members to `fields`, in the members' order: a member
  // goes to the field whose key equals its name exactly, failing that to one
  // that equals it without regard to letter case (ASCII letters, and U+017F
  // and U+212A as s and k); members that match no field are ignored and a
  // later member of the same name wins. null leaves every field unchanged;
  // any other non-object is a type error. `type_name` names the record in
  // error texts ("cannot decode string into event.time_ms of type int64").
  void Object(const Value& v, std::string_view type_name,
              std::initializer_list<Field> fields);

  // Records a wrong-type error unless one is already recorded.
  void TypeError(const Value& v, std::string_view wanted);

  const Error& error() const { return error_; }

 private:
  Error error_;
  // The outermost record's type name, then the field keys leading to the
  // value being bound. Views of the callers' keys, live during Object().
  std::vector<std::string_view> path_;
};

// Parses `text` as a whole document and binds it into *out.
template <class T>
Error Unmarshal(std::string_view text, T* out) {
  Value v;
  if (Error err = Parse(text, &v)) return err;
  Decoder d;
  d.Bind(v, out);
  return d.error();
}

// Parses the first value of `text` (stream mode) and binds it into *out.
template <class T>
Error UnmarshalFirst(std::string_view text, T* out) {
  Value v;
  if (Error err = ParseFirst(text, &v)) return err;
  Decoder d;
  d.Bind(v, out);
  return d.error();
}

}  // namespace platform::json
