#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// Query parameters: each name holds a list of values in the order they
// were added. Names are kept in ascending byte order.
class QueryValues final {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Replaces every value of `name` with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);

  const Map& entries() const { return values_; }

 private:
  Map values_;
};

// Adds the pairs of `raw` ("a=1&b=2&a=3") to *out. Pairs are separated by
// "&"; an empty pair is skipped; a pair without "=" has the empty value.
// Names and values are QueryUnescape'd. A pair with a malformed escape is
// left out and the first such error is returned, but every other pair is
// still added, so a caller that ignores the error gets the same result on
// every run.
Error ParseQuery(std::string_view raw, QueryValues* out);

// "name=value" pairs joined by "&", names in ascending byte order, the
// values of one name in stored order, both QueryEscape'd.
std::string EncodeQuery(const QueryValues& values);

}  // namespace platform
