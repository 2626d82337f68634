#include "common/serve.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_serving.h"

namespace tools {
namespace {

// A box with a hundred cameras keeps two connections open per camera (the
// poll and the heartbeat); each client must be answered while all the others
// hold theirs. Every client's second request waits in the handler until all
// of them are there at once, which a fixed pool of threads never allows.
TEST(ServerThreadTest, AnswersTwoHundredKeepAliveClientsAtOnce) {
  constexpr int kClients = 200;
  std::mutex mu;
  std::condition_variable all_in;
  int inside = 0;  // guarded by mu

  test_support::TestServing serving;
  serving.server()->Get("/warm", [](const httplib::Request&,
                                    httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  serving.server()->Get("/together", [&](const httplib::Request&,
                                         httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    if (++inside == kClients) all_in.notify_all();
    // Bounded, so that a broken server fails the test instead of hanging it.
    const bool met = all_in.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return inside >= kClients; });
    res.set_content(met ? "together" : "alone", "text/plain");
  });
  serving.Start();
  const int port = serving.port();

  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(std::chrono::seconds(90));
      auto first = client.Get("/warm");
      if (!first || first->status != 200) return;
      auto second = client.Get("/together");
      if (second) answers[i] = second->body;
    });
  }
  for (std::thread& t : clients) t.join();
  serving.Stop();

  int together = 0;
  for (const std::string& a : answers) together += a == "together";
  EXPECT_EQ(together, kClients);
}

// A port in use, by another tool or by any listener, is refused with the
// reason, and the first listener keeps every connection.
TEST(ServerThreadTest, RefusesAPortInUse) {
  test_support::TestServing first;
  first.server()->Get("/who", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("first", "text/plain");
  });
  first.Start();
  const int port = first.port();

  httplib::Server second;
  second.Get("/who", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("second", "text/plain");
  });
  ServerThread serving;
  platform::Error err = serving.Start(&second, HostPort{"127.0.0.1", port});
  EXPECT_EQ(err.message(), "cannot listen on http://127.0.0.1:" +
                               std::to_string(port) + ": address already in use");
  for (int i = 0; i < 20; ++i) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/who");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "first");
  }
}

}  // namespace
}  // namespace tools
