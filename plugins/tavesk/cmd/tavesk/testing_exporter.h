#pragma once

// The exporter pointed at the service tests' fakes, for the tests that link
// the service; the process tests, which do not, use testing_fakes.h alone.

#include "exporter/exporter.h"
#include "testing_fakes.h"

namespace tavesk::test_support {

// The exporter of a camera "cam-1" whose recorder and webhook are the fakes,
// signing with "s3cret", on `clock`.
inline exporter::Exporter FakesExporter(const FakeRecorder& recorder,
                                        const FakeWebhook& webhook,
                                        platform::Client* client,
                                        platform::Clock* clock) {
  exporter::Exporter ex;
  ex.Client = client;
  ex.OmrikBaseURL = recorder.URL();
  ex.WebhookURL = webhook.URL();
  ex.WebhookSecret = "s3cret";
  ex.CameraID = "cam-1";
  ex.Clock = clock;
  return ex;
}

}  // namespace tavesk::test_support
