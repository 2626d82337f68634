#pragma once

// JSON texts for the tests and the fuzzer of the JSON module: deeply nested
// documents, and parsed values written back compactly. Header-only and free
// of GoogleTest, so that the fuzzer can use it too.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_writer.h"
#include "platform/toolsupport/json_value.h"

namespace platform::test_support {

// `depth` arrays, or objects with the key "k", around the number 1.
inline std::string NestedJSON(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// `s` as the JSON writer quotes it.
inline std::string QuotedJSON(std::string_view s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

// `root` as compact text: numbers keep their literal text, strings are
// quoted by the writer, members keep their order. Two values are equal
// exactly when their compact texts are. Without recursion, so that it runs
// on a small stack at any depth the parser accepts.
inline std::string CompactJSON(const json::Value& root) {
  using Type = json::Type;
  struct Frame {
    const json::Value* v;
    std::size_t next;  // index of the next item or member to write
  };
  std::string out;
  std::vector<Frame> open;
  // Writes a scalar whole, or opens a container and leaves it on `open`.
  auto start = [&](const json::Value& v) {
    switch (v.type()) {
      case Type::kNull: out += "null"; break;
      case Type::kBool: out += v.boolean() ? "true" : "false"; break;
      case Type::kNumber: out += v.text(); break;
      case Type::kString: out += QuotedJSON(v.text()); break;
      case Type::kArray: out += '['; open.push_back({&v, 0}); break;
      case Type::kObject: out += '{'; open.push_back({&v, 0}); break;
    }
  };
  start(root);
  while (!open.empty()) {
    const json::Value& v = *open.back().v;
    const std::size_t i = open.back().next++;
    const bool array = v.type() == Type::kArray;
    if (i == (array ? v.items().size() : v.members().size())) {
      out += array ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (i > 0) out += ',';
    if (array) {
      start(v.items()[i]);
    } else {
      out += QuotedJSON(v.members()[i].first) + ":";
      start(v.members()[i].second);
    }
  }
  return out;
}

}  // namespace platform::test_support
