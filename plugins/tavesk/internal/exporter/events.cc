#include "exporter/events.h"

#include "exporter/page_reader.h"
#include "platform/escape.h"
#include "platform/query.h"
#include "platform/text.h"
#include "platform/url.h"
#include "sidecar/api_url.h"
#include "sidecar/status.h"

namespace exporter {

namespace {

// Far above any real page; a larger answer fails to decode instead of
// growing memory without limit. Only the bytes up to the end of the page's
// value count: what follows it is never read.
constexpr std::size_t kMaxEventsBody = 8 << 20;

// How many events are checked between two looks at the context, so that a
// huge page gives way promptly to a shutdown.
constexpr std::int64_t kEventsPerContextCheck = 4096;

}  // namespace

bool PageReader::Feed(std::string_view piece) {
  const std::size_t taken = scanner_.Feed(piece);
  text_.append(piece.substr(0, taken));
  return !scanner_.done() && !scanner_.error();
}

platform::Error PageReader::Finish(const platform::Context& ctx,
                                   EventPage* page) {
  scanner_.Finish();
  if (scanner_.error()) return scanner_.error();

  // Decoded once here only to check types and count; the events themselves
  // are decoded again, one at a time, as the page is walked.
  platform::json::Reader r(text_);
  platform::json::Decoder d;
  std::int64_t count = 0;
  const platform::json::Type type = r.Peek();
  if (type == platform::json::Type::kArray) {
    r.EnterArray();
    for (Event ev; r.NextItem(); ev = Event()) {
      if (++count % kEventsPerContextCheck == 0) {
        if (platform::Error err = ctx.Err()) return err;
      }
      d.Bind(r, &ev);
    }
  } else if (type != platform::json::Type::kNull) {
    d.TypeError(r, "array");
  }
  if (d.error()) return d.error();
  page->text_ = std::move(text_);
  page->size_ = count;
  return platform::Error();
}

EventPage::Walk::Walk(const EventPage& page) : reader_(page.text_) {
  if (reader_.Peek() == platform::json::Type::kArray) {
    reader_.EnterArray();
    inside_ = true;
  }
}

bool EventPage::Walk::Next(Event* ev) {
  if (!inside_ || !reader_.NextItem()) return false;
  *ev = Event();
  platform::json::Decoder d;  // the page was checked when it was read
  d.Bind(reader_, ev);
  return true;
}

namespace {

// The URL that asks for `q`.
platform::Error eventsURL(const EventsQuery& q, std::string* url) {
  platform::URL u;
  if (platform::Error err = sidecar::apiURL(
          q.Recorder.BaseURL,
          "/api/plugin/events/" + platform::EscapePathSegment(q.CameraID),
          &u)) {
    return err;
  }

  // Parameters already on the base URL stay unless set here; a malformed
  // one is dropped the same way on every request.
  platform::QueryValues query;
  platform::ParseQuery(u.raw_query, &query).IgnoreError();
  query.Set("from", std::to_string(q.After.FromMS));
  query.Set("to", std::to_string(q.ToMS));
  query.Set("limit", std::to_string(q.Limit));
  if (std::string after = q.After.afterID(); !after.empty()) {
    query.Set("after_id", after);
  }
  if (std::string_view type = platform::TrimSpace(q.EventType); !type.empty()) {
    query.Set("type", type);
  }
  u.raw_query = platform::EncodeQuery(query);
  *url = u.String();
  return platform::Error();
}

}  // namespace

platform::Error fetchEvents(const platform::Context& ctx,
                            const EventsQuery& query, EventPage* events,
                            sidecar::Outcome* outcome) {
  *events = EventPage();
  if (outcome != nullptr) *outcome = sidecar::Outcome();
  std::string url;
  if (platform::Error err = eventsURL(query, &url)) return err;

  platform::Request req;
  if (platform::Error err = platform::NewRequest(ctx, "GET", url, "", &req)) {
    return platform::Error::Wrap("build events request", err);
  }
  // The page is decoded as it arrives; once its value is complete the rest
  // of the body is not waited for.
  PageReader reader;
  req.set_body_policy(platform::BodyPolicy::StreamOnSuccess(
      kMaxEventsBody,
      [&reader](std::string_view piece) { return reader.Feed(piece); }));
  platform::Response resp;
  if (platform::Error err = query.Recorder.Do(req, &resp, outcome)) {
    return platform::Error::Wrap("fetch events", err);
  }
  if (!sidecar::isSuccess(resp.status)) {
    return sidecar::statusError("fetch events", resp.status);
  }
  if (resp.body_error) {
    return platform::Error::Wrap("decode events", resp.body_error);
  }

  if (platform::Error err = reader.Finish(ctx, events)) {
    return platform::Error::Wrap("decode events", err);
  }
  return platform::Error();
}

}  // namespace exporter
