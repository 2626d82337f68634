/*
 * Reads the text of an env file line by line into a map of names and values. Each line is cut off
 * the front of the text, trimmed, then skipped, refused or stored. The map is built locally and
 * handed over only at the end, so after an error *out is unchanged.
 */
#include "env_file.h"

namespace tavesk {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

platform::Error parseEnvFile(std::string_view text,
                             std::map<std::string, std::string>* out) {
  std::map<std::string, std::string> settings;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimBlanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    // Counted before the skip below, so the number in the error matches the line in the file.
    ++number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos ||
        trimBlanks(line.substr(0, eq)).empty()) {
      return platform::Error::Msg("line " + std::to_string(number) +
                                  " is not NAME=value");
    }
    std::string_view value = trimBlanks(line.substr(eq + 1));
    // The size check keeps a lone quote from counting as both opening and closing.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A name given twice keeps its last value.
    settings[std::string(trimBlanks(line.substr(0, eq)))] = std::string(value);
  }
  *out = std::move(settings);
  return platform::Error();
}

}  // namespace tavesk
