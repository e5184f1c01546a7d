// A fixture of the REST API tests: the module's route table served on a free port over the
// test's own store (rs::RecordTest), requests with the tenant's headers and their decoded
// answers, and function versions written straight into the store.
#pragma once

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/server/server.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::router {

class ApiTest : public test::support::repostore::RecordTest {
 protected:
  struct Answer {
    int status = 0;
    nlohmann::json body;  // null when the reply has no body or is no JSON
    std::string raw;
  };

  // A configuration whose function defaults and limits let function requests pass.
  static config::Configs FunctionConfig();
  // Serves the route table; call after the configuration is set.
  void StartServing();
  void TearDown() override;

  // method on "/function-repository/v1" + path with the tenant's headers.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = {});
  // The same with a Content-Type of the caller and more headers.
  Answer CallWith(std::string_view method, const std::string& path, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers);
  // Writes a bare version record of the function.
  void AddVersion(const std::string& functionName, const std::string& version);
  // The keys of the tenant's publications of a kind ("functions", "aliases", "triggers" of type
  // HTTP, "functionchains"), and of the test store's records of a kind ("" for all).
  std::vector<std::string> PublishedKeys(const std::string& kind);
  std::vector<std::string> StoreKeys(const std::string& kind = "");

  std::unique_ptr<server::Engine> engine_;
  std::future<Status> serving_;
};

}  // namespace taskweave::function_repository::router
