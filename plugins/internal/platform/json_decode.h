#pragma once

// Binding JSON text into typed fields. A value of the wrong JSON type leaves
// its destination unchanged and is remembered; decoding goes on, and the
// first such error is reported once everything else has been bound.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json_reader.h"
#include "platform/json_scanner.h"

namespace platform::json {

// Binds the values a Reader walks into typed destinations; every bound or
// mismatched value is consumed.
class Decoder {
 public:
  // null leaves the destination unchanged.
  void Bind(Reader& r, std::string* out);
  // Only plain integers in the signed 64-bit range: no fraction, exponent.
  void Bind(Reader& r, std::int64_t* out);
  void Bind(Reader& r, bool* out);
  // null makes the list empty; each element is bound into a new T.
  template <class T>
  void Bind(Reader& r, std::vector<T>* out) {
    const Type type = r.Peek();
    if (type == Type::kNull) {
      r.Skip();
      out->clear();
      return;
    }
    if (type != Type::kArray) return TypeError(r, "array");
    out->clear();
    r.EnterArray();
    while (r.NextItem()) {
      out->emplace_back();
      Bind(r, &out->back());
    }
  }
  // Records add `void ReadJSON(Decoder&, Reader&, T*)` in their own
  // namespace, usually written with Object(), declared before any Field of
  // that record type is built.
  template <class T>
    requires requires(Decoder& d, Reader& r, T* t) { ReadJSON(d, r, t); }
  void Bind(Reader& r, T* out) {
    ReadJSON(*this, r, out);
  }

  // One field of a record: its JSON key and a way to bind a value into it.
  struct Field {
    template <class T>
    Field(std::string_view k, T* dest)
        : key(k), target(dest), read([](Decoder& d, Reader& r, void* t) {
            d.Bind(r, static_cast<T*>(t));
          }) {}
    std::string_view key;
    void* target;
    void (*read)(Decoder&, Reader&, void*);
  };

  // Binds an object's members to `fields`, in the members' order: a member
  // goes to the field whose key equals its name exactly, failing that to one
  // that equals it without regard to letter case (ASCII letters, and U+017F
  // and U+212A as s and k); members that match no field are ignored and a
  // later member of the same name wins. null leaves every field unchanged;
  // any other non-object is a type error. `type_name` names the record in
  // error texts ("cannot decode string into event.time_ms of type int64").
  void Object(Reader& r, std::string_view type_name,
              std::initializer_list<Field> fields);

  // Records a wrong-type error for the next value of `r`, which is skipped,
  // unless one is already recorded.
  void TypeError(Reader& r, std::string_view wanted);

  const Error& error() const { return error_; }

 private:
  // `number` is the literal of a number, unused for other types.
  void Mismatch(Type type, std::string_view number, std::string_view wanted);

  Error error_;
  // The outermost record's type name, then the field keys leading to the
  // value being bound. Views of the callers' keys, live during Object().
  std::vector<std::string_view> path_;
};

// Binds `text`, which must be exactly one value optionally surrounded by
// white space, into *out. The whole syntax is checked before anything is
// stored.
template <class T>
Error Unmarshal(std::string_view text, T* out) {
  if (Error err = CheckDocument(text)) return err;
  Reader r(text);
  Decoder d;
  d.Bind(r, out);
  return d.error();
}

}  // namespace platform::json
