#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// Request header fields, one value per name. Names are compared without
// regard to case and stored in canonical form: the first letter and each
// letter after a hyphen upper-case, the other letters lower-case
// ("x-omrik-delivery-id" -> "X-Omrik-Delivery-Id"). Names and values are
// checked when the request is sent (CheckHeaders), not here.
class Headers final {
 public:
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string_view value);
  bool Has(std::string_view name) const;

  // (canonical name, value) pairs in the order the names were first set.
  const std::vector<std::pair<std::string, std::string>>& fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when `a` and `b` are equal but for the case of ASCII letters, as
// header names and host names compare.
bool EqualIgnoringASCIICase(std::string_view a, std::string_view b);

// True when `s` is an HTTP token, as a method or a header name must be.
bool IsToken(std::string_view s);

// Fails when a name is not an HTTP token or a value holds a control
// character other than tab. The error names the field, never its value.
Error CheckHeaders(const Headers& headers);

}  // namespace platform
