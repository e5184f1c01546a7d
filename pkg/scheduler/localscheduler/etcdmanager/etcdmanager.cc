/*
 * Writes worker agents' records to etcd and deletes them, changing the worker-agent view to match.
 * The two retrying methods hold the lock for one attempt at a time and call the single-attempt
 * method beneath. Registering clears old agents, writes the key and then adds the view entry;
 * unregistering looks the record up by agent ID, takes it out of the view and then deletes its
 * key. The free functions at the end forward to one process-wide object.
 */
#include "pkg/scheduler/localscheduler/etcdmanager/etcdmanager.h"

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/gofmt/printer.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/utils/etcd.h"
#include "pkg/functionbus/utils/keys.h"

namespace taskweave::scheduler::localscheduler::etcdmanager {
namespace {

namespace logger = taskweave::common::logger;
namespace fbutils = taskweave::functionbus::utils;
namespace view = taskweave::functionbus::proxy::workeragentview;

}  // namespace

WorkerRecords::WorkerRecords(WorkerAgentView& view, WorkerRecordsOptions options)
    : view_(view), options_(std::move(options)) {}

taskweave::Status WorkerRecords::RegisterWorkerData(const InnerWorkerData& data) {
  auto& log = logger::GetLogger();
  taskweave::Status last;
  // attempts has to be at least 1: with 0 the body never runs and the default status, which means
  // success, is returned.
  for (int i = 0; i < options_.attempts; ++i) {
    {
      std::lock_guard lock(mutex_);
      last = Register(data);
    }
    if (last) {
      log.Infof("succeed to register workerData to etcd and workerAgentView, workerData: %+v",
                view::WorkerDataText{data});
      return {};
    }
    log.Errorf("failed to put worker data to etcd and workerAgentView for %d times, err: %s", i,
               last.error());
    // Reached after each failure, the last included, so with the defaults three failures take 3 *
    // 100 ms = 300 ms in pauses before the error is returned.
    options_.sleep(options_.pause);
  }
  return last;
}

taskweave::Status WorkerRecords::UnregisterWorkerData(const std::string& workerAgentID) {
  auto& log = logger::GetLogger();
  taskweave::Status last;
  // A retry repeats the whole of UnRegister, lookup included, so an ID that no record carries uses
  // up the attempts and ends in an error.
  for (int i = 0; i < options_.attempts; ++i) {
    {
      std::lock_guard lock(mutex_);
      last = UnRegister(workerAgentID);
    }
    if (last) {
      log.Infof("succeed to unregister workerData from etcd and workerAgentView, workerAgentID: %s",
                workerAgentID);
      return {};
    }
    log.Errorf("failed to delete worker data from etcd and workerAgentView for %d times, err: %s",
               i, last.error());
    options_.sleep(options_.pause);
  }
  return last;
}

taskweave::Status WorkerRecords::Register(const InnerWorkerData& data) {
  auto st = PutWorkerData(data);
  if (!st) {
    logger::GetLogger().Errorf("failed to put worker data to etcd and workerAgentView, error: %s",
                               st.error());
  }
  return st;
}

taskweave::Status WorkerRecords::PutWorkerData(const InnerWorkerData& data) {
  auto& log = logger::GetLogger();
  // Done before the write, so that none of these deletions can remove the new record.
  view_.ClearOldWorkerAgents();
  const std::string key = fbutils::CreateWorkerDataKey(data);
  auto json = taskweave::common::jsoncodec::TryMarshal(data);
  if (!json) return taskweave::Fail(std::move(json).error());
  if (auto st = fbutils::PutValueToEtcd(key, *json, view_.Context()); !st) {
    log.Errorf("failed to put worker key to etcd, err: %s", st.error());
    return st;
  }
  // Added once the write to etcd has succeeded, so a failed write leaves the new agent out of the
  // view.
  view_.AddWorker(data);
  log.Infof(
      "register worker agent data to etcd and workerAgentView successfully, worker agent id: %s",
      data.WorkerAgentID);
  return {};
}

taskweave::Result<InnerWorkerData> WorkerRecords::GetWorkerData(const std::string& workerAgentID) {
  for (auto& data : view::GetLocalWorkerData(view_.Context())) {
    if (data.WorkerAgentID == workerAgentID) return std::move(data);
  }
  return taskweave::Fail(taskweave::common::gofmt::Sprintf(
      "failed to get workerDataKey from etcd, error: can't get valid workerDataKey by "
      "workerAgentID: %s",
      workerAgentID));
}

// The key is built from the whole record, which is why an agent ID alone has to go through
// GetWorkerData first.
taskweave::Status WorkerRecords::DeleteWorkerData(const InnerWorkerData& data) {
  return fbutils::DeleteValueInEtcd(fbutils::CreateWorkerDataKey(data), view_.Context());
}

taskweave::Status WorkerRecords::UnRegister(const std::string& workerAgentID) {
  auto& log = logger::GetLogger();
  auto data = GetWorkerData(workerAgentID);
  taskweave::Status st;
  if (!data) {
    st = taskweave::Fail(std::move(data).error());
  } else {
    // The view entry goes before the key, so if the deletion fails the agent is out of the view
    // while its record may still be in etcd.
    view_.DeleteWorker(*data);
    st = DeleteWorkerData(*data);
  }
  if (!st) {
    log.Errorf("failed to delete worker data from etcd and workerAgentView, error: %s", st.error());
    return st;
  }
  log.Infof("unregister worker agent data from etcd successfully, worker agent id: %s",
            workerAgentID);
  return {};
}

WorkerRecords& GetWorkerRecords() {
  // Created once on first use, even under concurrent calls, and never destroyed, so it can still
  // be used while other statics are torn down.
  static auto* records = new WorkerRecords(view::GetWorkerView());
  return *records;
}

taskweave::Status RegisterWorkerData(const InnerWorkerData& data) {
  return GetWorkerRecords().RegisterWorkerData(data);
}

taskweave::Status UnregisterWorkerData(const std::string& workerAgentID) {
  return GetWorkerRecords().UnregisterWorkerData(workerAgentID);
}

taskweave::Status UnRegister(const std::string& workerAgentID) {
  return GetWorkerRecords().UnRegister(workerAgentID);
}

}  // namespace taskweave::scheduler::localscheduler::etcdmanager
