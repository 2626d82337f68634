#include "sidecar/runtime.h"

#include <string>

#include "platform/json_writer.h"
#include "platform/text.h"
#include "platform/url.h"
#include "sidecar/api_url.h"
#include "sidecar/status.h"

namespace sidecar {

namespace {

struct HeartbeatBody {
  bool ready;
  std::string_view health;
};

void WriteJSON(platform::json::Writer& w, const HeartbeatBody& b) {
  w.BeginObject();
  w.Key("ready");
  w.Bool(b.ready);
  w.Key("health");
  w.String(b.health);
  w.EndObject();
}

}  // namespace

platform::Error Runtime::Do(platform::Request& req,
                            platform::Response* resp,
                            Outcome* outcome) const {
  std::string_view token = platform::TrimSpace(Token);
  if (!token.empty()) {
    std::string value = "Bearer ";
    value += token;
    req.headers().Set("Authorization", value);
  }
  return sendRequest(Client, req, resp, outcome);
}

platform::Error Runtime::Heartbeat(const platform::Context& ctx, bool ready,
                                   std::string_view health) const {
  platform::URL url;
  if (platform::Error err = apiURL(BaseURL, "/api/plugin/heartbeat", &url)) {
    return err;
  }

  std::string body = platform::json::Marshal(
      HeartbeatBody{ready, platform::TrimSpace(health)});
  platform::Request req;
  if (platform::Error err = platform::NewRequest(ctx, "POST", url.String(),
                                                 std::move(body), &req)) {
    return platform::Error::Wrap("build heartbeat request", err);
  }
  req.headers().Set("Content-Type", "application/json");
  req.set_body_policy(platform::BodyPolicy::Discard());

  platform::Response resp;
  if (platform::Error err = Do(req, &resp)) {
    return platform::Error::Wrap("post heartbeat", err);
  }
  if (!isSuccess(resp.status)) return statusError("post heartbeat", resp.status);
  return platform::Error();
}

}  // namespace sidecar
