/*
 * Fills in an HTTP response's status, body and matching content type together, so handlers need
 * not set them separately.
 */
#include "common/reply.h"

#include <string>

namespace tools {

void ReplyText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void ReplyJSON(httplib::Response& res, platform::json::Writer& w) {
  res.status = 200;
  res.set_content(w.Take(), "application/json");
}

}  // namespace tools
