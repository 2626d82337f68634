#include <string>

#include "exporter/exporter.h"
#include "platform/escape.h"
#include "platform/query.h"
#include "platform/text.h"
#include "platform/url.h"
#include "sidecar/api_url.h"
#include "sidecar/status.h"

namespace exporter {

namespace {

// Far above any real page; a larger answer fails to decode instead of
// growing memory without limit.
constexpr std::size_t kMaxEventsBody = 8 << 20;

}  // namespace

platform::Error Exporter::eventsURL(const Cursor& cursor, std::int64_t toMS,
                                    std::int64_t limit,
                                    std::string* url) const {
  platform::URL u;
  if (platform::Error err = sidecar::apiURL(
          OmrikBaseURL,
          "/api/plugin/events/" + platform::EscapePathSegment(CameraID), &u)) {
    return err;
  }

  // Parameters already on the base URL stay unless set here; a malformed
  // one is dropped the same way on every request.
  platform::QueryValues query;
  platform::ParseQuery(u.raw_query, &query).IgnoreError();
  query.Set("from", std::to_string(cursor.FromMS));
  query.Set("to", std::to_string(toMS));
  query.Set("limit", std::to_string(limit));
  if (std::string after = cursor.afterID(); !after.empty()) {
    query.Set("after_id", after);
  }
  if (std::string_view type = platform::TrimSpace(EventType); !type.empty()) {
    query.Set("type", type);
  }
  u.raw_query = platform::EncodeQuery(query);
  *url = u.String();
  return platform::Error();
}

sidecar::Runtime Exporter::runtime() const {
  return sidecar::Runtime{Client, OmrikBaseURL, OmrikToken};
}

platform::Error Exporter::fetchEvents(const platform::Context& ctx,
                                      const Cursor& cursor, std::int64_t toMS,
                                      std::int64_t limit,
                                      std::vector<Event>* events) const {
  events->clear();
  std::string url;
  if (platform::Error err = eventsURL(cursor, toMS, limit, &url)) return err;

  platform::Request req;
  if (platform::Error err = platform::NewRequest(ctx, "GET", url, "", &req)) {
    return platform::Error::Wrap("build events request", err);
  }
  req.set_body_policy(platform::BodyPolicy::ReadOnSuccess(kMaxEventsBody));
  platform::Response resp;
  if (platform::Error err = runtime().Do(req, &resp)) {
    return platform::Error::Wrap("fetch events", err);
  }
  if (!sidecar::isSuccess(resp.status)) {
    return sidecar::statusError("fetch events", resp.status);
  }
  if (resp.body_error) return platform::Error::Wrap("decode events", resp.body_error);

  std::vector<Event> page;
  if (platform::Error err = platform::json::UnmarshalFirst(resp.body, &page)) {
    return platform::Error::Wrap("decode events", err);
  }
  *events = std::move(page);
  return platform::Error();
}

}  // namespace exporter
