// One pool of pre-started worker pods as the pool manager builds it from a configured pool
// entry (the record's data; the pod-side bookkeeping of taking pods is not part of it yet), the
// pool's name and standard text, and the table of runtime kinds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/hand_over.h"
#include "pkg/common/k8sclient/meta.h"
#include "pkg/worker-manager/config/config.h"

namespace taskweave::worker_manager::poolmanager {

// The ready pods of a pool, by node, under the pool's lock.
struct PoolPods {
  struct Entry {
    std::shared_ptr<const common::k8sclient::Object> pod;
    bool used = false;
  };
  struct NodePod {
    std::map<std::string, Entry> pods;
    std::int64_t readyPodNum = 0;
  };
  std::mutex mux;
  std::map<std::string, NodePod> podList;  // node name → its pods; never removed
  std::int64_t podNum = 0;                 // entries not taken, over every node
  std::map<std::string, common::concurrency::HandOver<bool>> ondemandChan;
};

struct Pool {
  // The Deployment the cluster returned for the pool; null before.
  std::shared_ptr<const common::k8sclient::Object> Deployment;
  std::shared_ptr<PoolPods> Pods = std::make_shared<PoolPods>();
  std::map<std::string, std::string> Label;
  std::map<std::string, std::string> Annotations;
  std::map<std::string, std::int64_t> CustomResources;
  std::string Name;
  std::string NameSpace;
  std::string Standard;
  std::string Language;
  std::int64_t LimitCPU = 0;
  std::int64_t RequestCPU = 0;
  std::int64_t LimitMemory = 0;
  std::int64_t RequestMemory = 0;
  std::int64_t EphemeralStorage = 0;
  std::int32_t LivenessProbePeriodSeconds = 0;
  std::int32_t LivenessProbeFailureThreshold = 0;
  std::int32_t PoolSize = 0;
  bool NonIsolated = false;
  bool RuntimeManager = false;
};

// "%d-%d-%s" of CPU, memory and runtime name, with "-" and the custom resources (sorted,
// "name:count" joined by "-"; "/", ":" and "," become "-") when there are any.
std::string PackPoolStandard(std::int64_t cpu, std::int64_t memory, std::string_view runtimeName,
                             const std::map<std::string, std::int64_t>& customResources);

// The pool of a configured entry in namespace ns, with the defaults filled in (ephemeral storage
// 500 MiB, liveness period 5 s and threshold 3) and the pool labels added to a copy of the
// entry's labels.
Pool GetPoolStandard(const config::PoolConfig& entry, const std::string& ns);

// The runtime kind of a runtime name ("python3.8" -> "python"); "" (logged) when unknown.
std::string GetRuntimeType(std::string_view runtimeName);

}  // namespace taskweave::worker_manager::poolmanager
