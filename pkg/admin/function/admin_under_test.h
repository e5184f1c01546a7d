// The admin's router with the function handlers (and any others given) on a real server on
// 127.0.0.1, its identity layer vouching for a few apps, and a client that signs each request
// as an app does. The handlers' services are the clients the test installs process-wide.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pkg/admin/config/config.h"
#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/handlers.h"
#include "pkg/admin/router/formfile.h"
#include "pkg/admin/router/layers.h"
#include "pkg/admin/router/router.h"
#include "pkg/admin/router/services.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/timeutil/timeutil.h"
#include "test/support/http/client.h"

namespace taskweave::admin::function {

// The clients a test installs process-wide (SetForTest and SetOwnersForTest), read at each
// call, and the rules of a 30-second write time-out. It lives as long as the process.
inline const router::Services& TestServices() {
  class Installed final : public router::Services {
   public:
    Installed() { validator::InitValidator(rules_, 30); }
    service::repo::Interface* Repo() const override { return service::repo::Get(); }
    service::accessor::Interface* Accessor() const override { return service::accessor::Get(); }
    service::logger::Interface* Logs() const override { return service::logger::Get(); }
    service::metrics::Interface* Metrics() const override { return service::metrics::Get(); }
    service::instancemanager::Interface* Instances() const override {
      return service::instancemanager::Get();
    }
    service::instancemanager::InstanceOwners* Owners() const override {
      return service::instancemanager::Owners();
    }
    const validator::Validator& Rules() const override { return rules_; }

   private:
    validator::Validator rules_;
  };
  static const Installed services;
  return services;
}

class AdminUnderTest {
 public:
  // extra: handlers of other route groups beside the function handlers; executor and uploads:
  // where the chains and the uploads' chains run (none: executors of its own, of 32 threads).
  explicit AdminUnderTest(const router::Handlers& extra = {},
                          common::concurrency::ElasticExecutor* executor = nullptr,
                          common::concurrency::ElasticExecutor* uploads = nullptr) {
    cfg_.CLIVersion = "1";
    cfg_.Serving.WriteTimeout = 30;
    auto apps = std::make_shared<config::Credentials>();
    // app "a": business B, tenant T; app "p": with product P; app "none": no privilege.
    apps->Add({"a", common::utils::SecretBuffer("ka"), "T", "B", "", "1111"});
    apps->Add({"p", common::utils::SecretBuffer("kp"), "T", "B", "P", "1111"});
    apps->Add({"none", common::utils::SecretBuffer("kn"), "T", "B", "", "0000"});
    cfg_.Apps = std::move(apps);
    router::Frame frame;
    frame.config = &cfg_;
    frame.nowMillis = common::timeutil::NowUnixMillisecond;
    frame.streams = &fileutil::ProcessStreams();
    // Chains off the I/O threads, as in the process: the upload routes read their body there.
    frame.executor = executor != nullptr ? executor : &requests_;
    frame.uploads = uploads != nullptr ? uploads : &uploads_;
    executors_ = {frame.executor, frame.uploads};
    auto engine =
        std::make_shared<common::httpserver::Router>(common::httpserver::RouterProfile::kRest);
    engine->Use(router::Recovery());
    router::Handlers handlers = Handlers(TestServices());
    for (const auto& [name, h] : extra) handlers[name] = h;
    router::Init(*engine, frame, handlers);
    common::httpserver::ServerOptions so;
    so.address = "127.0.0.1";
    so.ioThreads = 2;
    so.maxBodyBytes = 320u << 20;
    auto server = common::httpserver::Server::Create(
        std::move(so), std::shared_ptr<const common::httpserver::Router>(engine));
    if (server && (*server)->Start()) server_ = std::move(*server);
  }
  ~AdminUnderTest() { Stop(std::chrono::milliseconds(500)); }
  // Stops the server (see Server::Stop); later calls do nothing.
  bool Stop(std::chrono::milliseconds drain) { return !server_ || server_->Stop(drain); }
  bool Up() const { return server_ != nullptr; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  std::uint16_t Port() const { return server_->Port(); }

  // Waits until no chain runs on the executors and no upload is under way (a handler may go on
  // after its caller has gone), so that a test may replace the clients the handlers use.
  void WaitIdle() const {
    auto idle = [](const common::concurrency::ElasticExecutor* e) {
      return e->Queued() == 0 && e->IdleThreads() == e->Threads();
    };
    for (int i = 0; i < 3000; ++i) {
      if (idle(executors_[0]) && idle(executors_[1]) && router::LiveUploads() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The headers of a request signed as the app (secret "k" + the app id), with its trace id.
  test::support::http::Headers Signed(const std::string& app, const std::string& method,
                                      const std::string& path, const std::string& query,
                                      const std::string& body,
                                      test::support::http::Headers headers = {}) {
    const std::string ts = std::to_string(common::timeutil::NowUnixMillisecond());
    std::string contentType, digest;
    for (const auto& [k, v] : headers) {
      if (k == "Content-Type") contentType = v;
      if (k == "X-File-Digest") digest = v;
    }
    const std::string_view signedBody =
        common::adminhttputil::SignedBody(contentType, body, digest);
    auto sig = common::adminhttputil::Sign({method, common::adminhttputil::NormalizePath(path),
                                            query, signedBody, app, "k" + app, ts});
    headers.emplace_back("authorization", common::adminhttputil::AuthorizationValue(
                                              app, ts, sig ? *sig : std::string(), ""));
    headers.emplace_back("X-Trace-ID", "trace-1");
    return headers;
  }

  // Sends a request signed as the app.
  Result<test::support::http::Reply> Send(const std::string& app, const std::string& method,
                                          const std::string& path, const std::string& query = "",
                                          const std::string& body = "",
                                          test::support::http::Headers headers = {}) {
    headers = Signed(app, method, path, query, body, std::move(headers));
    // Generous: sanitizer builds are slow.
    auto conn =
        test::support::http::Client::Dial(server_->Port(), nullptr, std::chrono::seconds(60));
    if (!conn) return Fail(conn.error());
    return (*conn)->Do(method, path + (query.empty() ? "" : "?" + query), body, headers);
  }

 private:
  config::Config cfg_;
  common::concurrency::ElasticExecutor requests_{{.maxThreads = 32}};
  common::concurrency::ElasticExecutor uploads_{{.maxThreads = 32}};
  std::array<const common::concurrency::ElasticExecutor*, 2> executors_{};
  std::unique_ptr<common::httpserver::Server> server_;
};

}  // namespace taskweave::admin::function
