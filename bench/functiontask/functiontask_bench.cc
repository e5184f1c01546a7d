// The functiontask process measured from outside: two `taskweave --module functiontask`
// processes (nodes on 127.0.0.2 and 127.0.0.3) over their own etcd, a stand-in runtime and
// frontends in this process. Synchronous invocations (invokeReq out, invokeRsp and the result
// notification back) from frontends announced to the first node, to a callee on that node
// ("Local") or on the other ("Forwarded"), against the same exchange made straight on the
// runtime's stream (callReq out, callRsp and callResultReq back, "Direct"): invocations per
// second and p50/p99 in microseconds at 1 and 16 callers, one call in flight per caller.
// Creations ("Create"): a runtime on the first node asks for an instance on its stream
// (createReq out, createRsp and the notifyReq of the creation back), placed by the node's local
// scheduler through a worker-agent stand-in in this process (each deploy starts a stand-in
// runtime there, which the bus's init call then reaches); creations per second and p50/p99 at 1
// and 4 creators. The created instances are killed after each timed round.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "bus_service.grpc.pb.h"
#include "core_service.pb.h"
#include "pkg/common/grpc/pb/runtime_rpc_unimplemented.h"
#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.grpc.pb.h"
#include "test/standins/runtime/peer.h"
#include "test/standins/workeragent/workeragent.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/frontendpeer/frontend_peer.h"
#include "test/support/ports/ports.h"
#include "test/support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace process = taskweave::test::support::process;
using runtime_rpc::StreamingMessage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Frontend = taskweave::test::support::frontendpeer::FrontendPeer;

taskweave::test::support::etcd::EtcdServer& Etcd() {
  static auto* server = taskweave::test::support::etcd::EtcdServer::Create()->release();
  return *server;
}

int FreePort() { return *taskweave::test::support::ports::FreePort(); }

std::string Etcdctl(const std::vector<std::string>& args) {
  auto out = Etcd().Etcdctl(args);
  return out ? *out : std::string();
}

// One functiontask process.
struct Node {
  Node(const std::string& ip, const std::string& id) : ip(ip), id(id) {
    dir = fs::temp_directory_path() / ("ftbench-" + std::to_string(::getpid()) + "-" + id);
    fs::create_directories(dir / "logs");
    grpcPort = FreePort();
    lsPort = FreePort();
    const int metricsPort = FreePort();
    std::ofstream(dir / "config.json")
        << R"({"etcd":{"servers":[")" << Etcd().Endpoint() << R"("]},"metrics":{"metricsport":")"
        << metricsPort << R"("},"invokeLimit":{"enable":false}})";
    std::ofstream(dir / "conf.json") << R"({"busstorageconfig":{"storagetype":"none"}})";
    std::ofstream(dir / "log.json")
        << R"({"filepath":")" << (dir / "logs").string() << R"(","level":"WARN"})";
    process::SpawnOptions so;
    so.replaceEnv = true;
    so.env = {{"PATH", "/usr/bin:/bin"},
              {"HOST_IP", ip},
              {"POD_IP", ip},
              {"HOSTNAME", "host-" + id},
              {"NODE_ID", id},
              {"FUNCTIONTASK_HEALTH_PORT", std::to_string(FreePort())}};
    pid = process::Spawn(
        {TASKWEAVE_BINARY, "--module", "functiontask", "--config_path",
         (dir / "config.json").string(), "--storage_config_path", (dir / "conf.json").string(),
         "--log_config_path", (dir / "log.json").string(), "--grpc_port", std::to_string(grpcPort),
         "--local_scheduler_port", std::to_string(lsPort), "--global_scheduler_port",
         std::to_string(FreePort())},
        so);
  }
  ~Node() {
    process::Terminate(pid);
    fs::remove_all(dir);
  }
  std::string ip, id;
  fs::path dir;
  int grpcPort = 0;
  int lsPort = 0;
  pid_t pid = -1;
};

// The stand-in runtime, served in this process.
struct Runtime {
  Runtime() : service(taskweave::test::standins::runtime::Behaviour{}, nullptr) {
    ::grpc::ServerBuilder b;
    taskweave::common::grpcutil::ApplyStreamServerOptions(b);
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
  }
  taskweave::test::standins::runtime::StreamService service;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
};

void WriteRoute(const std::string& instanceID, const Node& owner, int runtimePort) {
  (void)Etcdctl(
      {"put", "/zd/instance/business/vqk/tenant/t1/function/fn/version/v1/defaultaz/" + instanceID,
       R"({"deployedIP":")" + owner.ip + R"(","deployedNode":")" + owner.id +
           R"(","runtimeID":"rt-)" + instanceID + R"(","runtimeIP":"127.0.0.1","runtimePort":")" +
           std::to_string(runtimePort) +
           R"(","funcKey":"t1/fn/v1","resource":{"cpu":"500","memory":"500"},)" +
           R"("status":3,"labels":null,"isDriver":false})"});
}

constexpr int kCallers = 16;

struct World {
  World() : a("127.0.0.2", "node-a"), b("127.0.0.3", "node-b") {
    for (const Node* n : {&a, &b}) {
      for (int i = 0; i < 500 && !process::PortOpen(n->grpcPort); ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    std::this_thread::sleep_for(500ms);  // registrations seen by both
    WriteRoute("local", a, runtime.port);
    WriteRoute("remote", b, runtime.port);
    std::this_thread::sleep_for(500ms);  // routes seen, streams opened
    auto stub = bus_service::BusService::NewStub(::grpc::CreateChannel(
        a.ip + ":" + std::to_string(a.grpcPort), ::grpc::InsecureChannelCredentials()));
    for (int i = 0; i < kCallers; ++i) {
      frontends.push_back(std::make_unique<Frontend>("127.0.1." + std::to_string(1 + i)));
      ::grpc::ClientContext ctx;
      bus_service::DiscoverFrontendRequest req;
      req.set_frontendip(frontends.back()->IP());
      req.set_frontendport(frontends.back()->Port());
      bus_service::DiscoverFrontendResponse rsp;
      (void)stub->DiscoverFrontend(&ctx, req, &rsp);
      frontends.back()->WaitStream();
    }
    // Warm both roads.
    for (std::uint64_t n = 0; n < 20; ++n) {
      (void)frontends[0]->Invoke("local", 900000 + n);
      (void)frontends[0]->Invoke("remote", 910000 + n);
    }
  }
  Node a, b;
  Runtime runtime;
  std::vector<std::unique_ptr<Frontend>> frontends;
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

// A runtime of the first node that asks for instances on the stream its bus opened to it.
class Creator final : public taskweave::test::support::frontendpeer::StreamPeer {
 public:
  Creator() : StreamPeer("127.0.0.1") {}
  ~Creator() override = default;

  // One creation: the instance ID when the bus accepted it and notified it with code 0.
  std::string Create(const std::string& requestID) {
    StreamingMessage m;
    m.set_messageid("c-" + requestID);
    auto* c = m.mutable_createreq();
    c->set_function("t1/fn/v1");
    c->set_requestid(requestID);
    c->set_traceid("job-bench-trace-" + requestID);
    c->add_args()->set_value("init");
    std::unique_lock lock(mu_);
    created_.reset();
    notified_.reset();
    want_ = requestID;
    if (!stream_ || !stream_->Write(m)) return {};
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return created_ && notified_; })) {
      return {};
    }
    if (created_->code() != 0 || *notified_ != 0) return {};
    return created_->instanceid();
  }

  // Kills the instance (signal 1) and waits for the bus's answer.
  bool Kill(const std::string& instanceID) {
    StreamingMessage m;
    m.set_messageid("k-" + instanceID);
    m.mutable_killreq()->set_instanceid(instanceID);
    m.mutable_killreq()->set_signal(1);
    std::unique_lock lock(mu_);
    killed_.reset();
    if (!stream_ || !stream_->Write(m)) return false;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return killed_.has_value(); }) &&
           *killed_ == 0;
  }

 private:
  void OnMessage(const StreamingMessage& in) override {
    if (in.has_creatersp()) created_ = in.creatersp();
    if (in.has_notifyreq() && in.notifyreq().requestid() == want_) {
      notified_ = in.notifyreq().code();
    }
    if (in.has_killrsp()) killed_ = in.killrsp().code();
  }

  std::optional<core_service::CreateResponse> created_;
  std::optional<int> notified_;
  std::optional<int> killed_;
  std::string want_;
};

constexpr int kCreators = 4;

// The first node's creation set-up: the function record, a worker-agent stand-in registered
// with its local scheduler, and creators whose Running routes point at them.
struct CreationWorld {
  explicit CreationWorld(World& w) {
    (void)Etcdctl({"put", "/zd/functions/business/vqk/tenant/t1/function/fn/version/v1",
                   R"({"funcMetaData":{"functionVersionUrn":"zd:cn:vqk:t1:function:fn:v1",)"
                   R"("runtime":"python3.9","handler":"main.handler"},)"
                   R"("codeMetaData":{"storage_type":"s3","objectId":"obj"},)"
                   R"("resourceMetaData":{"cpu":500,"memory":256},)"
                   R"("extendedMetaData":{"instance_meta_data":{"concurrentNum":2}}})"});
    agent = std::move(*taskweave::test::standins::workeragent::WorkerAgentStandin::Start());
    agent->SetSystemMetrics({{"CPU", {1e9f, 0}}, {"Memory", {1e9f, 0}}});
    ::scheduler::RegisterWorkerRequest reg;
    reg.set_ip("127.0.0.1");
    reg.set_port(std::to_string(agent->Port()));
    reg.set_nodeip(w.a.ip);
    reg.set_nodename(w.a.id);
    reg.set_nodeid(w.a.id);
    reg.set_workeragentid("worker-bench");
    reg.set_allocatablecpu(1000000000);
    reg.set_allocatablememory(1000000000);
    (void)taskweave::test::standins::workeragent::WorkerAgentStandin::RegisterWorker(
        w.a.ip + ":" + std::to_string(w.a.lsPort), reg);
    for (int i = 0; i < kCreators; ++i) {
      creators.push_back(std::make_unique<Creator>());
      WriteRoute("creator-" + std::to_string(i), w.a, std::stoi(creators.back()->Port()));
    }
    for (auto& c : creators) c->WaitStream();
    // Warm up once the scheduler has polled the agent's resources (a creation before that is
    // offered to a domain scheduler, of which there is none).
    for (int i = 0; i < 500 && agent->MetricsCalls() < 2; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 20; ++i) {
      const std::string id = creators[0]->Create("warm-" + std::to_string(i));
      if (!id.empty()) {
        (void)creators[0]->Kill(id);
      } else {
        std::this_thread::sleep_for(250ms);
      }
    }
  }
  std::unique_ptr<taskweave::test::standins::workeragent::WorkerAgentStandin> agent;
  std::vector<std::unique_ptr<Creator>> creators;
};

CreationWorld& TheCreationWorld() {
  static CreationWorld* w = new CreationWorld(TheWorld());
  return *w;
}

// Each iteration: every creator makes 8 creations, one in flight, each timed from its createReq
// to its notification; the iteration's time is the wall time of that phase. The instances are
// then killed, untimed.
void BM_Create(benchmark::State& state) {
  const int creators = static_cast<int>(state.range(0));
  constexpr int kPerCreator = 8;
  CreationWorld& w = TheCreationWorld();
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> seq{0};
  std::mutex mu;
  std::vector<double> us;
  for (auto _ : state) {
    std::vector<std::vector<std::string>> created(creators);
    const auto start = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < creators; ++c) {
        threads.emplace_back([&, c] {
          std::vector<double> mine;
          for (int i = 0; i < kPerCreator; ++i) {
            const auto t0 = Clock::now();
            std::string id = w.creators[c]->Create("bench-" + std::to_string(seq.fetch_add(1)));
            if (id.empty()) {
              failures.fetch_add(1);
              continue;
            }
            mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            created[c].push_back(std::move(id));
          }
          std::lock_guard lock(mu);
          us.insert(us.end(), mine.begin(), mine.end());
        });
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (int c = 0; c < creators; ++c) {
      for (const auto& id : created[c]) {
        if (!w.creators[c]->Kill(id)) failures.fetch_add(1);
      }
    }
  }
  if (failures.load() > 0) state.SkipWithError("creations failed");
  state.SetItemsProcessed(state.iterations() * creators * kPerCreator);
  taskweave::bench::Percentiles(state, us);
}
BENCHMARK(BM_Create)
    ->ArgNames({"creators"})
    ->Arg(1)
    ->Arg(kCreators)
    ->Iterations(25)
    ->UseManualTime();

// A client's own stream straight to the runtime.
class Direct {
 public:
  explicit Direct(int port)
      : stub_(runtime_rpc::RuntimeRPC::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()))),
        stream_(stub_->MessageStream(&ctx_)) {
    auto* call = out_.mutable_callreq();
    call->set_function("fn");
    call->set_senderid("bench");
    call->add_args()->set_value(std::string(64, 'x'));
  }
  ~Direct() {
    stream_->WritesDone();
    ctx_.TryCancel();
    (void)stream_->Finish();
  }
  bool Call(std::uint64_t n) {
    out_.set_messageid("d" + std::to_string(n));
    out_.mutable_callreq()->set_requestid(out_.messageid());
    if (!stream_->Write(out_)) return false;
    bool rsp = false, result = false;
    while (!(rsp && result) && stream_->Read(&in_)) {
      rsp = rsp || in_.has_callrsp();
      result = result || in_.has_callresultreq();
    }
    return rsp && result;
  }

 private:
  std::unique_ptr<runtime_rpc::RuntimeRPC::Stub> stub_;
  ::grpc::ClientContext ctx_;
  std::unique_ptr<::grpc::ClientReaderWriter<StreamingMessage, StreamingMessage>> stream_;
  StreamingMessage out_, in_;
};

enum Road { kLocal = 0, kForwarded = 1, kDirect = 2 };

// Each iteration: every caller makes 32 calls, one in flight.
void BM_Road(benchmark::State& state) {
  const Road road = static_cast<Road>(state.range(0));
  const int callers = static_cast<int>(state.range(1));
  constexpr int kPerCaller = 32;
  World& w = TheWorld();
  std::vector<std::unique_ptr<Direct>> direct;
  if (road == kDirect) {
    for (int c = 0; c < callers; ++c) direct.push_back(std::make_unique<Direct>(w.runtime.port));
  }
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> seq{1000000};
  std::mutex mu;
  std::vector<double> us;
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        std::vector<double> mine;
        mine.reserve(kPerCaller);
        for (int i = 0; i < kPerCaller; ++i) {
          const auto t0 = Clock::now();
          const std::uint64_t n = seq.fetch_add(1);
          const bool ok = road == kDirect
                              ? direct[c]->Call(n)
                              : w.frontends[c]->Invoke(road == kLocal ? "local" : "remote", n);
          if (!ok) failures.fetch_add(1);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::lock_guard lock(mu);
        us.insert(us.end(), mine.begin(), mine.end());
      });
    }
  }
  if (failures.load() > 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(state.iterations() * callers * kPerCaller);
  taskweave::bench::Percentiles(state, us);
}
BENCHMARK(BM_Road)
    ->ArgNames({"road", "callers"})
    ->Args({kDirect, 1})
    ->Args({kLocal, 1})
    ->Args({kForwarded, 1})
    ->Args({kDirect, 16})
    ->Args({kLocal, 16})
    ->Args({kForwarded, 16})
    ->UseRealTime();

}  // namespace
