/*
 * Turns etcd changes under a set of key prefixes into calls on the frontend's in-process state.
 * WatchTable builds rows that join a prefix and a filter to a handler, bound either to a part the
 * caller gives or to the process's own. Run, on the task begun by Start, gives the rows their
 * clients and watches in table order and installs a lambda that passes an event through the row's
 * filter before its handler. The watches then live on that task until the caller's signal or Stop
 * ends its wait.
 */
#include "pkg/frontend-invoke/frontend/watch.h"

#include <vector>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/etcd3/kept_watch.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/road.h"
#include "pkg/frontend-invoke/functionlb/nodes.h"
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"
#include "pkg/frontend-invoke/instancepool/faas_scheduler.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"
#include "pkg/frontend-invoke/metadata/metadata.h"
#include "pkg/frontend-invoke/metrics/metrics.h"
#include "pkg/frontend-invoke/schedule/schedule.h"

namespace taskweave::frontend_invoke::frontend {

namespace etcd3 = common::etcd3;
using common::logger::GetLogger;

namespace {

// The leading '/' of an etcd key yields an empty first part, so "/zd/node" splits into "", "zd",
// "node" and the filters count from there. A trailing '/' likewise adds an empty last part. The
// views point into the key and must not outlive it.
std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = key.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, pos - start));
    start = pos + 1;
  }
}

// Serves both as the watched path and as the filter's prefix. The closing '/' keeps out siblings
// whose names merely begin with the last segment.
constexpr std::string_view kSchedulerPrefix = "/zd/scheduler/business/vqk/";

}  // namespace

std::string EventText(const etcd3::Event& ev) {
  return common::gofmt::Sprintf("{%d %s %s %s %d}", ev.Type, ev.Key, ev.Value, ev.PrevValue,
                                ev.Rev);
}

// Expects "/zd/functions/b/z/tenant/T/function/F/version/V": ten names plus the empty first part
// make 11. The size is tested first, which keeps the indexes in range.
bool IsFunction(std::string_view key) {
  auto p = SplitKey(key);
  return p.size() == 11 && p[2] == "functions" && p[5] == "tenant" && p[7] == "function";
}

bool IsNode(std::string_view key) {
  auto p = SplitKey(key);
  return p.size() == 10 && p[2] == "node" && p[5] == "tenant" && p[7] == "node";
}

bool IsScheduler(std::string_view key) {
  return key.size() >= kSchedulerPrefix.size() &&
         key.substr(0, kSchedulerPrefix.size()) == kSchedulerPrefix;
}

namespace {

Status FunctionEvent(metadata::Cache& cache, const etcd3::Event& ev) {
  switch (ev.Type) {
    case etcd3::Event::PUT:
      // The cache goes first: a value it rejects returns here, so the metrics are not created from
      // an event that the cache refused.
      if (auto st = cache.ProcessUpdate(ev.Key, ev.Value); !st) return st;
      return common::metrics::CreateFunctionMetrics(ev.Key, ev.Value);
    case etcd3::Event::DELETE:
      if (auto st = cache.ProcessDelete(ev.Key); !st) return st;
      return metrics::DeleteFunctionMetrics(ev.Key);
    case etcd3::Event::ERROR:
      return Fail("get unexpected result when watching etcd");
    default:
      return Fail("undefined etcd event");
  }
}

Status InstanceRouteEvent(instancepool::InstanceProvider& provider, const etcd3::Event& ev) {
  // Only a removed route matters here, and its key alone names the instance, so no value is
  // decoded.
  if (ev.Type != etcd3::Event::DELETE) return Ok();
  auto info = instancepool::ParseInstanceInfoFromEtcdPath(ev.Key);
  if (!info) return Fail(std::move(info.error()));
  std::string funcKey;
  // Builds "tenant/function/version", for example "0/0-svc-fn/$latest", the form in which the
  // provider is told of the function.
  funcKey.append(info->TenantID).append("/").append(info->FunctionName).append("/");
  funcKey.append(info->Version);
  provider.InstanceGone(funcKey, info->InstanceName);
  return Ok();
}

Status NodeEvent(functionlb::Nodes& nodes, const etcd3::Event& ev) {
  functionlb::Node node;
  switch (ev.Type) {
    case etcd3::Event::PUT:
      if (auto st = common::jsoncodec::UnmarshalInto(ev.Value, node); !st) return st;
      nodes.AddNode(node, ev.Key);
      return Ok();
    case etcd3::Event::DELETE:
      // The node is rebuilt from the value the key held before the delete. A value that fails to
      // decode returns before the registry is touched.
      if (auto st = common::jsoncodec::UnmarshalInto(ev.PrevValue, node); !st) return st;
      nodes.RemoveNode(node, ev.Key);
      return Ok();
    default:
      return Ok();
  }
}

}  // namespace

Status ProcessFunctionEvent(const etcd3::Event& ev) {
  return FunctionEvent(metadata::GetCache(), ev);
}

Status ProcessAliasEvent(const etcd3::Event& ev) {
  return common::aliasroute::ProcessAliasEvent(ev);
}

Status ProcessSchedulerEvent(const etcd3::Event& ev) {
  switch (ev.Type) {
    case etcd3::Event::PUT:
      return schedule::ProcessSchedulerPut(ev.Key, ev.Value);
    case etcd3::Event::DELETE:
      return schedule::ProcessSchedulerDelete(ev.Key);
    case etcd3::Event::ERROR:
      // Logged here and answered with Ok, so the lambda in Run does not log the same event a
      // second time as a failure.
      GetLogger().Warnf("etcd error event: %s", ev.Key);
      return Ok();
    default:
      GetLogger().Warnf("unsupported event: %s", ev.Key);
      return Ok();
  }
}

// Faas scheduler routes have the same 13-part shape under the same prefix, so the shape test alone
// would let them in; the last condition leaves them to their own row of the table.
bool IsFunctionInstance(std::string_view key) {
  auto p = SplitKey(key);
  return p.size() == 13 && p[2] == "instance" && p[5] == "tenant" && p[7] == "function" &&
         p[9] == "version" && !instancepool::IsFaaSScheduler(key);
}

Status ProcessInstanceRouteEvent(const etcd3::Event& ev) {
  // The provider is looked up for each event and dereferenced, so it must be set before events can
  // arrive.
  return InstanceRouteEvent(*Deps().provider, ev);
}

Status ProcessNodeEvent(const etcd3::Event& ev) { return NodeEvent(functionlb::GetNodes(), ev); }

std::vector<WatchOption> WatchTable(const WatchParts& p) {
  using Handler = std::function<Status(const etcd3::Event&)>;
  // A part's handler, or the process's when the part is null.
  auto on = [](auto* part, auto bound, Handler process) -> Handler {
    if (part == nullptr) return process;
    // Holds the part by raw pointer: the part must outlive the handler, and with it the watches
    // that run it.
    return [part, bound](const etcd3::Event& ev) { return bound(*part, ev); };
  };
  Handler buses = ProcessFunctionBusEvent;
  // The notifier counts only together with buses; with buses null the process's handler is used
  // and p.notifier is ignored.
  if (p.buses != nullptr) {
    buses = [buses = p.buses, notifier = p.notifier](const etcd3::Event& ev) {
      return FunctionBusEvent(*buses, notifier, ev);
    };
  }
  // Aliases and schedulers have no part in WatchParts and go to the process's handlers. The
  // instance prefix appears twice, giving two separate watches whose filters accept disjoint sets
  // of keys.
  return {
      {std::string(httptrigger::kTriggerPrefix), httptrigger::IsHTTPTrigger,
       on(
           p.triggers,
           [](httptrigger::TriggerInfoMgr& m, const etcd3::Event& ev) {
             return m.ProcessTriggerEvent(ev);
           },
           httptrigger::ProcessTriggerEvent)},
      {"/zd/workers", IsFunctionBus, std::move(buses)},
      {"/zd/aliases", common::aliasroute::IsAlias, ProcessAliasEvent},
      {"/zd/functions", IsFunction, on(p.metadata, FunctionEvent, ProcessFunctionEvent)},
      {std::string(kSchedulerPrefix), IsScheduler, ProcessSchedulerEvent},
      {"/zd/node", IsNode, on(p.nodes, NodeEvent, ProcessNodeEvent)},
      {std::string(instancepool::kInstancePrefix), instancepool::IsFaaSScheduler,
       on(
           p.leases,
           [](instancepool::InstanceFromFaaSScheduler& l, const etcd3::Event& ev) {
             return l.ProcessFaaSSchedulerEvent(ev);
           },
           instancepool::ProcessFaaSSchedulerEvent)},
      {std::string(instancepool::kInstancePrefix), IsFunctionInstance,
       on(p.provider, InstanceRouteEvent, ProcessInstanceRouteEvent)},
  };
}

std::vector<WatchOption> DefaultWatchTable() { return WatchTable(WatchParts{}); }

void Watches::Start(std::vector<WatchOption> table, common::concurrency::StopSignal stop,
                    util::EtcdClientFactory factory, Opener opener) {
  // Set before the thread exists, because Run reads stop_ on that thread. Assigning to a jthread
  // that is still running would first join the old task, so Start is for one call per object.
  stop_ = std::move(stop);
  task_ = std::jthread([this, table = std::move(table), factory = std::move(factory),
                        opener = std::move(opener)]() mutable {
    Run(std::move(table), std::move(factory), std::move(opener));
  });
}

void Watches::Stop() {
  // own_ is separate from the caller's signal, so stopping this object leaves others that share
  // the signal running. The joinable test lets Stop be called again, or without a Start.
  own_.Stop();
  if (task_.joinable()) task_.join();
}

void Watches::Run(std::vector<WatchOption> table, util::EtcdClientFactory factory, Opener opener) {
  auto& log = GetLogger();
  // Ends the client retries and the wait below on either signal.
  common::concurrency::StopSignal any;
  // A stop_callback runs at once when its token is already stopped, so a stop that comes before
  // this point is not lost.
  std::stop_callback onStop(stop_.Token(), [any] { any.Stop(); });
  std::stop_callback onOwn(own_.Token(), [any] { any.Stop(); });

  std::vector<std::unique_ptr<etcd3::KeptWatch>> kept;
  for (auto& opt : table) {
    // Makes "/zd/node" into "/zd/node/", so that the prefix watch does not also match keys such as
    // "/zd/nodes/x".
    if (opt.Path.empty() || opt.Path.back() != '/') opt.Path.push_back('/');
    log.Infof("start processWatcher, path: %s", opt.Path);
    // Every watch has a client of its own.
    auto client = util::CreateWatcherClient(opt.Path, any, factory);
    // Rows start one after another, so a client that is still being retried holds back the rows
    // behind it. After a stop the wait below returns at once and the watches already started are
    // ended as usual.
    if (!client) break;  // stopped
    auto handler = [filter = opt.Filter, handle = opt.Handler](const etcd3::Event& ev) {
      if (ev.Type == etcd3::Event::SYNCED) return;
      // Applies to ERROR events as well: a handler sees one only if its key passes the filter.
      if (filter && !filter(ev.Key)) return;
      if (auto st = handle(ev); !st) {
        GetLogger().Errorf("error when process Function event %v: %s", EventText(ev),
                           st.error().Text());
      }
    };
    etcd3::KeptWatch::Options keptOptions;
    keptOptions.opener = opener;
    // The background context does not end the watch; the Stop calls after the wait do.
    kept.push_back(etcd3::KeptWatch::Start(std::move(*client), etcd3::Context::Background(),
                                           opt.Path, true, std::move(handler), keptOptions));
  }
  // Keeps this task, and so the vector that owns the watches, alive until either signal.
  any.Wait();
  for (auto& w : kept) w->Stop();
  for (const auto& opt : table) {
    log.Infof("received termination signal to shutdown, graceful shutdown processWatcher,path: %s",
              opt.Path);
  }
}

}  // namespace taskweave::frontend_invoke::frontend
