// The bootstrap's road end to end: real etcd, an admin host that checks every signature and
// login, and a frontend stand-in that decodes the creation request. Pauses go through the wait
// seam, which records them and lets the test change the servers' answers between attempts.
#include "pkg/worker-manager/functionbootstrap/functionbootstrap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core_service.pb.h"
#include "pkg/common/etcd3/types.h"
#include "pkg/worker-manager/functionbootstrap/frontend.h"
#include "test/support/adminhost/adminhost.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/posixfrontend/posixfrontend.h"
#include "test/support/wait/eventually.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::worker_manager::functionbootstrap {
namespace {

using namespace std::chrono_literals;
namespace etcd3 = common::etcd3;
namespace fs = std::filesystem;
namespace keys = test::support::keys;
using Json = nlohmann::json;
using test::support::Eventually;

// SetUp gives the admin host these same values in clear, while MakeOptions hands the bootstrap
// their sealed forms, so a request is authorized only if unsealing gives back exactly what stands
// here.
constexpr char kLoginKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kAccessKey[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kPassword[] = "s3cret-admin-pw";
constexpr char kEtcdPassword[] = "etcd-pw-in-clear";
// WriteConfig puts this password into the controller's customConfig. The creation request must
// carry kEtcdPassword in its place, and neither of the two may show up in the log.
constexpr char kFileSecret[] = "password-of-the-file";
constexpr char kControllerPath[] = "/serverless/v1/functions/0-system-faascontroller";
constexpr char kSchedulerPath[] = "/serverless/v1/functions/0-system-faasscheduler";
constexpr char kFunctions[] = "/serverless/v1/functions";
// The tests send this body with status 500, not 404, so the bootstrap has to tell a missing
// function from a failing server by the body before it goes on to create one.
constexpr char kNotFound[] = R"({"code":4115,"message":"function not found"})";

const keys::Fixture& BootstrapKeys() { return keys::ProcessFixture("functionbootstrap"); }

// The real client, whose reads of chosen prefixes fail a given number of times (-1: always).
class FlakyEtcd final : public etcd3::EtcdClientInterface {
 public:
  explicit FlakyEtcd(etcd3::EtcdClient real) : real_(std::move(real)) {}
  // The key has to equal the key of the read exactly; a failure set on a prefix does not reach
  // reads of longer keys below it. A later call for the same key replaces the count, and 0 lets
  // reads through again.
  void FailReads(const std::string& key, int times) {
    std::lock_guard lock(mu_);
    failures_[key] = times;
  }
  Result<etcd3::RangeResponse> GetResponse(
      const etcd3::EtcdCtxInfo& ctx, std::string_view key,
      std::initializer_list<etcd3::OpOption> opts = {}) const override {
    {
      // The lock covers the count alone and is released before the real read, so the bootstrap's
      // concurrent tasks do not queue behind one another's round trips to etcd.
      std::lock_guard lock(mu_);
      auto it = failures_.find(std::string(key));
      if (it != failures_.end() && it->second != 0) {
        // Only a positive count is used up: with 1, the first read fails and leaves 0, so the
        // second goes through. A count of -1 stays non-zero and keeps failing.
        if (it->second > 0) --it->second;
        return Fail("etcdserver: request timed out");
      }
    }
    return real_.GetResponse(ctx, key, opts);
  }
  // Writes and deletions pass straight through, so a test can still seed or clear records while
  // reads of the same key are set to fail.
  Status Put(const etcd3::EtcdCtxInfo& ctx, std::string_view key, std::string_view value,
             std::initializer_list<etcd3::OpOption> opts = {}) const override {
    return real_.Put(ctx, key, value, opts);
  }
  Status Delete(const etcd3::EtcdCtxInfo& ctx, std::string_view key,
                std::initializer_list<etcd3::OpOption> opts = {}) const override {
    return real_.Delete(ctx, key, opts);
  }

 private:
  etcd3::EtcdClient real_;
  mutable std::mutex mu_;
  // Mutable, like the mutex, because GetResponse is const in the interface and yet has to count
  // its failures down.
  mutable std::map<std::string, int> failures_;
};

class FunctionBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)BootstrapKeys();
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("functionbootstrap-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    etcd3::EtcdConfig cfg;
    cfg.Servers = {test::support::etcd::SharedEtcd().Endpoint()};
    auto client = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    // The wrapper goes to the bootstrap's reads and the plain client to the watch, so failures set
    // with FailReads do not disturb the watch.
    etcd_ = std::make_shared<FlakyEtcd>(*client);
    // The etcd server is shared between tests. A metadata key or instance record left by an
    // earlier one would make the bootstrap skip the very wait or creation under test, so both
    // prefixes are emptied first.
    for (const auto& prefix : {ControllerFunctionKey(), ControllerInstancePrefix()}) {
      ASSERT_TRUE(etcd_->Delete(Ctx(), prefix, {etcd3::WithPrefix()}));
    }
    test::support::adminhost::Options ho;
    ho.loginKey = kLoginKey;
    ho.users = {{"deployer", kPassword}};
    ho.apps = {{"app-1", kAccessKey}};
    auto host = test::support::adminhost::AdminHost::Start(ho);
    ASSERT_TRUE(host) << host.error().Text();
    admin_ = std::move(*host);
    auto frontend = test::support::posixfrontend::FakeFrontend::Start();
    ASSERT_TRUE(frontend) << frontend.error().Text();
    frontend_ = std::move(*frontend);
    WriteConfig();
  }
  // The bootstrap goes first, since its tasks call the wait seam, which uses this fixture's
  // members, and may still be reading the package files in the directory.
  void TearDown() override {
    bootstrap_.reset();
    fs::remove_all(dir_);
  }

  // The five seconds run from the call, so every operation takes a new context instead of sharing
  // one whose deadline is already partly spent.
  static etcd3::EtcdCtxInfo Ctx() {
    return {etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)};
  }

  void WriteConfig() {
    Json config;
    for (const char* name : {"faascontroller", "faasscheduler"}) {
      const std::string package = (dir_ / (std::string(name) + ".zip")).string();
      ASSERT_TRUE(test::support::zipfile::Write(package, {{"bin/run", "#!/bin/sh\n"}}));
      config[name] = {{"runtime", "go1.13"},   {"memory", 500},        {"cpu", 500},
                      {"timeout", 900},        {"instanceNum", 1},     {"packagePath", package},
                      {"initHandler", "init"}, {"callHandler", "call"}};
    }
    // customConfig is a string that itself holds JSON, hence the inner dump(). Its etcd section
    // differs on purpose from the one in MakeOptions, so that a test can tell which of the two
    // reached the creation request.
    config["faascontroller"]["customConfig"] = Json{
        {"faasschedulerConfig", {{"slaQuota", 1}}},
        {"etcd", {{"servers", {"10.1.1.1:2379"}}, {"password", kFileSecret}}},
        {"instanceNum", 1}}.dump();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before anyone reads it.
    std::ofstream(ConfigPath()) << config.dump();
  }
  std::string ConfigPath() const { return (dir_ / "system-function-config.json").string(); }

  Options MakeOptions() {
    Options o;
    o.etcd = etcd_;
    // This address is data for the creation request, not the server the tests talk to; reads go
    // through etcd and the watch through watcher.
    o.etcdConfig.Servers = {"127.0.0.1:2379"};
    o.etcdConfig.User = "root";
    o.etcdConfig.Passwd = keys::SealWithWorkKey(BootstrapKeys(), kEtcdPassword);
    o.adminHost = admin_->URL();
    o.frontendHost = frontend_->URL();
    // The account is filled by position, so the order here must follow that of its members. Each
    // value is sealed, because Create refuses one that does not decrypt.
    o.account = {keys::SealWithWorkKey(BootstrapKeys(), "app-1"),
                 keys::SealWithWorkKey(BootstrapKeys(), kAccessKey),
                 keys::SealWithWorkKey(BootstrapKeys(), "deployer"),
                 keys::SealWithWorkKey(BootstrapKeys(), kPassword),
                 keys::SealWithWorkKey(BootstrapKeys(), kLoginKey)};
    o.configPath = ConfigPath();
    o.watcher = client_;
    // These differ from the 2000ms and 5000ms of the other waits, so the duration alone tells in
    // waits_ which wait was taken. The doubling gives 100ms, 200ms, then 250ms instead of 400ms.
    o.replaceBackoff = 100ms;
    o.replaceMaxBackoff = 250ms;
    o.stop = processStop_;
    o.wait = [this](std::chrono::milliseconds d) {
      int n;
      {
        // The lock ends before the hook runs, so a hook may call Waits, which takes the same
        // mutex, without a deadlock.
        std::lock_guard lock(mu_);
        n = ++waits_[d];
      }
      // The hook runs on the waiting task before its pause ends, so an answer it changes is in
      // place for that task's next attempt. The count n starts at 1 for each duration.
      if (onWait_) onWait_(d, n);
      // One millisecond stands in for the requested pause, however long. A false result tells the
      // caller to give up, which happens once the process's stop signal is set.
      return !processStop_.WaitFor(1ms);
    };
    return o;
  }
  void Start(Options o) {
    auto b = FunctionBootstrap::Create(std::move(o));
    ASSERT_TRUE(b) << b.error().Text();
    bootstrap_ = std::move(*b);
    ASSERT_TRUE(bootstrap_->Hander());
  }
  // A duration that was never waited for is inserted with 0, so asking for it is valid and gives
  // 0.
  int Waits(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    return waits_[d];
  }
  // Both functions exist and the controller has an instance: the bootstrap keeps it.
  void StartKeeping(Options o) {
    // The runtime in this answer equals the one WriteConfig writes; a different one would be
    // refused as a modification and the deployment would retry without end, so Wait below would
    // not return.
    for (const char* path : {kControllerPath, kSchedulerPath}) {
      admin_->SetReply("GET", path, 200,
                       R"({"function":{"id":"fid","runtime":"go1.13","revisionId":"r"}})");
    }
    admin_->SetReply("PUT", std::string(kFunctions) + "/fid", 200, R"({"function":{"id":"fid"}})");
    // Metadata and instance have to be there before Start, or the bootstrap would create an
    // instance of its own and the frontend's count would no longer begin at zero.
    PutMetadata();
    PutInstance("instance-1");
    Start(std::move(o));
    // Wait covers the deployments and the first look for an instance. The keeper goes on running
    // after it, which is what the tests that call this rely on.
    bootstrap_->Wait();
  }
  // The keeper goes by the record's key alone, so an empty object is enough as the value.
  void PutInstance(const std::string& id) {
    ASSERT_TRUE(etcd_->Put(Ctx(), ControllerInstancePrefix() + "/defaultaz/" + id, "{}"));
  }
  void DeleteInstance(const std::string& id) {
    ASSERT_TRUE(etcd_->Delete(Ctx(), ControllerInstancePrefix() + "/defaultaz/" + id));
  }
  void PutMetadata() {
    ASSERT_TRUE(etcd_->Put(Ctx(), ControllerFunctionKey(), R"({"funcMetaData":{}})"));
  }
  // The signature check covers every recorded request, logins and other methods included; only
  // then is the list narrowed to the method asked for. Logins are left out so that the counts are
  // those of function calls.
  std::vector<test::support::adminhost::Seen> Calls(const std::string& method) const {
    std::vector<test::support::adminhost::Seen> out;
    for (auto& s : admin_->Requests()) {
      EXPECT_TRUE(s.authorized) << s.method << " " << s.path;
      if (s.method == method && s.path != "/serverless/v1/login") out.push_back(s);
    }
    return out;
  }
  // No secret reaches the log.
  void ExpectNoSecretsLogged() const {
    // "BEGIN" opens a PEM block, so key material written to the log in that form would be found as
    // well.
    const std::string text = log_.Text();
    for (const char* secret :
         {kAccessKey, kPassword, kLoginKey, kEtcdPassword, kFileSecret, "BEGIN"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }

  test::support::logging::LogCapture log_;
  fs::path dir_;
  etcd3::EtcdClient client_;
  std::shared_ptr<FlakyEtcd> etcd_;
  std::unique_ptr<test::support::adminhost::AdminHost> admin_;
  std::unique_ptr<test::support::posixfrontend::FakeFrontend> frontend_;
  // Copies of a stop signal share its state: the one in the options and this one, which the wait
  // seam watches, are set together.
  common::concurrency::StopSignal processStop_;
  std::mutex mu_;
  std::map<std::chrono::milliseconds, int> waits_;
  // Set it before Start, because the tasks read it without a lock.
  std::function<void(std::chrono::milliseconds, int)> onWait_;
  // Declared last and so destroyed first, while the servers, the mutex and the counters its tasks
  // use still exist.
  std::unique_ptr<FunctionBootstrap> bootstrap_;
};

TEST_F(FunctionBootstrapTest, DeploysBothAndCreatesTheControllersInstance) {
  admin_->SetReply("GET", kControllerPath, 500, kNotFound);
  admin_->SetReply("GET", kSchedulerPath, 500, kNotFound);
  admin_->SetReply("POST", kFunctions, 200, R"({"function":{"id":"fid-new"}})");
  // The metadata appears after the wait for it has begun.
  onWait_ = [this](std::chrono::milliseconds d, int n) {
    // The first read finds nothing and leads to wait 1, the second to wait 2, during which the
    // metadata is written; the third read succeeds. That is why exactly two waits are expected
    // below.
    if (d == 2000ms && n == 2) PutMetadata();
  };
  Start(MakeOptions());
  bootstrap_->Wait();

  auto posts = Calls("POST");
  ASSERT_EQ(posts.size(), 2u);
  std::set<std::string> names;
  for (auto& p : posts) {
    for (const char* n : {"0-system-faascontroller", "0-system-faasscheduler"}) {
      // The body is multipart, where a blank line precedes a field's value and a line break ends
      // it. Matching both ends finds the name as a whole value, not as part of a longer text.
      if (p.body.find(std::string("\r\n\r\n") + n + "\r\n") != std::string::npos) names.insert(n);
    }
  }
  EXPECT_EQ(names.size(), 2u);
  ASSERT_EQ(frontend_->Requests().size(), 1u);
  const core_service::CreateRequest r = frontend_->Requests()[0];
  EXPECT_EQ(r.function(), "84484117599519693883080472336574/0-system-faascontroller/$latest");
  EXPECT_EQ(r.requestid(), bootstrap_->RequestID());
  EXPECT_EQ(r.traceid(), bootstrap_->TraceID());
  EXPECT_EQ(r.requestid().size(), 36u);
  EXPECT_NE(r.requestid(), r.traceid());
  const Json custom = Json::parse(r.args(0).value());
  // Password and servers come from the options, the password unsealed, while slaQuota still comes
  // from the file: the etcd section is replaced and the rest is kept.
  EXPECT_EQ(custom["etcd"]["password"], kEtcdPassword);
  EXPECT_EQ(custom["etcd"]["servers"], Json::array({"127.0.0.1:2379"}));
  EXPECT_EQ(custom["faasschedulerConfig"]["slaQuota"], 1);
  EXPECT_EQ(Waits(2000ms), 2);
  // The 5000ms wait follows a failed deployment, so zero means that both went through at the first
  // attempt.
  EXPECT_EQ(Waits(5000ms), 0);
  for (const char* line :
       {"deploy function: faascontroller success", "deploy function: faasscheduler success",
        "start to cteate faascontroller function", "start to call frontend to create function",
        "succeed call frontend to create faascontroller instance",
        "succeed to deploy function : faascontroller, functionId : fid-new",
        "system function faasscheduler: runtime go1.13"}) {
    EXPECT_EQ(log_.Count(line), 1) << line << "\n" << log_.Text();
  }
  ExpectNoSecretsLogged();
}

TEST_F(FunctionBootstrapTest, UpdatesBothAndLeavesAnExistingInstance) {
  // Each function gets its own id and revision, so that a mix-up between the two concurrent
  // deployments would show in the PUT bodies.
  for (const auto& [path, id] :
       {std::pair{kControllerPath, "fid-c"}, std::pair{kSchedulerPath, "fid-s"}}) {
    admin_->SetReply("GET", path, 200,
                     std::string(R"({"function":{"id":")") + id +
                         R"(","runtime":"go1.13","revisionId":"rev-)" + id + R"("}})");
    admin_->SetReply("PUT", std::string(kFunctions) + "/" + id, 200,
                     std::string(R"({"function":{"id":")") + id + R"("}})");
  }
  PutMetadata();
  // Another zone than PutInstance uses: a record counts wherever it lies below the prefix.
  ASSERT_TRUE(etcd_->Put(Ctx(), ControllerInstancePrefix() + "/zone-a/instance-1", "{}"));
  Start(MakeOptions());
  bootstrap_->Wait();
  auto puts = Calls("PUT");
  ASSERT_EQ(puts.size(), 2u);
  for (auto& p : puts) {
    const std::string id = p.path.substr(p.path.rfind('/') + 1);
    // The revision read by the GET has to come back in the PUT for the same id; for fid-c that is
    // rev-fid-c.
    EXPECT_NE(p.body.find("\r\n\r\nrev-" + id + "\r\n"), std::string::npos) << p.body;
  }
  EXPECT_TRUE(Calls("POST").empty());
  EXPECT_EQ(frontend_->Count(), 0u);
  EXPECT_EQ(log_.Count("fass controller instance has created,not need to create"), 1);
}

TEST_F(FunctionBootstrapTest, RetriesDeploymentsAndTheSameCreateRequest) {
  // The controller's create is refused twice; the scheduler exists with another runtime, which
  // is refused until the bootstrap stops.
  admin_->SetReply("GET", kControllerPath, 500, kNotFound);
  // Only the controller reaches this answer, because the scheduler already exists and so is not
  // posted.
  admin_->SetReply("POST", kFunctions, 500, R"({"code":4109,"message":"repository busy"})");
  admin_->SetReply("GET", kSchedulerPath, 200,
                   R"({"function":{"id":"fid-s","runtime":"java1.8","revisionId":"r"}})");
  // The first refusal comes with HTTP status 200 and an error code in the answer, the second with
  // status 500; both must count as failures. The third request is past the script and succeeds.
  frontend_->Script({{200, 1002, "resource not enough"}, {500, 1003, "instance busy"}});
  PutMetadata();
  onWait_ = [this](std::chrono::milliseconds d, int n) {
    // Both deployments add to the 5000ms count, so the fourth wait comes after about two rounds of
    // each. How they interleave is not fixed, which is why the log check below asks for at least
    // one refusal.
    if (d == 5000ms && n == 4) {
      admin_->SetReply("POST", kFunctions, 200, R"({"function":{"id":"fid-c"}})");
    }
  };
  Start(MakeOptions());
  ASSERT_TRUE(frontend_->WaitFor(3));
  ASSERT_TRUE(Eventually([&] {
    return log_.Count("succeed call frontend to create faascontroller instance") == 1 &&
           log_.Count("deploy function: faascontroller success") == 1;
  }));
  ASSERT_TRUE(Eventually([&] {
    return log_.Count("deploy function failed. err: runtime should not be modified") >= 3;
  }));
  // The scheduler's deployment is still retrying, so Wait would not return here; Stop ends it.
  bootstrap_->Stop();

  const auto bodies = frontend_->Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The retries repeat the whole body, request id included, so the frontend can recognize them as
  // one request.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[1], bodies[2]);
  // The metadata is already there, so both waits belong to the two refused creations.
  EXPECT_EQ(Waits(2000ms), 2);
  EXPECT_EQ(log_.Count("call frontend failed. err: resource not enough"), 1);
  EXPECT_EQ(log_.Count("call frontend failed. err: instance busy"), 1);
  EXPECT_GE(log_.Count("deploy function failed. err: create function failed. err:repository busy"),
            1);
  // The changed runtime is refused from the GET's answer, before an update is sent.
  EXPECT_TRUE(Calls("PUT").empty());
  ExpectNoSecretsLogged();
}

TEST_F(FunctionBootstrapTest, EtcdFailuresDelayTheWaitAndFiveFailedInstanceReadsGiveUp) {
  admin_->SetReply("GET", kControllerPath, 500, kNotFound);
  admin_->SetReply("GET", kSchedulerPath, 500, kNotFound);
  admin_->SetReply("POST", kFunctions, 200, R"({"function":{"id":"fid-new"}})");
  PutMetadata();
  // The first failure is passing, the second lasting: the metadata read recovers after one wait,
  // while the instance read uses up its five attempts.
  etcd_->FailReads(ControllerFunctionKey(), 1);
  etcd_->FailReads(ControllerInstancePrefix(), -1);
  Start(MakeOptions());
  bootstrap_->Wait();
  EXPECT_EQ(log_.Count("failed to get values in etcd, error:etcdserver: request timed out"), 1);
  EXPECT_EQ(log_.Count("failed to get instance in etcd, error:etcdserver: request timed out"), 5);
  EXPECT_EQ(log_.Count("failed to read the faascontroller's instances 5 times"), 1);
  // One wait follows the failed metadata read and four lie between the five instance reads; the
  // fifth failure gives up without waiting.
  EXPECT_EQ(Waits(2000ms), 1 + 4);
  EXPECT_EQ(frontend_->Count(), 0u);
}

TEST_F(FunctionBootstrapTest, OnlyTheLeaderCreatesTheInstance) {
  admin_->SetReply("GET", kControllerPath, 500, kNotFound);
  admin_->SetReply("GET", kSchedulerPath, 500, kNotFound);
  admin_->SetReply("POST", kFunctions, 200, R"({"function":{"id":"fid-new"}})");
  PutMetadata();
  std::atomic<bool> leads{false};
  Options o = MakeOptions();
  o.leads = [&] { return leads.load(); };
  onWait_ = [&](std::chrono::milliseconds d, int n) {
    // The role changes during the twentieth wait, so the next look finds a leader and no further
    // wait follows: exactly 20 waits and one creation, with "waiting to lead" logged once for all
    // of them.
    if (d == 2000ms && n == 20) leads = true;
  };
  Start(std::move(o));
  ASSERT_TRUE(frontend_->WaitFor(1));
  bootstrap_->Wait();
  EXPECT_EQ(frontend_->Count(), 1u);
  EXPECT_EQ(Waits(2000ms), 20);
  EXPECT_EQ(log_.Count("waiting to lead"), 1);
}

TEST_F(FunctionBootstrapTest, RefusesIncompleteSettingsBeforeStarting) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string error;
  };
  // Each case spoils one setting of otherwise valid options, so the error can only come from that
  // setting. An admin host of "/" counts as not set.
  const Case cases[] = {
      {"no admin host", [](Options& o) { o.adminHost = "/"; },
       "functionBootstrasp adminHost is not set"},
      {"no access name", [](Options& o) { o.account.AccessName.clear(); },
       "functionBootstrasp accessName is not set"},
      {"no access key", [](Options& o) { o.account.AccessKey.clear(); },
       "functionBootstrasp accessKey is not set"},
      {"login without password", [](Options& o) { o.account.Password.clear(); },
       "functionBootstrasp password is not set"},
      {"login without key", [](Options& o) { o.account.LoginKey.clear(); },
       "functionBootstrasp loginKey is not set"},
      {"key not sealed", [](Options& o) { o.account.AccessKey = kAccessKey; },
       "failed to decrypt functionBootstrasp accessKey: "},
      {"plain frontend elsewhere", [](Options& o) { o.frontendHost = "http://192.0.2.7:8888"; },
       "frontendHost http://192.0.2.7:8888 must use https"},
      {"https frontend without CA", [](Options& o) { o.frontendHost = "https://192.0.2.7:8443"; },
       "frontendHost https://192.0.2.7:8443 needs the CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = MakeOptions();
    c.change(o);
    auto b = FunctionBootstrap::Create(std::move(o));
    ASSERT_FALSE(b);
    // Only the start is compared, because some messages go on with the text of an underlying
    // error.
    EXPECT_EQ(b.error().Text().substr(0, c.error.size()), c.error) << b.error().Text();
  }
  // Without a login the account is the signature alone.
  Options o = MakeOptions();
  // Password and login key are demanded only together with a user name; the cases above show that
  // either one missing is refused while the name is set.
  o.account.Username.clear();
  o.account.Password.clear();
  o.account.LoginKey.clear();
  EXPECT_TRUE(FunctionBootstrap::Create(std::move(o)));
  // Create only checks its settings: across all cases neither server has seen a request.
  EXPECT_TRUE(admin_->Requests().empty());
  EXPECT_EQ(frontend_->Count(), 0u);
}

TEST_F(FunctionBootstrapTest, AConfigurationThatDoesNotLoadFailsTheStartOnce) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string error;
  };
  const Case cases[] = {
      {"missing", "", "failed to init config, err: open "},
      {"malformed", "{\"faascontroller\":", "failed to init config, err: "},
      {"one function", R"({"faascontroller":{"runtime":"go1.13"}})",
       "failed to init config, err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that the count of 1 at the end does not add up over the loop.
    test::support::logging::LogCapture log;
    // SetUp has already written a good file, which would otherwise satisfy the "missing" case.
    fs::remove(ConfigPath());
    if (!c.content.empty()) std::ofstream(ConfigPath()) << c.content;
    auto b = FunctionBootstrap::Create(MakeOptions());
    // Create succeeds even with a bad file; the configuration's error first appears in Hander.
    ASSERT_TRUE(b) << b.error().Text();
    auto st = (*b)->Hander();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().substr(0, c.error.size()), c.error) << st.error().Text();
    // The file is read once: a good one written later is not picked up.
    WriteConfig();
    // The second call fails again from the remembered result, and the log count shows that the
    // failure is reported once.
    EXPECT_FALSE((*b)->Hander());
    EXPECT_EQ(log.Count("failed to init config, err: "), 1) << log.Text();
  }
  EXPECT_TRUE(admin_->Requests().empty());
}

TEST_F(FunctionBootstrapTest, StopsPromptlyWhileItsTasksRetry) {
  // Nothing answers: the admin port is closed and the metadata never appears. The real waits,
  // a minute here, must not hold a stop; an attempt in flight may.
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    Options o = MakeOptions();
    // With an admin host that refuses connections, each deployment fails quickly and soon sits in
    // its minute-long wait.
    o.adminHost = "http://127.0.0.1:1";
    o.wait = nullptr;
    o.deployInterval = 60s;
    o.createInterval = 60s;
    // Each round has its own signal, since one that has been stopped would end the next round's
    // tasks at once.
    common::concurrency::StopSignal stop;
    o.stop = stop;
    auto b = FunctionBootstrap::Create(std::move(o));
    ASSERT_TRUE(b) << b.error().Text();
    ASSERT_TRUE((*b)->Hander());
    // The delay runs from 0 to 4ms while the way of stopping alternates, so twenty rounds meet
    // each pairing twice, from tasks barely started to tasks already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
    const auto start = std::chrono::steady_clock::now();
    if (i % 2 == 0) {
      stop.Stop();  // the process's stop ends the tasks
      (*b)->Wait();
    }
    b->reset();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  // The bound is half of the 60s interval: a wait that ignored the stop would exceed it, while an
  // attempt in flight has time to finish.
  EXPECT_LT(slowest, 30s);
  EXPECT_EQ(frontend_->Count(), 0u);
}

TEST_F(FunctionBootstrapTest, ReplacesTheControllersInstanceWhenItsRecordGoes) {
  StartKeeping(MakeOptions());
  ASSERT_EQ(log_.Count("fass controller instance has created,not need to create"), 1);
  EXPECT_EQ(frontend_->Count(), 0u);
  const auto deleted = std::chrono::steady_clock::now();
  DeleteInstance("instance-1");
  ASSERT_TRUE(frontend_->WaitFor(1, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - deleted, 5s);
  const core_service::CreateRequest r = frontend_->Requests()[0];
  EXPECT_EQ(r.function(), "84484117599519693883080472336574/0-system-faascontroller/$latest");
  EXPECT_EQ(r.requestid(), bootstrap_->RequestID());
  EXPECT_EQ(Json::parse(r.args(0).value())["etcd"]["password"], kEtcdPassword);

  // The next instance goes too; its creation is refused three times and retried after a
  // back-off that doubles up to its bound.
  PutInstance("instance-2");
  frontend_->Script({{200, 1002, "resource not enough"},
                     {500, 1003, "instance busy"},
                     {200, 1002, "resource not enough"}});
  DeleteInstance("instance-2");
  // One creation from the first replacement, three refusals and the attempt that succeeds make
  // five.
  ASSERT_TRUE(frontend_->WaitFor(5, 5s));
  ASSERT_TRUE(
      Eventually([&] { return log_.Count("created the next faascontroller instance") == 2; }));
  EXPECT_EQ(Waits(100ms), 1);
  EXPECT_EQ(Waits(200ms), 1);
  // The third delay would be 400ms and is cut to the bound of 250ms.
  EXPECT_EQ(Waits(250ms), 1);
  EXPECT_EQ(log_.Count("call frontend failed. err: instance busy"), 1);
  const auto bodies = frontend_->Bodies();
  for (const auto& b : bodies) EXPECT_EQ(b, bodies[0]);
  // A deletion that leaves a record is no reason for a creation; the last one's is.
  PutInstance("instance-3");
  // With two records, deleting instance-3 leaves one and wakes nobody; deleting instance-4 empties
  // the set. So the count rises by one, from 5 to 6, and not by two.
  PutInstance("instance-4");
  DeleteInstance("instance-3");
  DeleteInstance("instance-4");
  ASSERT_TRUE(frontend_->WaitFor(6, 5s));
  ASSERT_TRUE(
      Eventually([&] { return log_.Count("created the next faascontroller instance") == 3; }));
  PutInstance("instance-5");
  bootstrap_->Stop();
  EXPECT_EQ(frontend_->Count(), 6u);
  ExpectNoSecretsLogged();
}

TEST_F(FunctionBootstrapTest, AFollowerLeavesTheReplacementToTheLeader) {
  std::atomic<bool> leads{true};
  Options o = MakeOptions();
  o.leads = [&] { return leads.load(); };
  StartKeeping(std::move(o));
  // The role has to change before the deletion, or the keeper could still see itself as leader and
  // create at once.
  leads = false;
  DeleteInstance("instance-1");
  // The follower looks at its role again every createInterval and sends nothing meanwhile.
  ASSERT_TRUE(Eventually([&] { return Waits(2000ms) >= 5; }));
  EXPECT_EQ(frontend_->Count(), 0u);
  EXPECT_EQ(log_.Count("the faascontroller instance is gone; the leader creates the next one"), 1);
  // Once it leads, it replaces the instance that is still missing.
  leads = true;
  ASSERT_TRUE(frontend_->WaitFor(1, 5s));
  // The leader's replacement shows up: nothing more to do.
  PutInstance("instance-2");
  const int rechecks = Waits(2000ms);
  bootstrap_->Stop();
  EXPECT_EQ(frontend_->Count(), 1u);
  // After the creation the keeper waits for another deletion instead of looking at its role, so
  // the count stands still, with one wait allowed for.
  EXPECT_LE(Waits(2000ms), rechecks + 1);
}

TEST_F(FunctionBootstrapTest, StopsPromptlyDuringAReplacement) {
  // A frontend that accepts connections and never answers: the creation stays in flight.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept: the kernel completes the connections in the backlog, so the client
  // sends its request and waits. Port 0 lets the system choose a free one, which getsockname then
  // reads.
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silentURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    const char* name;
    bool inFlight;     // stopped while the creation waits for its answer, else in the back-off
    bool processStop;  // the process's stop signal, else Stop
  };
  const Case cases[] = {{"in flight, Stop", true, false},
                        {"in flight, process stop", true, true},
                        {"backing off, Stop", false, false},
                        {"backing off, process stop", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::support::logging::LogCapture log;
    Options o = MakeOptions();
    o.wait = nullptr;
    // Both are a minute, since the bound would otherwise cut the back-off short. A stop that had
    // to sit it out would miss the 5s limit by far.
    o.replaceBackoff = 60s;
    o.replaceMaxBackoff = 60s;
    common::concurrency::StopSignal stop;
    o.stop = stop;
    if (c.inFlight) {
      o.frontendHost = silentURL;
    } else {
      frontend_->Script({{200, 1002, "resource not enough"}});
    }
    // The frontend serves all cases, so its count is compared with where this case began.
    const std::size_t before = frontend_->Count();
    bootstrap_.reset();
    // No keeper may be running here: it would take the emptied prefix for a lost instance and
    // create one.
    ASSERT_TRUE(etcd_->Delete(Ctx(), ControllerInstancePrefix(), {etcd3::WithPrefix()}));
    StartKeeping(std::move(o));
    DeleteInstance("instance-1");
    if (c.inFlight) {
      ASSERT_TRUE(Eventually([&] {
        // The silent frontend records nothing to wait for, so the line the keeper logs just before
        // its call serves as the sign that the creation begins.
        return log.Count("the faascontroller instance is gone, creating the next one") == 1;
      }));
    } else {
      ASSERT_TRUE(frontend_->WaitFor(before + 1, 5s));
      ASSERT_TRUE(Eventually([&] { return log.Count("retrying in 1m0s") == 1; }));
    }
    const auto start = std::chrono::steady_clock::now();
    if (c.processStop) {
      stop.Stop();
      bootstrap_->Wait();
    }
    // The destructor has to end the keeper by itself in the cases without the process's stop.
    bootstrap_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(log.Count("created the next faascontroller instance"), 0);
  }
  ::close(silent);
}

}  // namespace
}  // namespace taskweave::worker_manager::functionbootstrap
