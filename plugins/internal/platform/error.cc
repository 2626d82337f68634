/*
 * Builds errors as shared nodes: each factory fills a Rep and hands it over, after which it is
 * only read, so a wrapper can point to its cause instead of copying it. An Error with no Rep has
 * an empty message and matches no kind.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

struct Error::Rep {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  std::shared_ptr<const Rep> cause;
};

Error Error::Msg(std::string message, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return WithCause(std::string(prefix) + ": " + cause.message(), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  auto rep = std::make_shared<Rep>();
  rep->message.append(op);
  if (!path.empty()) rep->message.append(" ").append(path);
  rep->message += ": ";
  rep->message += LowerFirst(std::strerror(errnum));
  if (errnum == ENOENT) rep->kind = ErrorKind::kNotExist;
  if (errnum == EEXIST) rep->kind = ErrorKind::kExist;
  return Error(std::move(rep));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

// Walks from the outermost node down the causes, so a wrapped kNotExist error still matches
// kNotExist. Any wrapper also matches kOther, the kind WithCause leaves on its own node.
bool Error::Is(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind == kind) return true;
  }
  return false;
}

std::string LowerFirst(std::string text) {
  // The second letter must be lowercase, so "No such file" is lowered but "I/O error" stays.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' &&
      text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace platform
