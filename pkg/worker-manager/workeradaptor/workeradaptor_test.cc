/*
 * Exercises the worker adaptor against an in-process HTTP server standing in for a worker, so that
 * requests, replies and cache changes can be checked together. A test builds an adaptor from the
 * fixture's options, loads a function with SpecializeWorker, then reads what the server received
 * and what the shared cache now holds. The fixture replaces credential lookup and sleeping with
 * recorders, which makes lookups and retry pauses observable without real waiting. Later tests
 * cover deletion with its retries, resource groups, and the factory that picks an adaptor from a
 * configuration file.
 */
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/workeradaptor/adaptor_test_util.h"
#include "pkg/worker-manager/workeradaptor/k8sadaptor.h"
#include "test/support/fakeworker/fakeworker.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::workeradaptor {
namespace {

namespace fakeworker = test::support::fakeworker;
using namespace std::chrono_literals;

// Handed by address to the environment registered below, so it must be read only inside test
// bodies. GoogleTest sets environments up after static initialisation and before the first test,
// and it owns the environment object.
const test::support::keys::Fixture* keyFixture = nullptr;
const auto* const keyEnv = ::testing::AddGlobalTestEnvironment(
    new test::support::keys::FixtureEnvironment("workeradaptor_test", &keyFixture));

// Trailing newlines and spaces are stripped so that a golden file ending in a newline still equals
// a request body without one. A file that can't be opened yields an empty string, which shows up
// as a failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Gives each test its own cache with one plain HTTP worker, "w1", on the port the server reports.
// Adaptors are locals of the test bodies and so are destroyed before the members their options
// refer to.
class BasicAdaptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = fakeworker::FakeWorker::Start();
    ASSERT_TRUE(w) << w.error().Text();
    worker_ = std::move(*w);
    cache_.cache.AddWorker(WorkerAt("w1", worker_->Port()));
  }

  // The lambdas capture the fixture, so an adaptor built from these options must not outlive it.
  // Tests change single fields of the returned copy before constructing the adaptor.
  BasicWorkerAdaptor::Options Options() {
    BasicWorkerAdaptor::Options o;
    o.workerCache = &cache_.cache;
    o.specializeTimeout = 2s;
    o.deployDir = "/dcache";
    // Records each lookup as tenant/domain/role. Only "app-role" has credentials; other roles get
    // an empty agency, which stands for a role that is not cached.
    o.agencies = [this](std::string_view t, std::string_view d, std::string_view a) {
      lookups_.push_back(std::string(t) + "/" + std::string(d) + "/" + std::string(a));
      if (a != "app-role") return utils::UserAgency{};
      return utils::UserAgency{common::utils::SecretBuffer("AK"), common::utils::SecretBuffer("SK"),
                               common::utils::SecretBuffer("TOKEN")};
    };
    // Notes the pause instead of sleeping, so retry tests can check the requested lengths at no
    // cost in time.
    o.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    return o;
  }

  // Adds up the instance ids of all functions recorded on "w1", so it reveals both a missing and a
  // leftover record. The worker must still be in the cache, as the result is dereferenced
  // unchecked.
  std::size_t InstancesOnWorker() {
    auto w = cache_.cache.GetWorker("w1");
    std::size_t n = 0;
    for (const auto& [k, ids] : w->FuncInsRecord) n += ids.size();
    return n;
  }

  CacheFixture cache_;
  std::unique_ptr<fakeworker::FakeWorker> worker_;
  // Grows across adaptor calls within a test; clear it before comparing the whole list for a
  // single call.
  std::vector<std::string> lookups_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(BasicAdaptorTest, LoadBodyMatchesTheGolden) {
  BasicWorkerAdaptor adaptor(Options());
  FunctionService fs = LoadedService();
  ScaleUpRequest req = LoadRequest(fs);
  ASSERT_TRUE(adaptor.SpecializeWorker(req, fs, adaptor.GetWorker("w1")));
  auto requests = worker_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/load");
  EXPECT_EQ(requests[0].body,
            ReadFile(std::string(WORKERADAPTOR_TESTDATA_DIR) + "/load_body.json"));
}

// Pins how missing parts are written, since the forms differ: an absent layer list and an empty
// one encode differently, unset hooks and mounts become null, an empty code hash is dropped, and
// the trace section stays with empty strings.
TEST_F(BasicAdaptorTest, LayersAndOptionalParts) {
  struct Case {
    const char* name;
    std::optional<std::vector<apis::faasfunction::Layer>> layers;
    std::string want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "bnVsbA=="},                         // null
      {"empty", std::vector<apis::faasfunction::Layer>{}, "W10="},  // []
  };
  for (const Case& c : cases) {
    FunctionService fs = LoadedService();
    fs.Spec.Configuration.Layers = c.layers;
    fs.Spec.Configuration.Handler.HookHandler.reset();
    fs.Spec.Configuration.FuncMountConfig.FuncMounts.reset();
    fs.Spec.Code.CodeSha256.clear();
    auto msg = InitFuncRequest(fs, "l", "/d");
    EXPECT_EQ(msg.Deployment.Layers, c.want) << c.name;
    std::string body = common::types::MarshalFunctionMessage(msg);
    EXPECT_NE(body.find(R"("hookHandler":null)"), std::string::npos) << c.name;
    EXPECT_NE(body.find(R"("func_mounts":null)"), std::string::npos) << c.name;
    EXPECT_EQ(body.find("codeSha256"), std::string::npos) << c.name;
    EXPECT_NE(body.find(R"("traceService":{"tracing_ak":"","tracing_sk":"","project_name":""})"),
              std::string::npos)
        << c.name;
  }
}

// Even with a role that has credentials, a plain HTTP load must carry none of the three credential
// headers.
TEST_F(BasicAdaptorTest, HeadersOverPlainHTTPCarryNoCredentials) {
  // Created before the adaptor so that messages from its construction and from both loads are
  // captured.
  test::support::logging::LogCapture logs;
  BasicWorkerAdaptor adaptor(Options());
  FunctionService fs = LoadedService();
  fs.Spec.Configuration.Role = {"role-x", "app-role"};
  // Two loads are needed to show that the notice counted below appears once, not once per load.
  for (int i = 0; i < 2; ++i) {
    ScaleUpRequest req = LoadRequest(fs);
    ASSERT_TRUE(adaptor.SpecializeWorker(req, fs, adaptor.GetWorker("w1")));
  }
  for (const auto& r : worker_->Requests()) {
    EXPECT_EQ(r.Header("X-Trace-ID"), "trace-9");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(worker_->Port()));
    EXPECT_FALSE(r.HasHeader("x-access-key"));
    EXPECT_FALSE(r.HasHeader("x-secret-key"));
    EXPECT_FALSE(r.HasHeader("x-auth-token"));
  }
  // The credentials are not even looked up when they could not be sent.
  EXPECT_TRUE(lookups_.empty());
  EXPECT_EQ(logs.Count("are not sent to workers over plain http"), 1);
  EXPECT_EQ(logs.Count("AK"), 0);
}

TEST_F(BasicAdaptorTest, CredentialsGoOnlyOverVerifiedHTTPS) {
  const auto& certs = keyFixture->certs;
  auto serverConf =
      common::tls::NewTLSConfig({common::tls::WithCerts(certs.serverCert, certs.serverKey)});
  auto ctx = common::tls::NewServerContext(serverConf);
  ASSERT_TRUE(ctx) << ctx.error().Text();
  // The server gets only a raw pointer to the context. The context is declared first, so it is
  // destroyed after the server that uses it.
  auto tlsWorker = fakeworker::FakeWorker::Start(ctx->get());
  ASSERT_TRUE(tlsWorker);
  cache_.cache.AddWorker(WorkerAt("w2", (*tlsWorker)->Port()));

  struct Case {
    const char* name;
    common::types::Role role;
    std::map<std::string, std::string> want;  // empty: no credential header
    std::string lookup;
  };
  // The second role wins when both are set, and the first is used when the second is empty. A role
  // without cached credentials still sends all three headers, with empty values; no role at all
  // means no lookup and no headers.
  const Case cases[] = {
      {"app role first",
       {"role-x", "app-role"},
       {{"x-access-key", "AK"}, {"x-secret-key", "SK"}, {"x-auth-token", "TOKEN"}},
       "tenant0001/domain1/app-role"},
      {"not cached",
       {"role-x", ""},
       {{"x-access-key", ""}, {"x-secret-key", ""}, {"x-auth-token", ""}},
       "tenant0001/domain1/role-x"},
      {"no role", {"", ""}, {}, ""},
  };
  BasicWorkerAdaptor::Options o = Options();
  o.httpsEnable = true;
  o.tls = common::tls::NewTLSConfig({common::tls::WithRootCAs({certs.caCert})});
  BasicWorkerAdaptor adaptor(o);
  for (const Case& c : cases) {
    // The list is compared as a whole below, so entries from the previous case must go first.
    lookups_.clear();
    FunctionService fs = LoadedService();
    fs.Spec.Configuration.Role = c.role;
    ScaleUpRequest req = LoadRequest(fs);
    auto ins = adaptor.SpecializeWorker(req, fs, adaptor.GetWorker("w2"));
    ASSERT_TRUE(ins) << c.name << ": " << ins.error().Text();
    // The server keeps the requests of earlier cases too; the last one belongs to this case.
    auto last = (*tlsWorker)->Requests().back();
    for (const char* h : {"x-access-key", "x-secret-key", "x-auth-token"}) {
      if (c.want.empty()) {
        EXPECT_FALSE(last.HasHeader(h)) << c.name << " " << h;
      } else {
        EXPECT_TRUE(last.HasHeader(h)) << c.name << " " << h;
        EXPECT_EQ(last.Header(h), c.want.at(h)) << c.name << " " << h;
      }
    }
    EXPECT_EQ(lookups_,
              c.lookup.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.lookup})
        << c.name;
  }

  // A worker whose certificate is not trusted gets no load at all.
  BasicWorkerAdaptor::Options untrusted = Options();
  untrusted.httpsEnable = true;
  untrusted.tls = common::tls::NewTLSConfig({common::tls::WithRootCAs({certs.otherCaCert})});
  BasicWorkerAdaptor other(untrusted);
  FunctionService fs = LoadedService();
  // Uses the role that does have credentials, so the refused connection is tested with something
  // to withhold.
  fs.Spec.Configuration.Role = {"", "app-role"};
  ScaleUpRequest req = LoadRequest(fs);
  const auto before = (*tlsWorker)->Requests().size();
  EXPECT_FALSE(other.SpecializeWorker(req, fs, other.GetWorker("w2")));
  EXPECT_EQ((*tlsWorker)->Requests().size(), before);
}

// Runs every reply through one adaptor and one worker, so state adds up: of the seven cases only
// the first two make an instance. At 500 CPU each they leave 4000 - 1000 = 3000 free, which also
// shows that failed loads keep nothing.
TEST_F(BasicAdaptorTest, LoadRepliesBecomeInstancesOrCodedErrors) {
  struct Case {
    const char* name;
    fakeworker::Reply reply;
    // A negative value means that an error is expected but its code is not checked, only its text.
    std::optional<int> code;  // absent: an instance is made
    std::string text;
    std::string duration;
  };
  // An instance needs both a runtime and a port in the reply. A JSON error body supplies code and
  // message, so an empty object gives code 0 and empty text, while a body that is not JSON gets a
  // fixed code and is quoted in the text. A duration in the reply is appended to the request's
  // own: "t0" with "12ms" becomes "t0/12ms".
  const Case cases[] = {
      {"runtime named", fakeworker::RuntimeReply("rt-7", "31007", "12ms"), {}, "", "t0/12ms"},
      {"no duration", fakeworker::RuntimeReply("rt-8", "31008"), {}, "", "t0"},
      {"no headers", fakeworker::Reply{}, -1, "failed to create instance", "t0"},
      {"no port", fakeworker::RuntimeReply("rt-9", ""), -1, "failed to create instance", "t0"},
      {"coded error",
       {500, {}, R"({"code":4021,"message":"no runtime"})", {}},
       4021,
       "no runtime",
       "t0"},
      {"empty object", {503, {}, "{}", {}}, 0, "", "t0"},
      {"not json",
       {500, {}, "oops", {}},
       150500,
       "failed to unmarshal the response body (oops) from worker",
       "t0"},
  };
  BasicWorkerAdaptor adaptor(Options());
  FunctionService fs = LoadedService();
  for (const Case& c : cases) {
    worker_->QueueLoad(c.reply);
    ScaleUpRequest req = LoadRequest(fs);
    // Instances of earlier successful cases stay recorded, so each case is judged by the
    // difference.
    const std::size_t before = InstancesOnWorker();
    auto ins = adaptor.SpecializeWorker(req, fs, adaptor.GetWorker("w1"));
    EXPECT_EQ(req.Duration, c.duration) << c.name;
    if (!c.code) {
      ASSERT_TRUE(ins) << c.name << ": " << ins.error().Text();
      // Headers are read by position, runtime first and port second, as RuntimeReply is expected
      // to order them. This is reached only for successful cases, which all have both.
      const std::string runtime = c.reply.headers[0].second;
      // The id ends in worker and runtime joined by "-#-", for example "-#-w1-#-rt-7". Deletion
      // later takes the runtime back out of this form.
      EXPECT_TRUE((*ins)->InstanceID.ends_with("-#-w1-#-" + runtime)) << (*ins)->InstanceID;
      EXPECT_EQ((*ins)->GrpcPort, c.reply.headers[1].second) << c.name;
      EXPECT_EQ((*ins)->Port, "22668") << c.name;
      EXPECT_EQ(InstancesOnWorker(), before + 1) << c.name;
      continue;
    }
    ASSERT_FALSE(ins) << c.name;
    EXPECT_EQ(ins.error().Text(), c.text) << c.name;
    if (*c.code >= 0) {
      EXPECT_EQ(ins.error().Code(), std::optional<int>(*c.code)) << c.name;
    }
    EXPECT_EQ(InstancesOnWorker(), before) << c.name;
  }
  // Resources of a load that is not pre-allocated are taken from the worker.
  EXPECT_EQ(adaptor.GetWorker("w1")->FreeCPU, 4000 - 2 * 500);
}

TEST_F(BasicAdaptorTest, LoadIsBoundedByTheBudgetAndNeverRepeated) {
  BasicWorkerAdaptor::Options o = Options();
  o.specializeTimeout = 150ms;
  BasicWorkerAdaptor adaptor(o);
  fakeworker::Reply slow = fakeworker::RuntimeReply("rt", "1");
  // Far beyond the 150ms budget. The 1500ms limit below leaves room for a slow machine yet is
  // still shorter than this delay, so passing it proves the call did not wait for the reply.
  slow.delay = 2s;
  worker_->QueueLoad(slow);
  FunctionService fs = LoadedService();
  ScaleUpRequest req = LoadRequest(fs);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(adaptor.SpecializeWorker(req, fs, adaptor.GetWorker("w1")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // A timed-out load is not tried again, unlike a timed-out delete.
  EXPECT_EQ(worker_->Count("/load"), 1);
  EXPECT_EQ(InstancesOnWorker(), 0u);

  // A null worker fails without a request: the load count stays at 1.
  ScaleUpRequest none = LoadRequest(fs);
  EXPECT_FALSE(adaptor.SpecializeWorker(none, fs, nullptr));
  EXPECT_EQ(worker_->Count("/load"), 1);
}

// Checks that the instance leaves the cache whether the worker confirms the delete, refuses it or
// never answers in time. Only timeouts are retried.
TEST_F(BasicAdaptorTest, DeleteTriesAndAlwaysReleasesTheInstance) {
  BasicWorkerAdaptor::Options o = Options();
  // Much shorter than the 1s delay queued below, so each delayed reply counts as a timeout.
  o.deleteAttemptTimeout = 100ms;
  BasicWorkerAdaptor adaptor(o);
  FunctionService fs = LoadedService();

  // Each scenario needs a fresh instance, because the preceding delete has removed the old one
  // from the cache.
  auto load = [&]() {
    ScaleUpRequest req = LoadRequest(fs);
    auto ins = adaptor.SpecializeWorker(req, fs, adaptor.GetWorker("w1"));
    EXPECT_TRUE(ins);
    return *ins;
  };

  // Success on the first try; the body names the runtime and the function.
  auto ins = load();
  ASSERT_TRUE(adaptor.DeleteInstance(ins));
  auto del = worker_->Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.path, "/del");
  EXPECT_EQ(del.body,
            R"({"runtime_id":"runtime-1","function_name":"hello","function_version":"latest",)"
            R"("tenant_id":"tenant0001","business_id":"biz"})");
  EXPECT_EQ(InstancesOnWorker(), 0u);

  // A status other than 200: one attempt, no pause.
  ins = load();
  worker_->FailDeletes(1, 404);
  int before = worker_->Count("/del");
  auto st = adaptor.DeleteInstance(ins);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to send specialize request");
  EXPECT_EQ(worker_->Count("/del"), before + 1);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(InstancesOnWorker(), 0u);

  // Attempts running out of time: three, with a pause between them.
  ins = load();
  worker_->FailDeletes(3, 0, 1s);
  before = worker_->Count("/del");
  EXPECT_FALSE(adaptor.DeleteInstance(ins));
  EXPECT_EQ(worker_->Count("/del"), before + 3);
  // Three attempts have two gaps, so two pauses are recorded; none follows the last attempt.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
  EXPECT_EQ(InstancesOnWorker(), 0u);

  // Two timeouts then success.
  pauses_.clear();
  ins = load();
  // Failures cover only the first two attempts, so the third and last one succeeds.
  worker_->FailDeletes(2, 0, 1s);
  EXPECT_TRUE(adaptor.DeleteInstance(ins));
  EXPECT_EQ(pauses_.size(), 2u);

  // An instance id without three parts sends an empty runtime id.
  auto odd = std::make_shared<cache::FunctionInstance>(*ins);
  // Two parts instead of three, so no runtime can be taken from it. WorkerID is still "w1", which
  // is why the request is sent nonetheless.
  odd->InstanceID = "w1-#-runtime";
  EXPECT_TRUE(adaptor.DeleteInstance(odd));
  // The first 16 characters reach exactly to the closing quote of the empty runtime id.
  EXPECT_EQ(worker_->Requests().back().body.substr(0, 16), R"({"runtime_id":"")");

  // An unknown worker: nothing sent, the instance is forgotten.
  auto lost = std::make_shared<cache::FunctionInstance>(*ins);
  lost->WorkerID = "gone";
  before = worker_->Count("/del");
  st = adaptor.DeleteInstance(lost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "worker not exist");
  EXPECT_EQ(worker_->Count("/del"), before);
  // A null instance is refused with its own message rather than the one for an unknown worker.
  st = adaptor.DeleteInstance(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "instance not exist");
}

// Covers the calls that do little in this adaptor: creating a worker is refused, while configuring
// or deleting one reports success without any effect seen here.
TEST_F(BasicAdaptorTest, ForwardsAndRefusesWhatItHasNoPodsFor) {
  BasicWorkerAdaptor adaptor(Options());
  ScaleUpRequest req;
  auto w = adaptor.GeneralizeWorker(req);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "failed to create instance");
  EXPECT_TRUE(adaptor.ConfigWorker(common::etcd3::Context::Background(), "w1", {}));
  EXPECT_TRUE(adaptor.DeleteWorker("w1"));
  // The successful DeleteWorker above has left the worker in the cache.
  EXPECT_NE(adaptor.GetWorker("w1"), nullptr);
  EXPECT_EQ(adaptor.SyncWorkerCache(std::nullopt), &cache_.cache);
  // Acquire and release must be exact opposites: 4000 - 1000 = 3000, then back to 4000.
  adaptor.AcquireWorkerResource("w1", {1000, 1024, {}});
  EXPECT_EQ(adaptor.GetWorker("w1")->FreeCPU, 3000);
  adaptor.ReleaseWorkerResource("w1", {1000, 1024, {}});
  EXPECT_EQ(adaptor.GetWorker("w1")->FreeCPU, 4000);

  auto group = std::make_shared<cache::ResourceGroupObject>();
  group->ResGrpMeta = {"biz", "t", "g1"};
  EXPECT_TRUE(adaptor.CreateResourceGroup(group));
  // A group is identified by its ResGrpMeta; a second create for the same one is an error and not
  // an overwrite. Deleting twice fails likewise.
  auto again = adaptor.CreateResourceGroup(group);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "group already exist");
  auto stored = adaptor.GetResourceGroup(group->ResGrpMeta);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->ResGrpMeta, group->ResGrpMeta);
  EXPECT_TRUE(adaptor.DeleteResourceGroup(group->ResGrpMeta));
  auto gone = adaptor.DeleteResourceGroup(group->ResGrpMeta);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "group not exist");
  cache_.cache.DrainRecordWrites();
}

}  // namespace
}  // namespace taskweave::worker_manager::workeradaptor

namespace taskweave::worker_manager::workeradaptor {
namespace {

// The broken file comes first because the process-wide adaptor must still be null after a failed
// creation, which could not be checked once a creation has succeeded.
TEST(NewWorkerAdaptorTest, ChoosesFromTheConfiguration) {
  // The process id keeps test runs going on at the same time from sharing a directory.
  const std::string dir = ::testing::TempDir() + "/wa-init-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/worker-manager.conf";
  config::InitConfigPath(path);
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the factory reads it. The second write truncates the file and relies on the
  // same.
  std::ofstream(path) << "{not json";
  EXPECT_FALSE(NewWorkerAdaptor(0, nullptr, nullptr, common::concurrency::StopSignal()));
  EXPECT_EQ(ProcessWorkerAdaptor(), nullptr);

  std::ofstream(path) << R"({
    "etcd": {"servers": ["127.0.0.1:2379"], "password": "cipher"},
    "namespace": "ns1", "deployDir": "/dcache", "timeout": 60,
    "poolMgrConfig": {
      "poolList": {"podgctime": 5, "hostaliaseshostname": [{"ip": "10.0.0.1", "hostnames": ["a"]}],
                   "pool": [{"name": "p1", "runtimename": "java8", "limitcpu": 500,
                             "limitmem": 512, "requestcpu": 500, "requestmem": 512,
                             "annotations": {"a": "b"}}]},
      "volumeConfig": {"logMountPath": "/log", "runtimeLogMountPath": "/rlog",
                       "userOutputLogMountPath": "/olog",
                       "userStorageConfig": {"userStoragePvcName": "pvc",
                                             "userStoragePvcMountPath": "/pvc"}}
    },
    "resourceManagementType": "process"
  })";
  auto made = NewWorkerAdaptor(0, nullptr, nullptr, common::concurrency::StopSignal());
  ASSERT_TRUE(made);
  // The factory returns the general interface; the cast proves that the "process" setting selected
  // the basic adaptor.
  auto* basic = dynamic_cast<BasicWorkerAdaptor*>(made->get());
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->SpecializeTimeout(), std::chrono::seconds(33));  // 0 is not "no time at all"
  EXPECT_FALSE(basic->HTTPSEnabled());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::worker_manager::workeradaptor
