/*
 * Checks, signs and sends one webhook delivery. PostJSON and PostBody both run check first, so a
 * bad URL or a blank ID fails before anything is signed, and then hand the encoded body to post.
 * There the signatures are computed, the same bytes become the request body, and sendRequest sends
 * it and is given the outcome to fill. Failing to build, failing to send and a status outside 200
 * to 299 each give their own error text.
 */
#include "sidecar/webhook.h"

#include <chrono>

#include "platform/hmac.h"
#include "platform/text.h"
#include "platform/url.h"
#include "sidecar/standard_webhooks.h"
#include "sidecar/status.h"

namespace sidecar {

namespace {

// Whether `raw`, trimmed, is an absolute http or https URL with a host.
bool isHTTPURL(std::string_view raw) {
  platform::URL u;
  // An error converts to true, so a URL that does not parse is refused here.
  if (platform::ParseURL(platform::TrimSpace(raw), &u)) return false;
  return !u.host.empty() && (u.scheme == "http" || u.scheme == "https");
}

}  // namespace

platform::Error Webhook::check(std::string_view deliveryID) const {
  if (!isHTTPURL(URL)) {
    return platform::Error::Msg("webhook URL must be http or https");
  }
  if (platform::IsBlank(PluginID)) {
    return platform::Error::Msg("plugin ID is required");
  }
  if (platform::IsBlank(deliveryID)) {
    return platform::Error::Msg("delivery ID is required");
  }
  return platform::Error();
}

platform::Error Webhook::post(const platform::Context& ctx,
                              std::string_view deliveryID,
                              std::string body, Outcome* outcome) const {
  // Sign before the body moves into the request: these exact bytes are both
  // the signed message and what goes on the wire.
  std::string signature;
  if (!Secret.empty()) {
    signature = "sha256=" + platform::HmacSha256Hex(Secret, body);
  }
  std::string standardID;
  std::string standardTimestamp;
  std::string standardSignature;
  if (!StandardKey.empty()) {
    // One reading serves the header and both signatures. A receiver recomputes them from
    // webhook-timestamp, so a second reading could make them disagree.
    const std::int64_t now = platform::UnixSeconds(Clock->WallNow());
    standardID = StandardWebhookID(deliveryID);
    standardTimestamp = std::to_string(now);
    standardSignature =
        StandardWebhookSignature(StandardKey, standardID, now, body);
    if (!PreviousStandardKey.empty()) {
      standardSignature += ' ';
      standardSignature +=
          StandardWebhookSignature(PreviousStandardKey, standardID, now, body);
    }
  }
  platform::Request req;
  // URL goes in untrimmed: one with a leading space passes check and fails here.
  if (platform::Error err =
          platform::NewRequest(ctx, "POST", URL, std::move(body), &req)) {
    return platform::Error::Wrap("build webhook request", err);
  }
  req.headers().Set("Content-Type", "application/json");
  req.headers().Set("X-Omrik-Plugin", PluginID);
  req.headers().Set("X-Omrik-Delivery-ID", deliveryID);
  if (!signature.empty()) req.headers().Set("X-Omrik-Signature", signature);
  if (!standardSignature.empty()) {
    req.headers().Set("webhook-id", standardID);
    req.headers().Set("webhook-timestamp", standardTimestamp);
    req.headers().Set("webhook-signature", standardSignature);
  }
  req.set_body_policy(platform::BodyPolicy::Discard());

  platform::Response resp;
  if (platform::Error err = sendRequest(Client, req, &resp, outcome)) {
    return platform::Error::Wrap("post webhook", err);
  }
  if (!isSuccess(resp.status)) return statusError("post webhook", resp.status);
  return platform::Error();
}

}  // namespace sidecar
