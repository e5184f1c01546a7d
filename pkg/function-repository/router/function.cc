// The function creation, configuration and publication routes of the "functions" group (the
// code upload is in upload.cc).
#include "pkg/function-repository/model/function.h"

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/function.h"
#include "pkg/function-repository/service/publish.h"
#include "pkg/function-repository/service/reference.h"

namespace taskweave::function_repository::router {
namespace {

using common::logger::GetLogger;
using server::RouterCtx;

constexpr std::int64_t kDefaultTimeout = 900;
constexpr std::int64_t kMaxTimeout = 8640000;
constexpr const char* kServiceType = "service";

void CreateFunction(RouterCtx& c) {
  model::FunctionCreateRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) {
    GetLogger().Errorf("failed to bind json :%s", st.error().Text());
    return BadRequest(c, st.error());
  }
  if (req.Timeout < 1) req.Timeout = kDefaultTimeout;
  if (req.Timeout > kMaxTimeout) req.Timeout = kMaxTimeout;
  c.InitResourceInfo({req.Name, "", kServiceType});
  WriteResponse(c, service::CreateFunctionInfo(c, req));
}

void UpdateFunction(RouterCtx& c) {
  const std::string name = c.Param("functionName");
  model::FunctionUpdateRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) {
    GetLogger().Errorf("failed to bind parameters when updating the function %s",
                       st.error().Text());
    return BadRequest(c, st.error());
  }
  auto ref = service::ParseFunctionInfo(c, name, "");
  if (!ref) {
    GetLogger().Errorf("failed to get function query info :%s", ref.error().Text());
    return BadRequest(c, ref.error());
  }
  c.InitResourceInfo({"", "", kServiceType});
  auto r = service::UpdateFunctionInfo(c, {ref->FunctionName, ref->Version, ref->AliasName}, req);
  if (!r) GetLogger().Errorf("failed to update the function %s", r.error().Text());
  WriteResponse(c, r);
}

void PublishFunction(RouterCtx& c) {
  const std::string name = c.Param("functionName");
  if (name.empty()) return BadRequest(c, Error("empty function name"));
  model::PublishRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) {
    GetLogger().Errorf("failed to bind parameters when publish the function: %s",
                       st.error().Text());
    return BadRequest(c, st.error());
  }
  auto ref = service::ParseFunctionInfo(c, name, "");
  if (!ref) {
    GetLogger().Errorf("failed to get function query info: %s", ref.error().Text());
    return BadRequest(c, ref.error());
  }
  c.InitResourceInfo({ref->FunctionName, "", kServiceType});
  if (auto st = service::CheckFunctionVersion(c, ref->FunctionName); !st) {
    GetLogger().Errorf("failed to check function versions: %s", st.error().Text());
    return BadRequest(c, st.error());
  }
  auto r = service::PublishFunction(c, ref->FunctionName, req.RevisionID, req.Description);
  if (!r) GetLogger().Errorf("failed to publish function: %s", r.error().Text());
  WriteResponse(c, r);
}

}  // namespace

void RegFunctionHandlers(server::RouterGroup& g) {
  g.POST("", {CreateFunction});
  g.PUT("/:functionName/cfg", {UpdateFunction});
  g.PUTStream("/:functionName/code", {UploadFunctionCode});
  g.POST("/:functionName/versions", {PublishFunction});
}

}  // namespace taskweave::function_repository::router
