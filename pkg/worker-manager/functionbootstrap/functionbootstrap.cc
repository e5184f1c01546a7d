// The system-function bootstrap's road: the configuration loaded once, one deployment task per
// system function (query, create or update through the signed admin client, retried every
// deployInterval), and the controller's task: wait for its function metadata in etcd, let the
// leader count its instances (five reads at most) and, when there is none, send the creation
// request to the frontend until it answers code 0 (every createInterval, the same request); an
// instance found or created is then kept by the keeper, which sends the same request again
// whenever the instance's record goes.
#include "pkg/worker-manager/functionbootstrap/functionbootstrap.h"

#include <utility>

#include "pkg/common/adminhttputil/client.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/etcd3/types.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/functionbootstrap/deploy/deploy.h"
#include "pkg/worker-manager/functionbootstrap/frontend.h"
#include "pkg/worker-manager/utils/view.h"

namespace taskweave::worker_manager::functionbootstrap {
namespace {

namespace etcd3 = common::etcd3;
namespace admin = common::adminhttputil;
using common::logger::GetLogger;
using common::utils::SecretBuffer;

// Bounds the failed reads of the controller's instances. With the default createInterval of 2000
// ms, five attempts have four pauses between them, 8 seconds besides the reads themselves.
constexpr int kInstanceReads = 5;

// The admin API's definition of a system function: its sizes, runtime and six handlers; every
// other field stays empty.
cli::pkg::function::FunctionConfig Definition(const FunctionConfig& c) {
  // PackagePath and CustomConfig are left out on purpose: DeployOnce hands the package path to
  // Deploy beside this definition, and the custom configuration travels in the controller's
  // creation request.
  cli::pkg::function::FunctionConfig d;
  d.ConcurrentNum = c.ConcurrentNum;
  d.Runtime = c.Runtime;
  d.Memory = c.Memory;
  d.Timeout = c.Timeout;
  d.CPU = c.CPU;
  d.InitHandler = c.InitHandler;
  d.CallHandler = c.CallHandler;
  d.CheckpointHandler = c.CheckpointHandler;
  d.RecoverHandler = c.RecoverHandler;
  d.ShutdownHandler = c.ShutdownHandler;
  d.SignalHandler = c.SignalHandler;
  return d;
}

// constinit guarantees initialization at compile time, so the view can be used whatever the order
// in which other static objects are constructed.
constinit utils::ProcessView<FunctionBootstrap> processView;

}  // namespace

// Leaves leads and watcher unset. Unless the caller fills them in, this process counts as the
// leader and no keeper is started.
Options OptionsFromConfig(const config::FaasConfig& cfg,
                          std::shared_ptr<const etcd3::EtcdClientInterface> etcd,
                          common::concurrency::StopSignal stop) {
  const config::FunctionBootstraspConfig& b = cfg.FunctionBootstrasp;
  Options o;
  o.etcd = std::move(etcd);
  o.etcdConfig = cfg.Etcd;
  o.adminHost = b.AdminHost;
  o.caPath = b.CaPath;
  o.frontendHost = b.FrontendHost;
  o.frontendTLS = cfg.MutualTLSConfig;
  // The values are copied still sealed; Create and DeployOnce open them.
  o.account = {b.AccessName, b.AccessKey, b.Username, b.Password, b.LoginKey};
  // An empty setting keeps the default path that Options starts with.
  if (!b.SystemFunctionConfigPath.empty()) o.configPath = b.SystemFunctionConfigPath;
  o.stop = std::move(stop);
  return o;
}

Result<std::unique_ptr<FunctionBootstrap>> FunctionBootstrap::Create(Options options) {
  if (options.etcd == nullptr) return Fail("no etcd client");
  while (options.adminHost.ends_with('/')) options.adminHost.pop_back();
  // Checked after the trailing slashes are gone, so a host made of slashes alone is refused too.
  if (options.adminHost.empty()) return Fail("functionBootstrasp adminHost is not set");
  // The constructor is private, so std::make_unique cannot reach it. The options have moved into
  // the object, and the account is read from there from now on.
  std::unique_ptr<FunctionBootstrap> b(new FunctionBootstrap(std::move(options)));
  const SealedAccount& a = b->options_.account;
  std::vector<std::pair<const char*, const std::string*>> required = {{"accessName", &a.AccessName},
                                                                      {"accessKey", &a.AccessKey}};
  // The password and login key matter only with a user name; without one, the access name and key
  // suffice.
  if (!a.Username.empty()) {
    required.insert(
        required.end(),
        {{"username", &a.Username}, {"password", &a.Password}, {"loginKey", &a.LoginKey}});
  }
  for (const auto& [key, sealed] : required) {
    if (sealed->empty()) return Fail(std::string("functionBootstrasp ") + key + " is not set");
    // The opened value is dropped at the end of the pass. Opening it here turns a wrong key into a
    // start-up error instead of a deployment that is retried for ever.
    auto opened = b->Open(*sealed);
    if (!opened) {
      return Fail(std::string("failed to decrypt functionBootstrasp ") + key + ": " +
                  opened.error().Text());
    }
  }
  FrontendOptions fo{b->options_.frontendHost, b->options_.frontendTLS,
                     b->options_.frontendTimeout};
  auto frontend = Frontend::Create(fo);
  if (!frontend) return Fail(frontend.error());
  b->frontend_ = std::move(*frontend);
  return b;
}

FunctionBootstrap::FunctionBootstrap(Options options)
    : options_(std::move(options)),
      requestID_(common::utils::UniqueID()),
      traceID_(common::utils::UniqueID()),
      calls_(etcd3::Context::WithCancel(etcd3::Context::Background())) {
  // If the process is already stopping, the callback runs right here. It stops own_ only and
  // leaves calls_ alone, so an etcd read in flight then ends by its time-out, whereas Stop cancels
  // it.
  onProcessStop_.emplace(options_.stop.Token(), std::function<void()>([this] { own_.Stop(); }));
}

FunctionBootstrap::~FunctionBootstrap() {
  Stop();
  // Destroying the stop_callback waits for a callback running on another thread, so none can touch
  // own_ once the members go.
  onProcessStop_.reset();
}

// The order matters: own_ first, so that no loop begins another attempt, then the etcd calls, so
// that the joins are short, and the keeper last, since the creation task could start one until it
// has ended. A repeated call finds nothing left to do.
void FunctionBootstrap::Stop() {
  own_.Stop();
  calls_.Cancel();
  Wait();
  // No task is left to start a keeper.
  std::unique_ptr<InstanceKeeper> keeper;
  {
    std::lock_guard lock(mu_);
    keeper.swap(keeper_);
  }
  if (keeper != nullptr) keeper->Stop();
}

void FunctionBootstrap::Wait() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock but joined without it: the creation task takes mu_
    // in KeepFaasController, and joining with the lock held would deadlock. A task must not call
    // this, as it would join itself.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

Result<SecretBuffer> FunctionBootstrap::Open(std::string_view sealed) const {
  if (options_.open) return options_.open(sealed);
  return common::crypto::OpenWithWorkKey(sealed);
}

// True means go on, false means the bootstrap is stopping. The stop is tested again after a
// supplied wait, because it may have come while that wait ran.
bool FunctionBootstrap::Pause(std::chrono::milliseconds d) const {
  if (own_.Stopped()) return false;
  if (options_.wait) return options_.wait(d) && !own_.Stopped();
  return !own_.WaitFor(d);
}

Result<Config> FunctionBootstrap::GetConfig() {
  // A failed load is stored like a good one, so later calls return the same error without reading
  // the file again.
  std::call_once(configOnce_, [this] {
    auto loaded = InitConfig(options_.configPath);
    if (!loaded) GetLogger().Warnf("failed to init config, err: %s", loaded.error().Text());
    config_.emplace(std::move(loaded));
  });
  return *config_;
}

Status FunctionBootstrap::Hander() {
  auto config = GetConfig();
  if (!config) return Fail("failed to init config, err: " + config.error().Text());
  std::lock_guard lock(mu_);
  // A repeated start, or one after the stop, is not an error. Both flags are read under mu_, so
  // two concurrent calls cannot start the tasks twice.
  if (started_ || own_.Stopped()) return Ok();
  started_ = true;
  for (auto& [name, entry] : GetFunctionConfigs(*config)) {
    GetLogger().Infof("%s", Describe(name, entry));
    // The name and entry are captured by value because the configuration is a local of this call,
    // while the task may retry long after it returns.
    tasks_.emplace_back([this, name, entry] { DeploySystemFunction(name, entry); });
    // The controller gets two tasks that run side by side; the second waits in etcd for the
    // metadata that follows from the first.
    if (name == kFaasController) {
      GetLogger().Warnf("start to cteate faascontroller function");
      tasks_.emplace_back([this, custom = entry.CustomConfig] { CreateFaasController(custom); });
    }
  }
  return Ok();
}

Status FunctionBootstrap::DeployOnce(const std::string& name, const FunctionConfig& config) {
  const SealedAccount& a = options_.account;
  // The account is opened for this attempt only; the buffers wipe themselves.
  admin::Settings settings;
  settings.Cli.AdminHost = options_.adminHost;
  settings.Cli.CaPath = options_.caPath;
  for (auto [sealed, into] : {std::pair{&a.AccessKey, &settings.Cli.AccessKey},
                              std::pair{&a.Password, &settings.Cli.Password},
                              std::pair{&a.LoginKey, &settings.LoginKey}}) {
    // Without a login the password and login key may be empty, and an empty value is not something
    // to open.
    if (sealed->empty()) continue;
    auto opened = Open(*sealed);
    if (!opened) return Fail(opened.error());
    *into = std::move(*opened);
  }
  // These two targets are plain strings that do not wipe themselves, which is why they are filled
  // apart from the buffers above and cleansed at the end.
  for (auto [sealed, into] : {std::pair{&a.AccessName, &settings.Cli.AccessName},
                              std::pair{&a.Username, &settings.Cli.Username}}) {
    if (sealed->empty()) continue;
    auto opened = Open(*sealed);
    if (!opened) return Fail(opened.error());
    into->assign(opened->view());
  }
  // The result is kept rather than returned at once, so that success and failure both reach the
  // cleansing. The inner block ends the client's life before the strings it was built from are
  // wiped.
  Status outcome = Ok();
  {
    auto client = admin::Fast::newClient(settings);
    auto deployed =
        deploy::Deploy({*client, options_.adminHost}, name, Definition(config), config.PackagePath);
    if (!deployed) outcome = Fail(deployed.error());
  }
  common::utils::Cleanse(settings.Cli.AccessName);
  common::utils::Cleanse(settings.Cli.Username);
  return outcome;
}

void FunctionBootstrap::DeploySystemFunction(const std::string& name,
                                             const FunctionConfig& config) {
  // There is no limit on attempts: only success or a stop ends the loop. Each pass opens the
  // account again, and the pause follows failures only.
  while (!own_.Stopped()) {
    auto st = DeployOnce(name, config);
    if (st) {
      GetLogger().Infof("deploy function: %s success", name);
      return;
    }
    GetLogger().Errorf("deploy function failed. err: %s", st.error().Text());
    if (!Pause(options_.deployInterval)) return;
  }
}

Result<std::int64_t> FunctionBootstrap::Count(const std::string& prefix) const {
  // The context is a child of calls_, so a read ends at the time-out or as soon as Stop cancels
  // the parent, whichever comes first.
  etcd3::EtcdCtxInfo ctx{etcd3::Context::WithTimeout(calls_, options_.etcdTimeout)};
  // Count-only makes etcd return the number of matching keys without the records themselves.
  auto r = options_.etcd->GetResponse(ctx, prefix, {etcd3::WithPrefix(), etcd3::WithCountOnly()});
  ctx.Cancel();
  if (!r) return Fail(r.error());
  return r->count;
}

void FunctionBootstrap::CreateFaasController(const std::string& customConfig) {
  auto& log = GetLogger();
  // The repository publishes the metadata once the controller's deployment has gone through.
  const std::string functionKey = ControllerFunctionKey();
  // A failed read and a count of zero are treated alike, with a pause and another read. This loop
  // is unbounded because the deployment it waits for may itself be retried for a long time.
  while (true) {
    if (own_.Stopped()) return;
    auto n = Count(functionKey);
    if (!n) {
      log.Errorf("failed to get values in etcd, error:%s", n.error().Text());
    } else if (*n != 0) {
      break;
    }
    if (!Pause(options_.createInterval)) return;
  }
  // Replicas start together: only the one that leads creates the instance.
  bool told = false;
  // Leadership comes before the count, so a replica that takes over later sees an instance its
  // predecessor created. With no leads function the loop is skipped.
  while (options_.leads && !options_.leads()) {
    // Logs the wait once instead of at every createInterval.
    if (!told) {
      log.Infof("the faascontroller instance is created by the leader, waiting to lead");
      told = true;
    }
    if (!Pause(options_.createInterval)) return;
  }
  const std::string instancePrefix = ControllerInstancePrefix();
  // Unset means that no read succeeded, zero that a read found no instance. Taking a failure for
  // zero could create a second instance beside a running one.
  std::optional<std::int64_t> instances;
  for (int attempt = 1; attempt <= kInstanceReads; ++attempt) {
    if (own_.Stopped()) return;
    auto n = Count(instancePrefix);
    if (n) {
      instances = *n;
      break;
    }
    log.Errorf("failed to get instance in etcd, error:%s", n.error().Text());
    // No pause after the last attempt, since nothing follows it but giving up.
    if (attempt < kInstanceReads && !Pause(options_.createInterval)) return;
  }
  if (!instances) {
    log.Errorf(
        "failed to read the faascontroller's instances %d times, its instance is not "
        "created",
        kInstanceReads);
    return;
  }
  if (*instances != 0) {
    log.Warnf("fass controller instance has created,not need to create");
    // No request is sent for an instance that already exists; the keeper is told that it is
    // present and takes over from there.
    KeepFaasController(customConfig, true);
    return;
  }
  // Fails only when the request cannot be built or the bootstrap stops; refusals by the frontend
  // are retried inside. Either way no keeper is started.
  if (auto st = createFaasControllerInstance(customConfig); !st) {
    log.Errorf("create faasController instance failed");
    return;
  }
  KeepFaasController(customConfig, false);
}

void FunctionBootstrap::KeepFaasController(const std::string& customConfig, bool present) {
  if (options_.watcher.impl() == nullptr) return;
  KeeperOptions ko;
  ko.name = std::string(kFaasController);
  ko.prefix = ControllerInstancePrefix();
  ko.leads = options_.leads;
  // The custom configuration is copied because the creation task and its string end while the
  // keeper runs on. Capturing this is sound since Stop ends the keeper before the object is
  // destroyed.
  ko.create = [this, customConfig](std::stop_token stop) { return CreateOnce(customConfig, stop); };
  ko.backoff = options_.replaceBackoff;
  ko.maxBackoff = options_.replaceMaxBackoff;
  ko.recheck = options_.createInterval;
  ko.wait = options_.wait;
  ko.parent = own_;
  ko.present = present;
  std::lock_guard lock(mu_);
  // Tested under the lock that guards keeper_, so no keeper starts once stopping has begun and a
  // second one never replaces the first.
  if (own_.Stopped() || keeper_ != nullptr) return;
  keeper_ = InstanceKeeper::Start(options_.watcher, std::move(ko));
}

// Makes a single attempt and leaves the retries to the keeper. The request is built anew for each
// call but carries the same two ids as the first creation.
Status FunctionBootstrap::CreateOnce(const std::string& customConfig, std::stop_token stop) {
  auto request = BuildFaasControllerCreateRequestOfFrontend(
      customConfig, {options_.etcdConfig, kControllerURN, requestID_, traceID_});
  if (!request) return Fail("failed to build the GreateRequest: " + request.error().Text());
  Status outcome = Ok();
  auto reply = frontend_->Create(*request, stop);
  if (!reply) {
    outcome = Fail("call frontend failed. err:" + reply.error().Text());
  } else if (reply->code() != 0) {
    outcome = Fail("call frontend failed. err: " + reply->message());
  }
  // The request holds the secrets in clear.
  for (auto& arg : *request->mutable_args()) common::utils::Cleanse(*arg.mutable_value());
  return outcome;
}

Status FunctionBootstrap::createFaasControllerInstance(const std::string& customConfig) {
  auto& log = GetLogger();
  // Built once and resent unchanged, so every retry is the same request. A build failure returns
  // before the loop and is not retried.
  auto request = BuildFaasControllerCreateRequestOfFrontend(
      customConfig, {options_.etcdConfig, kControllerURN, requestID_, traceID_});
  if (!request) return Fail("failed to build the GreateRequest: " + request.error().Text());
  // Stands unless a reply with code 0 replaces it, because apart from success only a stop leaves
  // the loop.
  Status outcome = Fail("stopped");
  while (!own_.Stopped()) {
    // The token cancels a call in flight; the default frontendTimeout of 1200000 ms would
    // otherwise let a stop wait for up to 20 minutes.
    auto reply = frontend_->Create(*request, own_.Token());
    if (!reply) {
      log.Errorf("call frontend failed. err:%s", reply.error().Text());
    } else if (reply->code() != 0) {
      log.Errorf("call frontend failed. err: %s", reply->message());
    } else {
      log.Warnf("succeed call frontend to create faascontroller instance");
      outcome = Ok();
      break;
    }
    // Breaks instead of returning, so that the secrets are wiped on this way out as well.
    if (!Pause(options_.createInterval)) break;
  }
  // The request holds the secrets in clear.
  for (auto& arg : *request->mutable_args()) common::utils::Cleanse(*arg.mutable_value());
  return outcome;
}

// The pointer is not owned: whoever set it has to clear it before the bootstrap is destroyed, or
// later readers would be left with a dangling one.
FunctionBootstrap* ProcessFunctionBootstrap() { return processView.Get(); }
void SetProcessFunctionBootstrap(FunctionBootstrap* bootstrap) { processView.Set(bootstrap); }
void ClearProcessFunctionBootstrap(const FunctionBootstrap* bootstrap) {
  processView.Clear(bootstrap);
}

}  // namespace taskweave::worker_manager::functionbootstrap
