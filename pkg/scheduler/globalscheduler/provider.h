// Providers of domain schedulers: the tree asks one for every new domain scheduler and answers
// the address it serves at. The process provider runs each as a server inside this process on a
// port from a pool. Providers are called under the tree's lock; Stop may run on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/common/concurrency/rendezvous.h"
#include "pkg/common/result/result.h"
#include "pkg/scheduler/config/config.h"

namespace taskweave::scheduler::domainscheduler {
class Server;
}

namespace taskweave::scheduler::globalscheduler {

inline constexpr char kDefaultHeartbeatFailure[] = "default OnDssHeartbeatFailure error";

// What a replacing provider sends to the heartbeat's supervisor: first the new name, then the
// new address.
struct Replacement {
  enum Kind { kName, kAddress } kind = kName;
  std::string text;
};
using ReplacementChannel = taskweave::common::concurrency::Rendezvous<Replacement>;

class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;
  virtual Result<std::string> CreateDomainScheduler(const std::string& name, int level) = 0;
  // Success: the provider replaces the domain scheduler and sends on the channel. Providers
  // that cannot replace one answer kDefaultHeartbeatFailure.
  virtual Status OnDssHeartbeatFailure(const std::string&, int, ReplacementChannel) {
    return Fail(kDefaultHeartbeatFailure);
  }
  // Takes away a domain scheduler that did not enter the tree.
  virtual void RemoveDomainScheduler(const std::string& name, int level) = 0;
  // Stops what the provider runs in this process.
  virtual void Stop() = 0;
};

struct ProcessProviderOptions {
  // Tests: how a port is tested before it is handed out (default: listen on it and close).
  std::function<bool(const std::string& hostPort)> checkport;
  // How long a creation waits for the new server to listen.
  std::chrono::milliseconds listenWait{10000};
};

class ProcessResourceProvider final : public ResourceProvider {
 public:
  ProcessResourceProvider(std::string ip, const config::Config& config,
                          ProcessProviderOptions options = {});
  ~ProcessResourceProvider() override;  // Stop()

  Result<std::string> CreateDomainScheduler(const std::string& name, int level) override;
  void RemoveDomainScheduler(const std::string& name, int level) override;
  void Stop() override;

  // The pool (tests): port -> handed out.
  std::map<int, bool> Ports() const;
  int ServerPort() const { return serverPort_; }

 private:
  struct Running;
  int getPort();
  void putPort(int port);

  const std::string ip_;
  const config::Config config_;
  ProcessProviderOptions options_;
  int serverPort_ = 0;
  mutable std::mutex portMutex_;
  std::map<int, bool> ports_;
  std::mutex runningMu_;
  std::map<std::string, std::unique_ptr<Running>> running_;
};

}  // namespace taskweave::scheduler::globalscheduler
