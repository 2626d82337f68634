/*
 * Compares the part of a Content-Type value before any ";" with application/json, so "
 * Application/JSON ; charset=utf-8" matches.
 */
#include "common/media_type.h"

namespace tools {

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsJSONMediaType(std::string_view content_type) {
  constexpr std::string_view kWant = "application/json";
  // Without a ";" find gives npos, and substr then takes the whole value.
  std::string_view media =
      TrimHeaderSpace(content_type.substr(0, content_type.find(';')));
  if (media.size() != kWant.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    // Folds ASCII letters only, independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWant[i]) return false;
  }
  return true;
}

}  // namespace tools
