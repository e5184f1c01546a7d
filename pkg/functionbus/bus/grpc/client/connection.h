// The bus's table of named peer connections (RPCConnection) and its one dial routine.
//
// Lookups take the table's shared lock, stores and removals its exclusive lock; dials run
// outside the lock. Concurrent first dials of one key are merged: one dial runs and every
// caller gets its outcome. A dial for a key that holds a connection (BuildConnection) replaces
// the entry; the replaced connection is released (its stop signal closed, its probe joined).
// A connection that breaks stays in the table until DisConnection. All calls are safe from any
// thread; the table owns its connections and probes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/functionbus/bus/grpc/client/options.h"

namespace taskweave::functionbus::bus::grpc::client {

using ClientConn = taskweave::common::grpcconn::ClientConn;
using StopSignal = taskweave::common::concurrency::StopSignal;
// Watches a new connection until its stop signal is closed; runs on a thread of its own.
using HeartbeatProbe = std::function<void(ClientConn, StopSignal)>;
using MutualTLSConfig = taskweave::common::tls::MutualTLSConfig;

// The dial limit of a table entry.
inline constexpr std::chrono::seconds kDialTimeout{30};

class Connections {
 public:
  virtual ~Connections() = default;
  // Always dials; starts the probe (when given) with the new connection and its stop signal.
  virtual Result<ClientConn> BuildConnection(const std::string& key, const Address& addr,
                                             HeartbeatProbe probe, const MutualTLSConfig& tls) = 0;
  // Closes the entry's stop signal, releases the connection and removes it; unknown keys are
  // ignored.
  virtual void DisConnection(const std::string& key) = 0;
  // The stored connection or null.
  virtual ClientConn GetConnection(const std::string& key) = 0;
  // The stored connection (even a broken one), else a dial.
  virtual Result<ClientConn> LazyGetConnection(const std::string& key, const Address& addr,
                                               const MutualTLSConfig& tls) = 0;
};

// Dials target ("IP:port") and blocks until the connection is ready or the deadline passes:
// the security option of the configuration (TLS needs all four settings when tlsEnable is set,
// and a missing one fails naming it), then 2 MiB windows and buffers and 500 MiB message limits.
Result<ClientConn> NewClientConnection(std::chrono::milliseconds timeout, const std::string& target,
                                       const MutualTLSConfig& tls);

class RPCConnection final : public Connections {
 public:
  explicit RPCConnection(std::chrono::milliseconds dialTimeout = kDialTimeout);
  ~RPCConnection() override;
  RPCConnection(const RPCConnection&) = delete;
  RPCConnection& operator=(const RPCConnection&) = delete;

  Result<ClientConn> BuildConnection(const std::string& key, const Address& addr,
                                     HeartbeatProbe probe, const MutualTLSConfig& tls) override;
  void DisConnection(const std::string& key) override;
  ClientConn GetConnection(const std::string& key) override;
  Result<ClientConn> LazyGetConnection(const std::string& key, const Address& addr,
                                       const MutualTLSConfig& tls) override;

  // Dials made so far (for tests).
  int Dials() const;

 private:
  struct connection {
    ClientConn conn;
    StopSignal stop;
    std::jthread probe;
  };
  using DialOutcome = taskweave::common::concurrency::OneShot<Result<ClientConn>>;

  Result<ClientConn> Dial(const std::string& key, const Address& addr, HeartbeatProbe probe,
                          const MutualTLSConfig& tls);
  void Release(std::shared_ptr<connection> entry);

  const std::chrono::milliseconds dialTimeout_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<connection>> connections_;
  std::unordered_map<std::string, DialOutcome> dialling_;  // first dials in progress
  std::atomic<int> dials_{0};
  std::mutex retiredMu_;
  std::vector<std::jthread> retired_;
};

}  // namespace taskweave::functionbus::bus::grpc::client
