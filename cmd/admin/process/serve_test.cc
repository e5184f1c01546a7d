// The admin started and stopped over and over while clients keep sending requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cmd/admin/process/admin.h"
#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/timeutil/timeutil.h"
#include "test/support/http/client.h"

namespace taskweave::cmd::admin::process {
namespace {

namespace http = test::support::http;
namespace sign = common::adminhttputil;
using namespace std::chrono_literals;

// Starts and stops the admin 15 times in one process while four client threads keep sending, half
// of them signed and half unsigned. Single requests may fail; what counts is that each start
// succeeds and each round ends.
TEST(AdminServeTest, StartAndStopUnderLoad) {
  taskweave::admin::config::Config cfg;
  cfg.CLIVersion = "1";
  cfg.Serving.ReadTimeout = 5;
  // Also the grace period of a stop, in seconds, which keeps a round short.
  cfg.Serving.WriteTimeout = 1;
  auto apps = std::make_shared<taskweave::admin::config::Credentials>();
  // Clients sign with this id and secret. Without any app, gracefulServe would ignore the address
  // from getenv.
  apps->Add({"app1", common::utils::SecretBuffer("k"), "t1", "b1", "", "1111"});
  cfg.Apps = std::move(apps);
  std::atomic<int> exits{0};

  const std::string path = "/serverless/v1/functions/f";
  for (int round = 0; round < 15; ++round) {
    cfg.Serving.Port = http::FreePort();
    Admin::Options options;
    options.config = cfg;
    options.getenv = [](const char*) { return std::string("127.0.0.1"); };
    Admin admin(std::move(options));
    if (!admin.Start()) exits.fetch_add(1);
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = static_cast<bool>(
          http::Client::Dial(static_cast<uint16_t>(cfg.Serving.Port), nullptr, 100ms));
      if (!up) std::this_thread::sleep_for(5ms);
    }
    // Asserted before the client threads exist, because leaving the test with joinable threads
    // would terminate the process.
    ASSERT_TRUE(up) << "round " << round;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        while (!done) {
          auto conn = http::Client::Dial(static_cast<uint16_t>(cfg.Serving.Port), nullptr, 500ms);
          if (!conn) continue;
          // Up to 20 requests share one connection, so a stop can also meet connections that are
          // being reused.
          for (int n = 0; n < 20 && !done; ++n) {
            const std::string ts = std::to_string(common::timeutil::NowUnixMillisecond());
            http::Headers h;
            if (c % 2 == 0) {
              auto sig = sign::Sign({"GET", path, "", "", "app1", "k", ts});
              h.emplace_back("authorization", sign::AuthorizationValue("app1", ts, *sig, ""));
            }
            auto r = (*conn)->Do("GET", path, {}, h);
            // A stop can cut the exchange off, so the client just dials again, or ends once done
            // is set.
            if (!r) break;
            answered.fetch_add(1);
          }
        }
      });
    }
    // Varies the moment of the stop over 5, 10, 15 and 20 ms; round 6 gives 5 + 2 * 5 = 15.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 4 * 5));
    // Stops before done is set, so requests keep arriving during the shutdown.
    admin.Stop();
    done = true;
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(exits.load(), 0);
}

}  // namespace
}  // namespace taskweave::cmd::admin::process
