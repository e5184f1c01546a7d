// The functiontask process measured from outside: two `taskweave --module functiontask`
// processes (nodes on 127.0.0.2 and 127.0.0.3) over their own etcd, a stand-in runtime and
// frontends in this process. Synchronous invocations (invokeReq out, invokeRsp and the result
// notification back) from frontends announced to the first node, to a callee on that node
// ("Local") or on the other ("Forwarded"), against the same exchange made straight on the
// runtime's stream (callReq out, callRsp and callResultReq back, "Direct"): invocations per
// second and p50/p99 in microseconds at 1 and 16 callers, one call in flight per caller.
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
#include <string>
#include <thread>
#include <vector>

#include "bus_service.grpc.pb.h"
#include "pkg/common/grpc/pb/runtime_rpc_unimplemented.h"
#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.grpc.pb.h"
#include "test/standins/runtime/peer.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/ports/ports.h"
#include "test/support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace process = taskweave::test::support::process;
using runtime_rpc::StreamingMessage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The frontend side of a bus stream: the bus dials it; Invoke sends one invokeReq and waits
// for its invokeRsp and the notifyReq of its request.
class Frontend final : public runtime_rpc::UnimplementedRuntimeRPCServer {
 public:
  explicit Frontend(const std::string& ip) : ip_(ip) {
    ::grpc::ServerBuilder b;
    taskweave::common::grpcutil::ApplyStreamServerOptions(b);
    b.AddListeningPort(ip + ":0", ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~Frontend() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  const std::string& IP() const { return ip_; }
  std::string Port() const { return std::to_string(port_); }
  bool WaitStream() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stream_ != nullptr; });
  }

  bool Invoke(const std::string& callee, std::uint64_t n) {
    StreamingMessage m;
    const std::string id = std::to_string(n);
    m.set_messageid("m" + id);
    auto* inv = m.mutable_invokereq();
    inv->set_function("fn");
    inv->set_instanceid(callee);
    inv->set_requestid(ip_ + "-" + id);
    inv->add_args()->set_value(std::string(64, 'x'));
    std::unique_lock lock(mu_);
    gotRsp_ = gotNotify_ = false;
    want_ = inv->requestid();
    if (!stream_ || !stream_->Write(m)) return false;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return gotRsp_ && gotNotify_; });
  }

  ::grpc::Status MessageStream(
      ::grpc::ServerContext*,
      ::grpc::ServerReaderWriter<StreamingMessage, StreamingMessage>* stream) override {
    {
      std::lock_guard lock(mu_);
      stream_ = stream;
    }
    cv_.notify_all();
    StreamingMessage in;
    while (stream->Read(&in)) {
      std::unique_lock lock(mu_);
      if (in.has_heartbeatreq()) {
        StreamingMessage out;
        out.set_messageid(in.messageid());
        out.mutable_heartbeatrsp();
        stream->Write(out);
      } else if (in.has_invokersp()) {
        gotRsp_ = true;
        cv_.notify_all();
      } else if (in.has_notifyreq()) {
        StreamingMessage out;
        out.set_messageid(in.messageid());
        out.mutable_notifyrsp();
        stream->Write(out);
        if (in.notifyreq().requestid() == want_) gotNotify_ = true;
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    stream_ = nullptr;
    return ::grpc::Status::OK;
  }

 private:
  std::string ip_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  ::grpc::ServerReaderWriter<StreamingMessage, StreamingMessage>* stream_ = nullptr;
  bool gotRsp_ = false;
  bool gotNotify_ = false;
  std::string want_;
};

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
    const int lsPort = FreePort();
    const int metricsPort = FreePort();
    std::ofstream(dir / "config.json")
        << R"({"etcd":{"servers":[")" << Etcd().Endpoint() << R"("]},"metrics":{"metricsport":")"
        << metricsPort << R"("}})";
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
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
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
