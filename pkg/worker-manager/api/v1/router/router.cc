/*
 * Builds the worker manager's function API and binds its routes to handlers that run on an
 * executor. NewFaaSFunctionAPI picks the instance manager, starts the credential watcher and fills
 * the base path and shared dependencies; RegisterAPI has to come after it, because the routes copy
 * both Path and deps at registration. A resource-group request is copied into a GroupCall and
 * passed with its responder through worker::RunOffLoop to the function for its HTTP method. That
 * function forms the instance manager's key from business, tenant and group ID and answers through
 * the worker namespace's send helpers.
 */
#include "pkg/worker-manager/api/v1/router/router.h"

#include <utility>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/types/resource_group.h"
#include "pkg/common/types/worker_bodies.h"
#include "pkg/worker-manager/instancemanager/process.h"
#include "pkg/worker-manager/middleware/middleware.h"
#include "pkg/worker-manager/utils/agency.h"
#include "pkg/worker-manager/utils/requests.h"
#include "pkg/worker-manager/utils/utils.h"

namespace taskweave::worker_manager::api::v1::router {

namespace {

namespace http = common::httpserver;
namespace types = common::types;
using common::logger::GetLogger;

// Serves both as a message to the client and as a marker: error texts are compared with it below,
// so it must stay equal to the text the instance manager reports for a missing group.
constexpr const char* kGroupNotExist = "group not exist";

// Owned copies of what a resource-group handler reads, so that it can run after the route callback
// has returned and the request is out of reach.
struct GroupCall {
  std::string body;
  std::string traceID;
  std::string business;
  std::string tenant;
  std::string groupID;
};

// Must run inside the route callback while the request is still valid; assign copies the body and
// the path parameter into strings of their own.
GroupCall CaptureGroup(http::Request& r) {
  GroupCall c;
  c.body.assign(r.body);
  c.traceID = utils::GetTraceID(r);
  c.business = utils::GetBusinessID(r);
  c.tenant = utils::GetTenantID(r);
  c.groupID.assign(r.Param("groupID"));
  return c;
}

// Business is checked before tenant, and both failures give the client the same text; the log
// tells which one was missing. The group ID is taken as it stands in the path, without a check.
Result<cache::ResGrpMeta> ParseResGrpMetaFromRequest(const GroupCall& c) {
  if (c.business.empty()) {
    GetLogger().Errorf("failed to get businessID, traceID: %s", c.traceID);
    return Fail("group metadata not found");
  }
  if (c.tenant.empty()) {
    GetLogger().Errorf("failed to get tenantID, traceID: %s", c.traceID);
    return Fail("group metadata not found");
  }
  return cache::ResGrpMeta{c.business, c.tenant, c.groupID};
}

// The HTTP status is 500 in both cases; the code in the body separates a missing group from other
// failures. "group not exist" gives kCodeGroupNotFound, while "invalid group definition" gives
// kCodeFailed.
void GroupErrorResponse(http::Responder& responder, const std::string& message) {
  worker::SendCodedBody(
      responder, 500, message == kGroupNotExist ? worker::kCodeGroupNotFound : worker::kCodeFailed,
      message);
}

// Builds a separate reply record instead of marshalling the manager's object: the ID comes from
// the path, the options, state and stacks from the stored group.
void GetResourceGroup(const worker::Deps& deps, const GroupCall& c, http::Responder responder) {
  auto key = ParseResGrpMetaFromRequest(c);
  if (!key) return GroupErrorResponse(responder, key.error().Text());
  auto group = deps.instanceManager->GetResourceGroup(*key);
  if (group == nullptr) {
    GetLogger().Errorf("failed to get resource group %s traceID %s", c.groupID, c.traceID);
    return GroupErrorResponse(responder, kGroupNotExist);
  }
  GetLogger().Infof("get resource group %s successfully traceID %s", c.groupID, c.traceID);
  types::ResourceGroup out;
  out.ID = c.groupID;
  out.DeployOption = group->DeployOption;
  out.GroupState = group->GroupState;
  out.ResourceStacks = group->ResourceStackList;
  auto text = common::jsoncodec::TryMarshal(out);
  if (!text) {
    GetLogger().Errorf("failed to marshal response body traceID %s", c.traceID);
    return GroupErrorResponse(responder, "failed to marshal response body");
  }
  worker::SendBody(responder, 200, std::move(*text));
}

// Rejects bad input in steps (key, JSON, definition) before the manager is called, so a refused
// request leaves no group behind. The key uses the group ID from the path; the body supplies the
// options and stacks.
void CreateResourceGroup(const worker::Deps& deps, const GroupCall& c, http::Responder responder) {
  auto key = ParseResGrpMetaFromRequest(c);
  if (!key) return GroupErrorResponse(responder, key.error().Text());
  auto body = common::jsoncodec::Unmarshal<types::ResourceGroup>(c.body);
  if (!body) {
    GetLogger().Errorf("failed to parse request body error %s traceID %s", body.error().Text(),
                       c.traceID);
    return GroupErrorResponse(responder, "failed to parse request body");
  }
  if (!utils::ValidateResourceGroup(*body)) {
    GetLogger().Errorf("definition of group %s is invalid traceID %s", body->ID, c.traceID);
    return GroupErrorResponse(responder, "invalid group definition");
  }
  auto group = std::make_shared<cache::ResourceGroupObject>();
  group->ResGrpMeta = *key;
  group->DeployOption = body->DeployOption;
  // A state sent in the body is not taken over; a new group starts as unknown.
  group->GroupState = std::string(cache::kGroupStateUnknown);
  if (body->ResourceStacks) group->ResourceStackList = *body->ResourceStacks;
  if (auto st = deps.instanceManager->CreateResourceGroup(*key, group); !st) {
    GetLogger().Errorf("failed to create resource group %s error %s traceID %s", c.groupID,
                       st.error().Text(), c.traceID);
    return GroupErrorResponse(responder, st.error().Text());
  }
  GetLogger().Infof("create resource group %s successfully traceID %s", c.groupID, c.traceID);
  worker::SendBody(responder, 200, {});
}

void DeleteResourceGroup(const worker::Deps& deps, const GroupCall& c, http::Responder responder) {
  GetLogger().Debugf("delete resource group with traceID: %s", c.traceID);
  auto key = ParseResGrpMetaFromRequest(c);
  if (!key) return GroupErrorResponse(responder, key.error().Text());
  // An error whose text is kGroupNotExist falls through to the 200 below, so deleting a group a
  // second time succeeds like the first.
  if (auto st = deps.instanceManager->DeleteResourceGroup(*key);
      !st && st.error().Text() != kGroupNotExist) {
    GetLogger().Errorf("failed to delete resource group: %s, error: %s, traceID: %s", c.groupID,
                       st.error().Text(), c.traceID);
    return GroupErrorResponse(responder, st.error().Text());
  }
  worker::SendBody(responder, 200, {});
  GetLogger().Infof("delete resource group successfully with traceID: %s", c.traceID);
}

using GroupFn = void (*)(const worker::Deps&, const GroupCall&, http::Responder);

// Adapts a plain group function to an async route. The lambda holds deps by shared pointer, so the
// dependencies stay alive for as long as the route or a queued task does.
http::AsyncHandler GroupRoute(std::shared_ptr<const worker::Deps> deps, GroupFn fn) {
  return [deps, fn](http::Request& r, http::Responder responder) {
    // The copy is made before the hand-over to the executor, and shared ownership keeps it alive
    // until fn has run.
    auto c = std::make_shared<GroupCall>(CaptureGroup(r));
    worker::RunOffLoop(*deps, std::move(responder),
                       [deps, c, fn](http::Responder rs) { fn(*deps, *c, std::move(rs)); });
  };
}

}  // namespace

// Path and deps are read at this moment; changing either member later does not affect routes
// already registered.
void FunctionAPI::RegCreateHandler(http::Router& router) {
  router.HandleAsync("POST", Path + "/worker/create",
                     http::Chain(worker::ParseWorkerCreate(deps), {middleware::New()}));
}

void FunctionAPI::RegDeleteHandler(http::Router& router) {
  router.HandleAsync("DELETE", Path + "/worker/delete",
                     http::Chain(worker::ParseWorkerDelete(deps), {middleware::New()}));
}

void FunctionAPI::RegisterAPI(http::Router& router) {
  RegCreateHandler(router);
  RegDeleteHandler(router);
  const std::string group = Path + "/resourcegroup/{groupID}";
  router.HandleAsync("GET", group, GroupRoute(deps, &GetResourceGroup));
  router.HandleAsync("POST", group, GroupRoute(deps, &CreateResourceGroup));
  router.HandleAsync("DELETE", group, GroupRoute(deps, &DeleteResourceGroup));
  router.HandleAsync("GET", Path + "/instance/query", worker::QueryFunctionInstance(deps));
}

// Fails before the watcher is started or an API object exists if there is neither a hook manager
// nor a process-wide one.
Result<std::shared_ptr<FunctionAPI>> NewFaaSFunctionAPI(const std::string& prefix,
                                                        const APIOptions& options,
                                                        common::concurrency::StopSignal stop,
                                                        FunctionAPIHooks hooks) {
  instancemanager::InstanceManager* manager = hooks.instanceManager != nullptr
                                                  ? hooks.instanceManager
                                                  : instancemanager::ProcessInstanceManager();
  if (manager == nullptr) {
    GetLogger().Errorf("failed to get instance manager");
    return Fail("failed to get instance manager");
  }
  if (hooks.agencyWatcher) {
    hooks.agencyWatcher(stop);
  } else {
    (void)utils::WatcherUserAgency(stop);
  }
  auto api = std::make_shared<FunctionAPI>();
  api->Options = options;
  // The prefix is joined without adding or removing slashes: "/v1" gives "/v1/functions", and the
  // create route becomes "/v1/functions/worker/create".
  api->Path = prefix + "/functions";
  api->executor = std::make_shared<common::concurrency::ElasticExecutor>();
  auto deps = std::make_shared<worker::Deps>();
  deps->instanceManager = manager;
  deps->functionService = std::move(hooks.functionService);
  // A bare pointer: the API object owns the executor, while the routes keep just deps alive. Keep
  // the FunctionAPI, or another holder of its executor, until no more requests can arrive.
  deps->executor = api->executor.get();
  api->deps = std::move(deps);
  return api;
}

}  // namespace taskweave::worker_manager::api::v1::router
