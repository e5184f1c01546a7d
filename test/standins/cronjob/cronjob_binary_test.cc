// twcron starting `taskweave --module fass-trigger` per firing against a loopback stand-in of
// the frontend.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"

namespace {

namespace httpserver = taskweave::common::httpserver;
using namespace std::chrono_literals;

// Runs the real twcron and taskweave programs. std::system returns only when twcron has ended, and
// twcron waits for each child, so by the time the record and the triggers are read all three
// firings are over.
TEST(Twcron, FiresEachTimeWithTheJobsVariables) {
  std::mutex mu;
  std::vector<std::string> triggers;
  auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
  router->Handle("POST", "/serverless/v1/functions/{urn}/invocations",
                 [&](httpserver::Request& req, httpserver::Response&) {
                   std::lock_guard lock(mu);
                   // A request without the header is stored as an empty string, so it shows up as
                   // a mismatch in the final comparison instead of being lost.
                   triggers.emplace_back(req.Header("event-trigger").value_or(""));
                 });
  httpserver::ServerOptions o;
  o.address = "127.0.0.1";
  auto server = std::move(*httpserver::Server::Create(o, router));
  ASSERT_TRUE(server->Start());
  const auto record =
      std::filesystem::temp_directory_path() / ("twcron-" + std::to_string(::getpid()) + ".record");
  // twcron appends to the record, so a file left by an earlier process with the same pid would put
  // extra lines before the expected three.
  std::filesystem::remove(record);
  const std::string cmd = std::string(TWCRON_BINARY) + " -taskweave " + TASKWEAVE_BINARY +
                          " -every 50ms -count 3 -record " + record.string() +
                          " FRONTEND_SERVICE_URL=127.0.0.1:" + std::to_string(server->Port()) +
                          " X_Function_Urn=zd:cn:vqk:t1:function:0-svc-fn:1" +
                          " X_Event_Source_Id=cron X_Trigger_Name=every-50ms >/dev/null 2>&1";
  // Status 0 only says that twcron itself ran to its end: it exits with 0 even when a firing
  // fails. The children's own results are checked through the record below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(record);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "firing 1 exit 0\nfiring 2 exit 0\nfiring 3 exit 0\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(triggers, (std::vector<std::string>{"every-50ms", "every-50ms", "every-50ms"}));
  }
  // Bad usage is refused before anything fires.
  EXPECT_NE(std::system((std::string(TWCRON_BINARY) + " -once -every 1s 2>/dev/null").c_str()), 0);
  // "x" is one field where five are needed, so the line fails to parse and twcron exits before its
  // firing loop.
  EXPECT_NE(std::system((std::string(TWCRON_BINARY) + " -cron 'x' 2>/dev/null").c_str()), 0);
  std::filesystem::remove(record);
  server->Stop(1s);
}

}  // namespace
