#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The kinds of failure that callers branch on. Everything else is kOther.
enum class ErrorKind {
  kOther,
  kNotExist,          // a file or a directory on its path does not exist
  kExist,             // exclusive creation found the name taken
  kCanceled,          // the cancellation context was cancelled
  kDeadlineExceeded,  // the cancellation context's deadline passed
  kInvalidRequest,    // an HTTP request that cannot be sent as built
  kLocked,            // another holder kept a lock for the whole wait
};

// An error value: absent (ok) on success, otherwise a message and, when it
// was made by wrapping, the wrapped cause. Copying is cheap (shared, immutable
// representation) and success costs one null pointer.
//
// Functions return Error and never throw across a module boundary. `if (err)`
// reads as "if this failed".
class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A plain message with no cause.
  static Error Msg(std::string message, ErrorKind kind = ErrorKind::kOther);
  // "prefix: <cause text>", with `cause` kept for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A fully composed message that still keeps `cause` for Is().
  static Error WithCause(std::string message, const Error& cause);
  // An operating-system failure: "<op> <path>: <reason>", its kind taken
  // from `errnum` (ENOENT is kNotExist, EEXIST is kExist).
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text; empty on success.
  const std::string& message() const;
  // True when this error or any cause below it has `kind`.
  bool Is(ErrorKind kind) const;

  // Marks a deliberately ignored result.
  void IgnoreError() const {}

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// `text` with its first letter in lower case when it starts with a
// capitalised word, as error texts here begin in lower case; an acronym
// ("SSL certificate problem") stays as it is. For reasons that come from the
// system or a library.
std::string LowerFirst(std::string text);

}  // namespace platform
