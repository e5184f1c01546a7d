// Self-registration of the bus: its registration record under "/zd/workers" with an etcd lease,
// kept alive by a renewal every renewTTL seconds (ticking on the timer service, renewing on the
// executor), put back with a fresh lease (over a fresh etcd connection) when a renewal fails,
// and deleted when the bus stops. The renewals go on until the registration object is destroyed;
// Unregister does not stop them. Register, Unregister and the destructor may run on different
// threads; the renewal is the only writer of the lease id and the client after Register.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/common/types/registrations.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::functionbus::proxy::serviceregister {

inline constexpr std::string_view kWorkersPrefix = "/zd/workers/business/vqk/tenant";
inline constexpr std::int64_t kDefaultLeaseTTL = 8;
inline constexpr std::int64_t kDefaultRenewTTL = 4;

// leaseTTL and renewTTL in seconds. A variable that is unset takes its default ("set %s: %d");
// one that is no positive integer takes its default with the parse-failure line.
struct TTLSettings {
  std::int64_t leaseTTL = kDefaultLeaseTTL;
  std::int64_t renewTTL = kDefaultRenewTTL;
};
TTLSettings ReadTTLSettings(const std::function<std::optional<std::string>(const char*)>& lookup,
                            const std::function<void(std::string_view)>& print);

struct RegisterInfo {
  std::string FuncName;
  std::string NodeID;
  std::string FunctionVersion;
  std::string Tenant;
  taskweave::common::types::InnerInstanceData InnerInstanceData;
};

// "/zd/workers/business/vqk/tenant/<tenant>/function/<name>/version/<version>/<zone>/<node id>".
std::string RegisterKey(const RegisterInfo& info);
// The etcd value: the JSON of the embedded InnerInstanceData.
std::string RegisterValue(const RegisterInfo& info);

// Called with false after a failed renewal.
using ETCDConnectHandler = std::function<void(bool)>;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual taskweave::Status Register() = 0;
  virtual void Stop() = 0;
  virtual taskweave::Status Unregister() = 0;
};

struct RegisterOptions {
  TTLSettings ttl;
  std::chrono::milliseconds renewTimeout{4000};  // deadline of one renewal
  std::chrono::milliseconds grantTimeout{5000};  // bound of the lease grant and of the put
};

class etcdRegister final : public Interface {
 public:
  etcdRegister(common::BusContext& ctx, std::optional<taskweave::common::etcd3::EtcdClient> client,
               RegisterInfo info, std::optional<taskweave::common::concurrency::StopSignal> stop,
               ETCDConnectHandler handler, RegisterOptions options);
  // Ends the renewals and waits for one in progress.
  ~etcdRegister() override;
  etcdRegister(const etcdRegister&) = delete;
  etcdRegister& operator=(const etcdRegister&) = delete;

  taskweave::Status Register() override;
  // Closes the stop signal when the registration has one.
  void Stop() override;
  // Deletes exactly the registration key.
  taskweave::Status Unregister() override;

  std::int64_t LeaseID() const { return leaseID_.load(); }
  // Renewals that failed and re-registered (for tests).
  int Reregistrations() const { return reregistrations_.load(); }

 private:
  taskweave::Status putKeyWithLease();
  void keepAliveOnce();
  void Tick();

  common::BusContext& ctx_;
  std::mutex clientMu_;
  std::optional<taskweave::common::etcd3::EtcdClient> client_;
  const RegisterInfo info_;
  std::optional<taskweave::common::concurrency::StopSignal> stop_;
  ETCDConnectHandler handler_;
  const RegisterOptions options_;
  std::atomic<std::int64_t> leaseID_{0};
  std::atomic<int> reregistrations_{0};

  struct Renewal;  // shared with the timer and the executor tasks
  std::shared_ptr<Renewal> renewal_;
};

// Builds the registration with the context's shared etcd client; without one it logs and is
// built without a client (Register then fails).
std::unique_ptr<etcdRegister> NewRegistry(
    common::BusContext& ctx, RegisterInfo info,
    std::optional<taskweave::common::concurrency::StopSignal> stop, ETCDConnectHandler handler,
    RegisterOptions options);

class ServiceRegister {
 public:
  virtual ~ServiceRegister() = default;
  virtual taskweave::Status Start() = 0;
  virtual taskweave::Status Stop() = 0;
};

// The bus identity the registration names.
struct FunctionProperty {
  std::string TenantID;
  std::string FunctionName;
  std::string FunctionVersion;
  std::string InstanceID;
};

struct ServiceOptions {
  RegisterOptions registerOptions;
  std::chrono::milliseconds retryPause{5000};  // after each failed try of Start
};

// The options of the process: leaseTTL and renewTTL from the environment, their lines written
// to standard output (the context's printer).
ServiceOptions ServiceOptionsFromEnvironment(common::BusContext& ctx);

// The registration service of the bus: the record from the identity, HOST_IP, the http, tcp and
// grpc ports of the main configuration and NODE_ID; Start tries Register twice, Stop
// unregisters.
std::unique_ptr<ServiceRegister> GetRegisterService(const FunctionProperty& property,
                                                    ETCDConnectHandler handler,
                                                    common::BusContext& ctx,
                                                    ServiceOptions options);

}  // namespace taskweave::functionbus::proxy::serviceregister
