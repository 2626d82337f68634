#pragma once

// Command-line flags of the developer tools: "--name value", "--name=value"
// and bare "--name" for switches. Every flag is listed by Usage().

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tools {

class FlagSet final {
 public:
  // `synopsis` is the first line of Usage(), e.g. "usage: tavesk-sim [flags]".
  explicit FlagSet(std::string synopsis) : synopsis_(std::move(synopsis)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registers --name; the value already in *dest is the default.
  void String(std::string name, std::string* dest, std::string help);
  void Int(std::string name, std::int64_t* dest, std::string help);
  void Double(std::string name, double* dest, std::string help);
  void Bool(std::string name, bool* dest, std::string help);
  // A flag that may be given more than once: each value is added to *dest,
  // the first one replacing what *dest held.
  void Strings(std::string name, std::vector<std::string>* dest,
               std::string help);

  // Parses argv[1..argc). Positional arguments are an error. "--help" or
  // "-h" stops parsing and sets help_requested().
  platform::Error Parse(int argc, const char* const* argv);

  bool help_requested() const { return help_; }
  // True when the command line named the flag.
  bool IsSet(std::string_view name) const;
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kDouble, kBool, kStrings };
  struct Flag {
    std::string name;
    Kind kind;
    void* dest;
    std::string help;
    std::string default_text;
  };
  const Flag* Find(std::string_view name) const;
  static platform::Error Assign(const Flag& f, std::string_view value);

  std::string synopsis_;
  std::vector<Flag> flags_;
  std::set<std::string, std::less<>> set_;
  bool help_ = false;
};

}  // namespace tools
