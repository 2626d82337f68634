#pragma once

// Answers of the tools' HTTP servers.

#include <httplib.h>

#include <string_view>

#include "platform/json_writer.h"

namespace tools {

// `text` and a line feed as UTF-8 plain text.
void ReplyText(httplib::Response& res, int status, std::string_view text);

// The document `w` holds, with 200.
void ReplyJSON(httplib::Response& res, platform::json::Writer& w);

}  // namespace tools
