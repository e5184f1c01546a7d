// The admin's frontend client: a tenant's synchronous invocation is sent to the frontend's
// invocation route, addressed by the function's URN. The running admin makes one at its start and
// only reads it afterwards; Invoke may be called from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/admin/config/config.h"
#include "pkg/admin/model/model.h"
#include "pkg/admin/model/relay.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::service::accessor {

// The function URN the frontend addresses: "zd:cn:B:T[@P]:function:N[:V]".
std::string FunctionURN(const model::Header& header, std::string_view name,
                        std::string_view version);

// Errors carry the admin code (130500 for a transport failure or an answer that is no coded
// error) and message.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<model::InvokeResponse> Invoke(const model::InvokeRequest& request) = 0;
  // Sends a signal to an instance ("/posix/instance/kill", the trace id header only).
  virtual Result<model::FunctionInstanceKillSignalResponse> Kill(
      const model::FunctionInstanceKillSignalRequest& request) = 0;
  // One instance's status; a status other than 200 is an error coded with that status and
  // carrying the reply's text.
  virtual Result<model::QueryInstanceInfoResponse> QueryInstanceInfo(
      const model::QueryInstanceInfoRequest& request) = 0;
};

class functionAccessor : public Interface {
 public:
  functionAccessor(std::shared_ptr<common::httpclient::HTTPClient> c, std::string baseURL)
      : c_(std::move(c)), baseURL_(std::move(baseURL)) {}
  Result<model::InvokeResponse> Invoke(const model::InvokeRequest& request) override;
  Result<model::FunctionInstanceKillSignalResponse> Kill(
      const model::FunctionInstanceKillSignalRequest& request) override;
  Result<model::QueryInstanceInfoResponse> QueryInstanceInfo(
      const model::QueryInstanceInfoRequest& request) override;

 private:
  std::shared_ptr<common::httpclient::HTTPClient> c_;
  std::string baseURL_;
};

// Makes a client from the "function_accessor" section (time-out, the mutual TLS settings when
// on, base URL = addr + api_version).
std::shared_ptr<Interface> New(const config::Config& cfg);
// The running admin's client: set by its start (when a frontend is configured), cleared by its
// stop; null outside.
Interface* Get();
// Replaces the client Get answers (the admin's start and stop; tests); returns the one it
// replaced.
std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> client);

}  // namespace taskweave::admin::service::accessor
