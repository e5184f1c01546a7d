// The fass-trigger module against a loopback stand-in of the frontend: `taskweave --module
// fass-trigger` with its variables, and the time-out through the in-process seam.
#include "cmd/faas-trigger/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "test/support/logging/log_capture.h"

extern char** environ;

namespace taskweave::cmd::faas_trigger::process {
namespace {

namespace httpserver = common::httpserver;
using namespace std::chrono_literals;

// Records each invocation and answers with the set status (or holds it until released).
class FakeFrontend {
 public:
  // One received request, copied out of the server's buffers so that it can be read after the
  // handler has returned.
  struct Seen {
    std::string target, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  // Sets no port, so tests must take the real one from Address(). The handler records the request
  // before it answers or holds it, which makes a held request visible in Requests() too.
  FakeFrontend() {
    auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
    router->HandleAsync("POST", "/serverless/v1/functions/{urn}/invocations",
                        [this](httpserver::Request& req, httpserver::Responder responder) {
                          Seen s;
                          s.target = std::string(req.target);
                          s.body = std::string(req.body);
                          for (const auto& h : req.headers) {
                            std::string n(h.name);
                            // Header names are case-insensitive in HTTP; folding them lets the
                            // tests look up "x-trace-id" however the client spelled it.
                            for (char& c : n) c = static_cast<char>(std::tolower(c));
                            s.headers[n] = std::string(h.value);
                          }
                          // Held until the handler returns, so a status or hold set by the test
                          // applies to a whole request, never to half of one.
                          std::unique_lock lock(mu_);
                          seen_.push_back(std::move(s));
                          if (hold_) {
                            // Keeping the responder without sending leaves the client waiting,
                            // which is how the time-out is provoked.
                            held_.push_back(std::move(responder));
                            return;
                          }
                          responder.Reply().status = status_;
                          responder.Send();
                        });
    httpserver::ServerOptions o;
    o.address = "127.0.0.1";
    server_ = std::move(*httpserver::Server::Create(o, router));
    EXPECT_TRUE(server_->Start());
  }
  // Held responders are dropped before the server stops. The inner scope releases the lock first,
  // so a handler still waiting for it can finish during the stop.
  ~FakeFrontend() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    server_->Stop(1s);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  void SetStatus(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  // Affects requests that arrive from now on, so call it before the module is run.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Returns a copy, so the caller can read it without the lock while the server goes on recording.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards the records, the held responders, the status and the hold flag, which the test thread
  // and the server's handlers share.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<httpserver::Responder> held_;
  int status_ = 200;
  bool hold_ = false;
  // Declared last and therefore destroyed first, while the members its handler uses still exist.
  std::unique_ptr<httpserver::Server> server_;
};

// A status of -1 means that the module could not be spawned or did not exit normally, for example
// because a signal ended it.
struct ModuleRun {
  int exitStatus = -1;
  std::string output;
};

// Runs the module with exactly these variables; its output is collected.
ModuleRun RunModule(const std::map<std::string, std::string>& vars) {
  const auto out = std::filesystem::temp_directory_path() /
                   ("fass-trigger-" + std::to_string(::getpid()) + ".out");
  // The child gets this list in place of the test's own environment, so a trigger variable set in
  // the developer's shell cannot change a case.
  std::vector<std::string> envStore{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : vars) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into envStore's strings, so they are taken only after the last push_back; a
  // later one could move the strings. The list must end with a null pointer.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = TASKWEAVE_BINARY, flag = "--module", module = "fass-trigger";
  char* argv[] = {bin.data(), flag.data(), module.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after the open above, so stderr joins stdout in the same file. In the other order it
  // would go to the test's own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ModuleRun r;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  std::filesystem::remove(out);
  return r;
}

constexpr std::string_view kURN = "zd:cn:vqk:t1:function:0-svc-fn:$latest";

TEST(FaasTrigger, SendsOneInvocationWithItsVariables) {
  FakeFrontend fe;
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool sent;
    std::string logged;
  } cases[] = {
      {"all variables",
       {{"FRONTEND_SERVICE_URL", fe.Address()},
        {"X_Function_Urn", std::string(kURN)},
        {"X_Event_Source_Id", "cron-src"},
        {"X_Trigger_Name", "nightly"},
        {"X_Trigger_Payload", R"({"k":1})"},
        {"X_Trace_ID", "trace-7"},
        {"X_State_Key", "s1"}},
       true,
       "Succeed to invoke function"},
      {"optional ones unset or empty",
       {{"FRONTEND_SERVICE_URL", fe.Address()},
        {"X_Function_Urn", std::string(kURN)},
        {"X_Event_Source_Id", "cron-src"},
        {"X_Trigger_Name", "nightly"},
        {"X_State_Key", ""}},
       true,
       "Succeed to invoke function"},
      {"only the frontend",
       {{"FRONTEND_SERVICE_URL", fe.Address()}},
       false,
       "failed to get ENV 'X_Function_Urn'"},
      {"empty name counts as unset",
       {{"FRONTEND_SERVICE_URL", fe.Address()},
        {"X_Function_Urn", std::string(kURN)},
        {"X_Event_Source_Id", "cron-src"},
        {"X_Trigger_Name", ""}},
       false,
       "failed to get ENV 'X_Trigger_Name'"},
  };
  // One frontend serves all cases and its records add up, so each case is checked by growth: one
  // more request if it sends, none if a variable is missing.
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleRun r = RunModule(c.vars);
    EXPECT_EQ(r.exitStatus, c.sent ? 0 : 1);  // a missing variable fails the start
    EXPECT_NE(r.output.find(c.logged), std::string::npos) << r.output;
    auto seen = fe.Requests();
    ASSERT_EQ(seen.size(), before + (c.sent ? 1 : 0));
    before = seen.size();
    if (!c.sent) continue;
    const auto& s = seen.back();
    // "<absent>" keeps a missing header apart from an empty one, a difference that the state key
    // and trace id checks below depend on.
    auto h = [&](const std::string& n) {
      auto it = s.headers.find(n);
      return it == s.headers.end() ? std::string("<absent>") : it->second;
    };
    // The function name goes into the path as it is, with its colons and "$" unescaped.
    EXPECT_EQ(s.target, "/serverless/v1/functions/" + std::string(kURN) + "/invocations");
    EXPECT_EQ(h("host"), fe.Address());
    EXPECT_EQ(h("x-event-source-id"), "cron-src");
    EXPECT_EQ(h("event-trigger"), "nightly");
    EXPECT_EQ(h("event-type"), "application/json");
    const std::string id = h("event-id");
    // 10 bytes make 80 bits, which at 6 bits per character need 14 characters without padding.
    EXPECT_EQ(id.size(), 14u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    // Checks that the time is given in UTC whatever the zone of the machine.
    EXPECT_TRUE(h("event-time").ends_with(" +0000 UTC")) << h("event-time");
    if (c.vars.count("X_Trigger_Payload")) {
      EXPECT_EQ(s.body, R"({"k":1})");
      EXPECT_EQ(h("x-trace-id"), "trace-7");
      EXPECT_EQ(h("x-state-key"), "s1");
    } else {
      EXPECT_EQ(s.body, "");
      EXPECT_EQ(h("x-trace-id"), "");
      EXPECT_EQ(h("x-state-key"), "<absent>");
    }
  }
  // Two firings never share an event id.
  auto seen = fe.Requests();
  // Indexes 0 and 1 are the two cases that send; the other two leave no record.
  EXPECT_NE(seen[0].headers["event-id"], seen[1].headers["event-id"]);

  // A refused invocation is only logged, so the module still exits with 0 and the code shows in
  // its output alone.
  fe.SetStatus(503);
  ModuleRun failed = RunModule(cases[0].vars);
  EXPECT_EQ(failed.exitStatus, 0);
  EXPECT_NE(failed.output.find("responseCode: 503"), std::string::npos) << failed.output;
}

// Calls RunFaasTrigger in this process, because the shorter time-out can be set only through
// TriggerOptions and the log is captured here.
TEST(FaasTrigger, TimeOutIsLogged) {
  FakeFrontend fe;
  fe.Hold();
  const std::map<std::string, std::string> vars{{"FRONTEND_SERVICE_URL", fe.Address()},
                                                {"X_Function_Urn", std::string(kURN)},
                                                {"X_Event_Source_Id", "s"},
                                                {"X_Trigger_Name", "t"}};
  test::support::logging::LogCapture logs;
  TriggerOptions o;
  // Returns null for a name not in the map, as std::getenv does. The returned pointers stay valid
  // because `vars` outlives the call and is not changed.
  o.getenv = [&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  RunFaasTrigger(o);
  // The bound lies between the 300 ms set here and the 15 s default, so it fails if the option is
  // not passed on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(logs.Count("failed to invoke function " + std::string(kURN) + ": "), 1) << logs.Text();
  // A single record shows that the timed-out request was not sent again.
  EXPECT_EQ(fe.Requests().size(), 1u);
}

}  // namespace
}  // namespace taskweave::cmd::faas_trigger::process
