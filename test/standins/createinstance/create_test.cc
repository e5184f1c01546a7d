// The instance-creating harness against a fake CoreService and a real etcd, where the test
// plays the bus and writes the instance's route: the identity and request it sends, the wait
// for Running (other instances' routes and earlier states ignored), and its failures.
#include "test/standins/createinstance/create.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_service.grpc.pb.h"
#include "pkg/common/etcd3/client.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/process/process.h"

namespace {

namespace ci = taskweave::test::standins::createinstance;
namespace etcd3 = taskweave::common::etcd3;
namespace tetcd = taskweave::test::support::etcd;
namespace tproc = taskweave::test::support::process;

// CoreService.Create answered with a set code and instance id; records what it received.
class FakeCore final : public core_service::CoreService::Service {
 public:
  FakeCore() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakeCore() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Answer(int code, std::string message, std::string instanceID) {
    std::lock_guard lock(mu_);
    code_ = code;
    message_ = std::move(message);
    instanceID_ = std::move(instanceID);
  }
  // Runs in each Create before it is answered (a bus that writes the route at once).
  void OnCreate(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onCreate_ = std::move(hook);
  }

  // Waits for the next Create; its request and caller identity.
  bool WaitCreate(core_service::CreateRequest& req, std::string& identity) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !seen_.empty(); })) {
      return false;
    }
    req = seen_.front().first;
    identity = seen_.front().second;
    seen_.erase(seen_.begin());
    return true;
  }

  grpc::Status Create(grpc::ServerContext* ctx, const core_service::CreateRequest* req,
                      core_service::CreateResponse* rsp) override {
    std::string identity;
    for (auto [it, end] = ctx->client_metadata().equal_range("src_instance_id"); it != end; ++it) {
      identity.assign(it->second.data(), it->second.size());
    }
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = onCreate_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    seen_.emplace_back(*req, identity);
    cv_.notify_all();
    rsp->set_code(static_cast<common::ErrorCode>(code_));
    rsp->set_message(message_);
    rsp->set_instanceid(instanceID_);
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int code_ = 0;
  std::string message_;
  std::string instanceID_;
  std::function<void()> onCreate_;
  std::vector<std::pair<core_service::CreateRequest, std::string>> seen_;
};

std::string RouteKey(const std::string& id, const std::string& fn = "0-system-faasscheduler") {
  return "/zd/instance/business/vqk/tenant/0/function/" + fn + "/version/$latest/defaultaz/" + id;
}

std::string Route(int status) {
  return "{\"deployedIP\":\"127.0.0.1\",\"runtimeID\":\"rt\",\"runtimeIP\":\"127.0.0.1\","
         "\"runtimePort\":\"1\",\"funcKey\":\"0/0-system-faasscheduler/$latest\",\"status\":" +
         std::to_string(status) + "}";
}

void Put(const std::string& key, const std::string& value) {
  auto out = tetcd::SharedEtcd().Etcdctl({"put", key, value});
  ASSERT_TRUE(out) << out.error().Text();
}

// A client of the shared etcd server, for writes that must be quick (inside a Create).
const etcd3::EtcdClient& RouteStore() {
  static const etcd3::EtcdClient client = [] {
    etcd3::EtcdConfig cfg;
    cfg.Servers = {tetcd::SharedEtcd().Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : etcd3::EtcdClient();
  }();
  return client;
}

etcd3::EtcdCtxInfo StoreCall() {
  return {etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5))};
}

ci::CreateOptions Options(const FakeCore& core, std::chrono::milliseconds timeout) {
  ci::CreateOptions o;
  o.busAddress = core.Address();
  o.etcdEndpoint = "http://" + tetcd::SharedEtcd().Endpoint();
  o.timeout = timeout;
  return o;
}

TEST(CreateInstance, WaitsUntilTheNewInstancesRouteIsRunning) {
  FakeCore core;
  core.Answer(0, "", "ins-wait-1");
  // Routes of other instances, one of them with the id as its suffix, are Running already.
  Put(RouteKey("xins-wait-1"), Route(3));
  Put(RouteKey("ins-wait-10"), Route(3));

  // The options (and with them the shared etcd server) are made on this thread: a server
  // started from the task's thread would end with it.
  const ci::CreateOptions options = Options(core, std::chrono::seconds(20));
  auto run = std::async(std::launch::async, [&] { return ci::CreateAndWaitRunning(options); });
  core_service::CreateRequest req;
  std::string identity;
  ASSERT_TRUE(core.WaitCreate(req, identity));
  EXPECT_EQ(identity, "frontend-127.0.0.1");
  EXPECT_EQ(req.function(), "0/0-system-faasscheduler/$latest");
  EXPECT_EQ(req.requestid().size(), 36u);
  EXPECT_TRUE(req.traceid().starts_with("job-x-trace-")) << req.traceid();

  // New, then Running: only the second ends the wait.
  Put(RouteKey("ins-wait-1"), Route(1));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Put(RouteKey("ins-wait-1"), Route(3));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto id = run.get();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "ins-wait-1");

  // A route that is Running before the watch starts is found in the listing.
  core.Answer(0, "", "ins-wait-1");
  auto again = ci::CreateAndWaitRunning(Options(core, std::chrono::seconds(10)));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "ins-wait-1");
}

TEST(CreateInstance, FailsWithTheReason) {
  FakeCore core;
  struct Case {
    const char* name;
    int code;
    std::string instanceID;
    std::function<void()> bus;  // what the bus writes meanwhile
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", 1003, "", [] {},
       "create 0/0-system-faasscheduler/$latest: code 1003 message Not found Src instanceID"},
      {"no id", 0, "", [] {}, "create 0/0-system-faasscheduler/$latest: no instance id"},
      // The bus writes (and removes) the route before the creation is even answered: the
      // wait still sees every change.
      {"never running", 0, "ins-fail-1",
       [] { EXPECT_TRUE(RouteStore().Put(StoreCall(), RouteKey("ins-fail-1"), Route(1))); },
       "instance ins-fail-1 was not Running in time (status 1)"},
      {"no route", 0, "ins-fail-2", [] {}, "no route of instance ins-fail-2 appeared in time"},
      {"removed", 0, "ins-fail-3",
       [] {
         EXPECT_TRUE(RouteStore().Put(StoreCall(), RouteKey("ins-fail-3"), Route(1)));
         EXPECT_TRUE(RouteStore().Delete(StoreCall(), RouteKey("ins-fail-3")));
       },
       "the route of instance ins-fail-3 was removed before it ran"},
  };
  (void)RouteStore();  // connected before the first creation's clock runs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core.Answer(c.code, c.code ? "Not found Src instanceID" : "", c.instanceID);
    core.OnCreate(c.bus);
    const ci::CreateOptions options = Options(core, std::chrono::milliseconds(1500));
    auto run = std::async(std::launch::async, [&] { return ci::CreateAndWaitRunning(options); });
    core_service::CreateRequest req;
    std::string identity;
    ASSERT_TRUE(core.WaitCreate(req, identity));
    auto id = run.get();
    ASSERT_FALSE(id) << *id;
    EXPECT_EQ(id.error().Text(), c.error);
  }
  core.OnCreate(nullptr);
  // No bus at all: the call's own error within the timeout.
  ci::CreateOptions o = Options(core, std::chrono::milliseconds(500));
  o.busAddress = "127.0.0.1:1";
  auto id = ci::CreateAndWaitRunning(o);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Text().starts_with("create 0/0-system-faasscheduler/$latest on "))
      << id.error().Text();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CreateInstance, TheProgramPrintsTheIdOrExitsNonZero) {
  FakeCore core;
  core.Answer(0, "", "ins-bin-1");
  Put(RouteKey("ins-bin-1", "0-svc-fn"), Route(3));
  const std::string log = ::testing::TempDir() + "twcreate-" + std::to_string(::getpid());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output (stdout and stderr); empty: not checked
  };
  const std::vector<Case> cases = {
      {{"-bus", core.Address(), "-etcd", tetcd::SharedEtcd().Endpoint(), "-function",
        "0/0-svc-fn/$latest", "-identity=driver-127.0.0.1-1", "-timeout=10"},
       0,
       "ins-bin-1\n"},
      {{"-etcd", tetcd::SharedEtcd().Endpoint()}, 2, ""},
      {{"-bus", "127.0.0.1:1", "-etcd", tetcd::SharedEtcd().Endpoint(), "-timeout", "1"}, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TW_CREATE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tproc::SpawnOptions opts;
    opts.logPath = log;
    pid_t pid = tproc::Spawn(argv, opts);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(tproc::WaitExit(pid, std::chrono::seconds(20)), c.status) << ReadFile(log);
    tproc::Kill(pid);
    if (!c.out.empty()) {
      EXPECT_EQ(ReadFile(log), c.out);
    }
  }
  core_service::CreateRequest req;
  std::string identity;
  ASSERT_TRUE(core.WaitCreate(req, identity));
  EXPECT_EQ(identity, "driver-127.0.0.1-1");
  EXPECT_EQ(req.function(), "0/0-svc-fn/$latest");
}

// The keeper creates the next instance as soon as the route of the one running goes (deleted,
// with no other write in between) or leaves Running, and ends at once when stopped.
TEST(CreateInstance, KeepRunningReplacesAnInstanceWhoseRouteGoes) {
  FakeCore core;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> running, gone;
  int created = 0;
  // The bus: each creation answers a new id, whose route is Running at once.
  core.OnCreate([&] {
    std::lock_guard lock(mu);
    const std::string id = "ins-keep-" + std::to_string(++created);
    core.Answer(0, "", id);
    EXPECT_TRUE(RouteStore().Put(StoreCall(), RouteKey(id), Route(3)));
  });
  ci::KeepOptions keep;
  keep.onRunning = [&](const std::string& id) {
    std::lock_guard lock(mu);
    running.push_back(id);
    cv.notify_all();
  };
  keep.onGone = [&](const std::string& id) {
    std::lock_guard lock(mu);
    gone.push_back(id);
  };
  auto until = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return running.size() >= n; });
  };
  const ci::CreateOptions options = Options(core, std::chrono::seconds(10));
  std::jthread keeper([&](std::stop_token stop) { ci::KeepRunning(options, keep, stop); });
  ASSERT_TRUE(until(1));
  EXPECT_TRUE(RouteStore().Delete(StoreCall(), RouteKey("ins-keep-1")));
  ASSERT_TRUE(until(2));
  EXPECT_TRUE(RouteStore().Put(StoreCall(), RouteKey("ins-keep-2"), Route(6)));  // not Running
  ASSERT_TRUE(until(3));
  const auto stopAt = std::chrono::steady_clock::now();
  keeper.request_stop();
  keeper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
  std::lock_guard lock(mu);
  EXPECT_EQ(running, (std::vector<std::string>{"ins-keep-1", "ins-keep-2", "ins-keep-3"}));
  EXPECT_EQ(gone, (std::vector<std::string>{"ins-keep-1", "ins-keep-2"}));
  EXPECT_TRUE(RouteStore().Delete(StoreCall(), RouteKey("ins-keep-2")));
  EXPECT_TRUE(RouteStore().Delete(StoreCall(), RouteKey("ins-keep-3")));
}

}  // namespace
