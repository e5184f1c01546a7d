// The admin started and stopped in one process, round after round: each round serves, and its
// stop joins every thread it started and closes its port.
#include "cmd/admin/process/admin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test/support/http/client.h"
#include "test/support/process/process.h"

namespace taskweave::cmd::admin::process {
namespace {

namespace http = test::support::http;
using namespace std::chrono_literals;

TEST(AdminRootTest, EachStopJoinsEveryThreadAndClosesThePort) {
  taskweave::admin::config::Config cfg;
  cfg.CLIVersion = "7";
  cfg.Serving.ReadTimeout = 5;
  cfg.Serving.WriteTimeout = 1;
  cfg.Serving.Port = 0;
  auto round = [&](std::size_t* threadsWhileServing) {
    Admin::Options options;
    options.config = cfg;
    Admin admin(std::move(options));
    auto st = admin.Start();
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return std::uint16_t(0);
    const std::uint16_t port = admin.Port();
    auto conn = http::Client::Dial(port, nullptr, 10s);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return port;
    auto r = (*conn)->Do("GET", "/serverless/v1/releases/cli/latest");
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      EXPECT_EQ(r->body, R"({"version":"7"})");
    }
    if (threadsWhileServing != nullptr)
      *threadsWhileServing = test::support::process::ThreadCount();
    admin.Stop(100ms);
    return port;
  };
  // The first round starts what lives as long as the process (the shared timer service).
  round(nullptr);
  const std::size_t before = test::support::process::ThreadCount();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::size_t serving = 0;
    const std::uint16_t port = round(&serving);
    ASSERT_NE(port, 0);
    EXPECT_GT(serving, before);
    EXPECT_LE(test::support::process::ThreadCount(), before) << "a thread outlived the stop";
    EXPECT_FALSE(http::Client::Dial(port, nullptr, 1s)) << "the port is still open";
  }
}

}  // namespace
}  // namespace taskweave::cmd::admin::process
