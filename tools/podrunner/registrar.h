// Registrar: the local scheduler a pool pod's worker registers with. Pool workers belong to the
// worker manager, so they must not be known to the node's local scheduler (which would place
// bus creations on them); the pod runner serves RegisterWorker and UnregisterWorker itself and
// polls every registered worker's metrics once per period, which the worker takes as its
// heartbeat. It places nothing.
//
// Serves gRPC on 127.0.0.1 only (plain text: the peers are this machine's pods). All calls are
// safe from any thread; the poll runs on one jthread, one GetMetrics call at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/common/result/result.h"

namespace taskweave::tools::podrunner {

struct RegistrarOptions {
  int port = 0;  // 0: a free port
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds callTimeout{800};
};

class Registrar {
 public:
  static Result<std::unique_ptr<Registrar>> Start(RegistrarOptions options);
  ~Registrar();  // Stop
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  int Port() const;
  void Stop();

  struct Worker {
    std::string address;  // ip:port of its agent
    std::string nodeID;
    int polls = 0;  // metrics polls answered
  };
  // The registered workers by agent id.
  std::map<std::string, Worker> Workers() const;
  // True when a worker whose agent listens at address is registered.
  bool Registered(const std::string& address) const;

  struct Impl;

 private:
  explicit Registrar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::tools::podrunner
