/*
 * Converts between query text and QueryValues. ParseQuery passes each decoded pair to Add, so
 * repeated names collect their values in input order. EncodeQuery walks the sorted map, so
 * "b=2&a=1" comes back as "a=1&b=2".
 */
#include "platform/query.h"

#include "platform/escape.h"

namespace platform {

void QueryValues::Set(std::string_view name, std::string_view value) {
  values_[std::string(name)].assign(1, std::string(value));
}

void QueryValues::Add(std::string_view name, std::string_view value) {
  values_[std::string(name)].emplace_back(value);
}

Error ParseQuery(std::string_view raw, QueryValues* out) {
  Error first;
  std::string name, value;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The pair is cut off before it is examined, so each `continue` below still makes progress.
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" has the raw value "b=c".
    std::size_t eq = pair.find('=');
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Error err = QueryUnescape(pair.substr(0, eq), &name);
    if (err.ok()) err = QueryUnescape(raw_value, &value);
    if (err) {
      if (first.ok()) first = err;
      continue;
    }
    out->Add(name, value);
  }
  return first;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  bool first = true;
  for (const auto& [name, list] : values.entries()) {
    // Escaped once per name; a name with an empty list writes nothing.
    std::string escaped_name = QueryEscape(name);
    for (const std::string& value : list) {
      if (!first) out.push_back('&');
      first = false;
      out.append(escaped_name).push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace platform
