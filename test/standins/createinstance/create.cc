#include "test/standins/createinstance/create.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core_service.grpc.pb.h"
#include "pkg/common/constants/constants.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::test::standins::createinstance {

namespace etcd3 = common::etcd3;
using Clock = std::chrono::steady_clock;

// The one field of a route record that is read here.
struct RouteStatus {
  common::constants::InstanceStatus status = 0;
};
TW_JSON_RECORD(RouteStatus, Field("status", &RouteStatus::status))

namespace {

constexpr std::string_view kRoutePrefix = "/zd/instance/";

Result<std::string> Create(const CreateOptions& o, Clock::time_point deadline) {
  auto channel = grpc::CreateChannel(o.busAddress, grpc::InsecureChannelCredentials());
  auto stub = core_service::CoreService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
  ctx.set_wait_for_ready(true);  // the bus may still be starting
  ctx.AddMetadata("src_instance_id", o.identity);
  core_service::CreateRequest req;
  req.set_function(o.functionKey);
  req.set_requestid(common::utils::UniqueID());
  req.set_traceid("job-x-trace-" + common::utils::UniqueID());
  core_service::CreateResponse rsp;
  const grpc::Status st = stub->Create(&ctx, req, &rsp);
  if (!st.ok()) {
    return Fail(fmt::format("create {} on {}: rpc code {}: {}", o.functionKey, o.busAddress,
                            static_cast<int>(st.error_code()), st.error_message()));
  }
  if (rsp.code() != 0) {
    return Fail(fmt::format("create {}: code {} message {}", o.functionKey,
                            static_cast<int>(rsp.code()), rsp.message()));
  }
  if (rsp.instanceid().empty()) return Fail("create " + o.functionKey + ": no instance id");
  return rsp.instanceid();
}

// Whether key is an instance route (13 parts) of the instance id.
bool RouteOf(std::string_view key, std::string_view id) {
  if (!key.starts_with(kRoutePrefix) || !key.ends_with(id) || key.size() <= id.size() ||
      key[key.size() - id.size() - 1] != '/') {
    return false;
  }
  return std::count(key.begin(), key.end(), '/') == 12;
}

// The routes there are and the revision they were read at, taken before the creation: the
// watch of the new instance's route goes on from that revision, so no change of the route is
// missed however soon after the creation it comes.
struct Routes {
  etcd3::EtcdClient client;
  std::vector<etcd3::KeyValue> kvs;
  int64_t revision = 0;
};

Result<Routes> ReadRoutes(const CreateOptions& o, Clock::time_point deadline) {
  std::string endpoint = o.etcdEndpoint;
  if (endpoint.starts_with("http://")) endpoint.erase(0, 7);
  etcd3::EtcdConfig cfg;
  cfg.Servers = {endpoint};
  etcd3::EtcdOptions opts;
  opts.dialTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto client = etcd3::NewEtcdWatcher(cfg, opts);
  if (!client) return Fail(client.error().Wrap("connect to etcd " + endpoint));
  const auto ctx = etcd3::Context::WithDeadline(etcd3::Context::Background(), deadline);
  auto got = client->GetResponse({ctx}, kRoutePrefix, {etcd3::WithPrefix()});
  if (!got) return Fail(got.error().Wrap("read the instance routes"));
  return Routes{*client, std::move(got->kvs), got->header.revision};
}

// The status a route record holds; none for a record of another form.
std::optional<int> StatusOf(std::string_view value) {
  auto route = common::jsoncodec::Unmarshal<RouteStatus>(value);
  if (!route) return std::nullopt;  // not a route record of the expected form
  return route->status;
}

Status WaitRunning(const Routes& routes, const std::string& id, Clock::time_point deadline) {
  int lastStatus = -1;
  for (const auto& kv : routes.kvs) {
    if (!RouteOf(kv.key, id)) continue;
    if (auto status = StatusOf(kv.value)) lastStatus = *status;
  }
  if (lastStatus == common::constants::kInstanceStatusRunning) return Ok();
  const auto ctx = etcd3::Context::WithDeadline(etcd3::Context::Background(), deadline);
  // Every change after the listing's revision.
  etcd3::EtcdWatchChan watch =
      routes.client.Watch(ctx, std::string(kRoutePrefix), routes.revision, true);
  auto events = watch.ResultChan();
  for (;;) {
    std::optional<etcd3::Event> ev = events.PopUntil(deadline);
    if (!ev) {
      watch.Stop();
      if (events.Closed() && Clock::now() < deadline) return Fail("the etcd watch ended");
      return Fail(lastStatus < 0 ? fmt::format("no route of instance {} appeared in time", id)
                                 : fmt::format("instance {} was not Running in time (status {})",
                                               id, lastStatus));
    }
    if (ev->Type == etcd3::Event::ERROR) {
      watch.Stop();
      return Fail("etcd watch: " + ev->Value);
    }
    if (!RouteOf(ev->Key, id)) continue;
    if (ev->Type == etcd3::Event::DELETE) {
      watch.Stop();
      return Fail(fmt::format("the route of instance {} was removed before it ran", id));
    }
    if (ev->Type != etcd3::Event::PUT) continue;
    auto status = StatusOf(ev->Value);
    if (!status) continue;  // keep waiting
    lastStatus = *status;
    if (lastStatus == common::constants::kInstanceStatusRunning) {
      watch.Stop();
      return Ok();
    }
  }
}

}  // namespace

Result<std::string> CreateAndWaitRunning(const CreateOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  auto routes = ReadRoutes(options, deadline);
  if (!routes) return Fail(routes.error());
  auto id = Create(options, deadline);
  if (!id) return id;
  if (Status st = WaitRunning(*routes, *id, deadline); !st) return Fail(st.error());
  return id;
}

}  // namespace taskweave::test::standins::createinstance
