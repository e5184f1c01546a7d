// scripts/local.sh itself: what `up` prints and forms (every module's base URL, the schedulers'
// tree in etcd), `function` through the admin service with the code uploaded to the object
// store, and its refusals: `up` into a DIR that holds a platform, `down` of a DIR with nothing
// running, a module that fails to start. Runs as root: the runtime managers start runtimes as
// their runtime user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/http/client.h"
#include "test/support/localplatform/local_platform.h"
#include "test/support/process/process.h"

// A named namespace: the file shares a unity batch with the other road tests.
namespace taskweave::test::road::local_sh {

namespace fs = std::filesystem;
namespace http = support::http;
namespace process = support::process;
using namespace std::chrono_literals;
using process::Line;
using process::ShellRun;

std::string Quote(const std::string& s) { return process::ShellQuote(s); }

// Pids of the live processes (not zombies) whose command line names the directory.
std::set<std::string> ProcessesOf(const std::string& dir) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = process::ReadFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmd = process::ReadFile(e.path() / "cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(dir + "/") != std::string::npos) found.insert(pid + " " + cmd);
  }
  return found;
}

uint16_t PortOf(const std::string& url) {
  const auto colon = url.rfind(':');
  if (!url.starts_with("http://127.0.0.1:") || colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

class LocalScript : public support::localplatform::LocalPlatformTest {
 protected:
  LocalScript() : LocalPlatformTest("twlocalsh", TW_SOURCE_DIR, TW_BIN_DIR) {}

  std::string Etcdctl(const std::string& args) {
    return process::Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " " + args).output;
  }

  // One POST of the function's version, retried while the frontend has no bus or faas scheduler
  // yet, or the pool has no Ready pod yet for a second cold start.
  http::Reply Invoke(const std::string& function, const std::string& version,
                     const std::string& body) {
    const std::string target = "/serverless/v1/functions/zd:cn:vqk:0:function:" + function + ":" +
                               version + "/invocations";
    const auto end = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      // A cold start on a busy machine may take more than the client's default 10 s.
      auto client = http::Client::Dial(frontendPort_, nullptr, 60s);
      EXPECT_TRUE(client) << client.error().Text();
      if (!client) return {};
      auto r = (*client)->Do("POST", target, body);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) return {};
      if (r->status == 200 && r->body.find("no bus connected yet") == std::string::npos &&
          r->body.find("no avaiable faas scheduler was found") == std::string::npos) {
        return *r;
      }
      if (std::chrono::steady_clock::now() > end) return *r;
      std::this_thread::sleep_for(200ms);
    }
  }
};

TEST_F(LocalScript, UpPrintsEveryBaseURLFormsTheTreeAndRefusesASecondUp) {
  ShellRun up = Up();
  ASSERT_EQ(up.status, 0) << up.output;
  EXPECT_EQ(Line(up.output, "dir"), dir_.string());
  EXPECT_EQ(up.output.find("worker_manager="), std::string::npos) << up.output;
  // Each base URL answers its module's health route.
  const struct {
    const char* line;
    const char* path;
  } kModules[] = {{"frontend", "/healthz"},      {"admin", "/healthz"}, {"repository", "/healthz"},
                  {"workermanager", "/healthz"}, {"kube", "/api"},      {"objstore", "/"}};
  for (const auto& m : kModules) {
    const std::string url = Line(up.output, m.line);
    const uint16_t port = PortOf(url);
    ASSERT_NE(port, 0) << m.line << "= in\n" << up.output;
    auto r = http::Fetch(port, "GET", m.path, "");
    ASSERT_TRUE(r) << m.line << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200) << m.line << " " << m.path << ": " << r->body;
  }

  // The tree: a domain scheduler that listens, with this node (its local scheduler's address)
  // as its child, and the global scheduler's record of it in etcd.
  std::istringstream records(
      Etcdctl("get --prefix /zd/scheduler/business/vqk/ --print-value-only"));
  int withNode = 0;
  for (std::string value; std::getline(records, value);) {
    if (value.empty()) continue;
    const auto node = nlohmann::json::parse(value, nullptr, false);
    ASSERT_TRUE(node.is_object()) << value;
    EXPECT_GE(node.value("level", 0), 1) << value;
    const std::string address = node.value("address", "");
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << value;
    EXPECT_TRUE(process::PortOpen(std::stoi(address.substr(address.find(':') + 1)))) << value;
    const auto children = node.value("children", nlohmann::json::object());
    if (!children.is_object() || !children.contains("node-1")) continue;
    ++withNode;
    const std::string leaf = children["node-1"].value("address", "");
    EXPECT_TRUE(leaf.starts_with("127.0.0.1:")) << value;
    EXPECT_TRUE(process::PortOpen(std::stoi(leaf.substr(leaf.find(':') + 1)))) << value;
  }
  EXPECT_EQ(withNode, 1) << Etcdctl("get --prefix /zd/scheduler/");

  // A second `up` into the same DIR is refused and starts nothing.
  const auto before = ProcessesOf(dir_.string());
  const std::string env = process::ReadFile(dir_ / "local.env");
  ShellRun again = LocalSh("up " + Quote(dir_.string()));
  EXPECT_NE(again.status, 0) << again.output;
  EXPECT_NE(again.output.find(dir_.string() + " holds a running platform ("), std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("nothing was started"), std::string::npos) << again.output;
  EXPECT_EQ(ProcessesOf(dir_.string()), before);
  EXPECT_EQ(process::ReadFile(dir_ / "local.env"), env);

  // `function` through the admin service: version 1 with one handler, then, for the same name,
  // version 2 with another; each runs its own uploaded code on a pool pod.
  const fs::path code = dir_ / "code" / "fn";
  const struct {
    const char* handler;
    const char* version;
    const char* answer;
  } kVersions[] = {{"echo", "1", "hi"}, {"json-reply", "2", R"({"statusCode":200,"body":"hi"})"}};
  for (const auto& v : kVersions) {
    process::WriteRuntimeCode(code, dir_ / "pids", dir_ / "bin" / "twruntime", v.handler);
    ShellRun put =
        LocalSh("function 0-svc-fn " + Quote(code.string()) + " " + Quote(dir_.string()));
    ASSERT_EQ(put.status, 0) << put.output;
    EXPECT_EQ(put.output, std::string("version=zd:cn:vqk:0:function:0-svc-fn:") + v.version + "\n");
  }
  for (const auto& v : kVersions) {
    http::Reply r = Invoke("0-svc-fn", v.version, "hi");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, v.answer);
    EXPECT_EQ(r.Header("X-Executed-Version"), v.version);
  }
  // The packages are objects of the store's bucket, not the code directory.
  int objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "objstore" / "data"))
    objects += e.is_regular_file() && e.path().string().find("taskweave-code") != std::string::npos;
  EXPECT_GE(objects, 2);

  ShellRun down = LocalSh("down " + Quote(dir_.string()));
  up_ = false;
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_NE(down.output.find("objstore exit status: 0\n"), std::string::npos) << down.output;
  const auto left = ProcessesOf(dir_.string());
  EXPECT_TRUE(left.empty()) << *left.begin();
  // Nothing runs there any more: a second `down` says so and succeeds.
  ShellRun idle = LocalSh("down " + Quote(dir_.string()));
  EXPECT_EQ(idle.status, 0) << idle.output;
  EXPECT_EQ(idle.output,
            "local.sh: nothing is running in " + dir_.string() + "; nothing to stop\n");
}

// A DIR whose platform ended without a `down` (its files are there, none of its modules runs).
TEST_F(LocalScript, UpRefusesADirLeftWithoutDown) {
  fs::create_directories(dir_ / "etcd");
  std::ofstream(dir_ / "modules") << "etcd\n";
  std::ofstream(dir_ / "etcd" / "pid") << "999999999\n";
  ShellRun up = LocalSh("up " + Quote(dir_.string()));
  EXPECT_NE(up.status, 0) << up.output;
  EXPECT_NE(up.output.find("was not stopped (none of its modules runs); nothing was started. "
                           "Clear it first: "),
            std::string::npos)
      << up.output;
  EXPECT_FALSE(fs::exists(dir_ / "keys")) << "nothing was made";
  EXPECT_TRUE(ProcessesOf(dir_.string()).empty());
  // Nothing of it runs: `down` says so, succeeds and clears it.
  ShellRun down = LocalSh("down " + Quote(dir_.string()));
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(down.output,
            "local.sh: nothing is running in " + dir_.string() + "; nothing to stop\n");
  EXPECT_FALSE(fs::exists(dir_ / "modules"));
}

// A DIR where a platform ran and was stopped keeps that platform's data: a second `up` there is
// refused before anything starts (it used to fail half-way, its records taken by the first).
TEST_F(LocalScript, UpRefusesTheDataOfAStoppedPlatform) {
  fs::create_directories(dir_ / "keys");
  fs::create_directories(dir_ / "etcd" / "data");
  ShellRun up = LocalSh("up " + Quote(dir_.string()));
  EXPECT_NE(up.status, 0) << up.output;
  EXPECT_NE(up.output.find("holds the data of a platform that ran there; nothing was started. "
                           "Start a new one in another DIR"),
            std::string::npos)
      << up.output;
  EXPECT_FALSE(fs::exists(dir_ / "modules")) << "nothing was made";
  EXPECT_TRUE(ProcessesOf(dir_.string()).empty());
}

// The worker manager fails at its start: `up` shows its last lines, stops what it started and
// fails; nothing of the platform is left running.
TEST_F(LocalScript, AModuleThatFailsToStartStopsWhatUpStarted) {
  const fs::path bin = dir_.string() + "-bin";
  fs::remove_all(bin);
  fs::create_directories(bin);
  for (const auto& e : fs::directory_iterator(TW_BIN_DIR)) {
    if (e.path().filename() != "taskweave") fs::create_symlink(e.path(), bin / e.path().filename());
  }
  std::ofstream(bin / "taskweave")
      << "#!/bin/sh\n"
         "case \" $* \" in *\" --module worker-manager \"*)\n"
         "  echo 'worker-manager: cannot start: no such pool (a fault of the test)' >&2\n"
         "  exit 3 ;;\n"
         "esac\n"
         "exec "
      << Quote(std::string(TW_BIN_DIR) + "/taskweave") << " \"$@\"\n";
  fs::permissions(bin / "taskweave", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  ShellRun up = process::Shell("TW_BIN=" + Quote(bin.string()) + " " +
                               Quote(std::string(TW_SOURCE_DIR) + "/scripts/local.sh") + " up " +
                               Quote(dir_.string()));
  up_ = fs::exists(dir_ / "modules");
  fs::remove_all(bin);
  EXPECT_NE(up.status, 0) << up.output;
  EXPECT_NE(up.output.find("---- " + dir_.string() +
                           "/worker-manager/output (last lines)\n"
                           "worker-manager: cannot start: no such pool (a fault of the test)\n"),
            std::string::npos)
      << up.output;
  EXPECT_NE(up.output.find("local.sh: worker-manager health route: worker-manager ended (exit "
                           "status 3); its last lines are above"),
            std::string::npos)
      << up.output;
  for (const char* module : {"twkube", "frontend", "worker", "runtime-manager", "functiontask",
                             "function-repo", "objstore"}) {
    EXPECT_NE(up.output.find(std::string(module) + " exit status: 0\n"), std::string::npos)
        << module << " in\n"
        << up.output;
  }
  EXPECT_FALSE(fs::exists(dir_ / "modules")) << up.output;
  up_ = fs::exists(dir_ / "modules");
  const auto left = ProcessesOf(dir_.string());
  EXPECT_TRUE(left.empty()) << *left.begin();
}

// POOLS starts a pool per size; a function of another size is refused naming the sizes.
class LocalScriptPools : public support::localplatform::LocalPlatformTest {
 protected:
  LocalScriptPools()
      : LocalPlatformTest("twlocalpools", TW_SOURCE_DIR, TW_BIN_DIR,
                          "POOLS=500x500,1000x2048 POOL_SIZE=1") {}
};

TEST_F(LocalScriptPools, StartsAPoolPerSizeAndNamesThemToOtherSizes) {
  ShellRun up = Up();
  ASSERT_EQ(up.status, 0) << up.output;
  const uint16_t kube = PortOf(Line(up.output, "kube"));
  auto pods = http::Fetch(kube, "GET", "/api/v1/pods?labelSelector=isPoolPod%3Dtrue", "");
  ASSERT_TRUE(pods) << pods.error().Text();
  std::set<std::string> pools;
  const auto items = nlohmann::json::parse(pods->body)["items"];
  for (const auto& pod : items) {
    const std::string name = pod["metadata"].value("name", "");
    pools.insert(name.substr(0, name.rfind('-')));
  }
  EXPECT_EQ(pools, (std::set<std::string>{"local-500-500-posix-custom-runtime",
                                          "local2-1000-2048-posix-custom-runtime"}));
  const fs::path code = dir_ / "code" / "sized";
  process::WriteRuntimeCode(code, dir_ / "pids", dir_ / "bin" / "twruntime", "echo");
  const struct {
    const char* name;
    int cpu, memory;
    std::string answer;
  } kCases[] = {
      {"0-svc-big", 1000, 2048, "sized"},
      {"0-svc-odd", 700, 700,
       "no pool has its size, cpu 700 and memory 700 (the pools: 500/500 1000/2048)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json body = {{"name", c.name},
                                 {"runtime", "posix-custom-runtime"},
                                 {"cpu", c.cpu},
                                 {"memory", c.memory},
                                 {"timeout", 60},
                                 {"storageType", "local"},
                                 {"codePath", code.string()}};
    ShellRun made = LocalSh("admin -H 'x-storage-type: local' POST /serverless/v1/functions " +
                            Quote(body.dump()) + " " + Quote(dir_.string()));
    ASSERT_EQ(made.status, 0) << made.output;
    http::Reply r;
    const auto end = std::chrono::steady_clock::now() + 60s;
    do {
      auto got =
          http::Fetch(frontendPort_, "POST",
                      "/serverless/v1/functions/zd:cn:vqk:0:function:" + std::string(c.name) +
                          ":$latest/invocations",
                      "sized");
      ASSERT_TRUE(got) << got.error().Text();
      r = *got;
    } while ((r.body.find("no bus connected yet") != std::string::npos ||
              r.body.find("no avaiable faas scheduler was found") != std::string::npos) &&
             std::chrono::steady_clock::now() < end);
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.status << " " << r.body;
  }
}

}  // namespace taskweave::test::road::local_sh
