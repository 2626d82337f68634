// Whatever parses must survive a round trip through the writer unchanged,
// and nothing may crash, leak or overflow the stack on any input. The
// Scanner must give one verdict however the text is cut into pieces, and
// the parser's: a first value it rejects fails the whole document with the
// same text, one it accepts parses on its own, and a Reader walk of it sees
// what the parser made of it. CheckDocument must give Parse's verdict.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"
#include "platform/json_scanner.h"
#include "platform/json_syntax.h"
#include "platform/testing/json_text.h"
#include "platform/toolsupport/json_value.h"

namespace {

namespace json = platform::json;
using platform::test_support::CompactJSON;
using platform::test_support::QuotedJSON;

// Feeds `text` in pieces whose sizes follow the text's own bytes, as a
// stream reader would; returns the Scanner's verdict and the value's end.
std::string Scan(std::string_view text, std::size_t* end) {
  json::Scanner sc;
  std::size_t at = 0;
  std::size_t taken = 0;  // bytes of the first value
  bool more = true;
  for (std::size_t i = 0; more && at < text.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(
        text.size() - at, 1 + static_cast<unsigned char>(text[i % text.size()]) % 23);
    const std::string_view piece = text.substr(at, n);
    const std::size_t fed = sc.Feed(piece);
    taken += fed;
    more = fed == n && !sc.done() && !sc.error();
    at += n;
  }
  if (more) sc.Finish();
  if (sc.error()) return sc.error().message();
  if (!sc.done()) std::abort();
  *end = taken;
  return "";
}

// The compact text of the first value of checked `text`, walked with a
// Reader and written as CompactJSON writes a Value.
std::string Rewrite(std::string_view text) {
  json::Reader r(text);
  std::string out, s, name;
  std::vector<bool> object;  // per open container
  std::vector<bool> first;
  for (;;) {
    switch (r.Peek()) {
      case json::Type::kNull: r.Skip(); out += "null"; break;
      case json::Type::kBool: out += r.Bool() ? "true" : "false"; break;
      case json::Type::kNumber: out += r.Number(); break;
      case json::Type::kString:
        r.String(&s);
        out += QuotedJSON(s);
        break;
      case json::Type::kArray:
      case json::Type::kObject: {
        const bool is_object = r.Peek() == json::Type::kObject;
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
          out += QuotedJSON(name) + ":";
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

  std::size_t scanned_end = 0;
  const std::string scanned = Scan(text, &scanned_end);
  json::Scanner whole;
  const std::size_t whole_end = whole.Feed(text);
  whole.Finish();
  if (scanned != (whole.error() ? whole.error().message() : "")) std::abort();

  json::Value v;
  const platform::Error parse_err = json::Parse(text, &v);
  if (json::CheckDocument(text).message() != parse_err.message()) std::abort();

  if (!scanned.empty()) {
    if (parse_err.message() != scanned) std::abort();
  } else {
    if (whole_end != scanned_end) std::abort();
    if (json::syntax::IsWhite(text[scanned_end - 1])) std::abort();
    const std::string_view first_text = text.substr(0, scanned_end);
    json::Value first;
    if (json::Parse(first_text, &first)) std::abort();
    if (Rewrite(first_text) != CompactJSON(first)) std::abort();
  }

  if (parse_err) return 0;
  // Writing is stable: the written form parses back to the same value and
  // writes back byte for byte.
  const std::string out = CompactJSON(v);
  json::Value again;
  if (json::Parse(out, &again)) std::abort();
  if (CompactJSON(again) != out) std::abort();
  return 0;
}
