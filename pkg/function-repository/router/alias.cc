// The alias routes of the "functions" group.
#include "pkg/function-repository/model/alias.h"

#include <charconv>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/alias.h"
#include "pkg/function-repository/service/reference.h"

namespace taskweave::function_repository::router {
namespace {

using common::logger::GetLogger;
using server::RouterCtx;

// Reads the function name from the route and parses it. With logged false a failure is returned
// just the same, only without the log line, so the caller still has to answer it.
Result<service::FunctionRef> FunctionOf(RouterCtx& c, bool logged) {
  auto ref = service::ParseFunctionInfo(c, c.Param("functionName"), "");
  if (!ref && logged) {
    GetLogger().Errorf("failed to get function query info, error: %s", ref.error().Text());
  }
  return ref;
}

// Fills req from the JSON body and then validates it. Validation runs only on a body that decoded,
// so st holds the first failure and a single log line serves both kinds.
template <class T>
Status BindAlias(RouterCtx& c, T& req) {
  Status st = ShouldBindJSON(c, req);
  if (st) st = req.Validate();
  if (!st) GetLogger().Errorf("failed to parse request, error: %s", st.error().Text());
  return st;
}

void CreateFunctionAlias(RouterCtx& c) {
  auto fn = FunctionOf(c, true);
  // The function name is checked before the body is read, so a request with both wrong is answered
  // for the name.
  if (!fn) return BadRequest(c, fn.error());
  model::AliasRequest req;
  if (auto st = BindAlias(c, req); !st) return BadRequest(c, st.error());
  GetLogger().Infof("create alias req: {Name:%s FunctionVersion:%s Description:%s}", req.Name,
                    req.FunctionVersion, req.Description);
  c.InitResourceInfo({fn->FunctionName, req.Name, ""});
  auto r = service::CreateAlias(c, fn->FunctionName, req.Name, req.FunctionVersion, req.Description,
                                req.RoutingConfig);
  // A failure is only logged here. WriteResponse takes the whole result and answers success and
  // failure alike.
  if (!r) GetLogger().Errorf("failed to create alias, error: %s", r.error().Text());
  WriteResponse(c, r);
}

void UpdateFunctionAlias(RouterCtx& c) {
  auto fn = FunctionOf(c, true);
  if (!fn) return BadRequest(c, fn.error());
  model::AliasUpdateRequest req;
  if (auto st = BindAlias(c, req); !st) return BadRequest(c, st.error());
  GetLogger().Infof("update alias req: {FunctionVersion:%s Description:%s RevisionID:%s}",
                    req.FunctionVersion, req.Description, req.RevisionID);
  const std::string name = c.Param("name");
  c.InitResourceInfo({fn->FunctionName, name, ""});
  WriteResponse(c, service::UpdateAlias(c, fn->FunctionName, name, req.FunctionVersion,
                                        req.Description, req.RevisionID, req.RoutingConfig));
}

void DeleteFunctionAlias(RouterCtx& c) {
  auto fn = FunctionOf(c, false);
  if (!fn) return BadRequest(c, fn.error());
  const std::string name = c.Param("name");
  c.InitResourceInfo({fn->FunctionName, name, ""});
  WriteResponse(c, service::DeleteAlias(c, fn->FunctionName, name));
}

void GetFunctionAlias(RouterCtx& c) {
  auto fn = FunctionOf(c, false);
  if (!fn) return BadRequest(c, fn.error());
  c.InitResourceInfo({fn->FunctionName, fn->Version, ""});
  WriteResponse(c, service::GetAlias(c, fn->FunctionName, c.Param("name")));
}

// Takes the fallback only when the parameter is absent; a present but empty value is parsed as it
// stands and fails. The number is decimal with an optional minus sign, so "-1" parses here and is
// left to the caller's range check.
Result<std::int64_t> QueryInt(RouterCtx& c, std::string_view name, std::string_view fallback) {
  const std::string text = c.Query(name).value_or(std::string(fallback));
  std::int64_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so "5x" gives 5 without an error code;
  // comparing the end pointer refuses it. A number too large for 64 bits sets the error code and
  // gets the same message.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return Fail(errmsg::NewParamError("strconv.Atoi: parsing %q: invalid syntax", text).AsError());
  }
  return v;
}

void GetFunctionAliasesList(RouterCtx& c) {
  auto index = QueryInt(c, "pageIndex", "1");
  if (!index) return BadRequest(c, index.error());
  // Zero is accepted although the default is 1; only negative indexes are refused.
  if (*index < 0) {
    return BadRequest(c, errmsg::NewParamError("pageIndex is out of range").AsError());
  }
  auto size = QueryInt(c, "pageSize", "1000");
  if (!size) return BadRequest(c, size.error());
  // Both ends are allowed: 1 and 1000 pass, 0 and 1001 don't. The default of 1000 is also the
  // largest page.
  if (*size < 1 || *size > 1000) {
    return BadRequest(c, errmsg::NewParamError("pageSize is out of range").AsError());
  }
  // The paging values are checked first, so a bad page is reported even when the function name is
  // bad too.
  auto fn = FunctionOf(c, false);
  if (!fn) return BadRequest(c, fn.error());
  c.InitResourceInfo({fn->FunctionName, "", ""});
  WriteResponse(c, service::GetAliaseList(c, fn->FunctionName, *index, *size));
}

}  // namespace

void RegAliasHandler(server::RouterGroup& g) {
  g.POST("/:functionName/aliases", {CreateFunctionAlias});
  g.DELETE("/:functionName/aliases/:name", {DeleteFunctionAlias});
  g.GET("/:functionName/aliases/:name", {GetFunctionAlias});
  g.GET("/:functionName/aliases", {GetFunctionAliasesList});
  g.PUT("/:functionName/aliases/:name", {UpdateFunctionAlias});
}

}  // namespace taskweave::function_repository::router
