/*
 * Runs the repository's real HTTP server inside the test process and gives the route tests their
 * helpers. A test sets its tenant and configuration, calls StartServing, and then sends requests
 * that carry the tenant in their headers. Other helpers skip HTTP and read or write etcd directly,
 * to check what a request left there or to prepare versions.
 */
#include "pkg/function-repository/router/api_test_support.h"

#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/storage/function_version.h"
#include "test/support/http/client.h"
#include "test/support/wait/eventually.h"

namespace taskweave::function_repository::router {

// Port 0 lets the system choose a free port. Run blocks, so it has a thread of its own, and the
// wait ends once the engine reports the chosen port; Call needs that port.
void ApiTest::StartServing() {
  RouterOptions o;
  o.logConfigPath = "/nonexistent/log.json";
  o.engine.parts = &test::support::repostore::ProcessParts();
  engine_ = RegHandlers(o);
  serving_ = std::async(std::launch::async, [this] { return engine_->Run("127.0.0.1:0"); });
  ASSERT_TRUE(test::support::Eventually([this] { return engine_->Port() != 0; }));
}

void ApiTest::TearDown() {
  // The engine is null when a test failed before serving. Otherwise the exit is asked for first
  // and the future then waits for Run to return, so the records are cleaned up with no server
  // running.
  if (engine_) {
    engine_->GraceExit();
    (void)serving_.get();
  }
  RecordTest::TearDown();
}

config::Configs ApiTest::FunctionConfig() {
  config::Configs cfg;
  cfg.URN = {"urn", "zone1", ""};
  cfg.RuntimeType = {"python3.9"};
  cfg.Function.LayerMax = 5;
  auto& d = cfg.Function.Default;
  d.DefaultMinInstance = "0";
  d.DefaultMaxInstance = "10";
  d.DefaultConcurrentNum = "100";
  d.MaxInstanceUpperLimit = "1000";
  d.ConcurrentNumUpperLimit = "1000";
  return cfg;
}

ApiTest::Answer ApiTest::Call(std::string_view method, const std::string& path,
                              const std::string& body) {
  return CallWith(method, path, body, {{"Content-Type", "application/json"}});
}

ApiTest::Answer ApiTest::CallWith(std::string_view method, const std::string& path,
                                  const std::string& body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  // Added after the caller's own headers, so every request acts for the fixture's tenant.
  headers.emplace_back("x-business-id", tenant_.BusinessID);
  headers.emplace_back("x-tenant-id", tenant_.TenantID);
  auto r = test::support::http::Fetch(engine_->Port(), method, std::string(kBasePath) + path, body,
                                      headers);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  Answer a{r->status, nlohmann::json(), r->body};
  // Parsing without exceptions turns a body that isn't JSON into a discarded value. The unparsed
  // text stays in the answer for failure messages.
  if (!r->body.empty()) a.body = nlohmann::json::parse(r->body, nullptr, false);
  return a;
}

std::vector<std::string> ApiTest::PublishedKeys(const std::string& kind) {
  // Trigger keys carry the trigger type before the business id, so they need a prefix of their
  // own, and only HTTP triggers are found.
  const std::string prefix =
      kind == "triggers" ? "/zd/triggers/triggerType/HTTP/business/" + tenant_.BusinessID + "/"
                         : "/zd/" + kind + "/business/" + tenant_.BusinessID + "/";
  auto got = test::support::repostore::SharedClient().GetKeys(
      test::support::repostore::Call(), prefix, {common::etcd3::WithPrefix()});
  EXPECT_TRUE(got);
  return got ? *got : std::vector<std::string>{};
}

std::vector<std::string> ApiTest::StoreKeys(const std::string& kind) {
  auto got = test::support::repostore::SharedClient().GetKeys(
      test::support::repostore::Call(), store_.root + "/" + kind, {common::etcd3::WithPrefix()});
  EXPECT_TRUE(got);
  return got ? *got : std::vector<std::string>{};
}

// Stores only the name and version, in one transaction and without the checks or publication of
// the real route.
void ApiTest::AddVersion(const std::string& fn, const std::string& version) {
  ASSERT_TRUE(InTxn([&](storage::Txn& txn) {
    storage::FunctionVersionValue value;
    value.Function.Name = fn;
    value.FunctionVersion.Version = version;
    return storage::FunctionVersionPut(txn, storage::FunctionVersionKeyOf(tenant_, fn, version),
                                       value);
  }));
}

}  // namespace taskweave::function_repository::router
