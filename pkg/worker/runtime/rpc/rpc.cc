/*
 * Connects the worker to runtime processes and loads functions into them. NewRuntime of a creator
 * returns either an AbstractRPC, whose HotLoad sends the specialisation request through its
 * Client, or the process's one multiRtRPC table, which passes HotLoad on to the runtime stored
 * under the configuration's ID. A posixRPC sends no request and only checks that a channel to the
 * runtime can be set up. The settings, the storage information and the table are shared by the
 * whole process, so a runtime must be stored before HotLoad can find it.
 */
#include "pkg/worker/runtime/rpc/rpc.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <opentracing/tracer.h>

#include <thread>

#include "pkg/common/crypto/keystore.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/worker/config/loader.h"
#include "pkg/worker/functionenv/functionenv.h"
#include "pkg/worker/functionlog/functionlog.h"
#include "pkg/worker/rtmgr/runtime_manager.h"
#include "pkg/worker/utils/utils.h"
#include "specialize.grpc.pb.h"

namespace taskweave::worker::runtime::rpc {
namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;
using Clock = std::chrono::steady_clock;

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

Result<config::Configuration*> WorkerConfig(const Settings& s) {
  return s.workerConfig ? s.workerConfig() : config::GetWorkerConfig();
}

std::string Address(std::int32_t port) {
  return utils::GetRuntimeAddress(port, ProcessSettings().getenv);
}

// A span of the adapters' tracer, finished when the scope ends.
class SpanScope {
 public:
  // Uses the tracer from the settings if one is set, otherwise the process's. Without a parent the
  // span starts a trace of its own.
  SpanScope(const char* name, const opentracing::SpanContext* parent) {
    const auto& configured = ProcessSettings().tracer;
    const auto& tracer = configured ? configured : ProcessRPCTracer().Get();
    span_ = parent != nullptr ? tracer->StartSpan(name, {opentracing::ChildOf(parent)})
                              : tracer->StartSpan(name);
  }
  ~SpanScope() {
    if (span_) span_->Finish();
  }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;
  // The pointer refers into the span and must not be used after this scope has ended; callers pass
  // it only to calls that return earlier.
  const opentracing::SpanContext* Context() const { return span_ ? &span_->context() : nullptr; }

 private:
  std::unique_ptr<opentracing::Span> span_;
};

}  // namespace

// Hands out a mutable reference without a lock, so overrides have to be in place before other
// threads read the settings.
Settings& ProcessSettings() {
  static Settings* s = new Settings();  // lives as long as the process
  return *s;
}

Result<specialize::InitResponse> Client::InitRuntime(grpc::ClientContext& ctx,
                                                     const specialize::InitRequest& req,
                                                     const opentracing::SpanContext* parent) {
  SpanScope span("client-InitRuntime", parent);
  logger::GetLogger().Debugf("start to init runtime, logicInstanceID: %s", req.logicinstanceid());
  auto r = conn_->InitRequest(ctx, req);
  if (!r) logger::GetLogger().Errorf("failed to init runtime in server: %s", r.error().Text());
  return r;
}

// The timeout is in seconds. Options are applied in order, so a later one wins. An empty
// grpcAddress still gives a client, but its InitRuntime fails for want of a connection.
Result<std::shared_ptr<Client>> NewClient(const std::string& rpcAddress,
                                          const std::string& grpcAddress, std::int64_t timeout,
                                          const std::vector<connect::Option>& options) {
  connect::BuildOption bo;
  for (const auto& o : options) o(bo);
  connect::ConnOptions co;
  co.timeout = std::chrono::seconds(timeout);
  co.rpcAddress = rpcAddress;
  co.grpcAddress = grpcAddress;
  co.connectType = bo.ConnectType;
  auto built = connect::Build(std::move(co), ProcessSettings().workerConfig);
  if (!built) return Fail(built.error());
  return std::make_shared<Client>(std::move(built->second), std::chrono::seconds(timeout));
}

// The first call decides the result for the rest of the object's life; configurations passed later
// are ignored. Without a password the list has one entry, the address; with one it has three:
// address, password and key resource. A failed key lookup is only logged and also counts as the
// single run.
std::vector<std::string> StorageInfo::Get(const config::Configuration& conf,
                                          const Settings& settings) {
  std::call_once(once_, [&] {
    if (conf.Storage.Password.empty()) {
      info_ = {conf.Storage.Addr};
      return;
    }
    auto bundle = settings.resource ? settings.resource(common::crypto::kConfigWorkKey)
                                    : common::crypto::GetResource(common::crypto::kConfigWorkKey);
    if (!bundle) {
      logger::GetLogger().Warnf("failed to get resource: %s", bundle.error().Text());
      return;
    }
    info_ = {conf.Storage.Addr, conf.Storage.Password, *bundle};
  });
  return info_;
}

StorageInfo& ProcessStorageInfo() {
  static StorageInfo* s = new StorageInfo();
  return *s;
}

Result<std::shared_ptr<AbstractRPC>> NewAbstractRPC(config::Configuration& conf) {
  auto base = NewAbstractRuntime(conf);
  if (!base) {
    return Fail(gofmt::Sprintf("new abstract runtime error: %s", base.error().Text()));
  }
  return std::make_shared<AbstractRPC>(std::move(*base));
}

// Takes over a client that is passed in, or makes one from the configured ports. Success does not
// mean that the runtime is listening, since the channel is created without waiting; the attempts
// in initRuntime cover the time until it is.
Status AbstractRPC::StartClient(std::shared_ptr<Client> client) {
  SpanScope span("StartClient", nullptr);
  auto& log = logger::GetLogger();
  if (client) {
    log.Infof("runtime is already connected");
    rpcClient_ = std::move(client);
    return Ok();
  }
  log.Infof("runtime is not connected");
  const auto& rt = base_.Configuration->Runtime;
  auto c = NewClient(Address(rt.RPCPort), Address(rt.GRPCPort), rt.Timeout);
  if (!c) {
    log.Errorf("failed to connect runtime: %s", c.error().Text());
    return Fail(c.error());
  }
  rpcClient_ = std::move(*c);
  return Ok();
}

Status AbstractRPC::HotLoad(config::Configuration& conf) {
  SpanScope span("HotLoad", nullptr);
  auto& log = logger::GetLogger();
  // A client made by Prestart or used by an earlier load may carry another timeout, so each load
  // sets it again.
  if (rpcClient_) rpcClient_->SetInvokeTimeout(std::chrono::seconds(conf.Runtime.Timeout));
  // A failure here is only logged, and the load goes on.
  if (auto env = functionenv::FetchEnvFromConfig(conf); !env) {
    log.Errorf("failed to fetch function env from config: %s, instanceID: %s, runtimeID:%s",
               env.error().Text(), conf.Runtime.LogicInstanceID, conf.Runtime.RuntimeID);
  }
  if (base_.FuncLogger) base_.FuncLogger->SetLogLevel(conf.Runtime.FuncLogLevel);
  // Only languages whose name contains "cpp" get the specialisation request; for the others the
  // load ends here. Prestart relies on this when it leaves out the gRPC address for them.
  if (!Contains(conf.Runtime.Language, "cpp")) return Ok();
  grpc::ClientContext ctx;
  auto rsp = initRuntime(ctx, conf, span.Context());
  if (!rsp) return Fail(rsp.error());
  // The call itself worked but the runtime refused the load; its code and message are passed on to
  // the caller.
  if (rsp->code() != 0) {
    log.Errorf("init runtime error: %s", rsp->message());
    return Fail(rsp->code(), rsp->message());
  }
  log.Infof("succeed to load function in runtime, instanceID:%s, runtimeID:%s",
            conf.Runtime.LogicInstanceID, conf.Runtime.RuntimeID);
  return Ok();
}

// The context passed in goes unused, because a gRPC context cannot be used again and the loop
// below may make several calls.
Result<specialize::InitResponse> AbstractRPC::initRuntime(grpc::ClientContext&,
                                                          config::Configuration& conf,
                                                          const opentracing::SpanContext* parent) {
  SpanScope span("rpc-LoadRequest", parent);
  auto& log = logger::GetLogger();
  const Settings& settings = ProcessSettings();
  auto worker = WorkerConfig(settings);
  if (!worker) {
    log.Errorf("failed to get config: %v", worker.error().Text());
    return Fail(worker.error());
  }
  // Checked before the loop, so that a missing connection fails at once instead of using up all
  // attempts and pauses.
  if (!rpcClient_ || !rpcClient_->Conn().HasClient()) {
    return Fail(
        gofmt::Sprintf("no specialisation connection for runtime %s", conf.Runtime.RuntimeID));
  }
  std::map<std::string, std::string> envs;
  if (auto e = functionenv::GetEnvFromConfig(conf); e) {
    envs = std::move(*e);
  } else {
    log.Warnf("failed to get envs: %s", e.error().Text());
  }
  const std::string hostIP = settings.getenv("HOST_IP");
  // Set after the function's own variables have been read, so the worker's values replace entries
  // of the same name.
  envs["hostIP"] = hostIP;
  envs["dsPort"] = (*worker)->CommandLine.DataSystemPort;
  envs["functionLibPath"] = conf.Runtime.RuntimePkgDir;
  envs["FUNCTION_LIB_PATH"] = conf.Runtime.RuntimePkgDir;
  if (!settings.busGrpcPort.empty()) {
    // Written into the caller's configuration, so the new address remains there after this call.
    conf.Runtime.BusAddress = hostIP + ":" + settings.busGrpcPort;
    log.Debugf("update bus address to %s", conf.Runtime.BusAddress);
  }
  const auto storage = ProcessStorageInfo().Get(conf, settings);
  // Returned as it stands when initAttempts is zero or less and the loop does not run.
  Error last("no attempt made");
  for (int i = 0; i < settings.initAttempts; ++i) {
    specialize::InitRequest req;
    req.set_logicinstanceid(conf.Runtime.LogicInstanceID);
    req.set_customhandler(conf.Runtime.HandlerName);
    req.mutable_envs()->insert(envs.begin(), envs.end());
    for (const auto& s : storage) req.add_storageinfo(s);
    req.set_busaddress(conf.Runtime.BusAddress);
    req.mutable_hookhandler()->insert(conf.Runtime.HookHandler.begin(),
                                      conf.Runtime.HookHandler.end());
    grpc::ClientContext call;  // a context serves one call only
    // The call does not ask gRPC to wait for a ready channel, so it fails soon while the runtime
    // refuses connections; the loop does the waiting.
    auto rsp = rpcClient_->InitRuntime(call, req, span.Context());
    if (rsp) {
      log.Infof("succeed to init runtime: %s", conf.Runtime.RuntimeID);
      return rsp;
    }
    last = rsp.error();
    // Pauses only between attempts: with initAttempts at 3 the thread sleeps after i = 0 and i =
    // 1, but not after i = 2, where the error is returned directly.
    if (i + 1 < settings.initAttempts) std::this_thread::sleep_for(settings.initPause);
  }
  log.Errorf("failed to init runtime %s error %s", conf.Runtime.RuntimeID, last.Text());
  return Fail(last);
}

Result<std::shared_ptr<Runtime>> creator::NewRuntime(config::Configuration& conf) {
  auto& log = logger::GetLogger();
  auto a = NewAbstractRPC(conf);
  if (!a) {
    log.Errorf("failed to create abstract rpc: %s, runtime: %s", a.error().Text(),
               conf.Runtime.Language);
    return Fail(a.error());
  }
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, which is released before any dialling. The prestarted client stays in
    // place, so later runtimes of this creator share it, including the invoke timeout that HotLoad
    // sets.
    c = runtimeClient_;
  }
  const auto start = Clock::now();
  if (auto s = (*a)->StartClient(c); !s) {
    return Fail(gofmt::Sprintf("failed to start rpc client %s, runtime: %s", s.error().Text(),
                               conf.Runtime.Language));
  }
  log.Infof("cold start time %s, end start rpc client, runtime: %s",
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start),
            conf.Runtime.Language);
  return std::shared_ptr<Runtime>(*a);
}

// Makes a client ahead of time for NewRuntime to pick up. A failure is only a warning, because
// StartClient makes its own client when none is there.
Status creator::Prestart(const config::RuntimeConfig& settings) {
  const std::string grpcAddr =
      Contains(settings.Language, "cpp") ? Address(settings.GRPCPort) : std::string();
  auto c = NewClient(Address(settings.RPCPort), grpcAddr, settings.Timeout);
  if (!c) {
    logger::GetLogger().Warnf("failed to connect the runtime server %s. Try again later",
                              settings.Language);
    return Ok();
  }
  std::lock_guard lock(mu_);
  runtimeClient_ = std::move(*c);
  return Ok();
}

Status posixRPC::HotLoad(config::Configuration& conf) {
  auto& log = logger::GetLogger();
  const std::string& id = conf.Runtime.RuntimeID;
  auto probe = [&]() -> Status {
    const std::string address = Address(conf.Runtime.GRPCPort);
    // Fixed before the configuration and credentials are read, so their time counts too: if 200 ms
    // of a 5000 ms timeout go into them, the dial gets 4800 ms.
    const auto deadline = Clock::now() + ProcessSettings().probeTimeout;
    auto worker = WorkerConfig(ProcessSettings());
    if (!worker) {
      return Fail(gofmt::Sprintf("failed to get worker config, error: %s", worker.error().Text()));
    }
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    grpc::ChannelArguments args;
    const auto& mtls = (*worker)->Server.MutualTLSConfig;
    if (mtls.TLSEnable) {
      auto opt =
          common::grpcconn::TransportCredentials(common::grpcconn::BuildTLSConfOptions(mtls));
      // Bad TLS settings end the probe before any dial, so it does not wait for the deadline.
      if (!opt) {
        return Fail(gofmt::Sprintf("failed to get grpc transport credentials, error: %s",
                                   opt.error().Text()));
      }
      creds = opt->credentials;
      opt->ApplyTo(args);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Unlike the channel of buildGrpcConnection, this one is waited for, up to the time left.
    auto ch = common::grpcutil::DialBlocking(address, creds, args, left);
    if (!ch) {
      log.Errorf("failed to buildConn of posix custom runtime %s error %s", id, ch.error().Text());
      return Fail(ch.error());
    }
    return Ok();  // the probe's channel closes when it goes out of scope
  };
  if (auto s = probe(); !s) {
    log.Errorf("failed to check posix custom runtime %s error %s", id, s.error().Text());
    log.Errorf("failed to wait posix custom runtime service %s error %s", id, s.error().Text());
    return s;
  }
  log.Infof("succeed to init runtime: %s", id);
  return Ok();
}

// Drops only the table's reference; a HotLoad that has already fetched the runtime keeps it alive
// until it returns.
void multiRtRPC::DeleteRuntimeInstance(const std::string& runtimeID) {
  std::lock_guard lock(mu_);
  runtimes_.erase(runtimeID);
}

// Replaces a runtime already stored under the same ID.
void multiRtRPC::Store(const std::string& runtimeID, std::shared_ptr<Runtime> rt) {
  std::lock_guard lock(mu_);
  runtimes_[runtimeID] = std::move(rt);
}

std::shared_ptr<Runtime> multiRtRPC::Get(const std::string& runtimeID) const {
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(runtimeID);
  return it == runtimes_.end() ? nullptr : it->second;
}

std::size_t multiRtRPC::Size() const {
  std::lock_guard lock(mu_);
  return runtimes_.size();
}

Status multiRtRPC::HotLoad(config::Configuration& conf) {
  // Get releases the lock before returning, so a slow load, such as a posixRPC probe waiting for
  // its deadline, does not block access to other runtimes.
  auto rt = Get(conf.Runtime.RuntimeID);
  if (!rt) return Fail(gofmt::Sprintf("runtime not found, runtimeID: %s", conf.Runtime.RuntimeID));
  return rt->HotLoad(conf);
}

// Returns the same table on each call, despite its name; that is how a runtime stored by one
// NewRuntime is found through a pointer returned by another.
std::shared_ptr<multiRtRPC> newMultiRtRPC() {
  static std::shared_ptr<multiRtRPC>* m = new std::shared_ptr<multiRtRPC>(new multiRtRPC());
  return *m;
}

// Connects to the runtime manager instead of a runtime, so the runtime settings are not needed. A
// configured function that returns null skips the step, while a failed connection is returned as
// an error, unlike in creator::Prestart.
Status multiRtCreator::Prestart(const config::RuntimeConfig&) {
  const auto& fn = ProcessSettings().runtimeManager;
  rtmgr::RuntimeManager* m = fn ? fn() : &rtmgr::NewRuntimeManager();
  if (m == nullptr) return Ok();
  if (auto s = m->InitDefaultRuntimeManagerClient(); !s) {
    logger::GetLogger().Errorf("failed to init default runtime manager, err: %s", s.error().Text());
    return s;
  }
  return Ok();
}

Result<std::shared_ptr<Runtime>> multiRtCreator::NewRuntime(config::Configuration& conf) {
  const std::string& lang = conf.Runtime.Language;
  // Apart from the one exact name these are substring matches: "java8" goes to the posix path,
  // "cpp11" to createAbstractRPC.
  if (lang == "posix-custom-runtime" || Contains(lang, "go") || Contains(lang, "java")) {
    return createPosixCustom(conf);
  }
  return createAbstractRPC(conf);
}

// Contacts nothing yet; the runtime is first dialled in HotLoad. The caller gets the table, not
// the new posixRPC, so the later HotLoad must carry the same RuntimeID.
Result<std::shared_ptr<Runtime>> multiRtCreator::createPosixCustom(config::Configuration& conf) {
  auto m = newMultiRtRPC();
  m->Store(conf.Runtime.RuntimeID, std::make_shared<posixRPC>());
  return std::shared_ptr<Runtime>(m);
}

Result<std::shared_ptr<Runtime>> multiRtCreator::createAbstractRPC(config::Configuration& conf) {
  auto& log = logger::GetLogger();
  auto a = NewAbstractRPC(conf);
  if (!a) {
    return Fail(gofmt::Sprintf("failed to create abstract rpc: %s, runtime: %s", a.error().Text(),
                               conf.Runtime.Language));
  }
  const auto start = Clock::now();
  // Null makes StartClient create a new client, so runtimes in the table do not share one as those
  // of creator can.
  if (auto s = (*a)->StartClient(nullptr); !s) {
    return Fail(gofmt::Sprintf("failed to start rpc client %s, runtime: %s", s.error().Text(),
                               conf.Runtime.Language));
  }
  log.Infof("cold start time %s, end start rpc client, runtime: %s",
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start),
            conf.Runtime.Language);
  auto m = newMultiRtRPC();
  // Stored only after the client has been created, so a failed start leaves no entry behind.
  m->Store(conf.Runtime.RuntimeID, *a);
  return std::shared_ptr<Runtime>(m);
}

// Kinds registered in multi-runtime mode all get this one creator.
std::shared_ptr<Creator> SharedMultiRtCreator() {
  static std::shared_ptr<Creator>* c = new std::shared_ptr<Creator>(new multiRtCreator());
  return *c;
}

void RegisterRPCKind(Registry& registry, const std::string& kind,
                     const common::utils::EnvLookup& getenv) {
  // Read once, at registration, and any non-empty value turns the mode on, even "false". Otherwise
  // each kind gets a creator of its own, so a client prestarted for one kind is not handed to
  // another.
  if (!getenv("MULTI_RUNTIME_MODE").empty()) {
    registry.Register(kind, SharedMultiRtCreator());
  } else {
    registry.Register(kind, std::make_shared<creator>());
  }
}

}  // namespace taskweave::worker::runtime::rpc
