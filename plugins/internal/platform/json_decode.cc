#include "platform/json_decode.h"

#include <optional>

#include "platform/text.h"

namespace platform::json {

namespace {

// Reads one character of a name for comparison without regard to case:
// ASCII letters lower-cased, and the two other characters whose simple case
// folding reaches ASCII (U+017F long s, U+212A Kelvin sign) as 's' and 'k'.
// Any other byte stands for itself, apart from every ASCII character.
char32_t NextFolded(std::string_view s, std::size_t* i) {
  const auto c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
  std::size_t size;
  const char32_t r = DecodeRune(s.substr(*i), &size);
  if (r == 0x17F || r == 0x212A) {
    *i += size;
    return r == 0x17F ? 's' : 'k';
  }
  ++*i;
  return 0x100 + c;
}

// Equal under the folding of NextFolded: ASCII case, and the two non-ASCII
// characters that fold to an ASCII letter.
bool EqualFoldingToASCII(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, &i) != NextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

const Decoder::Field* FindField(std::initializer_list<Decoder::Field> fields,
                                std::string_view name) {
  for (const Decoder::Field& f : fields) {
    if (f.key == name) return &f;
  }
  for (const Decoder::Field& f : fields) {
    if (EqualFoldingToASCII(f.key, name)) return &f;
  }
  return nullptr;
}

// Long number literals are cut short in error texts.
constexpr std::size_t kMaxShownNumber = 40;

std::string Describe(Type type, std::string_view number) {
  switch (type) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
    case Type::kNumber: break;
  }
  if (number.size() <= kMaxShownNumber) return "number " + std::string(number);
  return "number " + std::string(number.substr(0, kMaxShownNumber)) + "...";
}

}  // namespace

void Decoder::Bind(Reader& r, std::string* out) {
  const Type type = r.Peek();
  if (type == Type::kNull) return r.Skip();
  if (type != Type::kString) return TypeError(r, "string");
  r.String(out);
}

void Decoder::Bind(Reader& r, std::int64_t* out) {
  const Type type = r.Peek();
  if (type == Type::kNull) return r.Skip();
  if (type != Type::kNumber) return TypeError(r, "int64");
  const std::string_view literal = r.Number();
  std::optional<std::int64_t> n;
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    n = ParseInt64(literal);
  }
  if (!n) return Mismatch(type, literal, "int64");
  *out = *n;
}

void Decoder::Bind(Reader& r, bool* out) {
  const Type type = r.Peek();
  if (type == Type::kNull) return r.Skip();
  if (type != Type::kBool) return TypeError(r, "bool");
  *out = r.Bool();
}

void Decoder::Object(Reader& r, std::string_view type_name,
                     std::initializer_list<Field> fields) {
  const Type type = r.Peek();
  if (type == Type::kNull) return r.Skip();
  if (type != Type::kObject) return TypeError(r, type_name);
  const bool outermost = path_.empty();
  if (outermost) path_.push_back(type_name);
  r.EnterObject();
  std::string name;
  while (r.NextMember(&name)) {
    const Field* f = FindField(fields, name);
    if (f == nullptr) {
      r.Skip();
      continue;
    }
    path_.push_back(f->key);
    f->read(*this, r, f->target);
    path_.pop_back();
  }
  if (outermost) path_.pop_back();
}

void Decoder::TypeError(Reader& r, std::string_view wanted) {
  const Type type = r.Peek();
  std::string_view number;
  if (type == Type::kNumber) {
    number = r.Number();
  } else {
    r.Skip();
  }
  Mismatch(type, number, wanted);
}

void Decoder::Mismatch(Type type, std::string_view number,
                       std::string_view wanted) {
  if (error_) return;
  std::string where;
  for (std::string_view part : path_) {
    if (!where.empty()) where.push_back('.');
    where.append(part);
  }
  if (where.empty()) where = "value";
  error_ = Error::Msg("cannot decode " + Describe(type, number) + " into " +
                      where + " of type " + std::string(wanted));
}

}  // namespace platform::json
