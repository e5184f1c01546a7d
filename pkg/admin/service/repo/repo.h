// The admin's function repository client: every function, version and service operation is
// forwarded over HTTP to the repository, with the caller's identity in four headers. Errors
// carry the admin code and message: 130500 for a transport failure or a reply that cannot be
// read, else the repository's own code. The running admin makes one at its start and only reads it
// afterwards; every operation may be called from any number of threads. The client outlives
// the calls in flight, their completions included.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/admin/config/config.h"
#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/model/function.h"
#include "pkg/admin/model/relay.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::service::repo {

// One relayed repository operation: the method, the path after the base URL (":name" segments
// filled with the request's values of that name, each percent-encoded as one segment) and the
// line its failure is logged with (error text, trace id).
struct Operation {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  std::string_view failure;
};

// The alias, layer and trigger operations.
namespace ops {
inline constexpr Operation kCreateAlias{"CreateAlias", "POST", "/functions/:urn/aliases",
                                        "failed to create alias, err: %s, traceID: %s"};
inline constexpr Operation kGetAliases{"GetAliases", "GET", "/functions/:urn/aliases",
                                       "failed to get aliases, err: %s, traceID: %s"};
inline constexpr Operation kGetAlias{"GetAlias", "GET", "/functions/:urn/aliases/:name",
                                     "failed to get alias, err: %s, traceID: %s"};
inline constexpr Operation kUpdateAlias{"UpdateAlias", "PUT", "/functions/:urn/aliases/:name",
                                        "failed to update alias, err: %s, traceID: %s"};
inline constexpr Operation kDeleteAlias{"DeleteAlias", "DELETE", "/functions/:urn/aliases/:name",
                                        "failed to delete alias, err: %s, traceID: %s"};
inline constexpr Operation kCreateLayer{"CreateLayer", "POST", "/layers/:name/versions",
                                        "failed to create layers, err: %s, traceID: %s"};
inline constexpr Operation kGetLayers{"GetLayers", "GET", "/layers",
                                      "failed to get layers, err: %s, traceID: %s"};
inline constexpr Operation kGetLayerVersion{"GetLayerVersion", "GET",
                                            "/layers/:name/versions/:version",
                                            "failed to get layer version, err: %s, traceID: %s"};
inline constexpr Operation kGetLayerVersionList{
    "GetLayerVersionList", "GET", "/layers/:name/versions",
    "failed to get layer version list, err: %s, traceID: %s"};
inline constexpr Operation kDeleteLayer{"DeleteLayer", "DELETE", "/layers/:name",
                                        "failed to delete layer, err: %s, traceID: %s"};
inline constexpr Operation kDeleteLayerVersion{
    "DeleteLayerVersion", "DELETE", "/layers/:name/versions/:version",
    "failed to delete layer version, err: %s, traceID: %s"};
inline constexpr Operation kUpdateLayer{"UpdateLayer", "POST", "/layers/update/:name",
                                        "failed to update layer, err: %s, traceID: %s"};
inline constexpr Operation kCreateTrigger{"CreateTrigger", "POST", "/triggers",
                                          "failed to create trigger, err: %s, traceID: %s"};
inline constexpr Operation kGetTriggerList{"GetTriggerList", "GET", "/triggers",
                                           "failed to get trigger list, err: %s, traceID: %s"};
inline constexpr Operation kDeleteTriggerList{
    "DeleteTriggerList", "DELETE", "/triggers/function/:funcID",
    "failed to delete trigger list, err: %s, traceID: %s"};
inline constexpr Operation kGetTrigger{"GetTrigger", "GET", "/triggers/:id",
                                       "failed to get trigger, err: %s, traceID: %s"};
inline constexpr Operation kDeleteTrigger{"DeleteTrigger", "DELETE", "/triggers/:id",
                                          "failed to delete trigger, err: %s, traceID: %s"};
}  // namespace ops

// The values of one relayed call.
struct RelayRequest {
  model::Header Head;
  std::map<std::string, std::string, std::less<>> path;  // by the ":name" of the path
  std::map<std::string, std::string> query;              // empty values are not sent
  std::optional<std::string> body;                       // JSON text
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<model::GetFunctionResponse> CreateFunction(
      const model::CreateFunctionRequest& r) = 0;
  virtual Result<model::DeleteFunctionResponse> DeleteFunction(
      const model::DeleteFunctionRequest& r) = 0;
  virtual Result<model::GetFunctionResponse> GetFunction(const model::GetFunctionRequest& r) = 0;
  virtual Result<model::GetFunctionListResponse> GetFunctionList(
      const model::GetFunctionListRequest& r) = 0;
  virtual Result<model::GetFunctionVersionsResponse> GetFunctionVersions(
      const model::GetFunctionVersionsRequest& r) = 0;
  virtual Result<model::GetServiceResponse> GetService(const model::GetServiceRequest& r) = 0;
  virtual Result<model::GetFunctionResponse> PublishFunction(
      const model::PublishFunctionRequest& r) = 0;
  virtual Result<model::GetFunctionResponse> UpdateFunction(
      const model::UpdateFunctionRequest& r) = 0;
  // Sends the package stream registered under FileID; none: "can not find this stream"
  // (130400) and nothing is sent.
  virtual Result<model::GetFunctionResponse> UploadFunction(
      const model::UploadFunctionRequest& r) = 0;
  // As UploadFunction and DeleteFunction, without waiting (for the package to pass, for the
  // answer): `done` runs once with the result, on the HTTP client's transfer thread (on this
  // one when nothing could be sent), and must not wait there. By default: the waiting call,
  // then `done` on this thread.
  using UploadDone = std::function<void(Result<model::GetFunctionResponse>)>;
  using DeleteDone = std::function<void(Result<model::DeleteFunctionResponse>)>;
  virtual void UploadFunctionAsync(const model::UploadFunctionRequest& r, UploadDone done) {
    done(UploadFunction(r));
  }
  virtual void DeleteFunctionAsync(const model::DeleteFunctionRequest& r, DeleteDone done) {
    done(DeleteFunction(r));
  }
  // Sends one relayed operation; its 200 reply body as it came (one JSON value).
  virtual Result<model::RawResponse> Relay(const Operation& op, const RelayRequest& r) = 0;
};

// A reply read into its record: status 200 decodes the body (its envelope's code is not
// looked at); any other status is the coded error of its body, or 130500 when it has none.
Status parseResponse(model::GetFunctionResponse& target, const common::httpclient::Response& reply);
Status parseResponse(model::CommonResult& target, const common::httpclient::Response& reply);
// The error of a reply other than 200.
Error parseErrorResponse(const common::httpclient::Response& reply);

class functionRepo : public Interface {
 public:
  // streams: where the uploads' package streams are taken from; it outlives the client.
  functionRepo(std::shared_ptr<common::httpclient::HTTPClient> c, std::string baseURL,
               fileutil::StreamRegistry& streams)
      : c_(std::move(c)), baseURL_(std::move(baseURL)), streams_(streams) {}

  Result<model::GetFunctionResponse> CreateFunction(const model::CreateFunctionRequest& r) override;
  Result<model::DeleteFunctionResponse> DeleteFunction(
      const model::DeleteFunctionRequest& r) override;
  Result<model::GetFunctionResponse> GetFunction(const model::GetFunctionRequest& r) override;
  Result<model::GetFunctionListResponse> GetFunctionList(
      const model::GetFunctionListRequest& r) override;
  Result<model::GetFunctionVersionsResponse> GetFunctionVersions(
      const model::GetFunctionVersionsRequest& r) override;
  Result<model::GetServiceResponse> GetService(const model::GetServiceRequest& r) override;
  Result<model::GetFunctionResponse> PublishFunction(
      const model::PublishFunctionRequest& r) override;
  Result<model::GetFunctionResponse> UpdateFunction(const model::UpdateFunctionRequest& r) override;
  Result<model::GetFunctionResponse> UploadFunction(const model::UploadFunctionRequest& r) override;
  void UploadFunctionAsync(const model::UploadFunctionRequest& r, UploadDone done) override;
  void DeleteFunctionAsync(const model::DeleteFunctionRequest& r, DeleteDone done) override;
  Result<model::RawResponse> Relay(const Operation& op, const RelayRequest& r) override;

 private:
  // The frame: identity headers, the options, one call; a transport failure is 130500.
  Result<common::httpclient::Response> Call(const model::Header& head, std::string_view method,
                                            const std::string& path,
                                            std::vector<common::httpclient::Option> options,
                                            std::string_view failure);
  // As Call, the reply (or the failure) going to `done`.
  void CallAsync(const model::Header& head, std::string_view method, const std::string& path,
                 std::vector<common::httpclient::Option> options, std::string_view failure,
                 common::httpclient::HTTPClient::Done done);
  std::shared_ptr<common::httpclient::HTTPClient> c_;
  std::string baseURL_;
  fileutil::StreamRegistry& streams_;
};

// Makes a client from the "function_repo" section (time-out, the mutual TLS settings when on,
// base URL = addr + api_version), taking the uploads' streams from streams.
std::shared_ptr<Interface> New(const config::Config& cfg, fileutil::StreamRegistry& streams);
// The running admin's client: set by its start, cleared by its stop; null outside.
Interface* Get();
// Replaces the client Get answers (the admin's start and stop; tests, before serving); returns
// the one it replaced.
std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> client);

}  // namespace taskweave::admin::service::repo
