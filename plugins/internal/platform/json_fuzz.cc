// Whatever parses must survive a round trip through the writer unchanged,
// and neither mode may crash, leak or overflow the stack on any input. The
// Scanner must give ParseFirst's verdict however the text is cut into
// pieces, and a Reader walk of what it accepts must see ParseFirst's value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace {

namespace json = platform::json;

// Feeds `text` in pieces whose sizes follow the text's own bytes, as a
// stream reader would; returns the Scanner's verdict and the value's end.
std::string Scan(std::string_view text, std::size_t* end) {
  json::Scanner sc;
  std::size_t at = 0;
  bool more = true;
  for (std::size_t i = 0; more && at < text.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(
        text.size() - at, 1 + static_cast<unsigned char>(text[i % text.size()]) % 23);
    const std::string_view piece = text.substr(at, n);
    more = sc.Feed(piece) == n && !sc.done() && !sc.error();
    at += n;
  }
  if (more) sc.Finish();
  if (sc.error()) return sc.error().message();
  if (!sc.done()) std::abort();
  *end = sc.size();
  return "";
}

// The compact text of the first value of checked `text`, walked with a
// Reader and written as WriteJSON writes a Value.
std::string Rewrite(std::string_view text) {
  json::Reader r(text);
  std::string out, s, name;
  std::vector<bool> object;  // per open container
  std::vector<bool> first;
  for (;;) {
    switch (r.Peek()) {
      case json::Value::Type::kNull: r.Skip(); out += "null"; break;
      case json::Value::Type::kBool: out += r.Bool() ? "true" : "false"; break;
      case json::Value::Type::kNumber: out += r.Number(); break;
      case json::Value::Type::kString:
        r.String(&s);
        json::AppendQuoted(&out, s);
        break;
      case json::Value::Type::kArray:
      case json::Value::Type::kObject: {
        const bool is_object = r.Peek() == json::Value::Type::kObject;
        is_object ? r.EnterObject() : r.EnterArray();
        out += is_object ? '{' : '[';
        object.push_back(is_object);
        first.push_back(true);
        break;
      }
    }
    for (;;) {
      if (object.empty()) return out;
      if (object.back() ? r.NextMember(&name) : r.NextItem()) {
        if (!first.back()) out += ',';
        first.back() = false;
        if (object.back()) {
          json::AppendQuoted(&out, name);
          out += ':';
        }
        break;
      }
      out += object.back() ? '}' : ']';
      object.pop_back();
      first.pop_back();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Value first;
  std::size_t first_end = 0;
  const platform::Error first_err = json::ParseFirst(text, &first, &first_end);
  std::size_t scanned_end = 0;
  const std::string scanned = Scan(text, &scanned_end);
  if (scanned != (first_err ? first_err.message() : "")) std::abort();
  if (!first_err) {
    if (scanned_end != first_end) std::abort();
    std::string want;
    if (json::Marshal(first, &want)) std::abort();
    if (Rewrite(text.substr(0, scanned_end)) != want) std::abort();
  }

  json::Value v;
  if (json::Parse(text, &v)) return 0;
  std::string out;
  if (json::Marshal(v, &out)) std::abort();
  json::Value again;
  if (json::Parse(out, &again)) std::abort();
  if (!(again == v)) std::abort();
  // A whole document is also its own first value.
  json::Value streamed;
  if (json::ParseFirst(text, &streamed) || !(streamed == v)) std::abort();
  // Writing is stable: the written form writes back byte for byte.
  std::string out2;
  if (json::Marshal(again, &out2) || out2 != out) std::abort();
  return 0;
}
