/*
 * Drives the app server through its hooks: the fixture supplies a configuration and a ServerHooks,
 * tests create a server from them with NewServer, then call it directly or over HTTP on a local
 * port. Environment lookups, process exit and the restart flag are backed by fixture members, so a
 * test steers the server through env_ and restart_ and reads exits_ afterwards. The worker status
 * is shared by the whole process and therefore goes back to waiting before each test and wherever
 * a test starts over. The last two tests need no server and call the free functions of the header.
 */
#include "cmd/worker/app/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/worker/status/status.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::cmd::worker::app {
namespace {

namespace fs = std::filesystem;
namespace http = test::support::http;
namespace status = ::taskweave::worker::status;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel processes from seeing each
    // other's "__loaded__" marker.
    dir_ = fs::temp_directory_path() /
           ("workerapp-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    conf_.Deployment.DeployDir = dir_.string();
    conf_.Server.ReadTimeout = 5;
    conf_.Server.WriteTimeout = 5;
    conf_.Server.MaxHeaderBytes = 65536;
    conf_.Server.Port = http::FreePort();
    env_["POD_IP"] = "127.0.0.1";
    // Start refuses any status but waiting, and the status survives from one test to the next, so
    // a ready status left behind would fail the next Start.
    status::Set(status::kWaiting);
  }
  void TearDown() override { fs::remove_all(dir_); }
  ServerHooks Hooks() {
    ServerHooks h;
    // The map is read at each call, so a change to env_ after Hooks() still takes effect. A
    // missing name answers with an empty string. The hooks hold this, so a server must not outlive
    // the fixture.
    h.getenv = [this](const char* n) {
      auto it = env_.find(n);
      return it == env_.end() ? std::string() : it->second;
    };
    // Unlike a real exit this returns, so the code behind the exit call goes on running in the
    // test.
    h.exit = [this](int code) { exits_.push_back(code); };
    h.restartConfigOfLoad = [this] { return restart_; };
    return h;
  }
  // A failed fetch gives 0, which no HTTP answer carries, so the caller's comparison fails too
  // instead of an empty result being read.
  int Health(Server& s) {
    auto r = http::Fetch(s.Port(), "GET", "/healthz");
    EXPECT_TRUE(r);
    return r ? r->status : 0;
  }

  fs::path dir_;
  config::Configuration conf_;
  std::map<std::string, std::string> env_;
  std::vector<int> exits_;
  bool restart_ = false;
};

TEST_F(ServerTest, PodIPMustBeAnAddress) {
  // In turn: nothing set, a host name, an address with three parts, and an address with a port.
  // Each must be refused, since a plain IP address is required.
  for (const char* ip : {"", "localhost", "1.2.3", "10.0.0.1:80"}) {
    env_["POD_IP"] = ip;
    auto s = Server::NewServer(&conf_, Hooks());
    ASSERT_FALSE(s) << ip;
    EXPECT_EQ(s.error().Text(), "failed to get pod ip");
  }
}

TEST_F(ServerTest, DeployerMapThatCannotBeBuiltFailsTheServer) {
  test::support::logging::LogCapture logs;
  ServerHooks h = Hooks();
  // A usable deployer is already present, which shows that the builder's failure counts even then.
  h.deployers["local"] = [](config::Configuration&) { return Ok(); };
  h.newDeployerMap = []() -> Result<std::map<std::string, Deployer>> {
    return Fail("failed to decrypt s3 access key");
  };
  auto s = Server::NewServer(&conf_, std::move(h));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "failed to decrypt s3 access key");
  bool logged = false;
  for (const auto& l : logs.Lines()) {
    // The log line carries a prefix that the returned error does not, so both texts are checked.
    logged |=
        l.find("failed to new deployer map: failed to decrypt s3 access key") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(http::Fetch(conf_.Server.Port, "GET", "/healthz"));  // nothing listens

  // A built map replaces the hooks' own deployers.
  ServerHooks ok = Hooks();
  ok.deployers["local"] = [](config::Configuration&) { return Ok(); };
  ok.newDeployerMap = []() -> Result<std::map<std::string, Deployer>> {
    return std::map<std::string, Deployer>{{"s3", [](config::Configuration&) { return Ok(); }}};
  };
  auto built = Server::NewServer(&conf_, std::move(ok));
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ((*built)->Deployers().count("s3"), 1u);
  EXPECT_EQ((*built)->Deployers().count("local"), 0u);
}

TEST_F(ServerTest, ReloadOfALoadedFunction) {
  // With the configuration marked as loaded, Start itself runs the reload: it calls the deployer
  // stored under the deploy type, then ends with the status ready.
  conf_.CommandLine.IsLoaded = true;
  conf_.Deployment.DeployType = "local";
  restart_ = true;
  ServerHooks h = Hooks();
  int deployed = 0;
  h.deployers["local"] = [&](config::Configuration&) {
    ++deployed;
    return Ok();
  };
  h.loadFunction = [](config::Configuration&) { return Ok(); };
  auto s = Server::NewServer(&conf_, std::move(h));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Start());
  EXPECT_EQ(deployed, 1);
  EXPECT_EQ(status::Get(), status::kReady);
  EXPECT_EQ(Health(**s), 500);  // the restart flag stays for the life of the process
  EXPECT_EQ((*s)->Start().error().Text(), "status isn't WAITING");
  (*s)->ReloadFunction();  // not waiting: nothing happens
  EXPECT_EQ(deployed, 1);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(ServerTest, ReloadFailuresEndTheProcess) {
  struct Case {
    const char* deployType;
    bool deployOk;
    bool loadOk;
  };
  // Only "local" has a deployer, so the first two cases fail at the lookup, the third in the
  // deployer and the fourth in the load.
  const Case cases[] = {
      {"", true, true}, {"s3", true, true}, {"local", false, true}, {"local", true, false}};
  for (const auto& tc : cases) {
    // The case before left the status at initializing, where ReloadFunction does nothing and
    // exits_ would stay empty.
    status::Set(status::kWaiting);
    exits_.clear();
    conf_.Deployment.DeployType = tc.deployType;
    ServerHooks h = Hooks();
    h.deployers["local"] = [&](config::Configuration&) {
      return tc.deployOk ? Ok() : Status(Fail("no code"));
    };
    h.loadFunction = [&](config::Configuration&) {
      return tc.loadOk ? Ok() : Status(Fail("no load"));
    };
    auto s = Server::NewServer(&conf_, std::move(h));
    ASSERT_TRUE(s);
    (*s)->ReloadFunction();
    EXPECT_EQ(exits_, std::vector<int>{2}) << tc.deployType << tc.deployOk << tc.loadOk;
    // As the recording exit returns, this also shows that the reload stops at its failure: in the
    // third case the load would succeed if it were still reached.
    EXPECT_EQ(status::Get(), status::kInitializing);
  }
}

TEST_F(ServerTest, LoadedMarkerAndHealthyAnswer) {
  auto s = Server::NewServer(&conf_, Hooks());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start());
  auto r = http::Fetch((*s)->Port(), "GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->Header("Content-Type"));

  std::ofstream(dir_ / "__loaded__") << "";
  EXPECT_EQ(Health(**s), 200);  // decided at the first health check
  // The first server still holds its port, so the second needs a configuration of its own. It
  // starts with the marker in place and therefore finds it at its first check.
  auto s2Conf = conf_;
  env_["POD_IP"] = "127.0.0.1";
  s2Conf.Server.Port = http::FreePort();
  status::Set(status::kWaiting);
  auto s2 = Server::NewServer(&s2Conf, Hooks());
  ASSERT_TRUE(s2);
  ASSERT_TRUE((*s2)->Start());
  EXPECT_EQ(Health(**s2), 500);
  status::Set(status::kReady);
  EXPECT_EQ(Health(**s2), 200);  // only while waiting
}

TEST_F(ServerTest, WriteResponse) {
  common::httpserver::Response ok;
  WriteResponse(ok, std::nullopt);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");

  common::httpserver::Response plain;
  WriteResponse(plain, Error("boom"));
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, R"({"code":161900,"message":"boom"})");

  common::httpserver::Response coded;
  WriteResponse(coded, common::zderror::New(4011, "late").AsError());
  EXPECT_EQ(coded.body, R"({"code":4011,"message":"late"})");
}

TEST_F(ServerTest, ResourceLimitsMemory) {
  auto file = (dir_ / "limit").string();
  std::map<std::string, std::string> env;
  // The count check keeps a lookup from adding an empty entry to the map.
  auto getenv = [&](const char* n) { return env.count(n) ? env[n] : std::string(); };
  // The value is 2^63 - 4096, close to the top of the signed 64-bit range, and the line break
  // after it must not spoil the parse.
  std::ofstream(file) << "9223372036854771712\n";
  EXPECT_EQ(GetResourceLimitsMemory(file, getenv), 9223372036854771712LL);
  std::ofstream(file) << "abc\n";
  EXPECT_EQ(GetResourceLimitsMemory(file, getenv), std::nullopt);
  auto missing = (dir_ / "none").string();
  EXPECT_EQ(GetResourceLimitsMemory(missing, getenv), std::nullopt);
  // The file is still missing, so the number can only come from the variable.
  env["MEMORY_LIMIT_BYTES"] = "1073741824";
  EXPECT_EQ(GetResourceLimitsMemory(missing, getenv), 1073741824);
}

}  // namespace
}  // namespace taskweave::cmd::worker::app
