/*
 * Runs real metrics servers on the loopback address and fetches from them over HTTP. The first
 * test covers the routes, the exact exposition text and gzip; the second covers the blocking
 * InitMetricsServer, both when its port is taken and when a signal ends it. Gunzip turns a
 * compressed reply back into text for comparison.
 */
#include "pkg/common/metrics/server.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <zlib.h>

#include "pkg/common/metrics/exposition.h"
#include "test/support/http/client.h"

namespace taskweave::common::metrics {
namespace {

namespace testhttp = taskweave::test::support::http;

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  // Unpacks in a single call, so the text has to fit these 64 KiB; the string is then cut to what
  // was written.
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(MetricsServer, ServesOnlyTheMetricsAndHealthPaths) {
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildCounter()
      .Name("calls_total")
      .Help("Calls.")
      .Register(*registry)
      .Add({})
      .Increment();
  MetricsServerOptions options;
  options.registry = registry;
  options.healthPath = "/healthz";
  // Port "0" lets the system pick a free port, which Port() then reports.
  auto server = MetricsServer::Start("127.0.0.1", "0", "/metrics", options);
  ASSERT_TRUE(server) << server.error().Text();
  uint16_t port = (*server)->Port();
  std::string want = "# HELP calls_total Calls.\n# TYPE calls_total counter\ncalls_total 1\n";

  auto plain = testhttp::Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->Header("Content-Type"), kTextContentType);
  EXPECT_EQ(plain->body, want);
  // The reply must be marked as gzip and unpack to the same text as the plain one.
  auto zipped =
      testhttp::Fetch(port, "GET", "/metrics", {}, {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(zipped->body), want);
  EXPECT_EQ(testhttp::Fetch(port, "GET", "/healthz")->status, 200);
  EXPECT_EQ(testhttp::Fetch(port, "GET", "/other")->status, 404);
  (*server)->Stop();

  // Without a health path only the metrics path exists.
  auto bare = MetricsServer::Start("127.0.0.1", "0", "/m", {registry, ""});
  ASSERT_TRUE(bare);
  EXPECT_EQ(testhttp::Fetch((*bare)->Port(), "GET", "/healthz")->status, 404);
  // The metrics route is registered without a method, so POST is answered as well.
  EXPECT_EQ(testhttp::Fetch((*bare)->Port(), "POST", "/m")->status, 200);
}

TEST(InitMetricsServer, PrintsWhyItCouldNotServe) {
  testhttp::PortHolder taken;
  testing::internal::CaptureStdout();
  // No stop signal is passed, so this call returns only because listening fails.
  InitMetricsServer("127.0.0.1", std::to_string(taken.Port()), "/metrics");
  std::string out = testing::internal::GetCapturedStdout();
  // Compares just the start, since the port and the system's error text follow.
  EXPECT_EQ(out.rfind("metrics client initialization error: listen tcp 127.0.0.1:", 0), 0u) << out;

  concurrency::StopSignal stop;
  // InitMetricsServer does not hand out its server, so the port must be known beforehand.
  uint16_t port = testhttp::FreePort();
  std::thread serve(
      [&] { InitMetricsServer("127.0.0.1", std::to_string(port), "/metrics", stop); });
  std::optional<int> status;
  // The server starts on another thread; up to 200 tries with pauses of 10 ms give it about two
  // seconds.
  for (int i = 0; i < 200 && !status; ++i) {
    if (auto r = testhttp::Fetch(port, "GET", "/metrics"))
      status = r->status;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An expectation rather than an assertion: returning here would destroy a thread that is still
  // joinable and end the process.
  EXPECT_EQ(status, 200);
  // Must come before the join, as the thread stays in InitMetricsServer until the signal closes.
  stop.Stop();
  serve.join();
}

}  // namespace
}  // namespace taskweave::common::metrics
