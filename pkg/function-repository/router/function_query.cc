// The read and delete routes of the "functions" group and the routes of the "zdService" group.
#include "pkg/function-repository/service/function_query.h"

#include <charconv>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/function_delete.h"
#include "pkg/function-repository/service/reference.h"

namespace taskweave::function_repository::router {
namespace {

using common::logger::GetLogger;
using server::RouterCtx;

constexpr const char* kServiceFunctionType = "service";

// A paging parameter: fallback when absent; a text that is no decimal integer (the empty one
// included) logs the warning and counts as 0. Negative values are refused by the listing.
std::int64_t PageParam(RouterCtx& c, std::string_view name, std::string_view fallback,
                       const char* warning) {
  const auto q = c.Query(name);
  const std::string text = q ? *q : std::string(fallback);
  std::int64_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    GetLogger().Warnf("%s", warning);
    return 0;
  }
  return v;
}

Result<service::FunctionRef> ParseReference(RouterCtx& c, std::string_view qualifier) {
  auto ref = service::ParseFunctionInfo(c, c.Param("functionName"), qualifier);
  if (!ref) GetLogger().Errorf("failed to get function query info :%s", ref.error().Text());
  return ref;
}

void GetFunction(RouterCtx& c) {
  auto ref = ParseReference(c, c.Query("qualifier").value_or(""));
  if (!ref) return BadRequest(c, ref.error());
  c.InitResourceInfo({ref->FunctionName, ref->Version.empty() ? ref->AliasName : ref->Version,
                      kServiceFunctionType});
  WriteResponse(c, service::GetFunction(c, {ref->FunctionName, ref->Version, ref->AliasName}));
}

void GetFunctionVersionList(RouterCtx& c) {
  const std::int64_t index = PageParam(c, "pageIndex", "1", "failed to get pageIndex");
  const std::int64_t size = PageParam(c, "pageSize", "1000", "failed to get pageSize");
  c.InitResourceInfo({c.Param("functionName"), "", ""});
  auto ref = ParseReference(c, "");
  if (!ref) return BadRequest(c, ref.error());
  WriteResponse(c, service::GetFunctionVersionList(c, ref->FunctionName, index, size));
}

void GetFunctionList(RouterCtx& c) {
  const std::string name = c.Query("functionName").value_or("");
  const std::string qualifier = c.Query("qualifier").value_or("");
  const std::int64_t index = PageParam(c, "pageIndex", "1", "failed to get pageIndex");
  const std::int64_t size = PageParam(c, "pageSize", "1000", "failed to get pageSize");
  c.InitResourceInfo({name, qualifier, ""});
  WriteResponse(c, Result<model::FunctionListGetResponse>(
                       service::GetFunctionList(c, name, qualifier, index, size)));
}

void DeleteFunction(RouterCtx& c) {
  auto ref = ParseReference(c, c.Query("qualifier").value_or(""));
  if (!ref) return BadRequest(c, ref.error());
  c.InitResourceInfo({ref->FunctionName, ref->Version, kServiceFunctionType});
  auto t = c.GetTenantInfo();
  if (!t) GetLogger().Errorf("get tenantInfo error");
  WriteResponse(c, service::DeleteResponse(c, *ref));
}

void GetServiceFunctions(RouterCtx& c) {
  const std::string id = c.Param("zdServiceId");
  if (id.size() > service::kMaxServiceIDBytes) {
    GetLogger().Errorf("invalid serviceId length: %d", id.size());
    return BadRequest(c, Error("invalid serviceId length"));
  }
  WriteResponse(c, service::GetServiceID(c, id));
}

}  // namespace

void RegFunctionReadHandlers(server::RouterGroup& g) {
  g.GET("/", {GetFunctionList});
  g.GET("/:functionName", {GetFunction});
  g.GET("/:functionName/versions", {GetFunctionVersionList});
  g.DELETE("/:functionName", {DeleteFunction});
}

void RegServiceHandlers(server::RouterGroup& g) {
  g.GET("", {GetServiceFunctions});
  g.GET("/:zdServiceId", {GetServiceFunctions});
}

}  // namespace taskweave::function_repository::router
