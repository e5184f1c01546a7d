// The repository's REST API as a whole: the route table under "/function-repository/v1" (the
// route groups of functions, layers, triggers and services, whose routes join with their
// operations), the two middleware every API request passes (the interface log line, the tenant
// headers), the success envelope and the error reply, body and query binding with their
// validation, paging parameters and "/healthz".
//
// Tenant headers are checked before any handler: "x-business-id" and "x-tenant-id" are required
// and "x-product-id" may be empty; each must be 1 to 64 letters, digits, "_" or "-" (a "/"
// would cross tenants in the store's keys). Every error reply is HTTP 500 with {"code",
// "message"}; every success 200 with {"code":0,"message":"","result":...}.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/server/server.h"

namespace taskweave::function_repository::router {

inline constexpr std::string_view kBasePath = "/function-repository/v1";

struct RouterOptions {
  server::EngineOptions engine;
  // The log configuration whose directory receives the interface log.
  std::string logConfigPath;
  // The route groups to register; empty: the route table (RegRouteTable).
  std::function<void(server::RouterGroup& api)> registerRoutes;
};

// The API's route groups on the "/function-repository/v1" group: the alias routes of
// "functions", "layers" and "triggers" so far.
void RegRouteTable(server::RouterGroup& api);
void RegAliasHandler(server::RouterGroup& functions);
void RegFunctionHandlers(server::RouterGroup& functions);
// The reads and the deletion of functions, and the service listing of "zdService".
void RegFunctionReadHandlers(server::RouterGroup& functions);
void RegServiceHandlers(server::RouterGroup& services);
// The "Content-Type" parameters of a code upload, by name.
Result<std::map<std::string, std::string>> GetFileInfo(std::string_view contentType);
// The code upload (a streaming route): the multipart body's first "file" part goes into the
// package intake as it arrives.
void UploadFunctionCode(server::RouterCtx& c);
void RegTriggerHandlers(server::RouterGroup& triggers);
void RegLayerHandlers(server::RouterGroup& layers);

// The engine options the configuration asks for: mutual TLS, the body cap ("zipFileSizeMaxMB"
// MiB x 4/3 + 1 MiB), the read time-out ("ioReadTimeout" milliseconds, the package intake's
// limit as well), POD_IP and the health port
// (FUNCTION_REPO_HEALTH_PORT overrides 8090).
server::EngineOptions EngineOptionsFromConfig(const config::Configs& c);

std::unique_ptr<server::Engine> RegHandlers(const RouterOptions& options);

server::HandlerFunc LogMiddle(std::string logConfigPath);
server::HandlerFunc InitTenantInfoMiddle();

// The error reply: a coded error as it is, any other as 4104 with its text as the cause.
void BadRequest(server::RouterCtx& c, const Error& err);
// The success envelope around the JSON of result.
void WriteJSONResult(server::RouterCtx& c, std::string resultJSON);
template <class R>
void WriteResponse(server::RouterCtx& c, const Result<R>& result) {
  if (!result) return BadRequest(c, result.error());
  if constexpr (std::is_void_v<R>) {
    WriteJSONResult(c, "null");
  } else {
    WriteJSONResult(c, common::jsoncodec::Marshal(*result));
  }
}

// A record's declared rules (Status CheckRules() const) and its own checks against the
// configuration cfg (Status Validate(const config::Configs&), which may fill defaults into the
// record), where it has them.
template <class T>
Status Validate(const config::Configs& cfg, T& record);
Status ValidationFailed(const Error& err);

// The first JSON value of the body into record, then Validate against the request's
// configuration.
template <class T>
Status ShouldBindJSON(server::RouterCtx& c, T& record);
// The query parameters into record (Status BindQuery(const QueryValues&) fills it by the
// parameters' "form" names), then Validate.
using QueryValues = std::function<std::optional<std::string>(std::string_view name)>;
template <class T>
Status ShouldBindQuery(server::RouterCtx& c, T& record);

struct Paging {
  std::int64_t pageIndex = 0;
  std::int64_t pageSize = 0;
};
// "pageIndex" (absent: 0; else 1 or more) and "pageSize" (absent: 0; else 1 to 1000).
Result<Paging> QueryPaging(server::RouterCtx& c);

namespace detail {
// The length of the first JSON value of text (after leading blanks); 0 when there is none.
std::size_t FirstValueEnd(std::string_view text);
Status BodyError(const Error& decodeError);
Status QueryError(const Error& bindError);
}  // namespace detail

template <class T>
Status Validate(const config::Configs& cfg, T& record) {
  if constexpr (requires { record.CheckRules(); }) {
    if (auto st = record.CheckRules(); !st) return ValidationFailed(st.error());
  }
  if constexpr (requires { record.Validate(cfg); }) {
    if (auto st = record.Validate(cfg); !st) return ValidationFailed(st.error());
  }
  return Ok();
}

template <class T>
Status ShouldBindJSON(server::RouterCtx& c, T& record) {
  if (!c.HasBody()) return detail::BodyError(Error());
  const std::string_view body = c.Body();
  const std::size_t end = detail::FirstValueEnd(body);
  if (auto st =
          common::jsoncodec::UnmarshalInto(body.substr(0, end == 0 ? body.size() : end), record);
      !st) {
    return detail::BodyError(st.error());
  }
  return Validate(c.Repo().Config(), record);
}

template <class T>
Status ShouldBindQuery(server::RouterCtx& c, T& record) {
  if (auto st = record.BindQuery([&c](std::string_view name) { return c.Query(name); }); !st) {
    return detail::QueryError(st.error());
  }
  return Validate(c.Repo().Config(), record);
}

}  // namespace taskweave::function_repository::router
