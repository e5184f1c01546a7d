// A tenant's invocation through the admin service on one machine: scripts/local.sh starts the
// platform, `local.sh function` records an echo function, an admin process points at the
// platform's frontend, and a signed invocation through the admin answers with the echo. Runs as
// root: the runtime manager starts runtimes as its runtime user.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/result/result.h"
#include "pkg/common/timeutil/timeutil.h"
#include "test/support/http/client.h"
#include "test/support/keys/environment.h"
#include "test/support/keys/keys.h"
#include "test/support/localplatform/local_platform.h"
#include "test/support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace keys = taskweave::test::support::keys;
namespace process = taskweave::test::support::process;
namespace sign = taskweave::common::adminhttputil;
using namespace std::chrono_literals;

class AdminRoad : public taskweave::test::support::localplatform::LocalPlatformTest {
 protected:
  AdminRoad() : LocalPlatformTest("twadminroad", TW_SOURCE_DIR, TW_BIN_DIR) {}
  void TearDown() override {
    process::Terminate(admin_);
    LocalPlatformTest::TearDown();
  }

  // The admin process with one app of the platform's tenant ("0", business "vqk").
  void StartAdmin() {
    const fs::path dir = dir_ / "admin";
    fs::create_directories(dir / "logs");
    auto fixture = keys::WriteFixture((dir / "keys").string());
    ASSERT_TRUE(fixture) << fixture.error().Text();
    port_ = http::FreePort();
    std::ofstream(dir / "log.json")
        << R"({"filepath":")" << (dir / "logs").string() << R"(","level":"INFO"})";
    std::ofstream(dir / "config.json")
        << R"({"server":{"port":)" << port_
        << R"(,"read_timeout":30,"write_timeout":60,"body_limit":"1m","health_port":)"
        << http::FreePort() << R"(},"cli_version":"1",)"
        << R"("rate_limit":{"invoke_weight":1,"daily_token_of_tenant":1000,)"
        << R"("concurrent_token_of_tenant":10,"total_concurrent_token":10},)"
        << R"("service":{"function_accessor":{"addr":"http://127.0.0.1:)" << frontendPort_
        << R"(","api_version":"/serverless/v1","timeout":60}},)"
        << R"("identity":{"apps":[{"app_id":"app1","app_secret":")"
        << keys::SealWithWorkKey(*fixture, "s3cret")
        << R"(","tenant_id":"0","business_id":"vqk","privilege":"1111"}]},)"
        << R"("etcd":{"servers":[")" << EtcdHostPort() << R"("]}})";
    process::SpawnOptions options;
    options.logPath = (dir / "stdout").string();
    options.env = fixture->Environment();
    options.env.emplace_back("POD_IP", "127.0.0.1");
    admin_ = process::Spawn(
        {std::string(TW_BIN_DIR) + "/taskweave", "--module", "admin-service", "--config_path",
         (dir / "config.json").string(), "--log_config_path", (dir / "log.json").string()},
        options);
    ASSERT_GT(admin_, 0);
    for (int i = 0; i < 500 && !process::PortOpen(port_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(process::PortOpen(port_)) << process::ReadFile((dir / "stdout").string());
  }

  std::string EtcdHostPort() const {
    const std::string scheme = "http://";
    return etcd_.starts_with(scheme) ? etcd_.substr(scheme.size()) : etcd_;
  }

  taskweave::Result<http::Reply> SignedCall(const std::string& method, const std::string& path,
                                            const std::string& body) {
    const std::string ts = std::to_string(taskweave::common::timeutil::NowUnixMillisecond());
    auto sig = sign::Sign({method, sign::NormalizePath(path), "", body, "app1", "s3cret", ts});
    if (!sig) return taskweave::Fail(sig.error());
    return http::Fetch(port_, method, path, body,
                       {{"authorization", sign::AuthorizationValue("app1", ts, *sig, "")},
                        {"X-Trace-ID", "adminroad-3"},
                        {"Content-Type", "application/json"}});
  }

  // The id of the function's one instance, from its route key.
  std::string InstanceOf(const std::string& function) {
    const std::string out =
        process::Shell(
            "ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " get --keys-only --prefix " +
            process::ShellQuote("/zd/instance/business/vqk/tenant/0/function/" + function + "/"))
            .output;
    const auto end = out.find('\n');
    const std::string key = out.substr(0, end);
    std::string id = key.substr(key.rfind('/') + 1);
    // The worker manager records a pool instance as ZONE-#-POD-#-ID beside the bus's route of ID,
    // and the bus knows it by ID alone.
    if (const auto sep = id.rfind("-#-"); sep != std::string::npos) id = id.substr(sep + 3);
    return id;
  }

  taskweave::Result<http::Reply> SignedInvoke(const std::string& name, const std::string& body) {
    const std::string path = "/serverless/v1/functions/" + name + "/invocations";
    const std::string query = "qualifier=%24latest";
    const std::string ts = std::to_string(taskweave::common::timeutil::NowUnixMillisecond());
    auto sig = sign::Sign({"POST", sign::NormalizePath(path), query, body, "app1", "s3cret", ts});
    if (!sig) return taskweave::Fail(sig.error());
    return http::Fetch(port_, "POST", path + "?" + query, body,
                       {{"authorization", sign::AuthorizationValue("app1", ts, *sig, "")},
                        {"X-Trace-ID", "adminroad-1"},
                        {"Content-Type", "application/json"}});
  }

  // Straight to the frontend until it has its bus and faas scheduler.
  void WaitForFrontend(const std::string& name) {
    const std::string target =
        "/serverless/v1/functions/zd:cn:vqk:0:function:" + name + ":$latest/invocations";
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = http::Fetch(frontendPort_, "POST", target, "{}");
      ASSERT_TRUE(r) << r.error().Text();
      if (r->status == 200) return;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << r->status << " " << r->body;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::uint16_t port_ = 0;
  pid_t admin_ = -1;
};

TEST_F(AdminRoad, ASignedInvocationThroughTheAdminAnswersWithTheEcho) {
  process::ShellRun up = Up();
  ASSERT_EQ(up.status, 0) << up.output;
  ASSERT_NE(frontendPort_, 0) << up.output;
  const fs::path code = dir_ / "code" / "echo";
  process::WriteRuntimeCode(code, dir_ / "pids", dir_ / "bin" / "twruntime", "echo");
  process::ShellRun put = LocalSh("function 0-svc-fn " + process::ShellQuote(code.string()) + " " +
                                  process::ShellQuote(dir_.string()));
  ASSERT_EQ(put.status, 0) << put.output;
  WaitForFrontend("0-svc-fn");
  StartAdmin();

  for (const std::string body : {R"({"hello":"admin road"})", R"({"n":[1,2,3]})"}) {
    auto r = SignedInvoke("0-svc-fn", body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(r->Header("Content-Type").value_or(""), "application/json");
  }
  // An event that is no JSON object is refused before the frontend is asked.
  auto array = SignedInvoke("0-svc-fn", "[1]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->status, 500);
  EXPECT_EQ(array->body.find("\"code\":4046"), 1u) << array->body;
  // The instance's status through the frontend, and a signal that the bus answers (a number out
  // of its range, so that nothing is stopped); another tenant's instance is not signalled.
  const std::string instance = InstanceOf("0-svc-fn");
  ASSERT_FALSE(instance.empty());
  auto status = SignedCall("GET", "/serverless/v1/instance/queryinstance/" + instance, "");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_NE(status->body.find(instance), std::string::npos) << status->body;
  auto signal = SignedCall("POST", "/serverless/v1/instance/kill",
                           R"({"signal":5000,"instanceID":")" + instance + R"("})");
  ASSERT_TRUE(signal) << signal.error().Text();
  EXPECT_EQ(signal->status, 200) << signal->body;
  EXPECT_NE(signal->body.find("5000"), std::string::npos) << signal->body;
  auto foreign = SignedCall("POST", "/serverless/v1/instance/kill",
                            R"({"signal":5000,"instanceID":"not-of-tenant-0"})");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->body, R"({"code":4135,"message":"user permission deny"})");
  // An unsigned request is refused.
  auto unsigned_ = http::Fetch(port_, "POST", "/serverless/v1/functions/0-svc-fn/invocations", "{}",
                               {{"X-Trace-ID", "adminroad-2"}});
  ASSERT_TRUE(unsigned_);
  EXPECT_NE(unsigned_->status, 200);
}

}  // namespace
