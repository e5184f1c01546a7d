// Fakes shared by the local scheduler's tests: an in-memory worker agent, the manager's runtime
// streams, peer buses, state store and request builder. Each records what it was asked and
// answers what the test sets. All calls are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/utils/schedule_opt.h"
#include "pkg/scheduler/localscheduler/scheduler_manager.h"

namespace taskweave::scheduler::localscheduler::testing {

// The worker agent's side, shared by the test and the client the scheduler owns.
struct AgentState {
  // Guards every field below. A test that reads the vectors or counters while scheduler threads
  // are still running has to hold it too, as the fake client does on its side.
  std::mutex mu;
  std::vector<schedule::DeployInstanceRequest> deploys;
  std::vector<schedule::KillInstanceRequest> kills;
  std::vector<grpc::client::Address> addresses;
  int closes = 0;
  int metricsCalls = 0;
  // Deploy outcome; default: runtime "rt-<instance>" on port "5000".
  std::function<Result<schedule::DeployInstanceResponse>(const schedule::DeployInstanceRequest&)>
      onDeploy;
  // When set, KillInstance returns this text as a failed call and killSuccess is not looked at.
  // When empty, the call itself succeeds and killSuccess becomes the flag inside the response.
  std::optional<std::string> killError;
  bool killSuccess = true;
  bool metricsFail = false;
  // System metrics: name -> {total, in use}; instance usage: instance -> memory in use.
  std::map<std::string, std::pair<float, float>> system{{"CPU", {1000, 0}}, {"Memory", {1000, 0}}};
  std::map<std::string, float> instanceMemory;
  std::string exceptionBody = "boom";

  // Replaces the whole map, so entries a test added under other names are dropped and CPU use goes
  // back to 0. SetSystem(800, 600, 100) makes the next GetMetrics report CPU 800 with 0 in use and
  // Memory 600 with 100 in use.
  void SetSystem(float cpu, float memory, float memoryUsed = 0) {
    std::lock_guard lock(mu);
    system = {{"CPU", {cpu, 0}}, {"Memory", {memory, memoryUsed}}};
  }
};

// Holds nothing but a shared pointer to the state. The test keeps its own pointer, so the recorded
// calls can still be read after the scheduler has destroyed its client, and several clients may
// write to one state.
class FakeAgent final : public grpc::client::WorkerAgentRPC {
 public:
  explicit FakeAgent(std::shared_ptr<AgentState> s) : s_(std::move(s)) {}
  void Close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closes;
  }
  Result<schedule::DeployInstanceResponse> DeployInstance(const schedule::DeployInstanceRequest& r,
                                                          const grpc::client::Options&) override {
    std::function<Result<schedule::DeployInstanceResponse>(const schedule::DeployInstanceRequest&)>
        fn;
    {
      std::lock_guard lock(s_->mu);
      s_->deploys.push_back(r);
      // The handler is copied under the lock and run after it is released. It may therefore block,
      // or lock the state itself, without deadlocking or holding up the other calls, and a test
      // may replace onDeploy meanwhile.
      fn = s_->onDeploy;
    }
    if (fn) return fn(r);
    schedule::DeployInstanceResponse resp;
    resp.set_runtimeid("rt-" + r.logicinstanceid());
    resp.set_grpcport("5000");
    return resp;
  }
  Result<schedule::GetWorkerMetricsResponse> GetMetrics(const schedule::GetWorkerMetricsRequest&,
                                                        const grpc::client::Options&) override {
    std::lock_guard lock(s_->mu);
    // Counted before the failure check, so failed polls show up in metricsCalls as well.
    ++s_->metricsCalls;
    if (s_->metricsFail) return Fail("rpc error: code = Unavailable desc = connection refused");
    schedule::GetWorkerMetricsResponse resp;
    auto& sys = *resp.mutable_systemresources()->mutable_resources();
    for (const auto& [name, v] : s_->system) {
      sys[name].set_total(v.first);
      sys[name].set_inuse(v.second);
    }
    // All instances are reported under this one function key. Each has its memory as both total
    // and in use, and no CPU entry.
    auto& fn = (*resp.mutable_functionresources())["t/f/v"];
    for (const auto& [id, mem] : s_->instanceMemory) {
      auto& m = (*(*fn.mutable_instanceresources())[id].mutable_resources())["Memory"];
      m.set_total(mem);
      m.set_inuse(mem);
    }
    return resp;
  }
  Result<schedule::KillInstanceResponse> KillInstance(const schedule::KillInstanceRequest& r,
                                                      const grpc::client::Options&) override {
    std::lock_guard lock(s_->mu);
    // Recorded before the outcome is chosen, so kills also holds the requests that were answered
    // with an error.
    s_->kills.push_back(r);
    if (s_->killError) return Fail(*s_->killError);
    schedule::KillInstanceResponse resp;
    resp.set_success(s_->killSuccess);
    return resp;
  }
  Result<schedule::Exception> QueryRuntimeException(const schedule::QueryExceptionRequest&,
                                                    const grpc::client::Options&) override {
    std::lock_guard lock(s_->mu);
    schedule::Exception e;
    e.set_body(s_->exceptionBody);
    return e;
  }
  void UpdateAddress(const grpc::client::Address& address) override {
    std::lock_guard lock(s_->mu);
    s_->addresses.push_back(address);
  }

 private:
  std::shared_ptr<AgentState> s_;
};

class FakeRuntimes final : public RuntimeStreams {
 public:
  std::mutex mu;
  std::vector<std::string> shutdowns, checkpoints, closes;
  std::optional<std::string> shutdownError;
  // Per runtime ID: the checkpoint answer; absent runtime: code 0 with state "state-<id>".
  std::map<std::string, RuntimeAnswer> checkpointAnswers;

  Result<RuntimeAnswer> Shutdown(const std::string& runtimeID, std::int64_t) override {
    std::lock_guard lock(mu);
    shutdowns.push_back(runtimeID);
    // An error set here fails the call for every runtime ID until the test clears it; the attempt
    // is already in shutdowns by then.
    if (shutdownError) return Fail(*shutdownError);
    return RuntimeAnswer{};
  }
  Result<RuntimeAnswer> Checkpoint(const std::string& runtimeID,
                                   const std::string& checkpointID) override {
    std::lock_guard lock(mu);
    checkpoints.push_back(runtimeID + "/" + checkpointID);
    // Looked up with find, not operator[], which would insert an empty answer and hide the default
    // from later calls. Without an entry, runtime "r1" gets code 0 and state "state-r1".
    auto it = checkpointAnswers.find(runtimeID);
    if (it != checkpointAnswers.end()) return it->second;
    return RuntimeAnswer{0, {}, "state-" + runtimeID};
  }
  void Close(const std::string& runtimeID) override {
    std::lock_guard lock(mu);
    closes.push_back(runtimeID);
  }
};

class FakePeers final : public PeerBuses {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> terminates;  // node, instance
  // Returned unchanged for each Terminate, whatever the node or instance; a test that changes it
  // while calls may be running needs mu.
  Result<CodeMessage> answer = CodeMessage{};
  Result<CodeMessage> Terminate(const std::string& nodeID, const std::string& instanceID) override {
    std::lock_guard lock(mu);
    terminates.emplace_back(nodeID, instanceID);
    return answer;
  }
};

class FakeStates final : public StateStore {
 public:
  std::mutex mu;
  std::map<std::string, std::string> states;
  std::vector<std::string> deletes;
  bool failPut = false;
  Status Put(const std::string& id, const std::string& state) override {
    std::lock_guard lock(mu);
    // A refused Put changes nothing: the state stored earlier under the same ID stays readable
    // through Get.
    if (failPut) return Fail("state store is down");
    states[id] = state;
    return Ok();
  }
  Status Delete(const std::string& id) override {
    std::lock_guard lock(mu);
    // Every request is logged, even for an ID that has no state. Deleting such an ID still
    // succeeds, so deletes can be longer than the number of states removed.
    deletes.push_back(id);
    states.erase(id);
    return Ok();
  }
  std::optional<std::string> Get(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = states.find(id);
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
};

// Checks that CPU and Memory are given; builds the deploy request from the options.
class FakeRequests final : public DeployRequests {
 public:
  // Atomic because the const methods read it with no mutex. It fails only GetDeployInstanceReq;
  // CheckCreateRequest does not look at it.
  std::atomic<bool> failBuild{false};
  Status CheckCreateRequest(core_service::CreateRequest& request) const override {
    if (request.function().empty()) return Fail("function is empty");
    auto& res = *request.mutable_schedulingops()->mutable_resources();
    // A missing resource is filled in with 500 instead of being refused, and a given value is
    // kept. The request is changed in place, so the caller sees the defaults afterwards; an empty
    // function name is the one thing that fails the check.
    if (res.find("CPU") == res.end()) res["CPU"] = 500;
    if (res.find("Memory") == res.end()) res["Memory"] = 500;
    return Ok();
  }
  Result<schedule::DeployInstanceRequest> GetDeployInstanceReq(
      const std::string& instanceID, const core_service::CreateRequest& request) const override {
    if (failBuild) return Fail("failed to get function meta");
    schedule::DeployInstanceRequest d;
    d.set_logicinstanceid(instanceID);
    d.set_traceid(request.traceid());
    const auto opt = taskweave::common::utils::GetScheduleOpt(request);
    // The options carry the amounts as text. std::stoll throws, and does not return a Fail, when
    // the text does not start with a number, so tests must give numeric resources.
    d.mutable_resourcemetadata()->set_cpu(std::stoll(opt.Resource.CPU));
    d.mutable_resourcemetadata()->set_memory(std::stoll(opt.Resource.Memory));
    for (const auto& l : request.labels()) d.add_labels(l);
    for (const auto& [k, v] : request.schedulingops().affinity()) (*d.mutable_affinity())[k] = v;
    return d;
  }
};

}  // namespace taskweave::scheduler::localscheduler::testing
