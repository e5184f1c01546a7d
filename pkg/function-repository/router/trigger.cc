// The routes of the "triggers" group.
#include "pkg/function-repository/service/trigger.h"

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/model/trigger_api.h"
#include "pkg/function-repository/router/router.h"

namespace taskweave::function_repository::router {
namespace {

using common::logger::GetLogger;
using server::RouterCtx;

// Serves the trigger routes: a handler reads its request, applies its checks and calls the trigger
// service, whose result goes to WriteResponse. A failed check ends in BadRequest and an early
// return, so the service is not reached with input refused here. RegTriggerHandlers ties the
// handlers to their paths, and both DELETE routes meet in DeleteByFunction when their first
// segment is the literal word function. The two limits count bytes and include their end value, so
// a trigger id of 64 bytes passes and one of 65 fails.
constexpr std::size_t kMaxTriggerIDBytes = 64;
constexpr std::size_t kMaxFunctionIDBytes = 255;

Status CheckTriggerID(std::string_view id) {
  if (id.empty() || id.size() > kMaxTriggerIDBytes) {
    return Fail(errmsg::NewParamError("invalid triggerid length: %d", id.size()).AsError());
  }
  return Ok();
}

Status CheckFunctionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxFunctionIDBytes) {
    return Fail(errmsg::NewParamError("invalid functionid length: %d", id.size()).AsError());
  }
  return Ok();
}

void CreateTrigger(RouterCtx& c) {
  model::TriggerCreateRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) return BadRequest(c, st.error());
  // How the spec is decoded depends on the trigger type, so both go in together; a pair that does
  // not decode is refused before the service runs.
  auto spec = model::DecodeTriggerSpec(req.TriggerType, req.Spec);
  if (!spec) {
    GetLogger().Errorf("invalid param in request");
    return BadRequest(c, spec.error());
  }
  c.InitResourceInfo({req.FuncID, "", ""});
  WriteResponse(c, service::CreateTrigger(c, req.FuncID, req.TriggerType, std::move(*spec)));
}

void GetTriggerList(RouterCtx& c) {
  auto paging = QueryPaging(c);
  if (!paging) {
    GetLogger().Errorf("invalid page info");
    return BadRequest(c, paging.error());
  }
  // A missing funcId becomes an empty string, which CheckFunctionID refuses with length 0, so
  // triggers cannot be listed without naming a function.
  const std::string funcID = c.Query("funcId").value_or("");
  if (auto st = CheckFunctionID(funcID); !st) return BadRequest(c, st.error());
  c.InitResourceInfo({funcID, "", ""});
  WriteResponse(c, service::GetTriggerList(c, paging->pageIndex, paging->pageSize, funcID));
}

void GetTrigger(RouterCtx& c) {
  const std::string id = c.Param("triggerId");
  if (auto st = CheckTriggerID(id); !st) return BadRequest(c, st.error());
  WriteResponse(c, service::GetTrigger(c, id));
}

void UpdateTrigger(RouterCtx& c) {
  model::TriggerUpdateRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) return BadRequest(c, st.error());
  auto spec = model::DecodeTriggerSpec(req.TriggerType, req.Spec);
  if (!spec) {
    GetLogger().Errorf("invalid param in request");
    return BadRequest(c, spec.error());
  }
  const std::string id = c.Param("triggerId");
  if (auto st = CheckTriggerID(id); !st) return BadRequest(c, st.error());
  WriteResponse(c, service::UpdateTrigger(c, req.TriggerType));
}

void DeleteByFunction(RouterCtx& c, const std::string& funcID) {
  if (auto st = CheckFunctionID(funcID); !st) return BadRequest(c, st.error());
  c.InitResourceInfo({funcID, "", ""});
  WriteResponse(c, service::DeleteTriggerByFuncID(c, funcID));
}

void DeleteTrigger(RouterCtx& c) {
  const std::string id = c.Param("triggerId");
  // DELETE /function without a second segment lands on this route. The empty id makes
  // CheckFunctionID answer with length 0, instead of a trigger with the id function being looked
  // up.
  if (id == "function") return DeleteByFunction(c, "");
  if (auto st = CheckTriggerID(id); !st) return BadRequest(c, st.error());
  WriteResponse(c, service::DeleteTriggerByID(c, id));
}

void DeleteTriggers(RouterCtx& c) {
  if (c.Param("triggerId") != "function") {
    GetLogger().Errorf("invalid param in request");
    return BadRequest(c, errmsg::NewParamError("invalid param in request").AsError());
  }
  DeleteByFunction(c, c.Param("functionId"));
}

}  // namespace

void RegTriggerHandlers(server::RouterGroup& g) {
  g.POST("", {CreateTrigger});
  g.GET("", {GetTriggerList});
  g.GET("/:triggerId", {GetTrigger});
  g.PUT("/:triggerId", {UpdateTrigger});
  g.DELETE("/:triggerId", {DeleteTrigger});
  g.DELETE("/:triggerId/:functionId", {DeleteTriggers});
}

}  // namespace taskweave::function_repository::router
