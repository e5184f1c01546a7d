// Every road a user has on one machine, against the platform scripts/local.sh starts (etcd, the
// repository, functiontask, runtime-manager, worker, frontend, the cluster API, the worker
// manager with its pool of pods run by the pod runner, and the admin service), started once for
// the whole program: functions registered, versioned and aliased through the admin service
// (`local.sh admin`, signed as its app); a cold start on a pool pod and a warm call; the alias's
// split; an asynchronous call polled to its result; an HTTP trigger created through the admin
// service and called signed, stale and badly signed; a one-shot trigger job and its access-log
// line; a trigger of `local.sh trigger`; a function calling another through the bus; an
// instance killed through the admin service and replaced; a shell handler of one's own as the
// function; the admin's log search finding a call by its trace id; the metrics store scraping
// every module and the admin's metrics route answering the road's calls; and `down`. The cases run
// in declaration order on the one platform; each registers what it needs when it runs alone. Runs
// as root: the runtime managers start runtimes as their runtime user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/http/client.h"
#include "test/support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace process = taskweave::test::support::process;
using namespace std::chrono_literals;
using process::ShellRun;
using json = nlohmann::json;

constexpr char kEcho[] = "zd:cn:vqk:0:function:0-svc-fn";
constexpr char kJSONReply[] = "zd:cn:vqk:0:function:0-svc-jsonreply:$latest";

std::string Quote(const std::string& s) { return process::ShellQuote(s); }

uint16_t PortOf(const std::string& url) {
  const auto colon = url.rfind(':');
  if (!url.starts_with("http://127.0.0.1:") || colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// The first text member `key` anywhere in the document.
std::string Member(const json& doc, const std::string& key) {
  if (doc.is_object()) {
    if (auto it = doc.find(key); it != doc.end() && it->is_string()) return *it;
    for (const auto& [k, v] : doc.items()) {
      if (std::string found = Member(v, key); !found.empty()) return found;
    }
  } else if (doc.is_array()) {
    for (const auto& v : doc) {
      if (std::string found = Member(v, key); !found.empty()) return found;
    }
  }
  return {};
}

// Processes (not zombies) whose command line names the directory.
std::vector<std::string> ProcessesOf(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = process::ReadFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmd = process::ReadFile(e.path() / "cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(dir + "/") != std::string::npos) found.push_back(pid + " " + cmd);
  }
  return found;
}

// A reply of `local.sh admin`: its exit status, the status line's code and the body.
struct AdminReply {
  int exit = -1;
  int status = 0;
  std::string body;
  std::string output;
  json Body() const { return json::parse(body, nullptr, false); }
};

// The platform of the whole program, and what its cases registered on it.
struct Platform {
  fs::path dir;
  std::string env;
  std::string upOutput;
  std::string localEnv;
  std::string etcd;
  uint16_t frontend = 0, admin = 0, kube = 0;
  bool up = false;
  std::set<std::string> done;  // registrations made (see Roads::Once)
  std::string trigger, triggerSecret;
};

class Roads : public ::testing::Test {
 protected:
  static Platform& P() { return *platform_; }

  static void SetUpTestSuite() {
    platform_ = new Platform;
    Platform& p = P();
    ASSERT_EQ(::geteuid(), 0u) << "the platform needs root: the runtime manager starts runtimes "
                                  "as its runtime user (uid 1003)";
    p.dir = fs::path("/tmp") / ("twroads-" + std::to_string(::getpid()));
    fs::remove_all(p.dir);
    // The access log is on: the trigger job's case reads its invocation there.
    // The functions `local.sh function` registers time out after a second (the exec handler's
    // case waits it out).
    p.env = "TW_BIN=" + Quote(TW_BIN_DIR) + " ACCESS_LOG=1 FUNCTION_TIMEOUT=1 ";
    ShellRun up = LocalSh("up " + Quote(p.dir.string()));
    p.upOutput = up.output;
    p.up = fs::exists(p.dir / "modules");
    ASSERT_EQ(up.status, 0) << up.output;
    p.localEnv = process::ReadFile(p.dir / "local.env");
    p.etcd = process::Line(p.localEnv, "etcd");
    p.frontend = PortOf(process::Line(p.localEnv, "frontend"));
    p.admin = PortOf(process::Line(p.localEnv, "admin"));
    p.kube = PortOf(process::Line(p.localEnv, "kube"));
  }

  static void TearDownTestSuite() {
    Platform& p = P();
    if (p.up) std::fprintf(stderr, "%s", LocalSh("down " + Quote(p.dir.string())).output.c_str());
    if (::testing::UnitTest::GetInstance()->Failed()) {
      std::fprintf(stderr, "the platform's files (configurations, outputs, logs) are kept in %s\n",
                   p.dir.c_str());
    } else {
      fs::remove_all(p.dir);
    }
    delete platform_;
    platform_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(P().up && P().frontend != 0 && P().admin != 0 && P().kube != 0) << P().upOutput;
  }

  static ShellRun LocalSh(const std::string& args) {
    return process::Shell(P().env + Quote(std::string(TW_SOURCE_DIR) + "/scripts/local.sh") + " " +
                          args);
  }

  // `local.sh admin [-H HEADER]... METHOD PATH BODY DIR`.
  static AdminReply Admin(const std::string& method, const std::string& path,
                          const std::string& body = "",
                          const std::vector<std::string>& headers = {}) {
    std::string args = "admin ";
    for (const auto& h : headers) args += "-H " + Quote(h) + " ";
    ShellRun r = LocalSh(args + method + " " + Quote(path) + " " + Quote(body) + " " +
                         Quote(P().dir.string()));
    AdminReply out;
    out.exit = r.status;
    out.output = r.output;
    const auto nl = r.output.find('\n');
    const std::string first = r.output.substr(0, nl);
    if (first.starts_with("HTTP/") && first.find(' ') != std::string::npos) {
      out.status = std::atoi(first.c_str() + first.find(' ') + 1);
    }
    if (nl != std::string::npos) out.body = r.output.substr(nl + 1);
    while (!out.body.empty() && out.body.back() == '\n') out.body.pop_back();
    return out;
  }

  // A code directory whose bootstrap records its pid and starts the mini runtime.
  static fs::path Code(const std::string& handler) {
    fs::path code = P().dir / "code" / ("road-" + handler);
    process::WriteRuntimeCode(code, P().dir / "pids", P().dir / "bin" / "twruntime", handler);
    return code;
  }

  // Creates the function with local code through the admin service; returns the reply.
  static AdminReply CreateFunction(const std::string& name, const std::string& handler) {
    return Admin("POST", "/serverless/v1/functions",
                 json{{"name", name},
                      {"runtime", "posix-custom-runtime"},
                      {"cpu", 500},
                      {"memory", 500},
                      {"timeout", 60},
                      {"storageType", "local"},
                      {"codePath", Code(handler).string()}}
                     .dump(),
                 {"x-storage-type: local"});
  }

  // Runs `make` once per platform under `name` (a registration the later cases reuse).
  template <class F>
  static void Once(const std::string& name, F make) {
    if (P().done.contains(name)) return;
    make();
    if (!::testing::Test::HasFatalFailure()) P().done.insert(name);
  }

  // 0-svc-fn: version 1 echo, version 2 json-reply, the alias "half" 50/50 between them. Only
  // code in the object store is published as numbered versions: `local.sh function` uploads it.
  static void EchoWithVersionsAndAlias() {
    Once("echo", [] {
      const struct {
        const char* handler;
        const char* version;
      } kVersions[] = {{"echo", "1"}, {"json-reply", "2"}};
      for (const auto& v : kVersions) {
        ShellRun put = LocalSh("function 0-svc-fn " + Quote(Code(v.handler).string()) + " " +
                               Quote(P().dir.string()));
        ASSERT_EQ(put.status, 0) << put.output;
        ASSERT_EQ(put.output,
                  std::string("version=zd:cn:vqk:0:function:0-svc-fn:") + v.version + "\n");
      }
      AdminReply alias = Admin(
          "POST", "/serverless/v1/functions/0-svc-fn/aliases",
          json{
              {"name", "half"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 50}, {"2", 50}}}}
              .dump());
      ASSERT_EQ(alias.status, 200) << alias.output;
    });
  }

  std::string Etcdctl(const std::string& args) {
    return process::Shell("ETCDCTL_API=3 etcdctl --endpoints=" + P().etcd + " " + args).output;
  }
  // The last parts of the instance keys (routes: ID; worker manager records: AZ-#-POD-#-ID).
  std::vector<std::string> InstanceKeys(const std::string& function, const std::string& version,
                                        const std::string& tenant = "0") {
    std::istringstream keys(Etcdctl("get --keys-only --prefix " +
                                    Quote("/zd/instance/business/vqk/tenant/" + tenant +
                                          "/function/" + function + "/version/" + version + "/")));
    std::vector<std::string> out;
    for (std::string key; std::getline(keys, key);) {
      if (!key.empty()) out.push_back(key.substr(key.rfind('/') + 1));
    }
    return out;
  }

  struct PodState {
    bool pool = false;
    bool ready = false;
    std::string function;  // label "functionName" of a taken pod
  };
  std::map<std::string, PodState> Pods() {
    std::map<std::string, PodState> out;
    auto r = http::Fetch(P().kube, "GET", "/api/v1/pods", "");
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return out;
    const auto list = json::parse(r->body, nullptr, false);
    if (!list.is_object() || !list.contains("items")) return out;
    for (const auto& pod : list["items"]) {
      PodState st;
      const auto labels = pod["metadata"].value("labels", json::object());
      st.pool = labels.value("isPoolPod", "") == "true";
      st.function = labels.value("functionName", "");
      for (const auto& c : pod.value("status", json::object()).value("conditions", json::array()))
        if (c.value("type", "") == "Ready") st.ready = c.value("status", "") == "True";
      out[pod["metadata"].value("name", "")] = st;
    }
    return out;
  }
  std::set<std::string> ReadyPoolPods() {
    std::set<std::string> out;
    for (const auto& [name, st] : Pods())
      if (st.pool && st.ready) out.insert(name);
    return out;
  }
  // Waits until the pool holds its two Ready pods again: a cold start with the pool empty fails.
  std::set<std::string> AwaitPool(std::size_t n = 2) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto ready = ReadyPoolPods();
      if (ready.size() >= n || std::chrono::steady_clock::now() > end) return ready;
      std::this_thread::sleep_for(50ms);
    }
  }

  // A request to the frontend, retried while it has no bus or no faas scheduler yet.
  http::Reply Frontend(const std::string& method, const std::string& target,
                       const std::string& body, const http::Headers& headers = {}) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = http::Fetch(P().frontend, method, target, body, headers);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) return {};
      const bool early = r->body.find("no bus connected yet") != std::string::npos ||
                         r->body.find("no avaiable faas scheduler was found") != std::string::npos;
      if (!early || std::chrono::steady_clock::now() > end) return *r;
      std::this_thread::sleep_for(100ms);
    }
  }
  http::Reply Invoke(const std::string& urn, const std::string& body,
                     const http::Headers& headers = {}) {
    return Frontend("POST", "/serverless/v1/functions/" + urn + "/invocations", body, headers);
  }

  static Platform* platform_;
};

Platform* Roads::platform_ = nullptr;

TEST_F(Roads, UpStartsEveryModuleWithThePoolReady) {
  EXPECT_EQ(process::Line(P().upOutput, "dir"), P().dir.string());
  for (const char* line : {"frontend", "repository", "etcd", "admin"}) {
    EXPECT_TRUE(process::Line(P().upOutput, line).starts_with("http://127.0.0.1:"))
        << line << " in\n"
        << P().upOutput;
  }
  EXPECT_EQ(process::Line(P().upOutput, "admin_app"), "local");
  EXPECT_EQ(process::Line(P().localEnv, "admin_secret"), (P().dir / "admin/app.secret").string());
  // A progress line per module, on standard error.
  for (const char* module : {"etcd", "functiontask", "frontend", "worker-manager", "admin"}) {
    EXPECT_NE(P().upOutput.find(std::string("local.sh: starting ") + module + "\n"),
              std::string::npos)
        << module;
  }
  // The faas scheduler runs under the system's own tenant.
  EXPECT_EQ(
      InstanceKeys("0-system-faasscheduler", "$latest", "84484117599519693883080472336574").size(),
      1u);
  EXPECT_EQ(ReadyPoolPods().size(), 2u) << "up returns once the pool is Ready";
}

TEST_F(Roads, RegistersVersionsAndAnAliasThroughTheAdminService) {
  EchoWithVersionsAndAlias();
  // Each published version keeps its own code.
  for (const auto& [qualifier, handler] :
       std::map<std::string, std::string>{{"1", "echo"}, {"2", "json-reply"}}) {
    AdminReply got = Admin("GET", "/serverless/v1/functions/0-svc-fn?qualifier=" + qualifier);
    EXPECT_EQ(got.status, 200) << got.output;
    EXPECT_EQ(Member(got.Body(), "versionNumber"), qualifier) << got.body;
  }
  // A second creation of the name is refused with the repository's code, and `local.sh admin`
  // fails with the reply shown.
  AdminReply again = CreateFunction("0-svc-fn", "echo");
  EXPECT_NE(again.exit, 0);
  EXPECT_GE(again.status, 400) << again.output;
  EXPECT_NE(again.body.find("\"code\""), std::string::npos) << again.output;
}

TEST_F(Roads, FirstCallColdStartsOnAPoolPodAndTheSecondIsWarm) {
  EchoWithVersionsAndAlias();
  const std::set<std::string> pool = AwaitPool();
  ASSERT_EQ(pool.size(), 2u);
  const std::string v1 = std::string(kEcho) + ":1";
  for (const std::string body : {"hello from the road", "and again"}) {
    http::Reply r = Invoke(v1, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("X-Executed-Version"), "1");
    ASSERT_TRUE(r.Header("X-Trace-ID"));
    EXPECT_EQ(r.Header("X-Trace-ID")->size(), 36u);
  }
  // One pod of the pool was taken for the function and relabelled; the warm call made nothing.
  // The function's label may land a moment after the pod left the pool.
  std::vector<std::string> taken;
  const auto labelled = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    taken.clear();
    for (const auto& [name, st] : Pods())
      if (pool.contains(name) && !st.pool) taken.push_back(name + " " + st.function);
    if ((taken.size() == 1 && !taken.front().ends_with(' ')) ||
        std::chrono::steady_clock::now() >= labelled)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(taken.size(), 1u);
  const std::string pod = taken.front().substr(0, taken.front().find(' '));
  EXPECT_EQ(taken.front(), pod + " fn");
  // The worker manager's record ("AZ-#-POD-#-ID") and the bus's route (ID) of the one instance.
  std::vector<std::string> records, routes;
  for (const std::string& last : InstanceKeys("0-svc-fn", "1"))
    (last.find("-#-") == std::string::npos ? routes : records).push_back(last);
  ASSERT_EQ(records.size(), 1u) << Etcdctl("get --keys-only --prefix /zd/instance/");
  ASSERT_EQ(routes.size(), 1u) << Etcdctl("get --keys-only --prefix /zd/instance/");
  EXPECT_EQ(records.front(), "defaultaz-#-" + pod + "-#-" + routes.front());
  // A replacement joins the pool.
  const std::set<std::string> refilled = AwaitPool();
  EXPECT_EQ(refilled.size(), 2u);
  EXPECT_FALSE(refilled.contains(pod));
}

TEST_F(Roads, TheAliasSplitsCallsBetweenBothVersions) {
  EchoWithVersionsAndAlias();
  AwaitPool();
  std::map<std::string, int> versions;
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    const std::string body = "call " + std::to_string(i);
    http::Reply r = Invoke(std::string(kEcho) + ":half", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string version = r.Header("X-Executed-Version").value_or("");
    ++versions[version];
    // Version 1 echoes; version 2 answers the JSON of an HTTP trigger's function.
    if (version == "1") {
      EXPECT_EQ(r.body, body);
    } else {
      EXPECT_EQ(version, "2");
      EXPECT_EQ(r.body, R"({"statusCode":200,"body":")" + body + "\"}");
    }
    if (i == 0) AwaitPool();  // the other version's cold start finds a pod
  }
  EXPECT_EQ(versions.size(), 2u);
  EXPECT_GE(versions["1"], kCalls / 2 - 3);
  EXPECT_GE(versions["2"], kCalls / 2 - 3);
}

TEST_F(Roads, AnAsynchronousCallIsPolledToItsResultOnce) {
  EchoWithVersionsAndAlias();
  AwaitPool();
  http::Reply submitted = Invoke(std::string(kEcho) + ":1", "async hello", {{"X-ASYNC", "true"}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string prefix = "{\"futureID\" : \"";
  ASSERT_TRUE(submitted.body.starts_with(prefix)) << submitted.body;
  const std::string id = submitted.body.substr(prefix.size(), 36);
  auto polled = http::Fetch(P().frontend, "GET", "/serverless/v1/invocation/" + id);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, 200) << polled->body;
  EXPECT_EQ(polled->body, "async hello");
  auto again = http::Fetch(P().frontend, "GET", "/serverless/v1/invocation/" + id);
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("futureID not exists or canceled"), std::string::npos)
      << again->status << " " << again->body;
}

// The Authorization value of a call of the trigger: HMAC-SHA256 under `key` of the method, the
// path, the (empty) query, the body, the app id and the time stamp, as a client makes it.
std::string TriggerAuthorization(const std::string& key, const std::string& path,
                                 const std::string& body, std::int64_t stampMs) {
  const std::string stamp = std::to_string(stampMs);
  const std::string toSign = "POST&" + path + "&&" + body + "&appid=app1&timestamp=" + stamp;
  auto sig = process::Shell("printf '%s' " + Quote(toSign) + " | openssl dgst -sha256 -hmac " +
                            Quote(key) + " -binary | base64");
  std::string s = sig.output;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return "HMAC-SHA256 appid=app1,timestamp=" + stamp + ",signature=\"" + s + "\"";
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(Roads, AnHTTPTriggerFromTheAdminServiceChecksItsSignature) {
  Once("trigger", [] {
    AdminReply created = Admin("POST", "/serverless/v1/trigger",
                               json{{"funcId", kJSONReply},
                                    {"triggerType", "HTTP"},
                                    {"spec",
                                     {{"httpMethod", "POST"},
                                      {"resourceId", "orders"},
                                      {"authFlag", true},
                                      {"authAlgorithm", "HMAC-SHA256"},
                                      {"appId", "app1"}}}}
                                   .dump());
    ASSERT_EQ(created.status, 200) << created.output;
    P().trigger = Member(created.Body(), "triggerUrl");
    P().triggerSecret = Member(created.Body(), "appSecret");
    // A fresh secret of 32 letters and digits, answered once.
    ASSERT_EQ(P().triggerSecret.size(), 32u) << created.body;
    ASSERT_TRUE(P().trigger.starts_with(process::Line(P().localEnv, "frontend") + "/service/"))
        << created.body;
  });
  const std::string url = P().trigger;
  const std::string path = url.substr(url.find('/', std::string("http://").size()));
  const std::string body = "hello trigger";
  AwaitPool();
  struct Case {
    const char* name;
    std::string key;
    std::int64_t skewMs;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"signed now", P().triggerSecret, 0, 200, body},
      {"stamped ten minutes ago", P().triggerSecret, -600000, 401, "the request is timeout"},
      {"stamped ten minutes ahead", P().triggerSecret, 600000, 401, "the request is timeout"},
      {"a wrong secret", "not-the-secret", 0, 401,
       "signature in the request header mismatched with it created by hmacSha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Reply r;
    // The trigger's record reaches the frontend through its watch.
    for (int i = 0; i < 100; ++i) {
      r = Frontend("POST", path, body,
                   {{"Authorization", TriggerAuthorization(c.key, path, body, NowMs() + c.skewMs)},
                    {"x-request-id", "road-trigger"}});
      if (r.status != 404) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.reply);
    if (c.status == 200) {
      EXPECT_EQ(r.Header("x-trace-id").value_or(""), "road-trigger");
    }
  }
}

// `local.sh trigger` takes the admin service's road too: the trigger it prints answers calls
// signed with the secret it was given.
TEST_F(Roads, ATriggerOfLocalShAnswersSignedCalls) {
  ShellRun made =
      LocalSh("trigger 0-svc-jsonreply app1 parcels road-secret-1 " + Quote(P().dir.string()));
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string url = process::Line(made.output, "trigger");
  ASSERT_TRUE(url.starts_with(process::Line(P().localEnv, "frontend") + "/service/")) << url;
  ASSERT_TRUE(url.ends_with("/parcels")) << url;
  const std::string path = url.substr(url.find('/', std::string("http://").size()));
  AwaitPool();
  for (const auto& [key, status] :
       std::map<std::string, int>{{"road-secret-1", 200}, {"not-the-secret", 401}}) {
    SCOPED_TRACE(key);
    http::Reply r;
    for (int i = 0; i < 100; ++i) {
      r = Frontend("POST", path, "parcel",
                   {{"Authorization", TriggerAuthorization(key, path, "parcel", NowMs())}});
      if (r.status != 404) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(r.status, status) << r.body;
    if (status == 200) {
      EXPECT_EQ(r.body, "parcel");
    }
  }
  // The repository knows it: its record came through the admin service.
  AdminReply listed = Admin("GET", "/serverless/v1/trigger/list/" + std::string(kJSONReply), "");
  ASSERT_EQ(listed.status, 200) << listed.output;
  bool found = false;
  const json triggers = listed.Body()["result"]["triggers"];
  for (const json& t : triggers) {
    found = found || t["spec"].value("triggerUrl", "") == url;
  }
  EXPECT_TRUE(found) << url << " in " << listed.body;
}

TEST_F(Roads, AOneShotTriggerJobInvokesOnceAndShowsInTheAccessLog) {
  AwaitPool();
  const std::string bin = TW_BIN_DIR;
  ShellRun fired = process::Shell(
      bin + "/twcron -taskweave " + bin + "/taskweave -once FRONTEND_SERVICE_URL=127.0.0.1:" +
      std::to_string(P().frontend) + " X_Function_Urn=" + Quote(kJSONReply) +
      " X_Event_Source_Id=road X_Trigger_Name=road-once X_Trigger_Payload=tick"
      " X_Trace_ID=road-cron-1 2>&1");
  EXPECT_EQ(fired.status, 0) << fired.output;
  EXPECT_NE(fired.output.find("Succeed to invoke function " + std::string(kJSONReply)),
            std::string::npos)
      << fired.output;
  EXPECT_NE(fired.output.find("firing 1 exit 0\n"), std::string::npos) << fired.output;
  EXPECT_EQ(fired.output.find("firing 2"), std::string::npos) << fired.output;
  // The frontend's access-log line of that invocation: business, tenant, ..., function, trace.
  const fs::path log = P().dir / "frontend" / "logs" / "frontend-interface.log";
  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    std::istringstream in(process::ReadFile(log));
    for (std::string l; std::getline(in, l);)
      if (l.find("|road-cron-1|") != std::string::npos) line = l;
    if (line.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(line.empty()) << process::ReadFile(log);
  // The job's request names no tenant (the module sends none).
  EXPECT_NE(line.find("] vqk|||0-svc-jsonreply||$latest|road-cron-1|200|0|success|"),
            std::string::npos)
      << line;
}

TEST_F(Roads, AFunctionCallsTheEchoFunctionThroughTheBus) {
  EchoWithVersionsAndAlias();
  Once("caller", [] {
    AdminReply created = CreateFunction("0-svc-callfn", "call");
    ASSERT_EQ(created.status, 200) << created.output;
  });
  AwaitPool();
  http::Reply r =
      Invoke("zd:cn:vqk:0:function:0-svc-callfn:$latest",
             json{{"callee", std::string(kEcho) + ":1"}, {"argument", "hi, bus"}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "hi, bus");
}

TEST_F(Roads, AnInstanceKilledThroughTheAdminServiceIsReplaced) {
  EchoWithVersionsAndAlias();
  AwaitPool();
  ASSERT_EQ(Invoke(std::string(kEcho) + ":1", "warm").status, 200);
  // The bus's routes of version 1 (their last part is the instance id).
  auto routes = [&] {
    std::set<std::string> out;
    for (const std::string& last : InstanceKeys("0-svc-fn", "1"))
      if (last.find("-#-") == std::string::npos) out.insert(last);
    return out;
  };
  // A callee instance that the previous case's calling function made and killed on its own may
  // still have its route until the bus removes it.
  std::set<std::string> before = routes();
  for (const auto settle = std::chrono::steady_clock::now() + 10s;
       before.size() > 1 && std::chrono::steady_clock::now() < settle; before = routes())
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(before.size(), 1u) << Etcdctl("get --keys-only --prefix /zd/instance/");
  const std::string victim = *before.begin();
  // The admin service lists it from the worker manager, as ZONE-#-POD-#-ID of version 1.
  AdminReply listed = Admin("GET", "/serverless/v1/instance/query/svc/fn", "");
  ASSERT_EQ(listed.status, 200) << listed.output;
  const json instances = json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(instances.is_array()) << listed.body;
  bool named = false;
  for (const json& i : instances) {
    const std::string id = i.value("InstanceID", "");
    if (i.value("Version", "") == "1" && id.size() > victim.size() &&
        id.compare(id.size() - victim.size() - 3, std::string::npos, "-#-" + victim) == 0)
      named = true;
  }
  EXPECT_TRUE(named) << listed.body;
  // The kill signal, as the caller's tenant; another tenant's or an unknown instance is refused.
  AdminReply unknown = Admin("POST", "/serverless/v1/instance/kill",
                             json{{"InstanceID", "no-such-instance"}, {"Signal", 1}}.dump());
  EXPECT_EQ(unknown.body, R"({"code":4135,"message":"user permission deny"})") << unknown.output;
  AdminReply killed = Admin("POST", "/serverless/v1/instance/kill",
                            json{{"InstanceID", victim}, {"Signal", 1}}.dump());
  EXPECT_EQ(killed.status, 200) << killed.output;
  EXPECT_EQ(killed.body, "{}");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (routes().contains(victim) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(routes().contains(victim)) << Etcdctl("get --keys-only --prefix /zd/instance/");
  // The next call answers, from a new instance.
  AwaitPool();
  http::Reply r = Invoke(std::string(kEcho) + ":1", "still here");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "still here");
  const std::set<std::string> after = routes();
  EXPECT_EQ(after.size(), 1u);
  EXPECT_FALSE(after.contains(victim));
}

TEST_F(Roads, AdminRequestsAreSignedByTheApp) {
  // A function created, invoked in several ways and deleted through the admin service.
  ASSERT_EQ(CreateFunction("0-svc-adminfn", "echo").status, 200);
  AwaitPool();
  const std::string target = "/serverless/v1/functions/0-svc-adminfn/invocations";
  const std::string event = R"({"hello":"admin"})";
  // `local.sh sign` and curl-like sending, and the same request unsigned.
  ShellRun signed_ =
      LocalSh("sign POST " + Quote(target) + " " + Quote(event) + " " + Quote(P().dir.string()));
  ASSERT_EQ(signed_.status, 0) << signed_.output;
  std::string auth = signed_.output;
  while (!auth.empty() && auth.back() == '\n') auth.pop_back();
  auto viaAdmin = http::Fetch(P().admin, "POST", target, event,
                              {{"authorization", auth},
                               {"X-Trace-ID", "road-admin"},
                               {"Content-Type", "application/json"}});
  ASSERT_TRUE(viaAdmin) << viaAdmin.error().Text();
  EXPECT_EQ(viaAdmin->status, 200) << viaAdmin->body;
  EXPECT_EQ(viaAdmin->body, event);
  auto unsigned_ =
      http::Fetch(P().admin, "POST", target, event,
                  {{"X-Trace-ID", "road-admin"}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_->body, R"({"code":4135,"message":"user permission deny"})");
  // `local.sh admin`: a body as written or from a file; a refusal fails the command.
  const fs::path eventFile = P().dir / "event.json";
  std::ofstream(eventFile) << event;
  for (const std::string& body : {event, "@" + eventFile.string()}) {
    AdminReply sent = Admin("POST", target, body);
    EXPECT_EQ(sent.exit, 0) << sent.output;
    EXPECT_EQ(sent.output, "HTTP/1.1 200 OK\n" + event + "\n");
  }
  AdminReply refused = Admin("GET", "/serverless/v1/no-such-route");
  EXPECT_NE(refused.exit, 0) << refused.output;
  EXPECT_EQ(refused.status, 404) << refused.output;
  AdminReply removed = Admin("DELETE", "/serverless/v1/functions/0-svc-adminfn");
  EXPECT_EQ(removed.status, 200) << removed.output;
}

TEST_F(Roads, AFailingFunctionAnswersWithItsCode) {
  Once("fail", [] { ASSERT_EQ(CreateFunction("0-svc-failfn", "fail").status, 200); });
  AwaitPool();
  http::Reply failed = Invoke("zd:cn:vqk:0:function:0-svc-failfn:$latest", "x");
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.body.starts_with("notify result code 2002 ")) << failed.body;
}

// A user's own program as the function: `local.sh function` over a directory with an executable
// `handler` and no bootstrap. Its standard output answers, its failure carries its exit status
// and last lines of standard error, and past the function's time-out it is killed.
TEST_F(Roads, AUsersShellHandlerAnswersFailsAndTimesOut) {
  Once("exec", [] {
    const fs::path code = P().dir / "user-code" / "shell";
    fs::create_directories(code);
    std::ofstream(code / "handler") << R"sh(#!/bin/sh
read -r what
case "$what" in
fail) echo "cannot do $what" >&2; exit 4 ;;
sleep) sleep 30 ;;
*) echo "hello, $what (trace $TRACE_ID)" ;;
esac
)sh";
    fs::permissions(code / "handler", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    ShellRun made =
        LocalSh("function 0-svc-shfn " + Quote(code.string()) + " " + Quote(P().dir.string()));
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(process::Line(made.output, "version"), "zd:cn:vqk:0:function:0-svc-shfn:1")
        << made.output;
  });
  AwaitPool();
  const std::string urn = "zd:cn:vqk:0:function:0-svc-shfn:1";
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"standard output", "road", "hello, road (trace road-exec-1)\n"},
      {"a non-zero exit", "fail", "notify result code 2002 message exit status 4: cannot do fail"},
      {"past the time-out", "sleep",
       "notify result code 2002 message the function ran past its time-out of 1000ms and was "
       "killed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    http::Reply r = Invoke(urn, c.body, {{"X-Trace-ID", "road-exec-" + std::to_string(++n)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// The admin's log search finds a call's lines in the function's log by the call's trace id:
// the shell handler's own line and the runtime's line of how the call ended.
TEST_F(Roads, TheLogSearchFindsACallByItsTraceID) {
  if (!P().done.contains("exec")) GTEST_SKIP() << "needs AUsersShellHandlerAnswersFailsAndTimesOut";
  const json search = {{"functionName", "0-svc-shfn"},
                       {"functionVersion", "1"},
                       {"traceId", "road-exec-2"},
                       {"limit", 10}};
  json lines;
  // The runtime manager writes its batch of lines a moment after the call.
  for (int i = 0; i < 100; ++i) {
    AdminReply found = Admin("POST", "/serverless/v1/logs/search", search.dump());
    ASSERT_EQ(found.status, 200) << found.output;
    lines = found.Body()["logs"];
    if (lines.is_array() && lines.size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(lines.is_array() && lines.size() == 2) << lines.dump();
  // Both come within the same millisecond, so in either order.
  std::set<std::string> messages;
  for (const json& l : lines) messages.insert(l["_source"].value("Message", ""));
  EXPECT_TRUE(messages.contains("trace road-exec-2: cannot do fail")) << lines.dump();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("trace road-exec-2: ") &&
           m.find("/handler answered code 2002 in ") != std::string::npos;
  })) << lines.dump();
  for (const json& l : lines) {
    EXPECT_EQ(l["_source"]["FunctionName"], "0-svc-shfn");
    EXPECT_EQ(l["_source"]["Version"], "1");
    EXPECT_EQ(l["_source"]["TenantID"], "0");
  }
}

// The metrics store of `up` scrapes every module's metrics route; each route's text passes
// promtool's check but for the naming rules that the system's own metric and label names break;
// the admin's metrics route answers the road's calls of the echo function once the store holds
// them at a step of its query (whole minutes).
TEST_F(Roads, TheMetricsStoreScrapesEveryModuleAndAnswersTheCalls) {
  EchoWithVersionsAndAlias();
  AwaitPool();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Invoke(std::string(kEcho) + ":1", "count me").status, 200);
  const std::string prometheus = process::Line(P().upOutput, "prometheus");
  ASSERT_TRUE(prometheus.starts_with("http://127.0.0.1:")) << P().upOutput;
  json targets;
  for (int i = 0; i < 100; ++i) {
    auto r = http::Fetch(PortOf(prometheus), "GET", "/api/v1/targets");
    ASSERT_TRUE(r) << r.error().Text();
    targets = json::parse(r->body, nullptr, false)["data"]["activeTargets"];
    bool up = targets.is_array() && targets.size() == 3;
    for (const json& t : targets) up = up && t.value("health", "") == "up";
    if (up) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(targets.is_array() && targets.size() == 3) << targets.dump();
  std::set<std::string> jobs;
  for (const json& t : targets) {
    const std::string url = t.value("scrapeUrl", "");
    jobs.insert(t["labels"].value("job", ""));
    EXPECT_EQ(t.value("health", ""), "up") << t.dump();
    ShellRun checked = process::Shell("curl -sf " + Quote(url) + " | promtool check metrics");
    EXPECT_TRUE(checked.status == 0 || checked.status == 3) << url << ": " << checked.output;
    std::istringstream findings(checked.output);
    for (std::string line; std::getline(findings, line);) {
      const bool naming =
          line.ends_with("counter metrics should have \"_total\" suffix") ||
          line.ends_with(
              "non-histogram and non-summary metrics should not have \"_count\" suffix") ||
          line.ends_with("label names should be written in 'snake_case' not 'camelCase'");
      EXPECT_TRUE(naming) << url << ": " << line;
    }
  }
  EXPECT_EQ(jobs, (std::set<std::string>{"frontend", "functiontask", "worker-manager"}));
  // The bus counts every ended invocation; the admin service reads the count.
  const json query = {{"name", "0-svc-fn"}, {"version", "1"}, {"duration", 10}, {"interval", 1}};
  json invocations;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    AdminReply r = Admin("POST", "/serverless/v1/metrics/invocations/search", query.dump());
    ASSERT_EQ(r.status, 200) << r.output;
    invocations = r.Body()["invocations"];
    if (invocations.is_array() && !invocations.empty()) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(invocations.is_array() && !invocations.empty()) << invocations.dump();
  EXPECT_GE(invocations.back()["value"][1].get<double>(), 3) << invocations.dump();
}

TEST_F(Roads, DownStopsEverythingInReverseOrderAndLeavesNothing) {
  // Every runtime still running runs as the runtime user.
  int runtimes = 0;
  for (const auto& e : fs::directory_iterator(P().dir / "pids")) {
    struct stat st {};
    if (::stat(("/proc/" + e.path().filename().string()).c_str(), &st) != 0) continue;
    EXPECT_EQ(st.st_uid, 1003u);
    ++runtimes;
  }
  EXPECT_GE(runtimes, 1) << "the faas scheduler at least";

  ShellRun down = LocalSh("down " + Quote(P().dir.string()));
  P().up = false;
  EXPECT_EQ(down.status, 0) << down.output;
  for (const char* module : {"admin", "podrunner", "worker-manager", "twkube", "frontend", "worker",
                             "runtime-manager", "functiontask", "function-repo"}) {
    EXPECT_NE(down.output.find(std::string(module) + " exit status: 0\n"), std::string::npos)
        << module << " in\n"
        << down.output;
  }
  EXPECT_NE(down.output.find("worker registration: removed"), std::string::npos) << down.output;
  // Every pod's processes, as the pod runner stopped them.
  std::istringstream lines(down.output);
  int podProcesses = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("pod ")) continue;
    EXPECT_TRUE(line.ends_with(": exit status 0")) << line;
    ++podProcesses;
  }
  EXPECT_GE(podProcesses, 2 * 2) << down.output;
  EXPECT_LT(down.output.find("admin exit"), down.output.find("frontend exit"));
  EXPECT_LT(down.output.find("frontend exit"), down.output.find("worker exit"));
  EXPECT_LT(down.output.find("worker exit"), down.output.find("runtime-manager exit"));
  EXPECT_LT(down.output.find("runtime-manager exit"), down.output.find("functiontask exit"));
  EXPECT_LT(down.output.find("functiontask exit"), down.output.find("function-repo exit"));
  const auto left = ProcessesOf(P().dir.string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
