/*
 * Turns a webhook body into a Payload, or says what is wrong and where. The body is parsed as
 * JSON, checked for white space, and then walked by ReadObject against a list of members, each
 * with a Reader that checks the value's type and stores it. The event object is read by a nested
 * ReadObject, so an error can name a path such as body.event.time_ms.
 */
#include "receiver/payload.h"

#include <functional>
#include <initializer_list>

#include "common/show.h"
#include "platform/text.h"
#include "platform/toolsupport/json_value.h"

namespace tools::receiver {

using platform::Error;
using platform::json::Value;

namespace {

// Reads one JSON value found at `path` (such as body.event.id).
using Reader = std::function<Error(const Value&, const std::string& path)>;

struct Member {
  const char* key;
  Reader read;
};

// Reads `v`, which must be an object with exactly `members` in that order.
Error ReadObject(const Value& v, const std::string& path,
                 std::initializer_list<Member> members) {
  if (v.type() != Value::Type::kObject) {
    return Error::Msg(path + " must be a JSON object");
  }
  const auto& got = v.members();
  std::size_t i = 0;
  for (const Member& m : members) {
    // Comparing by position enforces the order and also catches missing, renamed and repeated
    // members, since each of these puts a wrong key, or none, at some index.
    if (i >= got.size() || got[i].first != m.key) {
      std::string found = i < got.size() ? Printable(got[i].first) : "the end";
      return Error::Msg(path + ": want member \"" + m.key + "\", found " +
                        found);
    }
    if (Error err = m.read(got[i].second, path + "." + m.key)) return err;
    ++i;
  }
  if (i < got.size()) {
    return Error::Msg(path + ": unexpected member " + Printable(got[i].first));
  }
  return Error();
}

// The reader keeps the pointer, so the target must outlive it. The same holds for Integer and
// Boolean.
Reader Text(std::string* out) {
  return [out](const Value& v, const std::string& path) {
    if (v.type() != Value::Type::kString) {
      return Error::Msg(path + " must be a string");
    }
    *out = v.text();
    return Error();
  };
}

Reader Integer(std::int64_t* out) {
  return [out](const Value& v, const std::string& path) {
    std::optional<std::int64_t> n;
    // The number is parsed from its text and not by way of a double, so 9223372036854775807 keeps
    // all its digits; forms such as 1e3 and -5.0 are refused.
    if (v.type() == Value::Type::kNumber) n = platform::ParseInt64(v.text());
    if (!n) return Error::Msg(path + " must be a 64-bit integer");
    *out = *n;
    return Error();
  };
}

Reader Boolean(bool* out) {
  return [out](const Value& v, const std::string& path) {
    if (v.type() != Value::Type::kBool) {
      return Error::Msg(path + " must be true or false");
    }
    *out = v.boolean();
    return Error();
  };
}

}  // namespace

bool IsCompact(std::string_view json) {
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string, while the
        // quote after an escaped backslash does.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

Error ParsePayload(std::string_view body, Payload* out) {
  Value v;
  if (Error err = platform::json::Parse(body, &v)) {
    return Error::Wrap("body is not JSON", err);
  }
  // IsCompact tracks only quotes and escapes, so it relies on the parse above to have refused
  // malformed text.
  if (!IsCompact(body)) {
    return Error::Msg("body has white space between JSON tokens");
  }
  // Filled apart from *out, which stays unchanged when a member is refused.
  Payload p;
  Error err =
      ReadObject(v, "body",
                 {{"plugin_id", Text(&p.plugin_id)},
                  {"camera_id", Text(&p.camera_id)},
                  {"delivery_id", Text(&p.delivery_id)},
                  {"event", [&p](const Value& ev, const std::string& path) {
                     return ReadObject(ev, path,
                                       {{"id", Text(&p.event_id)},
                                        {"time_ms", Integer(&p.time_ms)},
                                        {"channel", Integer(&p.channel)},
                                        {"event_type", Text(&p.event_type)},
                                        {"active", Boolean(&p.active)}});
                   }}});
  if (err) return err;
  *out = std::move(p);
  return Error();
}

}  // namespace tools::receiver
