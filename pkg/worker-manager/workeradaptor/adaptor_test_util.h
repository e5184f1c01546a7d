// Shared pieces of the worker adaptor tests: a worker cache over in-memory etcd, a function
// service with every load field set, and workers pointing at a fake worker.
#pragma once

#include <memory>
#include <string>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/worker-manager/cache/workercache/fake_etcd_test_util.h"
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"

namespace taskweave::worker_manager::workeradaptor {

// WORKER_ENV is listed twice with different values, so the environment a worker receives shows how
// duplicates are treated. The field values differ from one another almost throughout, which makes
// a swapped field visible in a comparison.
inline FunctionService LoadedService() {
  FunctionService fs;
  fs.FuncMeta = {"biz", "tenant0001", "svc", "hello", "latest"};
  auto& c = fs.Spec.Configuration;
  c.FunctionVersionURN = "sn:cn:yrk:tenant0001:function:0-svc-hello:latest";
  c.Handler.Entry = "main.handler";
  c.Handler.Module = "main.py";
  c.Handler.HookHandler = std::map<std::string, std::string>{{"call", "main.call"}};
  c.Timeout = 30;
  c.Env = {{"ENVIRONMENT_KEY", "ek", {}},
           {"WORKER_ENV", "first", {}},
           {"USER_DATA", "ud", {}},
           {"WORKER_ENV", "second", {}}};
  c.Runtime.Language = "python3.8";
  c.Resource.CPU = 500;
  c.Resource.Memory = 256;
  c.Initializer = {"init.handler", 10};
  c.Role = {"role-x", ""};
  c.DomainID = "domain1";
  c.BrinDovaService = {"lg", "ls"};
  c.TraceService = {"ak", "sk", "proj"};  // never sent
  c.FuncMountConfig.MountUser = {1000, 1001};
  c.FuncMountConfig.FuncMounts =
      std::vector<common::types::FuncMount>{{"nfs", "res", "/share", "/mnt", "ok"}};
  c.Layers = std::vector<apis::faasfunction::Layer>{{"app", "bkt", "obj", "url", "sha"}};
  fs.Spec.Code.Location.Nsp.BucketID = "code-bucket";
  fs.Spec.Code.Location.Nsp.ObjectID = "code-object";
  fs.Spec.Code.CodeSha256 = "abc123";
  return fs;
}

// Free amounts start equal to the totals, so the whole worker is available. IP and NodeIP differ
// on purpose of the checks: the first is where the fake worker listens, the second only names the
// node.
inline WorkerInstancePtr WorkerAt(const std::string& id, std::uint16_t port) {
  auto w = std::make_shared<cache::WorkerInstance>();
  w->WorkerID = id;
  w->IP = "127.0.0.1";
  w->Port = std::to_string(port);
  w->NodeIP = "10.1.2.3";
  w->TotalCPU = w->FreeCPU = 4000;
  w->TotalMem = w->FreeMem = 8192;
  return w;
}

// The resource numbers match the CPU and memory of LoadedService, but they are fixed here and do
// not follow fs. A test that changes the service's resources, or needs another pool size, must set
// ResourceSpec itself.
inline ScaleUpRequest LoadRequest(const FunctionService& fs) {
  ScaleUpRequest req;
  req.FuncSvc = fs;
  req.FuncKey = fs.FuncMeta;
  req.LogicInstanceID = "logic-1";
  req.TraceID = "trace-9";
  req.Duration = "t0";
  req.ResourceSpec = {500, 256, {}};
  return req;
}

// A worker cache over in-memory etcd whose retry pass never comes in a test.
struct CacheFixture {
  // Declared before the cache, like the timers, because the cache's initializer uses both; reverse
  // destruction then ends the cache first.
  std::shared_ptr<cache::workercache::MemEtcd> etcd =
      std::make_shared<cache::workercache::MemEtcd>();
  common::concurrency::TimerService timers;
  cache::workercache::GenericWorkerCache cache{
      etcd, cache::workercache::GenericWorkerCache::Options{
                &timers, std::chrono::hours(1), std::chrono::milliseconds(5000), nullptr}};
};

}  // namespace taskweave::worker_manager::workeradaptor
