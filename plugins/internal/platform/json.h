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
//
// A text too large to hold as a Value tree is read in two steps instead: a
// Scanner checks its syntax as the bytes arrive, and a Reader then walks the
// checked bytes, with the Decoder binding straight from the Reader.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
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
// `end`, when given, receives the length of the text up to the value's end.
Error ParseFirst(std::string_view text, Value* out,
                 std::size_t* end = nullptr);

// Checks the syntax of a stream's first value as its bytes arrive, with the
// rules, error texts and nesting bound of ParseFirst, and tells where that
// value ends. Keeps one flag per open container and nothing of the text.
class Scanner final {
 public:
  Scanner();
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Takes the next bytes of the stream; returns how many of them belong to
  // the first value: all of them while it goes on, fewer when it ends
  // inside `bytes`, none once it has ended or failed.
  std::size_t Feed(std::string_view bytes);
  // The stream ended: a number that reaches the very end completes the
  // value; anything else unfinished fails with "unexpected end of JSON
  // input".
  void Finish();

  // The first value is complete and well formed.
  bool done() const;
  // The syntax error, once one was found.
  const Error& error() const;
  // Bytes of the stream up to the end of the first value, once done().
  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Walks the first value of a text that ParseFirst or a Scanner accepted,
// one token at a time, without building a Value. On a text that was not
// accepted the walk stays inside the text but its results mean nothing.
class Reader final {
 public:
  explicit Reader(std::string_view checked_text) : s_(checked_text) {}

  // The type of the next value; kNull also at the end of the text.
  Value::Type Peek();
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
  // Reads a string, decoded as Parse does, into *out (replacing it).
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

class Decoder;

// The element types of lists that a Decoder binds from a Reader.
template <class T>
concept ReaderElement =
    std::same_as<T, std::string> || std::same_as<T, std::int64_t> ||
    std::same_as<T, bool> ||
    requires(Decoder& d, Reader& r, T* t) { ReadJSON(d, r, t); };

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
  // The same rules, reading from a Reader; every bound or mismatched value
  // is consumed.
  void Bind(Reader& r, std::string* out);
  void Bind(Reader& r, std::int64_t* out);
  void Bind(Reader& r, bool* out);
  template <ReaderElement T>
  void Bind(Reader& r, std::vector<T>* out) {
    const Value::Type type = r.Peek();
    if (type == Value::Type::kNull) {
      r.Skip();
      out->clear();
      return;
    }
    if (type != Value::Type::kArray) return TypeError(r, "array");
    out->clear();
    r.EnterArray();
    while (r.NextItem()) {
      out->emplace_back();
      Bind(r, &out->back());
    }
  }
  // Records add `void ReadJSON(Decoder&, Reader&, T*)` to be read this way,
  // declared before any Field of that record type is built.
  template <class T>
    requires requires(Decoder& d, Reader& r, T* t) { ReadJSON(d, r, t); }
  void Bind(Reader& r, T* out) {
    ReadJSON(*this, r, out);
  }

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
          }),
          read(ReaderBind<T>()) {}
    std::string_view key;
    void* target;
    void (*bind)(Decoder&, const Value&, void*);
    // Null for a type that cannot be bound from a Reader.
    void (*read)(Decoder&, Reader&, void*);

   private:
    template <class T>
    static constexpr auto ReaderBind() -> void (*)(Decoder&, Reader&, void*) {
      if constexpr (requires(Decoder& d, Reader& r, T* t) { d.Bind(r, t); }) {
        return [](Decoder& d, Reader& r, void* t) {
          d.Bind(r, static_cast<T*>(t));
        };
      } else {
        return nullptr;
      }
    }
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
  // The same, reading the object from a Reader.
  void Object(Reader& r, std::string_view type_name,
              std::initializer_list<Field> fields);

  // Records a wrong-type error unless one is already recorded.
  void TypeError(const Value& v, std::string_view wanted);
  // The same for the next value of `r`, which is skipped.
  void TypeError(Reader& r, std::string_view wanted);

  const Error& error() const { return error_; }

 private:
  // `number` is the literal of a number, unused for other types.
  void Mismatch(Value::Type type, std::string_view number,
                std::string_view wanted);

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
