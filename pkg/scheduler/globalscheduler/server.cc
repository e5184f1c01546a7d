/*
 * Serves the registrations of local and domain schedulers over gRPC and answers each with its
 * place in the scheduler tree. Start opens the listener and hands the rebuild from etcd to a
 * separate thread; registrations block until that thread readies the server or it stops. The tree
 * works through hooks set here, which ask the provider for domain schedulers, notify peers of
 * their lineage, write etcd records and run heartbeats. Stop releases waiting handlers first, then
 * shuts the listener, joins the rebuild and ends heartbeats and provider.
 */
#include "pkg/scheduler/globalscheduler/server.h"

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "domainscheduler_service.grpc.pb.h"
#include "globalscheduler_service.grpc.pb.h"
#include "localscheduler_service.grpc.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/functionbus/common/peer_address.h"
#include "pkg/scheduler/common/utils.h"
#include "pkg/scheduler/globalscheduler/heartbeat.h"
#include "pkg/scheduler/globalscheduler/records.h"
#include "pkg/worker-manager/utils/clients.h"

namespace taskweave::scheduler::globalscheduler {

namespace concurrency = taskweave::common::concurrency;
namespace gofmt = taskweave::common::gofmt;
namespace grpcconn = taskweave::common::grpcconn;
namespace grpcutil = taskweave::common::grpcutil;
namespace logger = taskweave::common::logger;
namespace tls = taskweave::common::tls;
namespace pb = ::scheduler;

namespace {

// Every creation fails: the pod and manual modes need a Kubernetes client.
class NoClientProvider final : public ResourceProvider {
 public:
  // Failing here lets the server be built without a client; the error shows up when the tree asks
  // for a domain scheduler.
  Result<std::string> CreateDomainScheduler(const std::string&, int) override {
    return Fail("failed to get client");
  }
  void RemoveDomainScheduler(const std::string&, int) override {}
  void Stop() override {}
};

std::string StatusText(const ::grpc::Status& st) {
  return gofmt::GrpcErrorText(static_cast<int>(st.error_code()), st.error_message());
}

// The SHA-256 of the caller's verified certificate (hexadecimal), empty without one.
std::string CertificateFingerprint(const ::grpc::ServerContext& ctx) {
  const auto auth = ctx.auth_context();
  // Without an authenticated peer the result is empty, so bind then tells callers apart by IP
  // alone.
  if (!auth || !auth->IsPeerAuthenticated()) return {};
  const auto pem = auth->FindPropertyValues("x509_pem_cert");
  if (pem.empty()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Hashes the PEM text itself, not the DER form, so the value differs from the fingerprint that
  // common certificate tools print.
  EVP_Digest(pem[0].data(), pem[0].size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

}  // namespace

// Holds the service handlers and the state behind Server. Members are built in declaration order,
// which the constructor relies on: records_ takes its timeout from options_, so options_ must stay
// above it.
class Server::Impl final : public pb::GlobalSchedulerService::Service {
 public:
  Impl(std::string ip, config::Config config,
       const taskweave::common::etcd3::EtcdClientInterface* etcd, ServerOptions options)
      : config_(std::move(config)),
        options_(std::move(options)),
        etcd_(etcd),
        records_(etcd, options_.etcdTimeout),
        address_(ip + ":" + config::GlobalSchedulerPort()) {
    manual_ = config_.DeployDomainMode == config::kDeployManual;
    // An injected provider wins over the configured mode, and the process mode needs no Kubernetes
    // client. The client is tested before the manual and pod providers are chosen, so neither is
    // built without one.
    if (options_.provider) {
      provider_ = options_.provider;
    } else if (config_.DeployDomainMode == config::kDeployProcess) {
      provider_ = std::make_shared<ProcessResourceProvider>(ip, config_);
    } else if (!options_.kubernetes) {
      provider_ = std::make_shared<NoClientProvider>();
    } else if (manual_) {
      provider_ = std::make_shared<ManualResourceProvider>(options_.kubernetes, config_);
    } else {
      provider_ = std::make_shared<PodResourceProvider>(options_.kubernetes, config_, options_.pod);
    }
    // Puts a 0 in front of the configured levels, so {3, 2} becomes {0, 3, 2} and the first
    // configured number sits at index 1, leaving index 0 to the leaves.
    std::vector<int> levelsNum{0};
    for (auto l : config_.Levels) levelsNum.push_back(l);
    TreeHooks h;
    // The hook names do not tell which peer is called: this one sends to domain schedulers, the
    // non-leaf one to the child as a local scheduler.
    h.preAddLeafNodeFunc = [this](Node& p, Node& c) { return notifyDomainSchedulerLineage(p, c); };
    h.preAddNonLeafNodeFunc = [this](Node& p, Node& c) {
      return notifyLocalSchedulerLineage(p, c);
    };
    h.addNonLeafNodeFunc = [this](const std::string& name, int level) {
      return provider_->CreateDomainScheduler(name, level);
    };
    h.removeNonLeafNodeFunc = [this](const std::string& name, int level) {
      provider_->RemoveDomainScheduler(name, level);
    };
    h.postOperateNodeFunc = [this](const std::vector<const Node*>& nodes) {
      return records_.updateEtcd(nodes);
    };
    h.removeNodeInDSFunc = [this](const Node& node) { return records_.deleteNodeInEtcd(node); };
    h.removeMemberFunc = [this](Node& parent, const std::string& name) {
      return notifyDeleteMember(parent, name);
    };
    h.nodeNameSuffixFunc = [] { return scheduler::common::NodeNameSuffix(); };
    // heartbeats_ does not exist yet, as it needs the tree first. The lambda reads the member when
    // it runs, so the tree must not start heartbeats while it is being constructed.
    h.startHeartbeat = [this](const NodePtr& node) {
      heartbeats_->Start(node->Name, node->Address, node->Level);
    };
    h.stopHeartbeat = [this](const std::string& name) { heartbeats_->StopOne(name); };
    tree_ = std::make_unique<Tree>(std::move(levelsNum), std::move(h));
    HeartbeatSettings hs = options_.heartbeat;
    hs.mutualTLS = config_.MutualTLSConfig;
    heartbeats_ = std::make_unique<Heartbeats>(
        *tree_,
        [this](const std::string& name, int level, ReplacementChannel channel) {
          return provider_->OnDssHeartbeatFailure(name, level, std::move(channel));
        },
        hs);
  }

  ::grpc::Status RegisterLocalScheduler(::grpc::ServerContext* ctx,
                                        const pb::RegisterLocalSchedulerRequest* req,
                                        pb::RegisterLocalSchedulerResponse* rsp) override {
    // Holds the call until the tree is rebuilt; a registration let through earlier would meet a
    // tree without its recorded nodes.
    if (!waitReady()) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "stopping");
    auto& log = logger::GetLogger();
    const std::string& host = req->hostname();
    const std::string& address = req->address();
    log.Infof("local scheduler(name %s address %s) register to global scheduler", host, address);
    // Checked before the tree is touched, so a refused caller leaves no node, record or heartbeat.
    if (auto st = bind(host, taskweave::functionbus::common::PeerHost(ctx->peer()),
                       CertificateFingerprint(*ctx));
        !st) {
      log.Errorf(
          "local scheduler(hostname %s address %s) failed to register to global scheduler,error %s",
          host, address, st.error());
      return ::grpc::Status(::grpc::StatusCode::UNKNOWN, st.error().Text());
    }
    auto leader =
        manual_ ? tree_->addLeafNodeStatically(host, address) : tree_->addLeafNode(host, address);
    if (!leader) {
      log.Errorf(
          "local scheduler(hostname %s address %s) failed to register to global scheduler,error %s",
          host, address, leader.error());
      return ::grpc::Status(::grpc::StatusCode::UNKNOWN, leader.error().Text());
    }
    log.Infof(
        "local scheduler(hostname %s address %s) succeed to register to global scheduler "
        "leaderAddress %s",
        host, address, *leader);
    rsp->set_leaderaddress(*leader);
    return ::grpc::Status::OK;
  }

  ::grpc::Status RegisterDomainScheduler(::grpc::ServerContext* ctx,
                                         const pb::RegisterDomainSchedulerRequest* req,
                                         pb::RegisterDomainSchedulerResponse* rsp) override {
    if (!waitReady()) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "stopping");
    auto& log = logger::GetLogger();
    const std::string& name = req->name();
    log.Infof("domain scheduler(name %s) register to global scheduler", name);
    Result<NodeInfo> info = Fail("unset");
    if (auto st = bindDomain(name, CertificateFingerprint(*ctx)); !st) {
      info = Fail(std::move(st).error());
    } else {
      info = manual_ ? tree_->addNonLeafNodeStatically(name) : tree_->getNonLeafNodeInfo(name);
    }
    if (!info) {
      log.Errorf("domain scheduler(name %s) failed to register to global scheduler, error %s", name,
                 info.error());
      return ::grpc::Status(::grpc::StatusCode::UNKNOWN, info.error().Text());
    }
    rsp->set_leaderaddress(info->leaderAddress);
    for (const auto& c : info->children) {
      auto* m = rsp->add_members();
      m->set_name(c.name);
      m->set_address(c.address);
    }
    return ::grpc::Status::OK;
  }

  // An unreachable address does not fail here: gRPC channels connect lazily, so it shows up at the
  // first call.
  Result<grpcconn::ClientConn> buildGrpcConnection(const std::string& address) {
    auto security = grpcconn::BuildSecurityDialOption(config_.MutualTLSConfig);
    if (!security) return Fail(std::move(security).error());
    ::grpc::ChannelArguments args;
    grpcutil::ApplyRegisterRetry(args);
    security->ApplyTo(args);
    auto creds =
        security->credentials ? security->credentials : ::grpc::InsecureChannelCredentials();
    return grpcconn::ClientConn(::grpc::CreateCustomChannel(address, creds, args));
  }

  // One NotifySchedulerLineage call on target about a node, over target's kept connection.
  Status lineageCall(Node& target, pb::NotifySchedulerLineageRequest::type type,
                     const Node& about) {
    auto& log = logger::GetLogger();
    // The channel is made at the first call and kept on the node. A failed build leaves it unset,
    // so the next call tries again.
    if (!target.conn) {
      auto conn = buildGrpcConnection(target.Address);
      if (!conn) {
        log.Errorf("failed to build conn to %s, error: %s", target.Address, conn.error());
        return Fail(std::move(conn).error());
      }
      target.conn = std::move(*conn);
    }
    auto stub = pb::DomainSchedulerService::NewStub(target.conn);
    ::grpc::ClientContext ctx;
    // gRPC sets no deadline of its own, and this call is synchronous: a silent peer would
    // otherwise hold up the tree operation for good.
    ctx.set_deadline(std::chrono::system_clock::now() + options_.lineageTimeout);
    pb::NotifySchedulerLineageRequest req;
    req.set_operationtype(type);
    req.set_address(about.Address);
    req.set_name(about.Name);
    pb::NotifySchedulerLineageResponse rsp;
    const auto st = stub->NotifySchedulerLineage(&ctx, req, &rsp);
    if (!st.ok()) {
      const std::string text = StatusText(st);
      log.Errorf("failed to NotifySchedulerLineage, error: %s", text);
      return Fail(text);
    }
    return Ok();
  }

  // DELETE of a replaced member, sent to its parent.
  Status notifyDeleteMember(Node& parent, const std::string& name) {
    Node gone;
    gone.Name = name;
    return lineageCall(parent, pb::NotifySchedulerLineageRequest::DELETE, gone);
  }

  // Tells the parent first, then the child if it is a domain scheduler itself. A level 1 child
  // under a level 2 parent takes two calls, ADD and UPDATE; a level 0 child takes the ADD alone,
  // since it learns its leader from the registration's answer. The first failure ends the sequence
  // and goes back to the tree.
  Status notifyDomainSchedulerLineage(Node& parent, Node& child) {
    auto& log = logger::GetLogger();
    log.Infof("start to notify domain scheduler: parentNode(%s:%s) --> childNode(%s:%s)",
              parent.Name, parent.Address, child.Name, child.Address);
    if (auto st = lineageCall(parent, pb::NotifySchedulerLineageRequest::ADD, child); !st)
      return st;
    if (child.Level > 0) {
      if (auto st = lineageCall(child, pb::NotifySchedulerLineageRequest::UPDATE, parent); !st)
        return st;
    }
    return Ok();
  }

  // Sends the parent's address to the child without waiting for the outcome. An error comes back
  // just when the connection cannot be built; the result of the call itself is dropped.
  Status notifyLocalSchedulerLineage(Node& parent, Node& child) {
    auto& log = logger::GetLogger();
    log.Infof("start to notify local scheduler: parentNode(%s:%s) --> childNode(%s:%s)",
              parent.Name, parent.Address, child.Name, child.Address);
    if (!child.conn) {
      auto conn = buildGrpcConnection(child.Address);
      if (!conn) {
        log.Errorf("failed to Dial LeaderAddress, error: %s", conn.error());
        return Fail(std::move(conn).error());
      }
      child.conn = std::move(*conn);
    }
    // Copies for the task, which may still run after the tree has changed or freed both nodes.
    auto conn = child.conn;
    const std::string address = parent.Address;
    const auto timeout = options_.lineageTimeout;
    // Answered or not, the tree goes on at once.
    concurrency::ElasticExecutor::Default().Submit([conn, address, timeout] {
      auto stub = pb::LocalSchedulerService::NewStub(conn);
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + timeout);
      pb::NotifyLocalSchedulerRequest req;
      req.set_address(address);
      pb::NotifyLocalSchedulerResponse rsp;
      (void)stub->NotifyLocalScheduler(&ctx, req, &rsp);
    });
    return Ok();
  }

  // A hostname's first registration binds it to its caller's IP and certificate.
  Status bind(const std::string& host, const std::string& peerIP, const std::string& cert) {
    std::lock_guard lock(tiesMu_);
    // try_emplace leaves an existing entry as it is, so the first caller stays the reference: once
    // a host has come from one IP, a call for it from another IP is refused even with the same
    // certificate.
    auto [it, fresh] = localTies_.try_emplace(host, peerIP, cert);
    if (!fresh && (it->second.first != peerIP || it->second.second != cert)) {
      return Fail(gofmt::Sprintf("registration of %s does not match its first caller", host));
    }
    return Ok();
  }

  Status bindDomain(const std::string& name, const std::string& cert) {
    // Without TLS there is no certificate to compare, so nothing is recorded.
    if (!config_.MutualTLSConfig.TLSEnable) return Ok();
    std::lock_guard lock(tiesMu_);
    auto [it, fresh] = domainTies_.try_emplace(name, cert);
    if (!fresh && it->second != cert) {
      return Fail(gofmt::Sprintf("registration of %s does not match its first caller", name));
    }
    return Ok();
  }

  // Blocks until one of the flags is set. Stopping wins: a recovery that finishes after stopping
  // began still gives false.
  bool waitReady() {
    std::unique_lock lock(readyMu_);
    readyCv_.wait(lock, [this] { return ready_ || stopping_; });
    return ready_ && !stopping_;
  }
  void setReady() {
    std::lock_guard lock(readyMu_);
    ready_ = true;
    readyCv_.notify_all();
  }
  void setStopping() {
    std::lock_guard lock(readyMu_);
    stopping_ = true;
    readyCv_.notify_all();
  }

  const config::Config config_;
  const ServerOptions options_;
  const taskweave::common::etcd3::EtcdClientInterface* etcd_;
  TreeRecords records_;
  const std::string address_;
  bool manual_ = false;
  std::shared_ptr<ResourceProvider> provider_;
  std::unique_ptr<Tree> tree_;
  // Declared after tree_, which it refers to, so it is destroyed first.
  std::unique_ptr<Heartbeats> heartbeats_;

  std::mutex tiesMu_;
  std::map<std::string, std::pair<std::string, std::string>> localTies_;
  std::map<std::string, std::string> domainTies_;

  // Kept apart from mu_, because halt and Stop hold mu_ during Shutdown while waiting handlers
  // need this one to wake and return.
  std::mutex readyMu_;
  std::condition_variable readyCv_;
  bool ready_ = false;
  bool stopping_ = false;

  // Closes the listener and stops the heartbeats and the provider (not the recovery task).
  void halt(std::chrono::milliseconds grace) {
    // Must come before Shutdown, which waits for running handlers: one blocked in waitReady would
    // not return, and Shutdown would hang past its deadline.
    setStopping();
    {
      std::lock_guard lock(mu_);
      if (!stopped_ && server_) server_->Shutdown(std::chrono::system_clock::now() + grace);
      stopped_ = true;
    }
    heartbeats_->Stop();
    provider_->Stop();
  }

  // The server's task: rebuilds the tree from etcd and readies the server.
  Status recover() {
    auto& log = logger::GetLogger();
    // Every failure closes the listener again.
    auto fail = [&](const char* format, const Error& err) -> Status {
      log.Errorf(format, err);
      halt(std::chrono::milliseconds(500));
      log.Errorf("global scheduler server stopped: %s", err.Text());
      return Fail(err);
    };
    if (etcd_ == nullptr) return fail("%s", Error("etcd client is nil"));
    auto built = records_.recoverTreeFromEtcd();
    if (!built) return fail("failed to recover tree from etcd, error %v", built.error());
    tree_->Restore(std::move(built->levels), built->leafNodeCount);
    if (auto st = tree_->checkParameters(); !st) {
      return fail("failed to check parameters, error %v", st.error());
    }
    if (auto st = tree_->resetNonLeafNode(); !st) {
      return fail("failed to reset nonLeaf node, error %v", st.error());
    }
    log.Infof("succeed to init global scheduler, will start grpc server address %s", address_);
    setReady();
    return Ok();
  }

  std::mutex mu_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  // The recovery task's end and result.
  std::condition_variable recoveredCv_;
  bool recovering_ = false;
  Status recovered_;
  // Last member, hence destroyed and joined before the members that its task uses.
  std::jthread recovery_;
};

std::unique_ptr<Server> New(const std::string& ip, config::Config config,
                            const taskweave::common::etcd3::EtcdClientInterface* etcdClient,
                            ServerOptions options) {
  if (!options.kubernetes && !options.provider &&
      config.DeployDomainMode != config::kDeployProcess) {
    options.kubernetes = taskweave::worker_manager::utils::GetKubernetesClient();
  }
  // Must stay before the config is moved into Impl.
  config::SetConfig(config);
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Server::Impl>(ip, std::move(config), etcdClient, std::move(options));
  return s;
}

Server::~Server() { Stop(); }

Tree& Server::NodeTree() { return *impl_->tree_; }
ResourceProvider& Server::Provider() { return *impl_->provider_; }

int Server::Port() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->port_;
}

Status Server::Start() {
  auto& log = logger::GetLogger();
  auto& d = *impl_;
  log.Infof("start to global scheduler server");
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (auto st = config::CheckMutualTLS(d.config_.MutualTLSConfig); !st) {
    log.Errorf("failed to listen and start global scheduler server, error %s", st.error());
    return st;
  }
  if (d.config_.MutualTLSConfig.TLSEnable) {
    log.Infof("the mutual TLS config switch is on, will initialize a server with credentials");
    auto c = tls::GrpcServerCredentials(
        tls::NewTLSConfig(tls::BuildServerTLSConfOpts(d.config_.MutualTLSConfig)));
    if (!c) {
      log.Errorf("failed to listen and start global scheduler server, error %s", c.error());
      return Fail(std::move(c).error());
    }
    creds = *c;
  }
  ::grpc::ServerBuilder builder;
  int port = 0;
  // With port reuse on, a second server could bind the same port and both would start; with it
  // off, the second bind fails.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(d.address_, creds, &port);
  builder.RegisterService(&d);
  std::lock_guard lock(d.mu_);
  if (d.stopped_ || d.started_) return Ok();
  d.server_ = builder.BuildAndStart();
  // port stays 0 when binding fails. Dropping the server then keeps Wait and Stop from using one
  // that does not listen.
  if (!d.server_ || port == 0) {
    d.server_.reset();
    const std::string err =
        gofmt::Sprintf("listen tcp %s: bind: address already in use", d.address_);
    log.Errorf("failed to listen and start global scheduler server, error %s", err);
    return Fail(err);
  }
  d.port_ = port;
  d.started_ = true;
  // Set before the thread starts and under mu_, so Wait cannot see a started server whose recovery
  // seems finished.
  d.recovering_ = true;
  d.recovery_ = std::jthread([&d] {
    // Runs without mu_, because a failing recover calls halt, which locks it, and std::mutex is
    // not recursive.
    Status st = d.recover();
    std::lock_guard done(d.mu_);
    d.recovered_ = std::move(st);
    d.recovering_ = false;
    d.recoveredCv_.notify_all();
  });
  return Ok();
}

// Blocks until the listener is shut down and the recovery task has ended, then gives that task's
// result. The pointer is read under mu_ but waited on without it, since Shutdown is called with
// mu_ held; server_ is not reset after a successful start, so the pointer stays valid.
Status Server::Wait() {
  auto& d = *impl_;
  ::grpc::Server* server = nullptr;
  {
    std::lock_guard lock(d.mu_);
    server = d.server_.get();
  }
  if (server) server->Wait();
  std::unique_lock lock(d.mu_);
  d.recoveredCv_.wait(lock, [&d] { return !d.recovering_; });
  return d.recovered_;
}

void Server::Stop(std::chrono::milliseconds grace) {
  auto& d = *impl_;
  d.setStopping();
  std::jthread recovery;
  {
    std::lock_guard lock(d.mu_);
    if (!d.stopped_ && d.server_) d.server_->Shutdown(std::chrono::system_clock::now() + grace);
    d.stopped_ = true;
    // Moved out so that the join runs without mu_; the recovery task needs that mutex to finish,
    // and joining under it would deadlock. On a second Stop the thread is no longer joinable and
    // the join is skipped.
    recovery = std::move(d.recovery_);
  }
  if (recovery.joinable()) recovery.join();
  // Comes after the join, because recovery may start heartbeats or domain schedulers until it
  // ends.
  d.heartbeats_->Stop();
  d.provider_->Stop();
}

}  // namespace taskweave::scheduler::globalscheduler
