// Bus discovery: asks the bus of this node (DiscoverFrontend) to open its invocation stream to
// this frontend's gRPC listener, and keeps the connection of that call as the process's bus
// client. A failed dial or call is retried with a back-off (1 s doubling up to 30 s) until a
// call succeeds or a newer discovery replaces it.
//
// The remembered address and the kept connection are guarded by one lock, never held during a
// dial or a call. Discoveries run as tasks of the notifier's own pool; Stop() ends their
// retries and joins them. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace grpc {
class Channel;
}

namespace taskweave::common::concurrency {
class ElasticExecutor;
}

namespace taskweave::frontend_invoke::notifybus {

struct Settings {
  std::string nodeID;
  std::string frontendIP;    // the pod IP
  std::string frontendPort;  // "runtime"."grpcport"
  common::tls::MutualTLSConfig tls;
  std::chrono::milliseconds callTimeout{std::chrono::seconds(1200)};
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds backoffInitial{std::chrono::seconds(1)};
  std::chrono::milliseconds backoffMax{std::chrono::seconds(30)};
};

class Notifier {
 public:
  explicit Notifier(Settings settings);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Runs DiscoverFrontend as a task of its own.
  void DiscoverFrontendAsync(std::string nodeName, std::string busAddress);
  // Returns when the call succeeded, the node is not ours, a newer discovery took over or the
  // notifier stops.
  void DiscoverFrontend(const std::string& nodeName, const std::string& busAddress);
  // DiscoverFrontend of the remembered address (the reconnection of every bus stream).
  void ReconnectionFrontend();
  // The kept connection when it was made for the address, else a new one (kept).
  Result<std::shared_ptr<::grpc::Channel>> GetNotifyBusClient(const std::string& address);
  // The kept connection, or null.
  std::shared_ptr<::grpc::Channel> KeptChannel() const;
  std::string RememberedAddress() const;

  // Ends the retries and joins the tasks. Idempotent.
  void Stop();

 private:
  bool Attempt(const std::string& address);

  const Settings settings_;
  common::concurrency::StopSignal stop_;
  std::unique_ptr<common::concurrency::ElasticExecutor> tasks_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  uint64_t generation_ = 0;
  std::string address_;
  std::string keptAddress_;
  std::shared_ptr<::grpc::Channel> kept_;
};

// The notifier in use: the running frontend's, which its start installs (Use, unless one is in
// use) and its stop clears (Clear, if it is still the one in use); or one Init made and keeps
// for the process (tests). Null when there is none.
void Init(Settings settings);
void Use(Notifier* notifier);
void Clear(const Notifier* notifier);
Notifier* Get();

}  // namespace taskweave::frontend_invoke::notifybus
