/*
 * Serves the alias, layer and trigger routes with one handler body driven by constant tables,
 * where a row names the repository operation, what to take from the request and optional hooks. A
 * request passes identity binding, path and query copying, body binding, an optional read and the
 * repository call, and a failure at one step is answered at once and ends the request. The body
 * hook and the answer hook share a record made anew for each request, which carries a new
 * trigger's plain secret past the repository. The handlers keep references to the table rows and
 * to the services, so both must outlive them.
 */
#include "pkg/admin/router/relay.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/admin/model/relay.h"
#include "pkg/admin/router/answer.h"
#include "pkg/admin/router/formfile.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/instancemanager/instancemanager.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/jsoncodec/dom.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::admin::router {
namespace {

namespace json = common::jsoncodec;
namespace repo = service::repo;
using common::logger::GetLogger;

// What a route's binding makes of its request.
struct Bound {
  // A binder that succeeds sets this, perhaps to an empty text, which still counts as a body. For
  // a route without a binder the handler does not touch the call's body.
  std::optional<std::string> body;
  std::string secret;  // a created trigger's plain secret, put back in the answer
};

using Binder = Status (*)(const hs::Request&, const model::Header&, Bound&);
using Answerer = void (*)(std::string& body, const Bound&);

// One relayed route: its handler name, the operation and what it binds; the log lines are the
// route's own (header, body or query, repository failure).
struct RelayRoute {
  // The key under which the handler is put into the map.
  std::string_view handler;
  const repo::Operation* op;
  std::string_view headerLine;
  std::string_view bindLine;
  std::string_view failureLine;
  // The span owns nothing. The key lists it views are namespace constants, and a list made on the
  // spot would be gone before the first request.
  std::span<const std::string_view> query;  // query parameters passed on as they are
  Binder bind = nullptr;                    // the JSON body; none: no body
  // This is the path parameter's name, and the handler looks up its value.
  std::string_view pathAsQuery = {};        // a path value sent as the query "funcId"
  // It gets the same identity and path as the operation itself. Its reply is tested for success
  // and then dropped.
  const repo::Operation* before = nullptr;  // a read that must succeed first
  std::string_view beforeLine = {};
  // Runs after a successful reply and edits the text in place. Null passes the text on as it came.
  Answerer answer = nullptr;
};

// A line's trace id is given when it has a place for it.
void LogFailure(std::string_view line, const Error& err, std::string_view traceID) {
  // The number of arguments has to match the places in the line: "failed to delete trigger, err:
  // %s" takes the error alone, while most rows also have a place for the trace id.
  if (line.find("traceID") != std::string_view::npos) {
    GetLogger().Errorf(line, err.Text(), traceID);
  } else {
    GetLogger().Errorf(line, err.Text());
  }
}

// An empty body or a field of the wrong type comes back as an error, which the handler answers
// with 400 before the repository is asked.
template <class T>
Status Decode(const hs::Request& req, T& rec) {
  return json::UnmarshalInto(req.body, rec);
}

// A body decoded into its record (every field, path values not in it) and written back.
template <class T>
Status BindRecord(const hs::Request& req, const model::Header&, Bound& b) {
  // Going through the record filters the body: a field it does not know, such as a caller's
  // tenantId, is lost, and a missing field is written with its empty value.
  T rec;
  if (auto st = Decode(req, rec); !st) return st;
  b.body = json::Marshal(rec);
  return Ok();
}

Status BindUpdateAlias(const hs::Request& req, const model::Header&, Bound& b) {
  model::UpdateAliasRequest rec;
  if (auto st = Decode(req, rec); !st) return st;
  // Set after decoding, so the path wins over the body. A body with "FunctionURN":"x" sent to
  // function f goes out with "f".
  rec.FunctionURN = std::string(req.Param("urn"));
  rec.AliasName = std::string(req.Param("name"));
  b.body = json::Marshal(rec);
  return Ok();
}

// A fresh secret: upper-case letters and digits, from the secure random source.
std::string NewTriggerSecret() {
  static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  std::array<std::uint8_t, 64> bytes;
  // One round draws 64 bytes for 32 characters, and about one byte in 64 is rejected, so a second
  // round is hardly ever needed. The loop still guarantees the full length.
  while (out.size() < kTriggerSecretLength) {
    common::utils::CryptoRandomBytes(bytes);
    // Byte 37 gives 37 % 36 = 1, which is "B". The bytes 252 to 255 are skipped, since they would
    // map to "A" to "D" once more and make those four likelier.
    for (std::uint8_t b : bytes) {
      // 252 = 7 * 36: every symbol equally likely.
      if (b < 252 && out.size() < kTriggerSecretLength) out += kSymbols[b % kSymbols.size()];
    }
  }
  // The secret can be worked out from these bytes, so they are wiped before the stack memory is
  // used again.
  common::utils::ClearByteMemory(std::span<std::uint8_t>(bytes));
  return out;
}

// A missing key and a value that is not a text both give an empty string, so "appId":5 is treated
// like no app id.
std::string TextAt(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The trigger's app id is the caller's, else the identity's business id; with "authFlag" true
// its secret is the caller's, else a fresh one. The trigger spec goes to the repository merged;
// a spec that is no object leaves the body empty, which the repository refuses.
Status BindCreateTrigger(const hs::Request& req, const model::Header& head, Bound& b) {
  model::CreateTriggerBody rec;
  if (auto st = Decode(req, rec); !st) return st;
  // Starts from the caller's own spec text. The two empty fields are filled below and merged into
  // it by EncodeTriggerSpec.
  model::TriggerSpec spec{rec.Spec, "", ""};
  std::string callerID, callerSecret;
  bool auth = false;
  // A spec that is not an object leaves the texts empty and the flag false. It is not refused here
  // but when the merge fails.
  if (auto dom = json::Parse(rec.Spec.text); dom && dom->is_object()) {
    callerID = TextAt(*dom, "appId");
    callerSecret = TextAt(*dom, "appSecret");
    auto flag = dom->find("authFlag");
    // Nothing but the JSON value true switches the secret on. The text "true" or the number 1 does
    // not.
    auth = flag != dom->end() && flag->is_boolean() && flag->get<bool>();
  }
  // An app id kept with the request ranks between the caller's own and the business id. It may be
  // absent, hence the pointer.
  const auto* appID = req.ValueAs<std::string>(kAppIDKey);
  spec.AppID = !callerID.empty() ? callerID : appID != nullptr ? *appID : head.BusinessID;
  spec.AppSecret = std::move(callerSecret);
  // A caller's secret is kept even without the flag, but a fresh one is made with the flag alone.
  // For {"authFlag":true} the repository gets 32 generated characters.
  if (auth && spec.AppSecret.empty()) spec.AppSecret = NewTriggerSecret();
  // Remembered for the answer just when the flag is set. Otherwise it stays empty and
  // AnswerCreatedTrigger changes nothing.
  if (auth) b.secret = spec.AppSecret;
  auto merged = model::EncodeTriggerSpec(spec);
  if (!merged) {
    GetLogger().Errorf("failed to marshal json data, err: %s", merged.error().Text());
    // Success with an empty text makes the handler send the call all the same, so the caller gets
    // the repository's own refusal and not a 400.
    b.body = std::string();
    return Ok();
  }
  rec.Spec.text = std::move(*merged);
  b.body = json::Marshal(rec);
  return Ok();
}

// The create answer carries the plain secret in place of the repository's enciphered one.
void AnswerCreatedTrigger(std::string& body, const Bound& b) {
  if (b.secret.empty()) return;
  // A reply that does not have an object at result.spec is passed on untouched.
  auto dom = json::Parse(body);
  if (!dom || !dom->is_object()) return;
  auto result = dom->find("result");
  if (result == dom->end() || !result->is_object()) return;
  auto spec = result->find("spec");
  if (spec == result->end() || !spec->is_object()) return;
  (*spec)["appSecret"] = b.secret;
  // The parsed tree holds its own copy, so the text can be emptied. Without that the new JSON
  // would be appended behind the old.
  body.clear();
  json::AppendJsonValue(body, *dom);
}

// These lists decide what a caller can pass on. A query key that is not in the route's list, such
// as tenantId, never reaches the repository.
constexpr std::array<std::string_view, 3> kAliasQuery{"functionVersion", "pageIndex", "pageSize"};
constexpr std::array<std::string_view, 6> kLayersQuery{
    "ownerFlag", "layerVersion", "layerName", "compatibleRuntime", "pageIndex", "pageSize"};
constexpr std::array<std::string_view, 3> kLayerVersionsQuery{"compatibleRuntime", "pageIndex",
                                                              "pageSize"};
constexpr std::array<std::string_view, 2> kPageQuery{"pageIndex", "pageSize"};

// The rows are filled by position, so a row with a binder must give its query list first, even an
// empty one. A new member of RelayRoute belongs at the end, or the rows shift.
const RelayRoute kAliasRoutes[] = {
    {"createAlias",
     &repo::ops::kCreateAlias,
     "failed to bind create alias header, err: %s",
     "failed to bind create alias body, err: %s, traceID: %s",
     "failed to create alias, err: %s, traceID: %s",
     {},
     BindRecord<model::CreateAliasRequest>},
    {"getAliases", &repo::ops::kGetAliases, "failed to bind get aliases header, err: %s",
     "failed to bind get aliases query, err: %s, traceID: %s",
     "failed to get aliases, err: %s, traceID: %s", kAliasQuery},
    {"getAlias",
     &repo::ops::kGetAlias,
     "failed to bind get alias header, err: %s",
     "",
     "failed to get alias, err: %s, traceID: %s",
     {}},
    {"updateAlias",
     &repo::ops::kUpdateAlias,
     "failed to bind update alias header, err: %s",
     "failed to bind update alias body, err: %s, traceID: %s",
     "failed to update alias, err: %s, traceID: %s",
     {},
     BindUpdateAlias},
    {"deleteAlias",
     &repo::ops::kDeleteAlias,
     "failed to bind delete alias header, err: %s",
     "",
     "failed to delete alias, err: %s, traceID: %s",
     {}},
};

// Only the create and update rows have a binder, so a body sent with another layer request is not
// forwarded.
const RelayRoute kLayerRoutes[] = {
    {"createLayer",
     &repo::ops::kCreateLayer,
     "failed to bind create layer header, err: %s",
     "failed to bind create layer body, err: %s, traceID: %s",
     "failed to create layer, err: %s, traceID: %s",
     {},
     BindRecord<model::CreateLayerRequest>},
    {"getLayers", &repo::ops::kGetLayers, "failed to bind get layers header, err: %s",
     "failed to bind get layers queries, err: %s, traceID: %s",
     "failed to get layers, err: %s, traceID: %s", kLayersQuery},
    {"getLayerVersionList", &repo::ops::kGetLayerVersionList,
     "failed to bind get layer version list header, err: %s",
     "failed to bind get layer version list queries, err: %s, traceID: %s",
     "failed to get layer version list, err: %s, traceID: %s", kLayerVersionsQuery},
    {"getLayerVersion",
     &repo::ops::kGetLayerVersion,
     "failed to bind get layer version header, err: %s",
     "",
     "failed to get layer version, err: %s, traceID: %s",
     {}},
    {"deleteLayer",
     &repo::ops::kDeleteLayer,
     "failed to bind delete layer header, err: %s",
     "",
     "failed to delete layer, err: %s, traceID: %s",
     {}},
    {"deleteLayerVersion",
     &repo::ops::kDeleteLayerVersion,
     "failed to bind delete layer version header, err: %s",
     "",
     "failed to delete layer version, err: %s, traceID: %s",
     {}},
    {"updateLayer",
     &repo::ops::kUpdateLayer,
     "failed to bind update layer header, err: %s",
     "failed to bind update layer body, err: %s, traceID: %s",
     "failed to update layer, err: %s, traceID: %s",
     {},
     BindRecord<model::UpdateLayerRequest>},
};

// The rows here use the optional members: the list sends its path value as a query, the create has
// both hooks, and the delete reads the trigger first, so an unknown id is answered with the read's
// error and no delete is sent.
const RelayRoute kTriggerRoutes[] = {
    {"getTrigger",
     &repo::ops::kGetTrigger,
     "failed to bind get trigger header, err: %s",
     "",
     "failed to get trigger, err: %s, traceID: %s",
     {}},
    {"getTriggerList", &repo::ops::kGetTriggerList,
     "failed to bind get trigger list header, err: %s", "",
     "failed to get trigger list, err: %s, traceID: %s", kPageQuery, nullptr, "funcID"},
    {"createTrigger",
     &repo::ops::kCreateTrigger,
     "failed to bind trigger create header, err: %s",
     "failed to bind trigger create body, err: %s",
     "failed to create trigger, err: %s, traceID: %s",
     {},
     BindCreateTrigger,
     {},
     nullptr,
     {},
     AnswerCreatedTrigger},
    {"deleteTrigger",
     &repo::ops::kDeleteTrigger,
     "failed to bind delete trigger header, err: %s",
     "",
     "failed to delete trigger, err: %s",
     {},
     nullptr,
     {},
     &repo::ops::kGetTrigger,
     "failed to get trigger before delete, err: %s"},
    {"deleteTriggerList",
     &repo::ops::kDeleteTriggerList,
     "failed to bind delete trigger list header, err: %s",
     "",
     "failed to delete trigger list, err: %s, traceID: %s",
     {}},
};

// The one pass-through handler, made for a route.
hs::AsyncHandler Relay(const Services& services, const RelayRoute& route) {
  // Both captures are references. The rows are namespace constants, and the services must live as
  // long as the handler.
  return [&services, &route](hs::Request& req, hs::Responder r) {
    // BindIdentity is given the responder, so after a failure the handler leaves without answering
    // a second time.
    auto head = BindIdentity(req, r, route.headerLine);
    if (!head) return;
    repo::RelayRequest call;
    call.Head = *head;
    // Copied into strings that the call owns. The operation picks its values by parameter name.
    for (const auto& p : req.Params()) call.path.emplace(std::string(p.name), std::string(p.value));
    for (std::string_view key : route.query) {
      // An absent parameter is entered with an empty value and not left out.
      call.query.emplace(std::string(key), req.QueryValue(key).value_or(""));
    }
    if (!route.pathAsQuery.empty())
      call.query["funcId"] = std::string(req.Param(route.pathAsQuery));
    Bound bound;
    if (route.bind != nullptr) {
      if (auto st = route.bind(req, *head, bound); !st) {
        LogFailure(route.bindLine, st.error(), head->TraceID);
        return AnswerEmpty(r, 400);
      }
      call.body = std::move(bound.body);
    }
    // Asked for at each request, not at registration, so a client that is set later is used by
    // handlers already made.
    repo::Interface* client = services.Repo();
    if (client == nullptr) return AnswerError(r, Error(130500, "no repository client"));
    // The read comes before the operation and gets neither query nor body. When it fails, the
    // operation is never sent.
    if (route.before != nullptr) {
      repo::RelayRequest read;
      read.Head = call.Head;
      read.path = call.path;
      if (auto got = client->Relay(*route.before, read); !got) {
        LogFailure(route.beforeLine, got.error(), head->TraceID);
        return AnswerError(r, got.error());
      }
    }
    auto reply = client->Relay(*route.op, call);
    if (!reply) {
      LogFailure(route.failureLine, reply.error(), head->TraceID);
      return AnswerError(r, reply.error());
    }
    // The hook must run before the answer goes out, and it sees the same record that the binder
    // filled.
    if (route.answer != nullptr) route.answer(reply->Body.text, bound);
    AnswerRaw(r, reply->Body.text);
  };
}

template <std::size_t N>
void AddAll(Handlers& h, const Services& services, const RelayRoute (&routes)[N]) {
  // The loop variable has to be a reference to the table row, because the handler keeps it. A copy
  // would be gone after the loop step.
  for (const RelayRoute& route : routes) h[std::string(route.handler)] = Relay(services, route);
}

}  // namespace

void RegisterAlias(Handlers& h, const Services& services) { AddAll(h, services, kAliasRoutes); }
void RegisterLayer(Handlers& h, const Services& services) { AddAll(h, services, kLayerRoutes); }
void RegisterTrigger(Handlers& h, const Services& services) { AddAll(h, services, kTriggerRoutes); }

// Gathers the groups in one map. The group functions assign by name, so names must differ between
// groups or the later one replaces the earlier.
Handlers RelayHandlers(const Services& services) {
  Handlers h;
  RegisterAlias(h, services);
  RegisterLayer(h, services);
  RegisterTrigger(h, services);
  RegisterFunctionInstance(h, services);
  return h;
}

}  // namespace taskweave::admin::router
