// Whatever parses must survive a round trip through the writer unchanged,
// and neither mode may crash, leak or overflow the stack on any input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace json = platform::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Value first;
  json::ParseFirst(text, &first).IgnoreError();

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
