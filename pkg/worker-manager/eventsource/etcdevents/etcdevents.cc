/*
 * Watches an etcd prefix and turns matching key changes into events on a sink queue. Start opens a
 * kept watch whose handler is processWatchEvent. That handler first updates metrics for function
 * keys, then drops keys of no known shape and passes the rest to processEvent, which builds the
 * queued event. The key tests split on slashes and compare fixed positions, counted from zero.
 */
#include "pkg/worker-manager/eventsource/etcdevents/etcdevents.h"

#include <utility>
#include <vector>

#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker-manager/metrics/metrics.h"

namespace taskweave::worker_manager::eventsource::etcdevents {

namespace {

namespace etcd3 = common::etcd3;
using common::etcdkey::AnonymizeTenantCommonEtcdKey;
using common::logger::GetLogger;

// The parts are views that own no text, so they may be used only while the key's text is alive.
std::vector<std::string_view> Parts(std::string_view key) {
  return common::utils::SplitView(key, "/");
}

}  // namespace

// The size test comes first in this and the other key checks, so that no index runs past the end.
bool isFunction(std::string_view key) {
  auto p = Parts(key);
  return p.size() == 11 && p[2] == "functions" && p[5] == "tenant" && p[7] == "function";
}

// Looser than isFunction about parts 2 and 5 but stricter about the version, so one key can
// satisfy both.
bool isFunctionRepo(std::string_view key) {
  auto p = Parts(key);
  return p.size() == 11 && p[7] == "function" && p[9] == "version" && !p[10].empty();
}

bool isWorker(std::string_view key, std::string_view zone) {
  auto p = Parts(key);
  return p.size() == 9 && p[2] == "workeragent" && p[7] == zone;
}

// Differs from isFunctionRepo by two more parts: the zone at 11 and a non-empty last part at 12.
bool isNativeInstance(std::string_view key, std::string_view zone) {
  auto p = Parts(key);
  return p.size() == 13 && p[7] == "function" && p[9] == "version" && !p[12].empty() &&
         p[11] == zone;
}

bool isCronTrigerRepo(std::string_view key) {
  auto p = Parts(key);
  return p.size() == 14 && p[9] == "function" && p[11] == "version" && !p[12].empty();
}

Provisioner::Provisioner(etcd3::EtcdClient etcdClient, std::string nameSpace, EventSink& sinkQueue,
                         std::string kind, Options options)
    : etcdClient_(std::move(etcdClient)),
      namespace_(std::move(nameSpace)),
      sinkQueue_(sinkQueue),
      kind_(std::move(kind)),
      options_(std::move(options)) {
  // Tests the member, because the parameter has already been moved from. The zone is settled once
  // here and used for each later key check.
  if (options_.zone.empty()) options_.zone = common::utils::AzEnv();
}

Provisioner::~Provisioner() {
  // The stop callback goes first, then the watch, whose handler uses this object and so must not
  // outlive it.
  onStop_.reset();
  if (watch_) watch_->Stop();
}

Status Provisioner::Start(common::concurrency::StopSignal stop) {
  // A second call changes nothing and ignores its stop signal, as the first watch stays in place.
  if (watch_) return Ok();
  ctx_ = etcd3::Context::WithCancel(etcd3::Context::Background());
  // The callback holds its own copy of the context, not a pointer to this object.
  onStop_.emplace(stop.Token(), std::function<void()>([ctx = ctx_] {
                    GetLogger().Errorf("stop channel may be closed");
                    ctx.Cancel();
                  }));
  etcd3::KeptWatch::Options wo;
  wo.reopenDelay = options_.reopenDelay;
  // Every round after the first is a reconnection.
  wo.opener = [client = etcdClient_, prefix = namespace_, inner = options_.opener,
               opened = false](const etcd3::Context& ctx) mutable {
    // The flag lives inside the mutable lambda and survives between calls, so the first call is
    // silent and the second one warns.
    if (opened) GetLogger().Warnf("it's going to reconnect as ResultChan may closed");
    opened = true;
    return inner ? inner(ctx) : client.Watch(ctx, prefix, 0, true);
  };
  watch_ = etcd3::KeptWatch::Start(
      etcdClient_, ctx_, namespace_, true,
      [this](const etcd3::Event& ev) { processWatchEvent(ev); }, std::move(wo));
  return Ok();
}

void Provisioner::processWatchEvent(const etcd3::Event& ev) {
  // There is no return after this: a function key that also has a repo shape updates the metrics
  // and is queued too.
  if (isFunction(ev.Key)) processFunctionEvent(ev);
  // The four shapes need 11, 13, 14 and 9 parts, so a key matches at most one of them.
  if (!isFunctionRepo(ev.Key) && !isNativeInstance(ev.Key, options_.zone) &&
      !isCronTrigerRepo(ev.Key) && !isWorker(ev.Key, options_.zone)) {
    GetLogger().Warnf("skipped the event that was not a chain/repo/native instance/cron trigger");
    return;
  }
  processEvent(ev);
}

void Provisioner::processFunctionEvent(const etcd3::Event& ev) {
  auto& m = options_.metrics ? *options_.metrics : metrics::WorkerManagerMetrics::Process();
  Status st = Ok();
  switch (ev.Type) {
    case etcd3::Event::PUT:
      st = m.CreateFunctionMetrics(ev.Key, ev.Value);
      break;
    case etcd3::Event::DELETE:
      st = m.DeleteFunctionMetrics(ev.Key);
      break;
    case etcd3::Event::ERROR:
      st = Fail("get unexpected result when watching etcd");
      break;
    default:
      break;
  }
  // A metrics failure is only logged, so it does not keep the event from being queued.
  if (!st) {
    GetLogger().Warnf("processing event %s error: %s", AnonymizeTenantCommonEtcdKey(ev.Key),
                      st.error().Text());
  }
}

void Provisioner::processEvent(const etcd3::Event& ev) {
  auto& log = GetLogger();
  // Set only for PUT and DELETE. The other branches return, so it is never null when the event is
  // built.
  const char* type = nullptr;
  switch (ev.Type) {
    case etcd3::Event::PUT:
      type = kEventAdded;
      log.Debugf("etcd add event, key:%s", AnonymizeTenantCommonEtcdKey(ev.Key));
      break;
    case etcd3::Event::DELETE:
      type = kEventDeleted;
      log.Debugf("etcd delete event, key:%s", AnonymizeTenantCommonEtcdKey(ev.Key));
      break;
    case etcd3::Event::ERROR:
      log.Debugf("etcd  find error event");
      return;
    default:
      log.Warnf("etcd unknown event");
      return;
  }
  Event e;
  e.SourceType = sourceType_;
  e.EventType = type;
  e.Kind = kind_;
  // The event carries the full key, while the log lines above use the anonymized form.
  e.KeyRef = ev.Key;
  e.Object = ev;
  sinkQueue_.Add(std::move(e));
}

}  // namespace taskweave::worker_manager::eventsource::etcdevents
