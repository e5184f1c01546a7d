// The bus assembly in process: the name rules of the bus identity, the refusal of an incomplete
// TLS section, and a whole bus assembled over real etcd on a context of its own, registered,
// serving, and stopped by its stop signal (the registration key removed).
#include "pkg/functionbus/proxy/proxy.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bus_service.grpc.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/config/config.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/ports/ports.h"

namespace taskweave::functionbus::proxy {
namespace {

namespace fs = std::filesystem;
namespace concurrency = taskweave::common::concurrency;
namespace etcd = taskweave::test::support::etcd;
namespace http = taskweave::test::support::http;
namespace hs = taskweave::common::httpserver;
using namespace std::chrono_literals;

// Runs the name rules through RegFuncInfo, the call that also stores the identity. The lengths sit
// on the limits: a name of 32 characters passes and one of 33 fails, and a 17-character qualifier
// after the colon is refused.
TEST(RegFuncInfoTest, NameRules) {
  const std::pair<std::string, bool> cases[] = {
      {"function-task", true},
      {"a", true},
      {"a:$latest", true},
      {"fn-1:v-2", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"Function", false},
      {"-fn", false},
      {"fn-", false},
      {"fn:", false},
      {"1fn", false},
      {"fn:" + std::string(17, 'a'), false},
      {"", false},
  };
  for (const auto& [name, valid] : cases) {
    Status st = RegFuncInfo(name, "v1", "node-1", "0", "10.0.0.1");
    EXPECT_EQ(st.has_value(), valid) << name;
    if (!valid) {
      // The refused name ends the message unchanged, so for the empty name the text stops right
      // after "funcName is ".
      EXPECT_EQ(st.error().Text(), "funcName is invalid, funcName is " + name);
    }
  }
  // The loop has left the identity of its last accepted name behind, so a distinct one is stored
  // before reading back. The empty version must come out as "$latest" in both views of the
  // identity.
  ASSERT_TRUE(RegFuncInfo("function-task", "", "node-7", "0", "10.0.0.7"));
  const RegisterInfo info = GetRegisterInfo();
  EXPECT_EQ(info.FunctionVersion, "$latest");
  EXPECT_EQ(info.FunctionInstanceID, "node-7");
  EXPECT_EQ(info.IP, "10.0.0.7");
  const auto property = GetFunctionProperty();
  EXPECT_EQ(property.TenantID + "/" + property.FunctionName + "/" + property.FunctionVersion + "/" +
                property.InstanceID,
            "0/function-task/$latest/node-7");
}

// One bus on a context of its own, with its files in a temporary directory.
class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus counter keeps directories apart between test processes running at once and
    // between tests of one process.
    dir_ = fs::path(::testing::TempDir()) /
           ("assembly-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(dir_ / "log.json")
        << R"({"filepath":")" << (dir_ / "logs").string() << R"(","level":"DEBUG"})";
    auto port = taskweave::test::support::ports::FreePort();
    ASSERT_TRUE(port);
    metricsPort_ = *port;
    timers_.Start();
    common::BusContextOptions o;
    o.timers = &timers_;
    o.executor = &executor_;
    o.env = common::Environment{"127.0.0.1", "127.0.0.1", "host-1", "node-1"};
    o.settings.etcdRetryPause = 10ms;
    ctx_ = std::make_unique<common::BusContext>(std::move(o));
    // Port "0" lets the system choose a free port, so parallel runs do not collide; the test asks
    // BusPort() for the real one.
    ctx_->MainConfig().GRPCPort = "0";
    ctx_->MainConfig().LocalSchedulerPort = "0";
    // The identity is process-wide and another test may have changed it, so each test sets it
    // again. It must agree with the path spelled out in RegistrationKey.
    ASSERT_TRUE(RegFuncInfo("function-task", "$latest", "node-1", "0", "127.0.0.1"));
  }
  // The proxy goes first because it works on the context, whose timers and executor are fixture
  // members that live longer still. Both resets do nothing when SetUp stopped early.
  void TearDown() override {
    proxy_.reset();
    ctx_.reset();
    fs::remove_all(dir_);
  }

  // The extra text is pasted between the metrics section and the final brace, so a non-empty value
  // must begin with a comma to keep the JSON valid.
  std::string WriteConfig(const std::string& extra = "") {
    const auto path = dir_ / "config.json";
    std::ofstream(path) << R"({"etcd":{"servers":[")" << etcd::SharedEtcd().Endpoint()
                        << R"("]},"metrics":{"metricsport":")" << metricsPort_ << R"("})" << extra
                        << "}";
    return path.string();
  }

  // Builds the proxy over the test's context without starting it. Global scheduler registration is
  // off and the scheduler gets a single listen attempt, so the test needs only etcd from outside.
  BusProxy& MakeProxy() {
    ProxyOptions o;
    o.ctx = ctx_.get();
    routes_ = std::make_shared<hs::Router>();
    routes_->Handle("", "/healthz", [](hs::Request&, hs::Response& w) { w.body = "ok"; });
    o.routes = routes_;
    serviceregister::ServiceOptions reg;
    reg.retryPause = 50ms;
    o.registration = reg;
    o.schedulerRegistration = false;
    o.schedulerListenAttempts = 1;
    // The context belongs to the test, so the proxy's destructor has to stop its executor and
    // timers before it frees the objects their tasks use.
    o.stopContextTasks = true;
    proxy_ = std::make_unique<BusProxy>(std::move(o));
    return *proxy_;
  }

  // Returns what etcdctl prints for the key, name and value together. The result is empty when the
  // key is absent and also when the command itself fails.
  std::string RegistrationKey() const {
    auto out = etcd::SharedEtcd().Etcdctl(
        {"get", "--prefix",
         "/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/defaultaz/"
         "node-1"});
    return out ? *out : std::string();
  }

  static inline int counter_ = 0;
  fs::path dir_;
  int metricsPort_ = 0;
  concurrency::TimerService timers_;
  concurrency::ElasticExecutor executor_;
  std::unique_ptr<common::BusContext> ctx_;
  std::shared_ptr<hs::Router> routes_;
  std::unique_ptr<BusProxy> proxy_;
};

// Only moduleKeyFile is empty, so the error must name that setting. The null manager and the
// immediate WaitStopped show that the refusal came before anything was built.
TEST_F(AssemblyTest, TLSEnabledWithAnEmptySettingFailsNamingIt) {
  const std::string config = WriteConfig(
      R"(,"mutualTLSConfig":{"tlsEnable":true,"rootCAFile":"/ca","moduleCertFile":"/cert",)"
      R"("moduleKeyFile":"","serverName":"localhost"})");
  concurrency::StopSignal stop;
  BusProxy& proxy = MakeProxy();
  Status st = proxy.InitBusProxy(stop, config::BusStorageConfig{}, config);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mutualTLSConfig: tlsEnable is true but moduleKeyFile is empty");
  EXPECT_EQ(proxy.Manager(), nullptr);
  EXPECT_TRUE(proxy.WaitStopped(0ms));  // nothing was started
}

// Follows one bus through its whole life: start, registration, a gRPC call, the HTTP routes, then
// the stop signal and the state it leaves behind.
TEST_F(AssemblyTest, StartsServesAndStopsOnTheStopSignal) {
  const std::string config = WriteConfig();
  concurrency::StopSignal stop;
  BusProxy& proxy = MakeProxy();
  config::BusStorageConfig storage;
  // A storage type that is not recognised does not fail the start; the bus runs without a state
  // store.
  storage.StorageType = "unknown";
  ASSERT_TRUE(proxy.Init(stop, storage, config, (dir_ / "log.json").string()));
  EXPECT_FALSE(proxy.HasStateStore());
  ASSERT_NE(proxy.Manager(), nullptr);
  ASSERT_GT(proxy.BusPort(), 0);
  EXPECT_NE(RegistrationKey().find(R"("status":"ready")"), std::string::npos);
  ASSERT_TRUE(fs::exists(dir_ / "logs" / "functionbus-run.log"));

  // The bus answers a frontend's announcement (it then dials the frontend, which is not there).
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(proxy.BusPort()),
                                       ::grpc::InsecureChannelCredentials());
  auto stub = bus_service::BusService::NewStub(channel);
  ::grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 5s);
  bus_service::QueryInstanceRequest q;
  // No such instance exists, and only the transport status is checked: the call has to reach the
  // service and return.
  q.set_instanceid("nobody");
  bus_service::QueryInstanceResponse qr;
  EXPECT_TRUE(stub->QueryInstance(&call, q, &qr).ok());

  // The metrics listener serves the shared table: the metrics path and the health route.
  for (const char* path : {"/healthz", "/metrics"}) {
    auto r = http::Fetch(static_cast<uint16_t>(metricsPort_), "GET", path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200) << path;
  }

  // With the stop signal not yet given, the shutdown work is still pending, so a zero deadline
  // reports false.
  EXPECT_FALSE(proxy.WaitStopped(0ms));
  stop.Stop();
  ASSERT_TRUE(proxy.WaitStopped(10s));
  EXPECT_EQ(RegistrationKey(), "");
  ::grpc::ClientContext late;
  // A ClientContext serves one call only, hence a second one; its deadline bounds the wait on a
  // server that has gone.
  late.set_deadline(std::chrono::system_clock::now() + 1s);
  EXPECT_FALSE(stub->QueryInstance(&late, q, &qr).ok());
}

// With the signal already given before the start, Init still succeeds and writes the key. The
// removal must therefore run after the write, or the key would remain.
TEST_F(AssemblyTest, StopBeforeStartRemovesTheKeyWrittenAfterIt) {
  const std::string config = WriteConfig();
  concurrency::StopSignal stop;
  stop.Stop();
  BusProxy& proxy = MakeProxy();
  ASSERT_TRUE(proxy.InitBusProxy(stop, config::BusStorageConfig{}, config));
  ASSERT_TRUE(proxy.WaitStopped(10s));
  EXPECT_EQ(RegistrationKey(), "");
}

}  // namespace
}  // namespace taskweave::functionbus::proxy
