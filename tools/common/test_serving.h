#pragma once

// For the tools' tests: a server on a free port of 127.0.0.1, the stop flag
// its service sleeps on, and a client for it. A fixture declares it before
// the service that uses it and calls Stop() in TearDown, so that serving
// ends before the service goes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>

#include "common/address.h"
#include "common/serve.h"
#include "common/stopper.h"

namespace tools::test_support {

class TestServing final {
 public:
  TestServing() = default;
  TestServing(const TestServing&) = delete;
  TestServing& operator=(const TestServing&) = delete;
  ~TestServing() { Stop(); }

  Stopper* stopper() { return &stopper_; }
  // Where the service installs its handlers before Start.
  httplib::Server* server() { return &server_; }

  // Serves server() on a free loopback port; client() talks to it from now on.
  void Start() {
    platform::Error err = serving_.Start(&server_, HostPort{"127.0.0.1", 0});
    ASSERT_FALSE(err) << err.message();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", serving_.port());
  }
  httplib::Client* client() { return client_.get(); }
  int port() const { return serving_.port(); }

  // Wakes the service's sleeps and stops serving. Idempotent.
  void Stop() {
    stopper_.Stop();
    serving_.Stop();
  }

 private:
  Stopper stopper_;
  httplib::Server server_;
  ServerThread serving_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace tools::test_support
