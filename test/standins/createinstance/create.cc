/*
 * Asks a bus over gRPC to create an instance, then follows that instance's route in etcd until its
 * status is Running, once or for as long as a caller wants one kept alive. CreateRunning holds the
 * order that matters: list the routes, create, then wait on that listing and on a watch that
 * starts from its revision. KeepRunning reuses one etcd client over its rounds and alternates
 * CreateRunning with WaitGone. Failures travel as Result or Status values up to the public
 * functions, which return them or hand them to onError.
 */
#include "test/standins/createinstance/create.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

Result<std::string> Create(const CreateOptions& o, const etcd3::Context& parent,
                           Clock::time_point deadline) {
  auto channel = grpc::CreateChannel(o.busAddress, grpc::InsecureChannelCredentials());
  auto stub = core_service::CoreService::NewStub(channel);
  grpc::ClientContext ctx;
  // The deadline is kept on the steady clock, while gRPC takes system clock times, so the time
  // remaining is carried over rather than the time point.
  ctx.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
  // Declared after ctx and so destroyed before it: the callback is unregistered while the context
  // it refers to still exists.
  std::stop_callback cancel(parent.Token(), [&ctx] { ctx.TryCancel(); });
  // The price is that an unreachable bus uses up the time to the deadline instead of failing at
  // once.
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
  // An OK rpc only means that the bus answered; its own verdict is in the response. A refusal with
  // code 1003, say, passes the check above and fails here.
  if (rsp.code() != 0) {
    return Fail(fmt::format("create {}: code {} message {}", o.functionKey,
                            static_cast<int>(rsp.code()), rsp.message()));
  }
  if (rsp.instanceid().empty()) return Fail("create " + o.functionKey + ": no instance id");
  return rsp.instanceid();
}

// Whether key is an instance route (13 parts) of the instance id.
bool RouteOf(std::string_view key, std::string_view id) {
  // The slash test makes the id match as a whole last part: for "ins-wait-1", a key ending in
  // "/xins-wait-1" has the suffix but an "x" before it. The size test comes first so that the
  // index below cannot wrap under zero.
  if (!key.starts_with(kRoutePrefix) || !key.ends_with(id) || key.size() <= id.size() ||
      key[key.size() - id.size() - 1] != '/') {
    return false;
  }
  // Twelve slashes give thirteen parts because the key starts with one, which makes the first part
  // empty.
  return std::count(key.begin(), key.end(), '/') == 12;
}

// The routes there are and the revision they were read at, taken before the creation: the
// watch of the new instance's route goes on from that revision, so no change of the route is
// missed however soon after the creation it comes.
struct Routes {
  etcd3::EtcdClient client;
  std::vector<etcd3::KeyValue> kvs;
  // Comes from the same response as kvs, so the listing and a watch from here on leave no gap
  // between them.
  int64_t revision = 0;
};

Result<etcd3::EtcdClient> Connect(const CreateOptions& o, Clock::time_point deadline) {
  std::string endpoint = o.etcdEndpoint;
  if (endpoint.starts_with("http://")) endpoint.erase(0, 7);
  etcd3::EtcdConfig cfg;
  cfg.Servers = {endpoint};
  etcd3::EtcdOptions opts;
  // Connecting may use whatever is left until the deadline, not a limit of its own.
  opts.dialTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto client = etcd3::NewEtcdWatcher(cfg, opts);
  if (!client) return Fail(client.error().Wrap("connect to etcd " + endpoint));
  return client;
}

Result<Routes> ReadRoutes(const etcd3::EtcdClient& client, const etcd3::Context& parent,
                          Clock::time_point deadline) {
  const auto ctx = etcd3::Context::WithDeadline(parent, deadline);
  auto got = client.GetResponse({ctx}, kRoutePrefix, {etcd3::WithPrefix()});
  ctx.Cancel();
  if (!got) return Fail(got.error().Wrap("read the instance routes"));
  return Routes{client, std::move(got->kvs), got->header.revision};
}

// The status a route record holds; none for a record of another form.
std::optional<int> StatusOf(std::string_view value) {
  auto route = common::jsoncodec::Unmarshal<RouteStatus>(value);
  if (!route) return std::nullopt;  // not a route record of the expected form
  return route->status;
}

// Settles the matter from the listing if it can, and otherwise reads watch events until one
// decides it or the deadline passes.
Status WaitRunning(const Routes& routes, const std::string& id, const etcd3::Context& parent,
                   Clock::time_point deadline) {
  // -1 means that no status has been read for this id, which selects the "no route" message on a
  // timeout.
  int lastStatus = -1;
  for (const auto& kv : routes.kvs) {
    if (!RouteOf(kv.key, id)) continue;
    if (auto status = StatusOf(kv.value)) lastStatus = *status;
  }
  // The listing is older than the creation, but a bus may answer with an id whose route was
  // already there and Running; no further event need come for it.
  if (lastStatus == common::constants::kInstanceStatusRunning) return Ok();
  const auto ctx = etcd3::Context::WithDeadline(parent, deadline);
  // Every change after the listing's revision.
  etcd3::EtcdWatchChan watch =
      routes.client.Watch(ctx, std::string(kRoutePrefix), routes.revision, true);
  auto events = watch.ResultChan();
  for (;;) {
    std::optional<etcd3::Event> ev = events.PopUntil(deadline);
    if (!ev) {
      watch.Stop();
      // An empty pop has several causes, told apart in this order: the caller's stop, a queue
      // closed early, and the deadline. A queue found closed once the deadline has passed counts
      // as a timeout.
      if (parent.Done()) return Fail("stopped");
      if (events.Closed() && Clock::now() < deadline) return Fail("the etcd watch ended");
      return Fail(lastStatus < 0 ? fmt::format("no route of instance {} appeared in time", id)
                                 : fmt::format("instance {} was not Running in time (status {})",
                                               id, lastStatus));
    }
    if (ev->Type == etcd3::Event::ERROR) {
      watch.Stop();
      return Fail("etcd watch: " + ev->Value);
    }
    // The watch covers the whole prefix, so events of other instances arrive here too.
    if (!RouteOf(ev->Key, id)) continue;
    if (ev->Type == etcd3::Event::DELETE) {
      watch.Stop();
      return Fail(fmt::format("the route of instance {} was removed before it ran", id));
    }
    if (ev->Type != etcd3::Event::PUT) continue;
    auto status = StatusOf(ev->Value);
    // An unreadable record leaves lastStatus as it was, so a timeout reports the last status that
    // could be read.
    if (!status) continue;  // keep waiting
    lastStatus = *status;
    if (lastStatus == common::constants::kInstanceStatusRunning) {
      watch.Stop();
      return Ok();
    }
  }
}

Result<std::string> CreateRunning(const etcd3::EtcdClient& client, const CreateOptions& options,
                                  const etcd3::Context& parent) {
  // One deadline is shared by the three steps: with a timeout of 60 s, a listing and creation that
  // take 20 s leave 40 s for the route.
  const auto deadline = Clock::now() + options.timeout;
  auto routes = ReadRoutes(client, parent, deadline);
  if (!routes) return Fail(routes.error());
  auto id = Create(options, parent, deadline);
  if (!id) return id;
  if (Status st = WaitRunning(*routes, *id, parent, deadline); !st) return Fail(st.error());
  return id;
}

// Returns once the instance's route is gone or no longer Running (or the watch fails, or the
// context ends): the instance is then taken for dead.
Status WaitGone(const etcd3::EtcdClient& client, const std::string& id,
                const etcd3::Context& parent) {
  // Only this listing is limited to 10 s; the wait below has no deadline. Reading afresh also
  // catches a route that went before this call, since its status then stays empty.
  auto routes = ReadRoutes(client, parent, Clock::now() + std::chrono::seconds(10));
  if (!routes) return Fail(routes.error());
  std::optional<int> status;
  for (const auto& kv : routes->kvs) {
    if (RouteOf(kv.key, id)) status = StatusOf(kv.value);
  }
  // An empty optional differs from any status, so a missing or unreadable route counts as gone.
  // WaitRunning, by contrast, skips unreadable records.
  if (status != common::constants::kInstanceStatusRunning) return Ok();
  etcd3::EtcdWatchChan watch =
      client.Watch(parent, std::string(kRoutePrefix), routes->revision, true);
  auto events = watch.ResultChan();
  // The queue stays open when the context ends: closing it ends the wait.
  std::stop_callback closeOnStop(parent.Token(), [events] { events.Close(); });
  for (;;) {
    std::optional<etcd3::Event> ev = events.Pop();
    if (!ev) break;
    if (ev->Type == etcd3::Event::ERROR) {
      watch.Stop();
      return Fail("etcd watch: " + ev->Value);
    }
    if (!RouteOf(ev->Key, id)) continue;
    if (ev->Type == etcd3::Event::DELETE ||
        (ev->Type == etcd3::Event::PUT &&
         StatusOf(ev->Value) != common::constants::kInstanceStatusRunning)) {
      watch.Stop();
      return Ok();
    }
  }
  watch.Stop();
  // Reached only when the queue gives no more events. An error means the instance's state is
  // unknown, while Ok means it is gone.
  return Fail(parent.Done() ? "stopped" : "the etcd watch ended");
}

}  // namespace

Result<std::string> CreateAndWaitRunning(const CreateOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  auto client = Connect(options, deadline);
  if (!client) return Fail(client.error());
  return CreateRunning(*client, options, etcd3::Context::Background());
}

void KeepRunning(const CreateOptions& options, const KeepOptions& keep, std::stop_token stop) {
  const auto root = etcd3::Context::WithCancel(etcd3::Context::Background());
  // Turns the stop token into a cancelled context, which ends a creation or a route wait in
  // progress.
  std::stop_callback cancel(stop, [&root] { root.Cancel(); });
  auto pause = [&] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends by time or by stop. The result is true after
    // a full pause and false once stop is requested, which callers take as the signal to return.
    return !cv.wait_for(lock, stop, keep.retryPause, [] { return false; }) &&
           !stop.stop_requested();
  };
  // Kept after failed creations and failed watches; a new connection is tried only while there is
  // none.
  std::optional<etcd3::EtcdClient> client;
  while (!stop.stop_requested()) {
    if (!client) {
      auto connected = Connect(options, Clock::now() + options.timeout);
      if (!connected) {
        if (keep.onError) keep.onError(connected.error());
        if (!pause()) return;
        continue;
      }
      client = std::move(*connected);
    }
    Result<std::string> id = Fail("not created");
    if (Status st = keep.beforeCreate ? keep.beforeCreate() : Ok(); !st) {
      id = Fail(st.error());
    } else {
      id = CreateRunning(*client, options, root);
    }
    // Checked before the result is looked at, so an error caused by the stop is not reported, nor
    // is an instance that came up just as it was requested.
    if (stop.stop_requested()) return;
    if (!id) {
      if (keep.onError) keep.onError(id.error());
      if (!pause()) return;
      continue;
    }
    if (keep.onRunning) keep.onRunning(*id);
    // A watch that fails is begun again: the route is read afresh first.
    while (!stop.stop_requested()) {
      // A failure here does not show that the instance died, so the same id is watched again after
      // a pause rather than a second instance created beside it.
      Status gone = WaitGone(*client, *id, root);
      if (gone) break;
      if (stop.stop_requested()) return;
      if (keep.onError) keep.onError(gone.error());
      if (!pause()) return;
    }
    if (stop.stop_requested()) return;
    // The next round starts without a pause once this returns. The callback runs on this thread,
    // so a slow one delays the replacement.
    if (keep.onGone) keep.onGone(*id);
  }
}

}  // namespace taskweave::test::standins::createinstance
