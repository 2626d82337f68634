/*
 * Fills the caller's own variables from the command line. Registration records a name, a kind and
 * an untyped pointer to the destination, plus the starting value as text; Parse then splits each
 * argument, looks the flag up and has Assign convert and store the value. Flags must be registered
 * before Parse, and their destinations must still exist then. Because defaults are kept as text,
 * Usage shows the original ones even after Parse has overwritten the variables.
 */
#include "common/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/text.h"

namespace tools {

using platform::Error;

namespace {

std::string DoubleText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

void FlagSet::String(std::string name, std::string* dest, std::string help) {
  // An empty default yields empty text, for which Usage leaves out the "(default ...)" part.
  std::string def = dest->empty() ? "" : "\"" + *dest + "\"";
  flags_.push_back(
      {std::move(name), Kind::kString, dest, std::move(help), std::move(def)});
}

void FlagSet::Int(std::string name, std::int64_t* dest, std::string help) {
  flags_.push_back({std::move(name), Kind::kInt, dest, std::move(help),
                    std::to_string(*dest)});
}

void FlagSet::Double(std::string name, double* dest, std::string help) {
  flags_.push_back({std::move(name), Kind::kDouble, dest, std::move(help),
                    DoubleText(*dest)});
}

void FlagSet::Bool(std::string name, bool* dest, std::string help) {
  // With no default text, Usage shows no default for a switch, even one that starts out true.
  flags_.push_back(
      {std::move(name), Kind::kBool, dest, std::move(help), std::string()});
}

void FlagSet::Strings(std::string name, std::vector<std::string>* dest,
                      std::string help) {
  std::string def;
  for (const std::string& v : *dest) def += (def.empty() ? "\"" : ", \"") + v + "\"";
  flags_.push_back(
      {std::move(name), Kind::kStrings, dest, std::move(help), std::move(def)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  // The returned pointer is good only until the next registration, which may move the vector's
  // elements.
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  return set_.find(name) != set_.end();
}

// The kind alone says what type dest points to, so each cast must match the registering method. On
// an error the destination keeps its value.
Error FlagSet::Assign(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.dest) = std::string(value);
      return Error();
    case Kind::kStrings:
      static_cast<std::vector<std::string>*>(f.dest)->emplace_back(value);
      return Error();
    case Kind::kInt: {
      std::optional<std::int64_t> v = platform::ParseInt64(value);
      if (!v) {
        return Error::Msg("--" + f.name + " needs an integer, got \"" +
                          std::string(value) + "\"");
      }
      *static_cast<std::int64_t*>(f.dest) = *v;
      return Error();
    }
    case Kind::kDouble: {
      std::string text(value);
      char* end = nullptr;
      // strtod reports a range error only through errno and does not clear it on success.
      errno = 0;
      double v = std::strtod(text.c_str(), &end);
      // The end check refuses trailing text as in "1.5x", errno refuses "1e999", and isfinite
      // refuses "nan" and "inf", which strtod itself accepts.
      if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
        return Error::Msg("--" + f.name + " needs a number, got \"" + text +
                          "\"");
      }
      *static_cast<double*>(f.dest) = v;
      return Error();
    }
    case Kind::kBool:
      if (value == "true" || value == "1") {
        *static_cast<bool*>(f.dest) = true;
      } else if (value == "false" || value == "0") {
        *static_cast<bool*>(f.dest) = false;
      } else {
        return Error::Msg("--" + f.name + " takes true or false, got \"" +
                          std::string(value) + "\"");
      }
      return Error();
  }
  return Error();
}

Error FlagSet::Parse(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help_ = true;
      // Flags before this one keep their effect; later arguments are not even checked.
      return Error();
    }
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      return Error::Msg("unexpected argument \"" + std::string(arg) + "\"");
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    // The first "=" splits, so "--name=a=b" gives the value "a=b". "--name=" gives an empty value
    // and does not take the next argument.
    if (std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      return Error::Msg("unknown flag --" + std::string(name));
    }
    // A bare switch does not take the next argument: "--on false" turns it on, then fails on
    // "false".
    if (!has_value && f->kind == Kind::kBool) {
      value = "true";
    } else if (!has_value) {
      if (i + 1 >= argc) return Error::Msg("--" + f->name + " needs a value");
      // Taken as it stands, even when it looks like a flag itself.
      value = argv[++i];
    }
    // Drops the defaults on the first occurrence only, so this must come before the name is added
    // to set_.
    if (f->kind == Kind::kStrings && !IsSet(name)) {
      static_cast<std::vector<std::string>*>(f->dest)->clear();
    }
    if (Error err = Assign(*f, value)) return err;
    set_.emplace(name);
  }
  return Error();
}

std::string FlagSet::Usage() const {
  std::string out = synopsis_ + "\n\nflags:\n";
  for (const Flag& f : flags_) {
    std::string head = "  --" + f.name;
    switch (f.kind) {
      case Kind::kString:
      case Kind::kStrings:
        head += " TEXT";
        break;
      case Kind::kInt:
        head += " N";
        break;
      case Kind::kDouble:
        head += " X";
        break;
      case Kind::kBool:
        break;
    }
    out += head;
    // Help starts at column 24: "  --count N" has 11 characters and gets 13 spaces. Longer heads
    // get two.
    out += head.size() < 24 ? std::string(24 - head.size(), ' ') : "  ";
    out += f.help;
    if (!f.default_text.empty()) out += " (default " + f.default_text + ")";
    out += '\n';
  }
  out += "  --help                show this text\n";
  return out;
}

}  // namespace tools
