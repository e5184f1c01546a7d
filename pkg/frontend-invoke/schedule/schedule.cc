/*
 * Keeps a tree of domain schedulers fed from etcd records, picks one for each create request and
 * relays the request over gRPC. Init and ProcessSchedulerPut lead to AddScheduler,
 * ProcessSchedulerDelete to DelScheduler; both edit the tree under Impl's lock and refresh the
 * resource figures after releasing it. Forward and ForwardAsync share PrepareForward, which
 * validates the resources, selects under the lock and builds a ForwardCall whose RPC then runs
 * without the lock. Methods ending in Locked expect the caller to hold the lock, while RefreshOnce
 * takes it itself. The choice among sub-level entries rests on figures that an earlier refresh
 * brought in.
 */
#include "pkg/frontend-invoke/schedule/schedule.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <variant>

#include "core_service.pb.h"
#include "domainscheduler_service.grpc.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/util/util.h"
#include "pkg/scheduler/common/pbmap.h"
#include "pkg/scheduler/common/utils.h"

namespace taskweave::frontend_invoke::schedule {

namespace etcd3 = common::etcd3;
namespace sc = scheduler::common;
using common::logger::GetLogger;

namespace {

// Used in Open as the cap on the wait between reconnect attempts (30000 ms), not as a limit on
// waiting for a connection.
constexpr auto kDialTimeout = std::chrono::seconds(30);

// A child of a tree record; its own children are not read.
struct ChildInfo {
  std::string Name;
  std::string Address;
};
TW_JSON_RECORD(ChildInfo, Field("name", &ChildInfo::Name), Field("address", &ChildInfo::Address))

struct EtcdSchedulerInfo {
  std::string Name;
  std::string Address;
  // Keyed as in the record's JSON object; AddSubSchedulersLocked files each child under its own
  // name field instead.
  std::map<std::string, ChildInfo> Children;
};
TW_JSON_RECORD(EtcdSchedulerInfo, Field("name", &EtcdSchedulerInfo::Name),
               Field("address", &EtcdSchedulerInfo::Address),
               Field("children", &EtcdSchedulerInfo::Children))

using Channel = std::shared_ptr<::grpc::Channel>;

// One scheduler that can be chosen: the top or an entry of the level below. `resource` is empty
// until a refresh answers, and a sub-level entry without it is passed over by the selection.
struct DomainSchedulerInfo {
  Channel conn;
  std::optional<Resources> resource;
  std::string name;
};

// The dial option of the configuration's TLS settings; a failure is logged.
Result<common::grpcconn::DialOption> DialOption(const common::tls::MutualTLSConfig& tls) {
  auto option = common::grpcconn::BuildSecurityDialOption(tls);
  if (!option) {
    GetLogger().Errorf("failed to build security dial option, error: %s", option.error().Text());
  }
  return option;
}

// A channel that connects in the background; the first call waits for it.
Channel Open(const std::string& address, const common::grpcconn::DialOption& option) {
  ::grpc::ChannelArguments args;
  option.ApplyTo(args);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS,
              static_cast<int>(std::chrono::milliseconds(kDialTimeout).count()));
  return ::grpc::CreateCustomChannel(address, option.credentials, args);
}

}  // namespace

// A quarter of n rounded up, at least 2 and at most n. For 9 candidates 0.25 * 9 = 2.25 becomes 3;
// for 4 the share of 1 is raised to 2; for 1 the cap brings the 2 back down to 1.
std::size_t TopK(std::size_t n) {
  const auto byShare = static_cast<std::size_t>(std::ceil(kDefaultPercentageOfK * double(n)));
  return std::min(n, std::max<std::size_t>(kMinimalKForSchedule, byShare));
}

// State shared by callers, the timer thread and the executor. A shared_ptr owns it so that
// background work can hold a weak reference and do nothing once the Scheduler is gone.
struct Scheduler::Impl : std::enable_shared_from_this<Scheduler::Impl> {
  // Set by the constructor and only read afterwards, which is why RefreshOnce may use it without
  // the lock.
  Settings settings;
  mutable std::mutex lock;
  std::optional<DomainSchedulerInfo> top;
  // The level below the top, by scheduler name. The transparent comparator lets a string_view be
  // looked up without building a string.
  std::map<std::string, DomainSchedulerInfo, std::less<>> subs;
  // The top's level, taken from its etcd key. Deleting the top lowers it by one, so that a record
  // one level down can then become the top.
  int level = 0;
  // Grows with every change of the top or of the sub-level map; a refresh answer applies only
  // to the generation it was asked for.
  std::uint64_t generation = 0;
  bool startMonitor = false;
  common::concurrency::Timer ticker;
  std::mt19937_64 rng;
  std::atomic<bool> refreshing{false};

  // Index in [0, k) of the candidate to take. k must be at least 1, or k - 1 wraps around. An
  // injected draw is clamped: 7 with k = 3 gives 2.
  std::size_t Draw(std::size_t k) {
    if (settings.draw) return std::min(settings.draw(k), k - 1);
    rng.seed(
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    return std::uniform_int_distribution<std::size_t>(0, k - 1)(rng);
  }

  // Called without the lock.
  void RefreshOnce() {
    Channel conn;
    std::uint64_t gen = 0;
    std::string topName;
    {
      // Copies what the query needs and lets the lock go; the shared channel stays usable even if
      // the top is replaced during the call.
      std::lock_guard g(lock);
      if (!top) return;
      conn = top->conn;
      gen = generation;
      topName = top->name;
    }
    ::grpc::ClientContext ctx;
    // Bounds the wait on a hung top. Without it a background refresh might not end, and
    // `refreshing` would keep later ticks out.
    ctx.set_deadline(std::chrono::system_clock::now() + settings.metricsDeadline);
    ::scheduler::QuerySchedulersMetricsRequest req;
    ::scheduler::QuerySchedulersMetricsResponse rsp;
    auto stub = ::scheduler::DomainSchedulerService::NewStub(conn);
    ::grpc::Status st = stub->QuerySchedulersMetrics(&ctx, req, &rsp);
    auto& log = GetLogger();
    if (!st.ok()) {
      log.Errorf("failed to pull metrics from domain scheduler %s, error: %s", topName,
                 st.error_message());
      return;
    }
    // If the query was sent at generation 5 and an add has since made it 6, nothing is written,
    // and the figures in place stay.
    std::lock_guard g(lock);
    if (!top || generation != gen) return;  // the tree changed meanwhile: a later refresh asks
    // Replaces the whole set, so amounts booked locally in PreAllocated since the last refresh
    // give way to the reported ones.
    top->resource = sc::GetResourcesFormPbMap(rsp.self().resources());
    for (const auto& [name, metrics] : rsp.subdomainschedulers()) {
      // The answer only updates known entries: a name missing from the map has no channel to call.
      // Entries the answer leaves out keep their old figures.
      auto it = subs.find(name);
      if (it == subs.end()) {
        log.Warnf("fail to update resource for scheduler %s, since it is not added before", name);
        continue;
      }
      it->second.resource = sc::GetResourcesFormPbMap(metrics.resources());
    }
    log.Infof("finish update resources for top schedulers %s, and %d subschedulers", topName,
              static_cast<int>(rsp.subdomainschedulers().size()));
  }

  // Under the lock: starts the ticker when the level is above 1 and it is not running.
  void StartMonitorLocked() {
    // A level 1 top needs no figures, since SelectLocked hands it every request without looking at
    // resources.
    if (level <= 1 || startMonitor) return;
    startMonitor = true;
    GetLogger().Infof("start to pull metrics periodically");
    // A strong reference here would form a cycle through `ticker` and keep Impl alive after its
    // Scheduler is destroyed.
    std::weak_ptr<Impl> weak = weak_from_this();
    ticker = common::concurrency::TimerService::Default().Every(settings.refreshPeriod, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->Tick();
    });
  }

  // On the timer thread: the refresh itself runs on the executor, one at a time.
  void Tick() {
    {
      // The check and the clearing of startMonitor share one locked section, so AddScheduler
      // cannot set a new top in between and find the flag still true.
      std::lock_guard g(lock);
      if (!top) {
        GetLogger().Warnf("no available scheduler, stop pull");
        startMonitor = false;
        ticker.Stop();
        return;
      }
    }
    RefreshAsync();
  }

  void RefreshAsync() {
    // exchange returns the old value, so a tick that finds a background refresh still running is
    // dropped, not queued.
    if (refreshing.exchange(true)) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto job = [weak] {
      if (auto self = weak.lock()) {
        self->RefreshOnce();
        self->refreshing.store(false);
      }
    };
    // When the executor does not take the job, it runs here on the timer thread. Skipping it would
    // leave `refreshing` set and block every later tick.
    if (!common::concurrency::ElasticExecutor::Default().Submit(job)) job();
  }

  // Rebuilds the sub-level map from the children of a new top. `level` must already hold the new
  // top's level, because at level 1 the children are not needed and nothing is dialled.
  void AddSubSchedulersLocked(const EtcdSchedulerInfo& info) {
    if (level == 1) return;
    subs.clear();
    auto& log = GetLogger();
    for (const auto& [name, child] : info.Children) {
      auto option = DialOption(settings.tls);
      if (!option) return;
      Channel ch = Open(child.Address, *option);
      if (!ch) {
        log.Errorf("addSubSchedulersByInfo failed to dial address %s, error %s", child.Address,
                   "no channel");
        continue;
      }
      subs[child.Name] = DomainSchedulerInfo{std::move(ch), std::nullopt, child.Name};
      log.Infof("succeed to add sub scheduler %s", child.Name);
    }
  }

  // Draws among the best sub-level entries that fit, or returns the top when there are none below
  // it. Needs `top` to be set. The pointer refers into the tree, so it is valid only while the
  // caller holds the lock.
  Result<DomainSchedulerInfo*> SelectSubRandomLocked(const RequestMap& request,
                                                     std::string_view requestID) {
    auto& log = GetLogger();
    log.Infof("start select scheduler using TopK random schedule policy");
    // Placed before the check of the totals, so a top without children can be chosen even if it
    // has reported nothing.
    if (subs.empty()) return &*top;
    const auto get = [&](std::string_view k) {
      auto it = request.find(k);
      return it == request.end() ? 0.0f : it->second;
    };
    // Both totals are divisors below, so a missing report or a zero total ends the selection with
    // an error first.
    if (!top->resource || top->resource->CPU.Total == 0 || top->resource->Memory.Total == 0) {
      const std::string total = top->resource ? top->resource->String() : std::string("<nil>");
      log.Warnf("the total resource of the top scheduler is not reported or zero: %s", total);
      return Fail(common::gofmt::Sprintf(
          "failed to calculate dominant resource, the total resource: %v", total));
    }
    const float cpuShare = get(sc::kCPU) / top->resource->CPU.Total;
    const float memShare = get(sc::kMemory) / top->resource->Memory.Total;
    // The resource of which the request takes the larger share, CPU on a tie. CPU 300 of 10000 is
    // 0.03 and Memory 200 of 1000 is 0.2, so Memory decides the order.
    const std::string_view dominant = cpuShare >= memShare ? sc::kCPU : sc::kMemory;
    log.Infof(
        "finish calculate dominant resource, the dominant resource is %s, all schedulers' total "
        "cpu resource is %f, all schedulers' total memory resource is %f",
        dominant, top->resource->CPU.Total, top->resource->Memory.Total);

    std::vector<DomainSchedulerInfo*> candidates;
    candidates.reserve(subs.size());
    std::string lastShort;
    for (auto& [name, info] : subs) {
      if (!info.resource) continue;
      auto fit = sc::IsResourceSufficient(request, *info.resource, name, requestID);
      if (fit.code == sc::kFits) {
        candidates.push_back(&info);
      } else {
        // Overwritten by each misfit, so the error names what the last one in name order was short
        // of.
        lastShort = fit.resource;
      }
    }
    if (candidates.empty()) {
      log.Warnf(
          "no available scheduler for request: %s, requires resource:%v, last not enough "
          "resource: %s",
          requestID, request, lastShort);
      return Fail(
          common::gofmt::Sprintf("no available node for request: %s, last not enough "
                                 "resource: %s",
                                 requestID, lastShort));
    }
    // Best first by the dominant resource. Candidates were collected in name order and the sort is
    // stable, so equals keep that order and a given index leads to a predictable entry.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [dominant](const DomainSchedulerInfo* a, const DomainSchedulerInfo* b) {
                       return a->resource->IsResourceGreaterThan(*b->resource, dominant, false);
                     });
    std::size_t index = 0;
    // A single candidate needs no draw. With 9 the index falls among the first 3.
    if (candidates.size() >= 2) index = Draw(TopK(candidates.size()));
    DomainSchedulerInfo* chosen = candidates[index];
    log.Infof(
        "select scheduler %s, dominant resource, the dominant resource is %s, request resource "
        "%v, scheduler resource %v",
        chosen->name, dominant, request, *chosen->resource);
    return chosen;
  }

  // Selection and pre-allocation under the lock; the channel goes out with the result.
  Result<std::pair<Channel, Selection>> SelectLocked(const RequestMap& request,
                                                     std::string_view requestID) {
    const std::string noNode =
        common::gofmt::Sprintf("no available node in the cluster for request: %s", requestID);
    if (!top) return Fail(noNode);
    if (level == 1) {
      return std::make_pair(top->conn, Selection{top->name, level});
    }
    auto& log = GetLogger();
    Result<DomainSchedulerInfo*> picked = Fail(noNode);
    if (settings.policy == kTopLevelSchedulerFirst) {
      log.Infof("start select scheduler using top level scheduler first schedule policy");
      // Resources are not compared under this policy; the top is taken even when it has reported
      // none.
      picked = &*top;
    } else {
      // An unknown policy is logged at each selection and then treated as TopKRandom, so requests
      // still go out.
      if (settings.policy != kTopKRandom) {
        log.Errorf(
            "failed to get the correct schedule policy %s， use the default "
            "policy:TopKRandomSchedulePolicy",
            settings.policy);
      }
      picked = SelectSubRandomLocked(request, requestID);
    }
    if (!picked) return Fail(picked.error());
    DomainSchedulerInfo* chosen = *picked;
    if (chosen == nullptr) return Fail(noNode);
    // Books the request at once, so selections before the next refresh work with the raised
    // amounts: two requests of CPU 300 add 600. The booking stays, whatever becomes of the call,
    // until a refresh replaces the figures.
    if (chosen->resource) {
      const auto get = [&](std::string_view k) {
        auto it = request.find(k);
        return it == request.end() ? 0.0f : it->second;
      };
      chosen->resource->CPU.PreAllocated += get(sc::kCPU);
      chosen->resource->Memory.PreAllocated += get(sc::kMemory);
    }
    return std::make_pair(chosen->conn, Selection{chosen->name, level});
  }
};

// Impl must be owned by a shared_ptr, because weak_from_this gives an empty pointer otherwise and
// the ticks would do nothing.
Scheduler::Scheduler(Settings settings) : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
}

// The timer is copied under the lock but stopped after its release, as a tick running at that
// moment needs the same lock to finish. A refresh already under way holds its own shared_ptr, so
// Impl lives until it ends.
Scheduler::~Scheduler() {
  common::concurrency::Timer t;
  {
    std::lock_guard g(impl_->lock);
    t = impl_->ticker;
  }
  t.StopSync();
}

Status Scheduler::Init(const etcd3::EtcdClient& client) {
  auto ctx = etcd3::CreateEtcdCtxInfo(
      etcd3::Context::WithTimeout(etcd3::Context::Background(), impl_->settings.initReadTimeout));
  // Sorted descending, the first record has the greatest key as text: of domain-1/x and domain-2/a
  // it is the second. An empty prefix is no error and leaves the tree without a top.
  auto rsp = client.GetResponse(
      ctx, kSchedulerPrefix,
      {etcd3::WithPrefix(), etcd3::WithSort(etcd3::SortTarget::kKey, etcd3::SortOrder::kDescend)});
  if (!rsp) {
    GetLogger().Errorf("failed to get data with prefix %s, error: %s", kSchedulerPrefix,
                       rsp.error().Text());
    return Fail(rsp.error());
  }
  if (!rsp->kvs.empty()) {
    AddScheduler(rsp->kvs.front().key, rsp->kvs.front().value);
    GetLogger().Infof("finish initializing scheduler with scheduler %s", rsp->kvs.front().key);
  }
  return Ok();
}

// Parses the input and opens the scheduler's own channel before taking the lock, so bad input
// leaves the tree untouched. The level comes from the key; name, address and children come from
// the value.
void Scheduler::AddScheduler(std::string_view key, std::string_view value) {
  auto& log = GetLogger();
  auto parsed = sc::ParseSchedulerInfoPathKey(key);
  if (!parsed) {
    log.Errorf("failed to parse etcd key %s, error %s", key, parsed.error().Text());
    return;
  }
  if (parsed->level == 0) {
    log.Errorf("parse etcd key %s got level 0", key);
    return;
  }
  auto info = common::jsoncodec::Unmarshal<EtcdSchedulerInfo>(value);
  if (!info) {
    log.Errorf("failed to unmarshal etcd value of key %s, error %s", key, info.error().Text());
    return;
  }
  auto option = DialOption(impl_->settings.tls);
  if (!option) return;
  Channel ch = Open(info->Address, *option);
  if (!ch) {
    log.Errorf("failed to dial address %s, error %s", info->Address, "no channel");
    return;
  }
  DomainSchedulerInfo entry{std::move(ch), std::nullopt, info->Name};
  const int L = parsed->level;
  bool refresh = false;
  int levelNow = 0;
  {
    std::lock_guard g(impl_->lock);
    const int M = impl_->level;
    // The record's level L is compared with the current M. For M = 3, L = 2 joins the sub-level
    // map, L = 1 is ignored, and L = 3 or 4 becomes the new top. A fresh tree has M = 0, so its
    // first record of level 1 or above becomes the top.
    if (L < M && L == M - 1) {
      impl_->subs[entry.name] = std::move(entry);
    } else if (L < M - 1) {
      log.Warnf("scheduler %s do not need to be add at now", info->Name);
      return;
    } else {
      impl_->top = std::move(entry);
      impl_->level = L;
      impl_->AddSubSchedulersLocked(*info);
    }
    // Also raised for a new sub-level entry, so an answer asked for before the change is not
    // applied to the changed tree.
    ++impl_->generation;
    levelNow = impl_->level;
    if (levelNow > 1) {
      refresh = true;
      impl_->StartMonitorLocked();
    }
  }
  // New entries have no figures yet and would be skipped, so they are fetched now instead of at
  // the next tick. RefreshOnce takes the lock itself, hence the call after its release; the caller
  // may wait up to metricsDeadline.
  if (refresh) impl_->RefreshOnce();
  log.Infof("succeed to add scheduler %s, ip %s, with scheduler level %d", info->Name,
            info->Address, levelNow);
}

// Recognises the top by name. Removing it lowers the level, say from 2 to 1, and leaves the
// sub-level map in place. For another name the map entry is erased, if there is one.
void Scheduler::DelScheduler(std::string_view key) {
  auto& log = GetLogger();
  auto parsed = sc::ParseSchedulerInfoPathKey(key);
  if (!parsed) {
    log.Errorf("failed to parse etcd key %s, error: %s", key, parsed.error().Text());
    return;
  }
  bool refresh = false;
  {
    std::lock_guard g(impl_->lock);
    if (impl_->top && impl_->top->name == parsed->name) {
      impl_->top.reset();
      --impl_->level;
    } else {
      impl_->subs.erase(parsed->name);
    }
    ++impl_->generation;
    refresh = impl_->top.has_value();
  }
  if (refresh) impl_->RefreshOnce();
  log.Infof("successfully delete scheduler %s", parsed->name);
}

Result<Scheduler::Selection> Scheduler::Select(const RequestMap& request,
                                               std::string_view requestID) {
  std::lock_guard g(impl_->lock);
  auto r = impl_->SelectLocked(request, requestID);
  if (!r) return Fail(r.error());
  return std::move(r->second);
}

namespace {

// One forward after its selection: the call to the chosen scheduler and the mapping of its
// outcome. Owns what the call needs until it ends.
struct ForwardCall {
  ::grpc::ClientContext context;
  ::scheduler::ForwardScheduleRequest request;
  ::scheduler::ForwardScheduleResponse reply;
  // Keeps the channel referenced for the whole call, even if the tree drops the entry meanwhile.
  std::unique_ptr<::scheduler::DomainSchedulerService::Stub> stub;
  std::string scheduler;
  RequestMap resources;

  // The response for the call's status.
  core_service::CreateResponse Outcome(const ::grpc::Status& st) const {
    auto& log = GetLogger();
    const std::string& requestID = request.createreq().requestid();
    core_service::CreateResponse out;
    // A failed RPC gives no usable reply, so its status message is returned under code 3002 with
    // the request ID appended.
    if (!st.ok()) {
      log.Errorf("failed to forward request to scheduler %s, requestID: %s, error: %s", scheduler,
                 requestID, st.error_message());
      out.set_code(static_cast<::common::ErrorCode>(3002));
      out.set_message(common::gofmt::Sprintf("%s, requestID: %s", st.error_message(), requestID));
      return out;
    }
    if (static_cast<int>(reply.code()) == 1002) {
      log.Errorf(
          "failed to create instance when forward request to scheduler: %s, requestID: %s, "
          "required resources: %v",
          reply.message(), requestID, resources);
      out.set_code(reply.code());
      out.set_message(reply.message());
      return out;
    }
    out.set_code(reply.code());
    out.set_message(reply.message());
    out.set_instanceid(reply.instanceid());
    return out;
  }
};

// Forward's steps before the call: the resource check and the selection. The call ready to go,
// or the response that ends the forward at once.
std::variant<std::unique_ptr<ForwardCall>, core_service::CreateResponse> PrepareForward(
    Scheduler::Impl& impl, const ForwardContext& ctx, const core_service::CreateRequest& request) {
  auto& log = GetLogger();
  core_service::CreateResponse out;
  std::map<std::string, float> asked;
  if (request.has_schedulingops()) {
    for (const auto& [k, v] : request.schedulingops().resources()) asked.emplace(k, v);
  }
  // The filtered amounts serve validation and selection; the forwarded request keeps what the
  // caller sent.
  const std::map<std::string, float> filtered = common::utils::FiltrateResources(asked);
  // Comes before the selection, so a rejected request books no resources.
  if (auto st = common::utils::ValidateRequiredResources(filtered); !st) {
    out.set_code(static_cast<::common::ErrorCode>(1001));
    out.set_message(st.error().Text());
    return out;
  }
  auto call = std::make_unique<ForwardCall>();
  call->resources = RequestMap(filtered.begin(), filtered.end());
  Result<std::pair<Channel, Scheduler::Selection>> sel = Fail("");
  {
    std::lock_guard g(impl.lock);
    sel = impl.SelectLocked(call->resources, request.requestid());
  }
  if (!sel) {
    log.Warnf("no available scheduler now, requestID: %s, error: %s", request.requestid(),
              sel.error().Text());
    out.set_code(static_cast<::common::ErrorCode>(1002));
    out.set_message(sel.error().Text());
    return out;
  }
  auto& [conn, chosen] = *sel;
  log.Debugf("forward request %s to scheduler %s", request.requestid(), chosen.name);
  *call->request.mutable_createreq() = request;
  // The level of the top at the time of the selection, even when a child was chosen: 2 for a child
  // of a level 2 top.
  call->request.set_sourcelevel(chosen.level);
  // max() means no deadline, and the context is then left without one.
  if (ctx.deadline != std::chrono::system_clock::time_point::max())
    call->context.set_deadline(ctx.deadline);
  for (const auto& [k, v] : ctx.metadata) call->context.AddMetadata(k, v);
  call->stub = ::scheduler::DomainSchedulerService::NewStub(conn);
  call->scheduler = chosen.name;
  return call;
}

}  // namespace

core_service::CreateResponse Scheduler::Forward(const ForwardContext& ctx,
                                                const core_service::CreateRequest& request) {
  auto prepared = PrepareForward(*impl_, ctx, request);
  if (auto* out = std::get_if<core_service::CreateResponse>(&prepared)) return std::move(*out);
  // `prepared` owns the call until return, so the context and the reply outlive the blocking RPC.
  auto& call = *std::get<std::unique_ptr<ForwardCall>>(prepared);
  const ::grpc::Status st = call.stub->ForwardSchedule(&call.context, call.request, &call.reply);
  return call.Outcome(st);
}

void Scheduler::ForwardAsync(const ForwardContext& ctx, const core_service::CreateRequest& request,
                             std::function<void(core_service::CreateResponse)> done) {
  auto prepared = PrepareForward(*impl_, ctx, request);
  if (auto* out = std::get_if<core_service::CreateResponse>(&prepared))
    return done(std::move(*out));
  // Held by the call's completion, which ends it.
  ForwardCall* call = std::get<std::unique_ptr<ForwardCall>>(prepared).release();
  // The completion is passed as a std::function, which must be copyable, so it captures a raw
  // pointer; a captured unique_ptr would not compile.
  call->stub->async()->ForwardSchedule(&call->context, &call->request, &call->reply,
                                       [call, done = std::move(done)](::grpc::Status st) {
                                         // Takes ownership back, so the context, request and reply
                                         // are freed once `done` has returned.
                                         std::unique_ptr<ForwardCall> own(call);
                                         done(own->Outcome(st));
                                       });
}

int Scheduler::Level() const {
  std::lock_guard g(impl_->lock);
  return impl_->level;
}

std::optional<std::string> Scheduler::TopName() const {
  std::lock_guard g(impl_->lock);
  if (!impl_->top) return std::nullopt;
  return impl_->top->name;
}

std::vector<std::string> Scheduler::SubNames() const {
  std::lock_guard g(impl_->lock);
  std::vector<std::string> out;
  for (const auto& [name, _] : impl_->subs) out.push_back(name);
  return out;
}

std::optional<Resources> Scheduler::ResourcesOf(std::string_view name) const {
  std::lock_guard g(impl_->lock);
  // The top is checked first and wins over a sub-level entry of the same name. The result is a
  // copy that later refreshes do not touch.
  if (impl_->top && impl_->top->name == name) return impl_->top->resource;
  auto it = impl_->subs.find(name);
  if (it == impl_->subs.end()) return std::nullopt;
  return it->second.resource;
}

// Tells whether the ticker is on, not whether a query is in flight. After the top is deleted it
// stays true until the next tick.
bool Scheduler::Refreshing() const {
  std::lock_guard g(impl_->lock);
  return impl_->startMonitor;
}

void Scheduler::Refresh() { impl_->RefreshOnce(); }

Scheduler& GetScheduler() {
  // Built on the first call, which is also when the configuration is read; later changes to it
  // have no effect here. The object is not deleted, so its destructor does not run at process
  // exit.
  static Scheduler* tree = [] {
    const auto& cfg = constant::GetConfig();
    Settings s;
    s.policy = cfg.SelectSchedulerPolicy;
    s.tls = cfg.MutualTLS.value_or(common::tls::MutualTLSConfig{});
    return new Scheduler(std::move(s));
  }();
  return *tree;
}

Status InitScheduler(const common::concurrency::StopSignal& stop) {
  auto client = util::CreateEtcdClient(stop);
  if (!client) return Fail(client.error());
  return GetScheduler().Init(*client);
}

// Returns Ok for a bad record too, since AddScheduler logs such input and has no result to pass
// on.
Status ProcessSchedulerPut(std::string_view key, std::string_view value) {
  GetScheduler().AddScheduler(key, value);
  return Ok();
}

Status ProcessSchedulerDelete(std::string_view key) {
  GetScheduler().DelScheduler(key);
  return Ok();
}

}  // namespace taskweave::frontend_invoke::schedule
