/*
 * Answers which worker agent of this node to use, from memory when exactly one is known and
 * otherwise by reading the records in etcd and dialling them. AddWorker and DeleteWorker feed the
 * agent map, while the lookups repair it: an agent that does not answer leaves the map and its
 * record is queued for deletion. The instance map is separate and holds just agent ids, which are
 * resolved through the agent map at the time of the query. A log latch shared by the lookups keeps
 * an outage from filling the log.
 */
#include "pkg/functionbus/proxy/workeragentview/workeragentview.h"

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/etcd3/types.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/gofmt/printer.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/utils/etcd.h"
#include "pkg/functionbus/utils/keys.h"

namespace taskweave::functionbus::proxy::workeragentview {
namespace {

namespace logger = taskweave::common::logger;
namespace grpcconn = taskweave::common::grpcconn;
namespace etcd3 = taskweave::common::etcd3;
namespace fbutils = taskweave::functionbus::utils;

// Printed as an empty map when a record carries no custom resources.
const std::map<std::string, std::int64_t> kNoCustom;

}  // namespace

void WorkerDataText::FormatFields(taskweave::common::gofmt::Fields& f) const {
  f("IP", data.IP)("Port", data.Port)("NodeIP", data.NodeIP)("P2pPort", data.P2pPort)(
      "NodeName", data.NodeName)("NodeID", data.NodeID)("WorkerAgentID", data.WorkerAgentID)(
      "AllocatableCPU", data.AllocatableCPU)("AllocatableMemory", data.AllocatableMemory)(
      "AllocatableCustomResource",
      data.AllocatableCustomResource ? *data.AllocatableCustomResource : kNoCustom);
}

// The prefix read returns the agents of every node, so the filter on NodeID happens here after
// decoding. One bad value costs just that record, and a failed read looks the same to the caller
// as a node without agents.
std::vector<InnerWorkerData> GetLocalWorkerData(functionbus::common::BusContext& ctx) {
  auto& log = logger::GetLogger();
  std::vector<InnerWorkerData> out;
  auto resp = fbutils::GetKVFromEtcd(kWorkerAgentPrefix, {etcd3::WithPrefix()}, ctx);
  if (!resp) {
    log.Warnf("failed to get kv from etcd of key %s, err:%s", kWorkerAgentPrefix, resp.error());
    return out;
  }
  const std::string& nodeID = ctx.Env().NodeID;
  for (const auto& kv : resp->kvs) {
    auto data = taskweave::common::jsoncodec::Unmarshal<InnerWorkerData>(kv.value);
    if (!data) {
      log.Warnf("failed to unmarshal data, err: %s", data.error());
      continue;
    }
    if (data->NodeID == nodeID) out.push_back(std::move(*data));
  }
  return out;
}

WorkerAgentView::WorkerAgentView(functionbus::common::BusContext& ctx,
                                 WorkerAgentViewOptions options)
    : ctx_(ctx), options_(options) {
  localWorkerAgent_.reserve(16);
  instanceWorkerMap_.reserve(16);
}

// Queued deletions capture this and use ctx_, so the members must outlive them. The wait ends once
// the counter of DeleteRecordAsync is back at zero.
WorkerAgentView::~WorkerAgentView() {
  std::unique_lock lock(pendingMutex_);
  pendingDone_.wait(lock, [&] { return pendingDeletes_ == 0; });
}

// Returns a copy so that the callback runs without callBackMutex_ held. It can therefore register
// another callback without deadlocking.
WorkerCallBack WorkerAgentView::CallBack() const {
  std::lock_guard lock(callBackMutex_);
  return workerAgentCallBack_;
}

void WorkerAgentView::RegisterWorkerCallBack(WorkerCallBack callBack) {
  std::lock_guard lock(callBackMutex_);
  workerAgentCallBack_ = std::move(callBack);
}

// The map is updated before the event, so a callback that queries the view sees the new agent. The
// inner scope releases agentMutex_ first, since that mutex is not recursive and such a query would
// otherwise block on it.
void WorkerAgentView::AddWorker(const InnerWorkerData& data) {
  if (data.NodeID != ctx_.Env().NodeID) return;
  {
    std::unique_lock lock(agentMutex_);
    localWorkerAgent_[data.WorkerAgentID] = WorkerAgent{data.WorkerAgentID, data.IP, data.Port};
  }
  if (auto cb = CallBack()) cb(kWorkerAgentUpd, data);
  logger::GetLogger().Infof("succeed to add worker agent, nodeIP: %s, address %s:%s", data.NodeIP,
                            data.IP, data.Port);
}

// Erasing an unknown id does nothing, yet the event is still sent for a record of this node.
void WorkerAgentView::DeleteWorker(const InnerWorkerData& data) {
  if (data.NodeID != ctx_.Env().NodeID) return;
  {
    std::unique_lock lock(agentMutex_);
    localWorkerAgent_.erase(data.WorkerAgentID);
  }
  if (auto cb = CallBack()) cb(kWorkerAgentDel, data);
  logger::GetLogger().Infof("succeed to delete worker agent, nodeIP: %s, address %s:%s",
                            data.NodeIP, data.IP, data.Port);
}

std::vector<InnerWorkerData> WorkerAgentView::ReadLocalData() {
  etcdReads_.fetch_add(1, std::memory_order_relaxed);
  return GetLocalWorkerData(ctx_);
}

taskweave::Status WorkerAgentView::Dial(const InnerWorkerData& data) {
  grpcconn::TLSConfOptions tls;
  // The security option is built here just to learn whether the settings are usable; the
  // connection itself takes the options from BuildTLSConfOptions. With TLS absent or disabled, the
  // default options are passed on.
  if (const auto& m = ctx_.MainConfig().MutualTLSConfig; m && m->TLSEnable) {
    // An incomplete TLS setting fails the dial; it never falls back to plain text.
    auto security = grpcconn::BuildSecurityDialOption(*m);
    if (!security) return taskweave::Fail(std::move(security).error());
    tls = grpcconn::BuildTLSConfOptions(*m);
  }
  // The deadline is an absolute time computed anew for each dial. With the default of 2000 ms,
  // three silent agents can keep a lookup busy for about 6 seconds, during which agentMutex_ stays
  // held.
  auto conn = grpcconn::NewClientConnection(
      std::chrono::system_clock::now() + options_.quickDialTimeout, data.IP + ":" + data.Port, tls);
  if (!conn) return taskweave::Fail(std::move(conn).error());
  return {};  // the connection closes when it goes out of scope
}

void WorkerAgentView::DeleteRecord(const InnerWorkerData& data) {
  if (!fbutils::DeleteValueInEtcd(fbutils::CreateWorkerDataKey(data), ctx_)) {
    logger::GetLogger().Errorf("failed to delete worker data from etcd, workerAgent: %+v",
                               WorkerDataText{data});
  }
}

void WorkerAgentView::DeleteRecordAsync(const InnerWorkerData& data) {
  {
    // Counted before the submission, because a quick task could otherwise decrement first and the
    // destructor could see zero while a deletion is still queued.
    std::lock_guard lock(pendingMutex_);
    ++pendingDeletes_;
  }
  auto done = [this] {
    std::lock_guard lock(pendingMutex_);
    if (--pendingDeletes_ == 0) pendingDone_.notify_all();
  };
  // When the executor refuses the task, the deletion runs in the calling thread, which still holds
  // agentMutex_. DeleteRecord must therefore not take that lock. Both paths call done exactly
  // once, so the counter balances.
  if (!ctx_.Executor().Submit([this, data, done] {
        DeleteRecord(data);
        done();
      })) {
    DeleteRecord(data);
    done();
  }
}

// Dials every record instead of stopping at the first answer, so that dead agents are cleared in
// the same pass, and the last one that answers wins. With records A, B and C where B is silent, C
// is returned, B is erased and its record is queued for deletion. The exchange on the latch lets
// one message through until GetLocalWorkerAddr finds an agent in memory and sets it again.
WorkerAddr WorkerAgentView::GetWorkerAgentAddress() {
  auto& log = logger::GetLogger();
  const auto records = ReadLocalData();
  if (records.empty()) {
    if (logLatch_.exchange(false)) log.Warnf("failed to get worker agent addresses");
    return {};
  }
  WorkerAddr found;
  for (const auto& data : records) {
    if (Dial(data)) {
      found = WorkerAddr{data.WorkerAgentID, data.IP, data.Port};
      continue;
    }
    log.Errorf("failed to connect to worker(ip: %s, port: %s)", data.IP, data.Port);
    localWorkerAgent_.erase(data.WorkerAgentID);
    DeleteRecordAsync(data);
  }
  if (found.Empty()) {
    if (logLatch_.exchange(false)) log.Errorf("failed to get valid address of worker agent");
    return {};
  }
  return found;
}

WorkerAddr WorkerAgentView::GetLocalWorkerAddr() {
  {
    // The shared lock has to end with this block, since a shared_mutex cannot be upgraded and
    // asking for the exclusive lock while holding it would deadlock.
    std::shared_lock lock(agentMutex_);
    if (localWorkerAgent_.size() == 1) {
      const WorkerAgent& a = localWorkerAgent_.begin()->second;
      logLatch_.store(true);
      return WorkerAddr{a.WorkerAgentID, a.IP, a.Port};
    }
  }
  // The latch is read but not cleared here. The lookup below clears it when it finds nothing,
  // which silences this line too for the rest of the outage.
  if (logLatch_.load()) {
    logger::GetLogger().Warnf(
        "worker agent is not equal to 1, get worker agent addresses from etcd");
  }
  std::unique_lock lock(agentMutex_);
  WorkerAddr addr = GetWorkerAgentAddress();
  if (addr.Empty()) return {};
  localWorkerAgent_[addr.ID] = WorkerAgent{addr.ID, addr.IP, addr.Port};
  return addr;
}

std::map<std::string, WorkerAgent> WorkerAgentView::GetAllLocalWorkerAddresses() {
  {
    std::shared_lock lock(agentMutex_);
    if (!localWorkerAgent_.empty()) {
      return {localWorkerAgent_.begin(), localWorkerAgent_.end()};
    }
  }
  // Another thread may have filled the map between the two locks; records are then merged over its
  // entries by agent id, so duplicates cannot arise.
  std::unique_lock lock(agentMutex_);
  for (const auto& data : ReadLocalData()) {
    localWorkerAgent_[data.WorkerAgentID] = WorkerAgent{data.WorkerAgentID, data.IP, data.Port};
  }
  return {localWorkerAgent_.begin(), localWorkerAgent_.end()};
}

// Runs the lookup for its side effects and discards the address, so no agent is added to the map.
// Agents known in memory but without a record in etcd are not dialled and stay.
void WorkerAgentView::DeleteUselessWorkerAddr() {
  logger::GetLogger().Infof("worker agent is not equal to 1, start to delete invalid worker agent");
  std::unique_lock lock(agentMutex_);
  (void)GetWorkerAgentAddress();
}

// The id is copied out under mapMutex_ and that lock is released before agentMutex_ is taken, so
// no lock order between the two exists. An agent removed in between gives the empty result, as
// does an unknown instance.
std::string WorkerAgentView::GetWorkerIPByInstanceID(const std::string& instanceID) {
  std::string workerID;
  {
    std::shared_lock lock(mapMutex_);
    auto it = instanceWorkerMap_.find(instanceID);
    if (it != instanceWorkerMap_.end()) workerID = it->second;
  }
  if (workerID.empty()) {
    logger::GetLogger().Infof("failed to get workerID by instanceID: %s", instanceID);
    return {};
  }
  std::shared_lock lock(agentMutex_);
  auto it = localWorkerAgent_.find(workerID);
  if (it == localWorkerAgent_.end()) {
    lock.unlock();
    logger::GetLogger().Infof("failed to get worker by workerID: %s", workerID);
    return {};
  }
  return it->second.IP;
}

void WorkerAgentView::SetInstanceWorkerMap(const std::string& instanceID,
                                           const std::string& workerID) {
  std::unique_lock lock(mapMutex_);
  instanceWorkerMap_[instanceID] = workerID;
}

void WorkerAgentView::DelInstanceWorkerMap(const std::string& instanceID) {
  std::unique_lock lock(mapMutex_);
  instanceWorkerMap_.erase(instanceID);
}

void WorkerAgentView::ClearOldWorkerAgents() {
  // Sequential deletions: all are done before the caller writes the node's new record.
  for (const auto& data : ReadLocalData()) DeleteRecord(data);
  // Declared before the lock, so it is destroyed after the lock is released and the old entries
  // are freed without blocking other threads. The instance map is left as it is.
  std::unordered_map<std::string, WorkerAgent> fresh;
  fresh.reserve(16);
  std::unique_lock lock(agentMutex_);
  localWorkerAgent_.swap(fresh);
}

WorkerAgentView& GetWorkerView() {
  // Allocated once and not deleted, so its destructor does not run at process exit, when the
  // context or executor it uses might already be gone. Initialisation of the local static is
  // thread-safe.
  static auto* view = new WorkerAgentView(functionbus::common::BusContext::Process());
  return *view;
}

}  // namespace taskweave::functionbus::proxy::workeragentview
