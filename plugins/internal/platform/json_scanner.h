#pragma once

// Checking JSON syntax without building anything: a text that arrives in
// pieces, or one held whole. What passes can be walked with a Reader.

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/json_syntax.h"

namespace platform::json {

// Checks the syntax of a stream's first value as its bytes arrive (strict
// JSON, with the error texts and the nesting bound of json_syntax.h), and
// tells where that value ends; whatever follows it is not looked at. Keeps
// one flag per open container and nothing of the text.
class Scanner final {
 public:
  Scanner();
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Takes the next bytes of the stream; returns how many of them belong to
  // the first value: all of them while it goes on, fewer when it ends
  // inside `bytes`, none once it has ended or failed.
  std::size_t Feed(std::string_view bytes);
  // The stream ended: a number that reaches the very end completes the
  // value; anything else unfinished fails with "unexpected end of JSON
  // input".
  void Finish();

  // The first value is complete and well formed.
  bool done() const;
  // The syntax error, once one was found.
  const Error& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks that `text` is exactly one value, optionally surrounded by white
// space, by the same rules and with the same error texts as the Scanner;
// anything after the value is "invalid character ... after top-level value".
Error CheckDocument(std::string_view text);

}  // namespace platform::json
