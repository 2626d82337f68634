#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json_writer.h"
#include "sidecar/outcome.h"

namespace sidecar {

// Delivers one JSON document to a webhook, signed when a secret is set. A
// plain value made by the caller for each delivery.
struct Webhook {
  // Not owned; when absent the process-wide default client is used.
  platform::Client* Client = nullptr;
  // An absolute http or https URL with a host; tested trimmed, requested as
  // stored.
  std::string URL{};
  // Used byte for byte; empty means unsigned.
  std::string Secret{};
  std::string PluginID{};
  // The Standard Webhooks key (StandardWebhookKey); empty: no webhook-id,
  // webhook-timestamp and webhook-signature headers, the request exactly as
  // without it.
  std::string StandardKey{};
  // While a secret is rotated, the outgoing one's key: webhook-signature
  // then holds two space-separated signatures, StandardKey's first, so a
  // receiver on either secret accepts the request. Used only with a
  // StandardKey; X-Omrik-Signature keeps its one signature with Secret.
  std::string PreviousStandardKey{};
  // Read once per attempt for webhook-timestamp, in whole Unix seconds.
  // Never null; not owned.
  platform::Clock* Clock = platform::Clock::Default();

  // POSTs the JSON encoding of `payload` with the headers X-Omrik-Plugin,
  // X-Omrik-Delivery-ID and, with a secret, X-Omrik-Signature: "sha256="
  // and the HMAC-SHA256 of exactly the body bytes in lower-case hex. With a
  // StandardKey, also the three Standard Webhooks headers over the same
  // bytes. Success is any status from 200 to 299; the answer's body is not
  // read. When `outcome` is given, it records how the request ended.
  template <class T>
  platform::Error PostJSON(const platform::Context& ctx,
                           std::string_view deliveryID, const T& payload,
                           Outcome* outcome = nullptr) const {
    if (outcome != nullptr) *outcome = Outcome();
    if (platform::Error err = check(deliveryID)) return err;
    return post(ctx, deliveryID, platform::json::Marshal(payload), outcome);
  }

  // POSTs `body`, a JSON document already encoded, exactly as PostJSON
  // posts the encoding of its payload: the same checks, headers and
  // signatures over these bytes.
  platform::Error PostBody(const platform::Context& ctx,
                           std::string_view deliveryID, std::string body,
                           Outcome* outcome = nullptr) const {
    if (outcome != nullptr) *outcome = Outcome();
    if (platform::Error err = check(deliveryID)) return err;
    return post(ctx, deliveryID, std::move(body), outcome);
  }

 private:
  // The checks that come before encoding, in order.
  platform::Error check(std::string_view deliveryID) const;
  // Builds, signs and sends the request for an encoded body.
  platform::Error post(const platform::Context& ctx,
                       std::string_view deliveryID, std::string body,
                       Outcome* outcome) const;
};

}  // namespace sidecar
