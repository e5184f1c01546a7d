// The road of one synchronous invocation on one machine: scripts/local.sh starts etcd, the
// function repository and the four modules (functiontask, runtime-manager, worker, frontend),
// the cluster API, the worker manager and the pod runner with its pool of pods, and creates the
// faas scheduler; two functions whose bootstraps start the mini runtime (echo and fail) are
// registered through the repository ("$latest" and version 1) and invoked over HTTP, each first
// call a cold start on a pool pod through the worker manager; then every module is stopped with
// SIGTERM. Runs as root: the runtime managers start runtimes as their runtime user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/http/client.h"
#include "test/support/localplatform/local_platform.h"
#include "test/support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
using namespace std::chrono_literals;
using taskweave::test::support::process::Line;
using taskweave::test::support::process::Shell;
using taskweave::test::support::process::ShellRun;

std::string Quote(const std::string& s) { return taskweave::test::support::process::ShellQuote(s); }
std::string ReadAll(const fs::path& p) { return taskweave::test::support::process::ReadFile(p); }

// Processes (not zombies) whose command line names the directory.
std::vector<std::string> ProcessesOf(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmd = ReadAll(e.path() / "cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(dir + "/") != std::string::npos) found.push_back(pid + " " + cmd);
  }
  return found;
}

class OneMachineRoad : public taskweave::test::support::localplatform::LocalPlatformTest {
 protected:
  OneMachineRoad() : LocalPlatformTest("twroad", TW_SOURCE_DIR, TW_BIN_DIR) {}

  // A code directory whose bootstrap records its pid and starts the mini runtime.
  fs::path Code(const std::string& handler) {
    fs::path code = dir_ / "code" / handler;
    taskweave::test::support::process::WriteRuntimeCode(code, dir_ / "pids",
                                                        dir_ / "bin" / "twruntime", handler);
    return code;
  }

  std::string Etcdctl(const std::string& args) {
    return Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " " + args).output;
  }
  int InstanceRoutes(const std::string& function) {
    std::istringstream in(
        Etcdctl("get --keys-only --prefix " + Quote("/zd/instance/business/vqk/tenant/0/function/" +
                                                    function + "/version/$latest/")));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.empty() ? 0 : 1;
    return n;
  }

  // The pods of the cluster API: name -> (whether in the pool (label "isPoolPod"), Ready).
  struct PodState {
    bool pool = false;
    bool ready = false;
    std::string function;  // label "functionName" of a taken pod
  };
  std::map<std::string, PodState> Pods() {
    std::map<std::string, PodState> out;
    auto r = http::Fetch(kubePort_, "GET", "/api/v1/pods", "");
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return out;
    const auto list = nlohmann::json::parse(r->body, nullptr, false);
    if (!list.is_object() || !list.contains("items")) return out;
    for (const auto& pod : list["items"]) {
      PodState st;
      const auto labels = pod["metadata"].value("labels", nlohmann::json::object());
      st.pool = labels.value("isPoolPod", "") == "true";
      st.function = labels.value("functionName", "");
      for (const auto& c :
           pod.value("status", nlohmann::json::object()).value("conditions", nlohmann::json::array()))
        if (c.value("type", "") == "Ready") st.ready = c.value("status", "") == "True";
      out[pod["metadata"].value("name", "")] = st;
    }
    return out;
  }
  // Names of Ready pool pods.
  std::set<std::string> ReadyPoolPods() {
    std::set<std::string> out;
    for (const auto& [name, st] : Pods())
      if (st.pool && st.ready) out.insert(name);
    return out;
  }
  // Waits until the pool holds n Ready pods again (the worker manager's replacements).
  std::set<std::string> AwaitPool(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto ready = ReadyPoolPods();
      if (ready.size() >= n || std::chrono::steady_clock::now() > end) return ready;
      std::this_thread::sleep_for(50ms);
    }
  }

  // One POST on the invocation route, retried for a while as long as the frontend has no bus or
  // no faas scheduler yet.
  http::Reply Invoke(const std::string& function, const std::string& body,
                     const std::string& version = "$latest") {
    const std::string target = "/serverless/v1/functions/zd:cn:vqk:0:function:" + function + ":" +
                               version + "/invocations";
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = http::Fetch(frontendPort_, "POST", target, body);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) return {};
      const bool early = r->body.find("no bus connected yet") != std::string::npos ||
                         r->body.find("no avaiable faas scheduler was found") != std::string::npos;
      if (!early || std::chrono::steady_clock::now() > end) return *r;
      std::this_thread::sleep_for(100ms);
    }
  }

  uint16_t kubePort_ = 0;
};

TEST_F(OneMachineRoad, InvokesWarmAndFailingFunctionsThenStopsCleanly) {
  ShellRun up = Up();
  ASSERT_EQ(up.status, 0) << up.output;
  EXPECT_EQ(Line(up.output, "dir"), dir_.string());
  ASSERT_NE(frontendPort_, 0) << up.output;
  EXPECT_EQ(InstanceRoutes("0-system-faasscheduler"), 1);

  for (const auto& [name, handler] :
       std::map<std::string, std::string>{{"0-svc-fn", "echo"}, {"0-svc-failfn", "fail"}}) {
    ShellRun put = LocalSh("function " + name + " " + Quote(Code(handler).string()) + " " +
                           Quote(dir_.string()));
    ASSERT_EQ(put.status, 0) << put.output;
    EXPECT_NE(put.output.find("version=zd:cn:vqk:0:function:" + name + ":1\n"), std::string::npos)
        << put.output;
  }

  const std::string env = ReadAll(dir_ / "local.env");
  const std::string kube = Line(env, "kube");
  ASSERT_EQ(kube.rfind("http://127.0.0.1:", 0), 0u) << env;
  kubePort_ = static_cast<uint16_t>(std::stoi(kube.substr(kube.rfind(':') + 1)));
  const std::set<std::string> pool = ReadyPoolPods();
  ASSERT_EQ(pool.size(), 2u) << "up returns once the pool is Ready";

  // Cold on a pool pod, then warm on the same instance.
  for (const std::string body : {"hello from the road", "and again"}) {
    http::Reply r = Invoke("0-svc-fn", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("X-Executed-Version"), "$latest");
    ASSERT_TRUE(r.Header("X-Trace-ID"));
    EXPECT_EQ(r.Header("X-Trace-ID")->size(), 36u);
  }
  // One pod of the pool was taken for the function, relabelled out of the pool; nothing was
  // created for the warm call.
  std::vector<std::string> taken;
  for (const auto& [name, st] : Pods())
    if (pool.contains(name) && !st.pool) taken.push_back(name + " " + st.function);
  ASSERT_EQ(taken.size(), 1u);
  const std::string pod = taken.front().substr(0, taken.front().find(' '));
  EXPECT_EQ(taken.front(), pod + " fn");
  // The worker manager's record ("AZ-#-POD-#-ID") and the bus's route (ID) of the one instance.
  std::istringstream keys(Etcdctl("get --keys-only --prefix " +
                                  Quote("/zd/instance/business/vqk/tenant/0/function/0-svc-fn/"
                                        "version/$latest/")));
  std::vector<std::string> records, routes;
  for (std::string key; std::getline(keys, key);) {
    if (key.empty()) continue;
    const std::string last = key.substr(key.rfind('/') + 1);
    (last.find("-#-") == std::string::npos ? routes : records).push_back(last);
  }
  ASSERT_EQ(records.size(), 1u) << Etcdctl("get --keys-only --prefix /zd/instance/");
  ASSERT_EQ(routes.size(), 1u) << Etcdctl("get --keys-only --prefix /zd/instance/");
  EXPECT_EQ(records.front(), "defaultaz-#-" + pod + "-#-" + routes.front());
  // A replacement joins the pool.
  const std::set<std::string> refilled = AwaitPool(2);
  EXPECT_EQ(refilled.size(), 2u);
  EXPECT_FALSE(refilled.contains(pod));
  // The numbered version the registration published.
  http::Reply numbered = Invoke("0-svc-fn", "version one", "1");
  EXPECT_EQ(numbered.status, 200) << numbered.body;
  EXPECT_EQ(numbered.body, "version one");
  EXPECT_EQ(numbered.Header("X-Executed-Version"), "1");

  // The same function through the admin service, signed as its app by `local.sh sign`.
  const std::string admin = Line(up.output, "admin");
  ASSERT_EQ(admin.rfind("http://127.0.0.1:", 0), 0u) << up.output;
  EXPECT_EQ(Line(up.output, "admin_app"), "local");
  const auto adminPort = static_cast<uint16_t>(std::stoi(admin.substr(admin.rfind(':') + 1)));
  const std::string target = "/serverless/v1/functions/0-svc-fn/invocations";
  const std::string event = R"({"hello":"admin"})";
  ShellRun signed_ = LocalSh("sign POST " + Quote(target) + " " + Quote(event) + " " +
                             Quote(dir_.string()));
  ASSERT_EQ(signed_.status, 0) << signed_.output;
  std::string auth = signed_.output;
  while (!auth.empty() && auth.back() == '\n') auth.pop_back();
  auto viaAdmin = http::Fetch(adminPort, "POST", target, event,
                              {{"authorization", auth},
                               {"X-Trace-ID", "road-admin"},
                               {"Content-Type", "application/json"}});
  ASSERT_TRUE(viaAdmin) << viaAdmin.error().Text();
  EXPECT_EQ(viaAdmin->status, 200) << viaAdmin->body;
  EXPECT_EQ(viaAdmin->body, event);
  // Unsigned, the same request is refused.
  auto unsigned_ = http::Fetch(adminPort, "POST", target, event,
                               {{"X-Trace-ID", "road-admin"}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_->body, R"({"code":4135,"message":"user permission deny"})");

  AwaitPool(2);
  http::Reply failed = Invoke("0-svc-failfn", "x");
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.body.starts_with("notify result code 2002 ")) << failed.body;

  // The faas scheduler and the two function instances run as the runtime user.
  int runtimes = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "pids")) {
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + e.path().filename().string()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1003u);
    ++runtimes;
  }
  EXPECT_EQ(runtimes, 4) << "the faas scheduler, two functions' $latest and 0-svc-fn's version 1";

  // `local.sh admin` signs and sends in one go: a body as written or from a file, and a refusal
  // fails the command with the reply shown.
  const fs::path eventFile = dir_ / "event.json";
  std::ofstream(eventFile) << event;
  for (const std::string& body : {Quote(event), Quote("@" + eventFile.string())}) {
    ShellRun sent =
        LocalSh("admin POST " + Quote(target) + " " + body + " " + Quote(dir_.string()));
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(sent.output, "HTTP/1.1 200 OK\n" + event + "\n");
  }
  ShellRun refused = LocalSh("admin GET /serverless/v1/no-such-route '' " + Quote(dir_.string()));
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_TRUE(refused.output.starts_with("HTTP/1.1 404 ")) << refused.output;

  // A function that calls another through the bus from inside its instance.
  ShellRun putCaller =
      LocalSh("function 0-svc-callfn " + Quote(Code("call").string()) + " " + Quote(dir_.string()));
  ASSERT_EQ(putCaller.status, 0) << putCaller.output;
  http::Reply viaBus = Invoke(
      "0-svc-callfn", R"({"callee":"zd:cn:vqk:0:function:0-svc-fn:$latest","argument":"hi, bus"})");
  EXPECT_EQ(viaBus.status, 200) << viaBus.body;
  EXPECT_EQ(viaBus.body, "hi, bus");

  // A function created, invoked and deleted through the admin service, every request signed.
  AwaitPool(2);
  auto signedAdmin = [&](const std::string& method, const std::string& path,
                         const std::string& body, http::Headers headers) {
    ShellRun sig = LocalSh("sign " + method + " " + Quote(path) + " " + Quote(body) + " " +
                           Quote(dir_.string()));
    EXPECT_EQ(sig.status, 0) << sig.output;
    std::string value = sig.output;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    headers.emplace_back("authorization", value);
    headers.emplace_back("X-Trace-ID", "road-admin-" + method);
    return http::Fetch(adminPort, method, path, body, headers);
  };
  const std::string created =
      R"({"name":"0-svc-adminfn","runtime":"posix-custom-runtime","cpu":500,"memory":500,)"
      R"("timeout":60,"storageType":"local","codePath":")" +
      Code("echo").string() + R"("})";
  auto create = signedAdmin("POST", "/serverless/v1/functions", created,
                            {{"Content-Type", "application/json"}, {"x-storage-type", "local"}});
  ASSERT_TRUE(create) << create.error().Text();
  EXPECT_EQ(create->status, 200) << create->body;
  const std::string adminTarget = "/serverless/v1/functions/0-svc-adminfn/invocations";
  auto called = signedAdmin("POST", adminTarget, event, {{"Content-Type", "application/json"}});
  ASSERT_TRUE(called) << called.error().Text();
  EXPECT_EQ(called->status, 200) << called->body;
  EXPECT_EQ(called->body, event);
  auto removed = signedAdmin("DELETE", "/serverless/v1/functions/0-svc-adminfn", "", {});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(removed->status, 200) << removed->body;

  ShellRun down = LocalSh("down " + Quote(dir_.string()));
  up_ = false;
  EXPECT_EQ(down.status, 0) << down.output;
  for (const char* module :
       {"admin", "podrunner", "worker-manager", "twkube", "frontend", "worker", "runtime-manager",
        "functiontask", "function-repo"}) {
    EXPECT_NE(down.output.find(std::string(module) + " exit status: 0\n"), std::string::npos)
        << module << " in\n"
        << down.output;
  }
  EXPECT_NE(down.output.find("worker registration: removed"), std::string::npos) << down.output;
  // Every pod's runtime manager and worker, as the pod runner stopped them.
  std::istringstream lines(down.output);
  int podProcesses = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("pod ")) continue;
    EXPECT_TRUE(line.ends_with(": exit status 0")) << line;
    ++podProcesses;
  }
  EXPECT_GE(podProcesses, 2 * 5) << "a runtime manager and a worker at least for each of the "
                                    "five cold starts' pods\n"
                                 << down.output;
  // Stopped in the reverse order of the start.
  EXPECT_LT(down.output.find("admin exit"), down.output.find("frontend exit"));
  EXPECT_LT(down.output.find("frontend exit"), down.output.find("worker exit"));
  EXPECT_LT(down.output.find("worker exit"), down.output.find("runtime-manager exit"));
  EXPECT_LT(down.output.find("runtime-manager exit"), down.output.find("functiontask exit"));
  EXPECT_LT(down.output.find("functiontask exit"), down.output.find("function-repo exit"));
  const auto left = ProcessesOf(dir_.string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
