/*
 * Turns the admin's invoke, kill and status requests into HTTP calls to the frontend, over one
 * shared HTTP client and a base URL fixed at construction. The three calls follow one path: send,
 * turn a transport failure into the internal error code, hand back the body of a 200, and make an
 * error of any other status. Invoke and Kill take that error's code from the reply body, while
 * QueryInstanceInfo takes the HTTP status itself. The process-wide client sits in a slot that is
 * filled through SetForTest and read through Get.
 */
#include "pkg/admin/service/accessor/accessor.h"

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/service/client/client.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::service::accessor {
namespace {

namespace hc = common::httpclient;

// Empty until SetForTest stores a client; New does not register what it makes.
client::ProcessSlot<Interface> slot;

}  // namespace

// Business b1, tenant t1, product p1, name f and version 2 give "zd:cn:b1:t1@p1:function:f:2";
// without product and version it is "zd:cn:b1:t1:function:f". The parts are joined as they are,
// with no escaping here.
std::string FunctionURN(const model::Header& header, std::string_view name,
                        std::string_view version) {
  std::string urn = "zd:cn:";
  urn += header.BusinessID;
  urn += ':';
  urn += header.TenantID;
  if (!header.ProductID.empty()) {
    urn += '@';
    urn += header.ProductID;
  }
  urn += ":function:";
  urn += name;
  if (!version.empty()) {
    urn += ':';
    urn += version;
  }
  return urn;
}

Result<model::InvokeResponse> functionAccessor::Invoke(const model::InvokeRequest& request) {
  auto& log = common::logger::GetLogger();
  std::string body;
  // The request body is already JSON text, so it is appended raw instead of being marshalled as a
  // string.
  common::jsoncodec::AppendRaw(body, request.Body.text);
  // Only the trace id is taken from the request's Head; the tenant is not sent as a header, so the
  // URN in the path has to identify the function fully.
  std::vector<hc::Option> options{hc::WithHeaders({{"X-Trace-ID", request.Head.TraceID},
                                                   {"X-Log-Type", request.LogType},
                                                   {"X-State-Key", request.StateKey},
                                                   {"X-Node-Label", request.NodeLabel}}),
                                  hc::WithBody(std::move(body))};
  auto rsp = c_->Do(
      "POST", baseURL_ + "/functions/" + model::PathSegment(request.URN) + "/invocations", options);
  if (!rsp) {
    log.Errorf("failed to invoke function, err: %s, traceID: %s", rsp.error().Text(),
               request.Head.TraceID);
    return Fail(innererr::Error(innererr::kInternalError, rsp.error().Text()).AsError());
  }
  if (rsp->GetStatusCode() == 200) {
    // The body is passed on without the JSON check that Kill and QueryInstanceInfo get from
    // RawBody, so a function may answer with any bytes.
    return model::InvokeResponse{rsp->GetBody(), rsp->GetHeader("X-Log-Result")};
  }
  // CodedError gives its error a code on every path, which is why the code can be dereferenced
  // without a test.
  Error err = client::CodedError(rsp->GetBody());
  log.Errorf("parsed invoke error response, code: %d, msg: %s, traceID: %s", *err.Code(),
             err.Text(), request.Head.TraceID);
  return Fail(std::move(err));
}

Result<model::FunctionInstanceKillSignalResponse> functionAccessor::Kill(
    const model::FunctionInstanceKillSignalRequest& request) {
  auto& log = common::logger::GetLogger();
  auto rsp = c_->Do("POST", baseURL_ + "/posix/instance/kill",
                    {hc::WithHeaders({{"X-Trace-ID", request.Head.TraceID}}),
                     hc::WithBody(common::jsoncodec::Marshal(request))});
  if (!rsp) {
    log.Errorf("failed to kill instance, err: %s, traceID: %s", rsp.error().Text(),
               request.Head.TraceID);
    return Fail(innererr::Error(innererr::kInternalError, rsp.error().Text()).AsError());
  }
  // A 200 can still fail here: RawBody rejects a body that is not one JSON value.
  if (rsp->GetStatusCode() == 200) return client::RawBody(*rsp);
  Error err = client::CodedError(rsp->GetBody());
  log.Errorf("parsed signal error response, code: %d, msg: %s, traceID: %s", *err.Code(),
             err.Text(), request.Head.TraceID);
  return Fail(std::move(err));
}

Result<model::QueryInstanceInfoResponse> functionAccessor::QueryInstanceInfo(
    const model::QueryInstanceInfoRequest& request) {
  auto& log = common::logger::GetLogger();
  auto rsp =
      c_->Do("GET", baseURL_ + "/instance/queryinstance/" + model::PathSegment(request.InstanceID),
             {hc::WithHeaders(request.Head.GetHeaderMap())});
  if (!rsp) {
    log.Errorf("failed to query instance info, err: %s, traceID: %s", rsp.error().Text(),
               request.Head.TraceID);
    return Fail(innererr::Error(innererr::kInternalError, rsp.error().Text()).AsError());
  }
  if (rsp->GetStatusCode() == 200) return client::RawBody(*rsp);
  log.Errorf("failed to get instance info, code: %d, msg: %s, traceID: %s", rsp->GetStatusCode(),
             rsp->GetBody(), request.Head.TraceID);
  // The body is not decoded: a 404 with the text "gone" becomes an error with code 404 and message
  // "gone", and a JSON body would appear whole as the message.
  return Fail(Error(rsp->GetStatusCode(), rsp->GetBody()));
}

// Address and version are joined without a separator, so the configured version has to bring its
// own slash.
std::shared_ptr<Interface> New(const config::Config& cfg) {
  const auto& section = cfg.Services.FunctionAccessor;
  hc::Config hcfg = client::HTTPConfig(cfg, section);
  return std::make_shared<functionAccessor>(hc::New(hcfg), section.Addr + section.APIVersion);
}

Interface* Get() { return slot.Get(); }

// Get hands out a bare pointer, so the returned client must be kept alive until nobody can still
// be using it.
std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> c) {
  return slot.Set(std::move(c));
}

}  // namespace taskweave::admin::service::accessor
