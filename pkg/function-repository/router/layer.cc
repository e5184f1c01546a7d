// The layer routes of the "layers" group: path, query and body are read and checked here,
// the operations run in the layer service.
#include "pkg/function-repository/model/layer.h"

#include <charconv>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/layer.h"
#include "pkg/function-repository/service/layer_reference.h"

namespace taskweave::function_repository::router {
namespace {

using common::logger::GetLogger;
using server::RouterCtx;

constexpr std::size_t kMaxLayerNameBytes = 256;
constexpr std::size_t kMaxCompatibleRuntimeBytes = 64;

// Applied to the raw path text before it is parsed, so the 256 bytes bound a whole URN as well as
// a plain name. The rules for the name itself follow in ResolveName.
Status CheckNameLength(std::string_view name) {
  if (name.empty() || name.size() > kMaxLayerNameBytes) {
    GetLogger().Errorf("invalid layerName length");
    return Fail(errmsg::NewParamError("invalid layerName length").AsError());
  }
  return Ok();
}

// The layer name of a path reference: a plain name or a layer version URN of the tenant.
Result<std::string> ResolveName(RouterCtx& c, std::string_view reference) {
  auto ref = service::ParseLayerInfo(c, reference);
  if (!ref) {
    GetLogger().Errorf("failed to get layer query info: %s", ref.error().Text());
    return Fail(std::move(ref.error()));
  }
  if (auto st = service::CheckLayerName(ref->LayerName); !st) return Fail(st.error());
  return std::move(ref->LayerName);
}

// The name and version of the version routes; version within [minVersion, 1000000].
struct VersionPath {
  std::string name;
  std::int64_t version = 0;
};
// Shared by the read and the deletion of one version, which differ in the lowest number they
// accept. logLine is a format that must take the name as %s and the version as %d, in this order.
Result<VersionPath> ReadVersionPath(RouterCtx& c, std::int64_t minVersion, const char* logLine) {
  const std::string raw = c.Param("layerName");
  if (auto st = CheckNameLength(raw); !st) return Fail(st.error());
  auto name = ResolveName(c, raw);
  if (!name) return Fail(std::move(name.error()));
  const std::string text = c.Param("versionNumber");
  VersionPath p{std::move(*name), 0};
  // from_chars stops at the first character that does not fit, so the end pointer is compared too:
  // "12x" reads 12 but is refused. "-1" does parse and is refused later by the range check.
  const auto res = std::from_chars(text.data(), text.data() + text.size(), p.version);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    // For "x" the text reads: strconv.Atoi: parsing "x": invalid syntax. A number too large for 64
    // bits gives "value out of range"; trailing characters leave ec unset and count as invalid
    // syntax.
    const std::string why =
        "strconv.Atoi: parsing \"" + text + "\": " +
        (res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    GetLogger().Errorf("failed to parse version number: %s", why);
    return Fail(Error(why));
  }
  // Set before the range check, so a request refused for its number already carries the layer and
  // version it asked for.
  c.InitResourceInfo({p.name, text, ""});
  GetLogger().Infof(logLine, p.name, p.version);
  if (p.version < minVersion || p.version > model::kMaxLayerVersion) {
    return Fail(errmsg::NewParamError("invalid versionNumber").AsError());
  }
  return p;
}

// The body is bound and validated before the name is resolved. A request with both a bad body and
// a badly formed name is therefore answered for the body; only the length of the name comes
// earlier.
void CreateLayer(RouterCtx& c, const std::string& raw) {
  GetLogger().Infof("create layer: %s", raw);
  if (auto st = CheckNameLength(raw); !st) return BadRequest(c, st.error());
  model::CreateLayerRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) {
    GetLogger().Errorf("failed to bind json request: %s", st.error().Text());
    return BadRequest(c, st.error());
  }
  if (auto st = req.Validate(); !st) return BadRequest(c, st.error());
  auto name = ResolveName(c, raw);
  if (!name) return BadRequest(c, name.error());
  c.InitResourceInfo({*name, "", ""});
  WriteResponse(c, service::CreateLayer(c, *name, req.ZipFile, req.CompatibleRuntimes,
                                        req.Description, req.LicenseInfo));
}

// LastUpdateTime and Version come from the body, not the path. The service compares the time with
// the stored one and refuses a writer whose copy is out of date.
void UpdateLayer(RouterCtx& c, const std::string& raw) {
  GetLogger().Infof("update layer: %s", raw);
  if (auto st = CheckNameLength(raw); !st) return BadRequest(c, st.error());
  model::UpdateLayerRequest req;
  if (auto st = ShouldBindJSON(c, req); !st) {
    GetLogger().Errorf("failed to bind json request: %s", st.error().Text());
    return BadRequest(c, st.error());
  }
  auto name = ResolveName(c, raw);
  if (!name) return BadRequest(c, name.error());
  c.InitResourceInfo({raw, "", ""});
  WriteResponse(c, service::UpdateLayer(c, *name, req.Description, req.LicenseInfo,
                                        req.LastUpdateTime, req.Version));
}

// Both POST routes have two free segments and share one pattern, so they are told apart here.
// "update" is tested first: POST /update/versions updates a layer named "versions" and does not
// create one named "update".
void CreateOrUpdateLayer(RouterCtx& c) {
  const std::string v1 = c.Param("v1");
  const std::string v2 = c.Param("v2");
  if (v1 == "update") return UpdateLayer(c, v2);
  if (v2 == "versions") return CreateLayer(c, v1);
  // Neither form matched: a bare 404 with an empty body, unlike the refusals through BadRequest,
  // which carry a code and a message.
  c.Reply(404, {}, {});
}

void DeleteLayer(RouterCtx& c) {
  const std::string raw = c.Param("layerName");
  if (auto st = CheckNameLength(raw); !st) return BadRequest(c, st.error());
  auto name = ResolveName(c, raw);
  if (!name) return BadRequest(c, name.error());
  GetLogger().Infof("delete layer: %s", *name);
  c.InitResourceInfo({*name, "", ""});
  WriteResponse(c, service::DeleteLayer(c, *name));
}

void DeleteLayerVersion(RouterCtx& c) {
  // The lowest version is 1 because 0 means "the latest" when reading, and a deletion has to name
  // its number.
  auto p = ReadVersionPath(c, 1, "delete layer version: %s, %d");
  if (!p) return BadRequest(c, p.error());
  WriteResponse(c, service::DeleteLayerVersion(c, p->name, p->version));
}

void GetLayerVersion(RouterCtx& c) {
  // 0 is let through and makes the service answer with the highest version.
  auto p = ReadVersionPath(c, 0, "get layer version: %s, %d");
  if (!p) return BadRequest(c, p.error());
  WriteResponse(c, service::GetLayerVersion(c, p->name, p->version));
}

// The layer name is a search text here, not a reference, so it does not pass through ResolveName:
// "lay" may find "mylayer". A URN is not taken apart.
void GetLayerList(RouterCtx& c) {
  model::GetLayerListRequest req;
  if (auto st = ShouldBindQuery(c, req); !st) {
    GetLogger().Errorf("failed to bind json request: %s", st.error().Text());
    return BadRequest(c, st.error());
  }
  GetLogger().Infof("get layer list: %s, %d", req.LayerName, req.LayerVersion);
  c.InitResourceInfo({req.LayerName, std::to_string(req.LayerVersion), ""});
  WriteResponse(c, service::GetLayerList(c, req.LayerName, req.LayerVersion, req.CompatibleRuntime,
                                         req.OwnerFlag, req.PageIndex, req.PageSize));
}

void GetLayerVersionList(RouterCtx& c) {
  const std::string raw = c.Param("layerName");
  if (auto st = CheckNameLength(raw); !st) return BadRequest(c, st.error());
  GetLogger().Infof("get layer version list: %s", raw);
  // A missing parameter becomes empty text, which passes the length check and reaches the service
  // as it is.
  const std::string runtime = c.Query("compatibleRuntime").value_or("");
  if (runtime.size() > kMaxCompatibleRuntimeBytes) {
    return BadRequest(c, errmsg::NewParamError("invalid compatibleRuntime length").AsError());
  }
  auto paging = QueryPaging(c);
  if (!paging) return BadRequest(c, paging.error());
  auto name = ResolveName(c, raw);
  if (!name) return BadRequest(c, name.error());
  c.InitResourceInfo({*name, "", ""});
  WriteResponse(
      c, service::GetLayerVersionList(c, *name, runtime, paging->pageIndex, paging->pageSize));
}

}  // namespace

// Paths are relative to the group passed in; the empty GET path is the list of layers itself.
void RegLayerHandlers(server::RouterGroup& g) {
  g.POST("/:v1/:v2", {CreateOrUpdateLayer});
  g.DELETE("/:layerName", {DeleteLayer});
  g.DELETE("/:layerName/versions/:versionNumber", {DeleteLayerVersion});
  g.GET("", {GetLayerList});
  g.GET("/:layerName/versions/:versionNumber", {GetLayerVersion});
  g.GET("/:layerName/versions", {GetLayerVersionList});
}

// Sets the path prefix of each handler group. The three function registrations share one group, so
// their patterns must not collide with one another.
void RegRouteTable(server::RouterGroup& api) {
  auto functions = api.Group("functions");
  RegFunctionHandlers(functions);
  RegAliasHandler(functions);
  RegFunctionReadHandlers(functions);
  auto layers = api.Group("layers");
  RegLayerHandlers(layers);
  auto triggers = api.Group("triggers");
  RegTriggerHandlers(triggers);
  auto services = api.Group("zdService");
  RegServiceHandlers(services);
}

}  // namespace taskweave::function_repository::router
