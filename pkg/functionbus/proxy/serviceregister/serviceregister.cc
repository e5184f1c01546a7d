/*
 * Keeps the bus's registration key in etcd for as long as the bus lives. GetRegisterService
 * gathers identity and ports and wraps an etcdRegister; its Start grants a lease, puts the key
 * under it and starts a periodic timer. Each tick hands one renewal to the executor, and a failed
 * renewal calls the handler, tries for a new client and registers again under a new lease. The
 * client has its own mutex, while a shared Renewal record coordinates the timer, the executor task
 * and the destructor.
 */
#include "pkg/functionbus/proxy/serviceregister/serviceregister.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/functionbus/utils/etcd.h"

namespace taskweave::functionbus::proxy::serviceregister {

namespace concurrency = taskweave::common::concurrency;
namespace etcd3 = taskweave::common::etcd3;
namespace gofmt = taskweave::common::gofmt;
namespace jsoncodec = taskweave::common::jsoncodec;
namespace logger = taskweave::common::logger;

namespace {

// The value of one TTL variable and the line that reports it.
std::int64_t ReadTTL(const char* name, std::int64_t def,
                     const std::function<std::optional<std::string>(const char*)>& lookup,
                     const std::function<void(std::string_view)>& print) {
  // An unset variable and a missing lookup both give the default. A variable set to an empty
  // string is different: it goes on to the parser and is reported as invalid.
  const std::optional<std::string> text = lookup ? lookup(name) : std::nullopt;
  if (!text) {
    print(gofmt::Sprintf("set %s: %d", name, def));
    return def;
  }
  std::int64_t v = 0;
  const auto res = std::from_chars(text->data(), text->data() + text->size(), v);
  std::string parseError;
  // from_chars stops at the first character it cannot use, so the end pointer matters too: "30s"
  // yields 30 but stops at "s" and is refused. "0" and "-5" parse fully and are refused by the
  // sign check. Any refusal returns the default.
  if (res.ec == std::errc::result_out_of_range) {
    parseError = gofmt::Sprintf("strconv.Atoi: parsing %q: value out of range", *text);
  } else if (res.ec != std::errc() || res.ptr != text->data() + text->size()) {
    parseError = gofmt::Sprintf("strconv.Atoi: parsing %q: invalid syntax", *text);
  } else if (v <= 0) {
    // A period or lifetime of zero or less cannot drive the lease: it counts as unusable.
    parseError = gofmt::Sprintf("strconv.Atoi: parsing %q: value out of range", *text);
  }
  if (!parseError.empty()) {
    print(gofmt::Sprintf("got %s from env failed, use default value %d, error %s ", name, def,
                         parseError));
    return def;
  }
  print(gofmt::Sprintf("set %s: %d", name, v));
  return v;
}

}  // namespace

TTLSettings ReadTTLSettings(const std::function<std::optional<std::string>(const char*)>& lookup,
                            const std::function<void(std::string_view)>& print) {
  TTLSettings s;
  s.leaseTTL = ReadTTL("leaseTTL", kDefaultLeaseTTL, lookup, print);
  s.renewTTL = ReadTTL("renewTTL", kDefaultRenewTTL, lookup, print);
  return s;
}

// Tenant 0, function-task, $latest, zone defaultaz and node-1 end the key as
// "/0/function/function-task/version/$latest/defaultaz/node-1". Unregister rebuilds the key from
// the same fields, so they must not change after registration.
std::string RegisterKey(const RegisterInfo& info) {
  return std::string(kWorkersPrefix) +
         gofmt::Sprintf("/%s/function/%s/version/%s/%s/%s", info.Tenant, info.FuncName,
                        info.FunctionVersion, taskweave::common::utils::AzEnv(), info.NodeID);
}

std::string RegisterValue(const RegisterInfo& info) {
  return jsoncodec::Marshal(info.InnerInstanceData);
}

// Held by shared_ptr, so a task that is just finishing can still unlock the mutex after the
// etcdRegister itself is gone. The mutex guards the other fields.
struct etcdRegister::Renewal {
  std::mutex mu;
  std::condition_variable idle;
  bool stopped = false;
  bool inFlight = false;
  concurrency::Timer ticker;
};

etcdRegister::etcdRegister(common::BusContext& ctx, std::optional<etcd3::EtcdClient> client,
                           RegisterInfo info, std::optional<concurrency::StopSignal> stop,
                           ETCDConnectHandler handler, RegisterOptions options)
    : ctx_(ctx),
      client_(std::move(client)),
      info_(std::move(info)),
      stop_(std::move(stop)),
      handler_(std::move(handler)),
      options_(options),
      renewal_(std::make_shared<Renewal>()) {}

// Ends renewal before the members go away: no new tick may start one, and a running one is waited
// for, since it uses this object.
etcdRegister::~etcdRegister() {
  concurrency::Timer ticker;
  {
    std::lock_guard lock(renewal_->mu);
    renewal_->stopped = true;
    // The timer is moved out and stopped without the lock, because Tick takes the same mutex and
    // waiting for it while holding that would deadlock. It is empty if no registration ever
    // succeeded.
    ticker = std::move(renewal_->ticker);
  }
  (void)ticker.StopSync();
  std::unique_lock lock(renewal_->mu);
  renewal_->idle.wait(lock, [&] { return !renewal_->inFlight; });
}

Status etcdRegister::putKeyWithLease() {
  auto& log = logger::GetLogger();
  const std::string key = RegisterKey(info_);
  // Encoding comes first, so a value that cannot be marshalled costs no lease.
  auto value = jsoncodec::TryMarshal(info_.InnerInstanceData);
  if (!value) {
    log.Errorf("failed to marshal instance Info: %s", value.error());
    return Fail(std::move(value).error());
  }
  std::optional<etcd3::EtcdClient> client;
  {
    std::lock_guard lock(clientMu_);
    client = client_;
  }
  if (!client) return Fail("etcd client is nil");
  // Makes a new context at each use, so the grant and the put each get the full timeout.
  auto bounded = [&] {
    return etcd3::CreateEtcdCtxInfo(
        etcd3::Context::WithTimeout(etcd3::Context::Background(), options_.grantTimeout));
  };
  auto lease = client->Grant(bounded(), options_.ttl.leaseTTL);
  if (!lease) {
    log.Errorf("failed to grant lease: %s", lease.error());
    return Fail(std::move(lease).error());
  }
  if (Status put = client->Put(bounded(), key, *value, {etcd3::WithLease(lease->id)}); !put) {
    log.Errorf("failed to put function key: %s", put.error());
    return put;
  }
  // Stored only after the put succeeded. After a failure the previous ID stays, and the next tick
  // tries to renew that one.
  leaseID_.store(lease->id);
  return Ok();
}

Status etcdRegister::Register() {
  auto& log = logger::GetLogger();
  bool hasClient;
  {
    std::lock_guard lock(clientMu_);
    hasClient = client_.has_value();
  }
  if (!hasClient) {
    log.Errorf("etcd client is nil");
    return Fail("etcd client is nil");
  }
  if (Status st = putKeyWithLease(); !st) {
    log.Errorf("failed to register etcd: %s", st.error());
    return st;
  }
  std::lock_guard lock(renewal_->mu);
  // Renewal starts after the first successful put only, and a repeated Register does not add a
  // second timer.
  if (!renewal_->stopped && !renewal_->ticker) {
    std::weak_ptr<Renewal> weak = renewal_;
    renewal_->ticker =
        ctx_.Timers().Every(std::chrono::seconds(options_.ttl.renewTTL), [this, weak] {
          if (auto r = weak.lock()) Tick();
        });
  }
  return Ok();
}

// On the timer thread: hands one renewal to the executor unless one is still running.
void etcdRegister::Tick() {
  {
    std::lock_guard lock(renewal_->mu);
    // A renewal slower than the period makes later ticks drop out instead of queueing up.
    if (renewal_->stopped || renewal_->inFlight) return;
    renewal_->inFlight = true;
  }
  auto renewal = renewal_;
  auto done = [renewal] {
    std::lock_guard lock(renewal->mu);
    renewal->inFlight = false;
    renewal->idle.notify_all();
  };
  if (!ctx_.Executor().Submit([this, done] {
        keepAliveOnce();
        done();
      })) {
    // When the executor refuses the task, the flag must be cleared here, or renewals would cease
    // and the destructor would wait forever.
    done();
  }
}

void etcdRegister::keepAliveOnce() {
  auto& log = logger::GetLogger();
  std::optional<etcd3::EtcdClient> client;
  {
    std::lock_guard lock(clientMu_);
    // Works on a copy, so the mutex is not held during the network call.
    client = client_;
  }
  if (!client) return;
  auto renewed = client->KeepAliveOnce(etcd3::CreateEtcdCtxInfo(etcd3::Context::WithTimeout(
                                           etcd3::Context::Background(), options_.renewTimeout)),
                                       leaseID_.load());
  if (renewed) return;
  log.Errorf("failed to renew the lease: %s and will callback the registered function",
             renewed.error());
  if (handler_) {
    log.Infof("callback the task's registered function");
    // The handler hears of the loss before the new registration is tried, and runs on the
    // executor's thread.
    handler_(false);
  }
  // Without a new client the old one stays in place and is used for the retry below.
  if (auto fresh = utils::GetNewEtcdClient(ctx_)) {
    std::optional<etcd3::EtcdClient> replaced;
    {
      std::lock_guard lock(clientMu_);
      replaced = std::exchange(client_, std::move(*fresh));
    }
    // Our handle of the replaced connection goes here; it closes once no one else holds it.
    replaced.reset();
  }
  // The local copy also holds the replaced connection and would keep it open during the
  // registration.
  client.reset();
  // Counts attempts, whether or not the put that follows succeeds.
  reregistrations_.fetch_add(1);
  if (Status st = putKeyWithLease(); !st)
    log.Errorf("failed to retry register etcd: %s", st.error());
}

// Gives the stop signal if one was passed in; key and renewal timer are left as they are.
void etcdRegister::Stop() {
  if (stop_) (void)stop_->Stop();
}

Status etcdRegister::Unregister() { return utils::DeleteValueInEtcd(RegisterKey(info_), ctx_); }

std::unique_ptr<etcdRegister> NewRegistry(common::BusContext& ctx, RegisterInfo info,
                                          std::optional<concurrency::StopSignal> stop,
                                          ETCDConnectHandler handler, RegisterOptions options) {
  std::optional<etcd3::EtcdClient> client;
  // Having no client does not prevent construction: the error is logged, and Register then fails
  // with "etcd client is nil".
  if (auto shared = utils::GetEtcdClient(ctx)) {
    client = std::move(*shared);
  } else {
    logger::GetLogger().Errorf("failed to get etcd client: %s", shared.error());
  }
  return std::make_unique<etcdRegister>(ctx, std::move(client), std::move(info), std::move(stop),
                                        std::move(handler), options);
}

namespace {

class registerService final : public ServiceRegister {
 public:
  registerService(common::BusContext& ctx, std::unique_ptr<etcdRegister> reg,
                  std::chrono::milliseconds pause)
      : ctx_(ctx), reg_(std::move(reg)), pause_(pause) {}

  // Makes at most two attempts and returns the first success, otherwise the error of the second.
  Status Start() override {
    Status last = Ok();
    for (int i = 0; i < 2; ++i) {
      last = reg_->Register();
      if (last) return last;
      logger::GetLogger().Errorf("failed to send register message: %s, retry times %d",
                                 last.error(), i);
      ctx_.Pause(pause_);
    }
    return last;
  }
  Status Stop() override { return reg_->Unregister(); }

 private:
  common::BusContext& ctx_;
  std::unique_ptr<etcdRegister> reg_;
  const std::chrono::milliseconds pause_;
};

}  // namespace

ServiceOptions ServiceOptionsFromEnvironment(common::BusContext& ctx) {
  ServiceOptions o;
  o.registerOptions.ttl = ReadTTLSettings(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // Constructing a string from a null pointer is undefined, so an unset variable is returned
        // as nullopt first.
        if (!v) return std::nullopt;
        return std::string(v);
      },
      [&ctx](std::string_view line) { ctx.Print(line); });
  return o;
}

std::unique_ptr<ServiceRegister> GetRegisterService(const FunctionProperty& property,
                                                    ETCDConnectHandler handler,
                                                    common::BusContext& ctx,
                                                    ServiceOptions options) {
  // Addresses and ports are taken from the context now, so its configuration must be complete
  // before this call. The key's node part comes from the property, while the value's NodeName
  // comes from the environment.
  RegisterInfo info;
  info.FuncName = property.FunctionName;
  info.NodeID = property.InstanceID;
  info.FunctionVersion = property.FunctionVersion;
  info.Tenant = property.TenantID;
  auto& d = info.InnerInstanceData;
  d.IP = ctx.Env().HostIP;
  d.Port = ctx.MainConfig().HTTPPort;
  d.Status = "ready";
  d.P2pPort = ctx.MainConfig().TCPPort;
  d.GrpcPort = ctx.MainConfig().GRPCPort;
  d.NodeIP = ctx.Env().HostIP;
  d.NodeName = ctx.Env().NodeID;
  auto reg =
      NewRegistry(ctx, std::move(info), std::nullopt, std::move(handler), options.registerOptions);
  return std::make_unique<registerService>(ctx, std::move(reg), options.retryPause);
}

}  // namespace taskweave::functionbus::proxy::serviceregister
