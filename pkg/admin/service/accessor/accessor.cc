#include "pkg/admin/service/accessor/accessor.h"

#include <atomic>
#include <chrono>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::admin::service::accessor {
namespace {

namespace hc = common::httpclient;

// Written at start (and by tests before serving), then only read.
std::shared_ptr<Interface> holder;
std::atomic<Interface*> current{nullptr};

struct CodedError {
  common::jsoncodec::Int Code = 0;
  std::string Message;
};
TW_JSON_RECORD(CodedError, Field("code", &CodedError::Code),
               Field("message", &CodedError::Message))

}  // namespace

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
  common::jsoncodec::AppendRaw(body, request.Body.text);
  std::vector<hc::Option> options{
      hc::WithHeaders({{"X-Trace-ID", request.Head.TraceID},
                       {"X-Log-Type", request.LogType},
                       {"X-State-Key", request.StateKey},
                       {"X-Node-Label", request.NodeLabel}}),
      hc::WithBody(std::move(body))};
  auto rsp = c_->Do("POST", baseURL_ + "/functions/" + model::PathSegment(request.URN) + "/invocations", options);
  if (!rsp) {
    log.Errorf("failed to invoke function, err: %s, traceID: %s", rsp.error().Text(),
               request.Head.TraceID);
    return Fail(innererr::Error(innererr::kInternalError, rsp.error().Text()).AsError());
  }
  if (rsp->GetStatusCode() == 200) {
    return model::InvokeResponse{rsp->GetBody(), rsp->GetHeader("X-Log-Result")};
  }
  auto coded = common::jsoncodec::Unmarshal<CodedError>(rsp->GetBody());
  if (!coded) {
    return Fail(innererr::Error(innererr::kInternalError, coded.error().Text()).AsError());
  }
  if (coded->Code == 0) {
    // A failure must not read as success: an answer without a code is the admin's own error.
    return Fail(innererr::Error(innererr::kInternalError, coded->Message).AsError());
  }
  log.Errorf("parsed invoke error response, code: %d, msg: %s, traceID: %s", coded->Code,
             coded->Message, request.Head.TraceID);
  return Fail(taskweave::Error(static_cast<int>(coded->Code), coded->Message));
}

Status Init(const config::Config& cfg) {
  const auto& section = cfg.Services.FunctionAccessor;
  hc::Config hcfg;
  hcfg.Timeout = std::chrono::seconds(section.Timeout);
  if (cfg.TLSEnable()) {
    hcfg.TLS = common::tls::NewTLSConfig(common::tls::BuildClientTLSConfOpts(*cfg.MutualTLS));
  }
  SetForTest(std::make_shared<functionAccessor>(hc::New(hcfg),
                                                section.Addr + section.APIVersion));
  return Ok();
}

Interface* Get() { return current.load(std::memory_order_acquire); }

std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> client) {
  current.store(client.get(), std::memory_order_release);
  std::swap(holder, client);
  return client;
}

}  // namespace taskweave::admin::service::accessor
