/*
 * Builds compact JSON text in one string as the calls come in, without a tree in between. Open and
 * Close keep a stack with one flag per open container, and Separate uses it, together with the
 * mark that Key leaves, to decide on a comma before a key or value. Strings and keys share
 * AppendQuoted, which copies runs of plain bytes and escapes the rest.
 */
#include "platform/json_writer.h"

#include <array>
#include <charconv>

#include "platform/hex.h"
#include "platform/text.h"

namespace platform::json {

namespace {

// Bytes that a quoted string carries as they are: printable ASCII other than
// the quote, the backslash and the three characters that HTML gives meaning.
constexpr std::array<bool, 256> MakeWriteAsIs() {
  std::array<bool, 256> t{};
  // The range includes 0x7F, so DEL is copied unescaped.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kWriteAsIs = MakeWriteAsIs();

void AppendEscapedASCII(std::string* out, unsigned char c) {
  switch (c) {
    case '"': out->append("\\\""); return;
    case '\\': out->append("\\\\"); return;
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    case '\b': out->append("\\b"); return;
    case '\f': out->append("\\f"); return;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4],
                          kLowerHexDigits[c & 0xF]};
      // The array has no terminating NUL, so the length of six is passed along.
      out->append(esc, sizeof esc);
    }
  }
}

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kWriteAsIs[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      // Flushes the plain bytes before c in one go; `run` then moves past c so that it is not
      // copied again.
      out->append(s, run, i - run);
      AppendEscapedASCII(out, c);
      run = ++i;
      continue;
    }
    std::size_t size;
    const char32_t r = DecodeRune(s.substr(i), &size);
    const char* escape = nullptr;
    // Size 1 marks an invalid byte; a real U+FFFD takes three bytes and stays in the run.
    if (r == kReplacementChar && size == 1) {
      escape = "\\ufffd";
    } else if (r == 0x2028) {
      escape = "\\u2028";
    } else if (r == 0x2029) {
      escape = "\\u2029";
    }
    if (escape != nullptr) {
      out->append(s, run, i - run);
      out->append(escape);
      run = i + size;
    }
    i += size;
  }
  out->append(s, run, s.size() - run);
  out->push_back('"');
}

}  // namespace

void Writer::Separate() {
  // The value after a key gets no comma, as Key has already placed it.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void Writer::Open(char bracket) {
  Separate();
  out_.push_back(bracket);
  first_.push_back(true);
}

void Writer::Close(char bracket) {
  // Expects a matching Open, since it pops that container's flag.
  out_.push_back(bracket);
  first_.pop_back();
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(&out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(&out_, s);
}

void Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

}  // namespace platform::json
