// The worker's side of the runtime manager: the runtime table (runtime ID -> per-runtime
// configuration), the reference counts of deployed code packages and layers, and the one
// framed TCP connection over which runtimes are started and stopped, health and metrics are
// asked and exceptions queried.
//
// A RuntimeManager can be built on its own (tests); NewRuntimeManager() gives the process-wide
// one. Every call is safe from any thread. The connection is set once by
// InitRuntimeManagerClient and never re-created; once its receive loop fails, every waited
// request ends at once with code 161906.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/tcpmsg/socket_conn.h"
#include "pkg/common/types/metrics.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/rtmgr/messages.h"

namespace taskweave::worker::rtmgr {

using ConfigPtr = std::shared_ptr<config::Configuration>;
// Called under the reference-count lock with the configuration and the released code keys.
using ClearCallback =
    std::function<void(const config::Configuration&, const std::vector<std::string>&)>;

struct RuntimeManagerOptions {
  // The worker configuration whose runtime.rmconfig.serverPort the connection dials.
  std::function<Result<config::Configuration*>()> workerConfig;
  // The plain user environment of a runtime (function environment); null: left as it is.
  std::function<Result<std::map<std::string, std::string>>(const config::Configuration&)> userEnvs;
  // The plain work key of a name (decrypts the private keys of the TLS material).
  std::function<std::string(std::string_view)> workKey;
  // The pause between connection attempts.
  std::function<void(std::chrono::milliseconds)> pause;
  int connectAttempts = 30;
  common::tcpmsg::SocketConnOptions conn;
};

// The defaults of the process: GetWorkerConfig, the function environment, the process's work
// keys, a real 1 s pause.
RuntimeManagerOptions DefaultRuntimeManagerOptions();

class RuntimeManager {
 public:
  explicit RuntimeManager(RuntimeManagerOptions options);

  // False when the ID is already in the table.
  bool AddRuntime(const std::string& runtimeID, ConfigPtr conf);
  // Null when absent.
  ConfigPtr GetRuntime(const std::string& runtimeID) const;
  void DeleteRuntime(const std::string& runtimeID);

  // Adds change to the counts of the configuration's code package and layers (deployType "s3"
  // only) and calls cb with the keys whose count fell below 1, all under one lock.
  void UpdateCodeReferInfo(const config::Configuration* conf, int change, const ClearCallback& cb);
  // The count of a function code key ("func/<bucket>/<object>") or layer key
  // ("<bucket>/<object>"); -1 when not counted.
  int FuncCodeReferCount(const std::string& key) const;
  int LayerCodeReferCount(const std::string& key) const;

  Status StartRuntimeProcess(const std::string& runtimeID, const std::string& traceID);
  Status StopRuntimeProcess(const std::string& runtimeID, const std::string& jobID);
  bool CheckHealth();
  std::optional<common::types::WorkerMetrics> GetMetrics();
  Result<std::string> QueryRuntimeException(const std::string& runtimeID);

  // Up to connectAttempts dials, a pause after each failure.
  Status InitRuntimeManagerClient(common::tcpmsg::RequestHandler handler);
  // With a handler that answers nothing to the runtime manager's own messages.
  Status InitDefaultRuntimeManagerClient();

  // The connection, when made.
  std::optional<common::tcpmsg::SocketConn> Conn() const;
  // Sends a kind without a reply (the graceful exit of the shutdown); false without a
  // connection or when the write fails.
  Status SendNoReply(MessageType kind, std::string body = {});
  // Sends a kind and waits (pause and recover of idle runtimes); code 161906 at once without a
  // connection.
  common::tcpmsg::ResponseMessage SendAndWait(MessageType kind, std::string body = {});

  // The TLS material of a runtime, read from its files (private keys decrypted).
  config::TLSConfig GetTLSConfig(const config::Configuration& conf) const;

 private:
  Result<ConfigPtr> BuildConfig(const std::string& runtimeID);
  Status NewRuntimeManagerClient(const common::tcpmsg::RequestHandler& handler);

  RuntimeManagerOptions options_;
  mutable std::mutex runtimesMu_;
  std::unordered_map<std::string, ConfigPtr> runtimes_;

  mutable std::mutex codeMu_;  // both maps and the clear callback
  std::map<std::string, int> funcsInfo_;
  std::map<std::string, int> layersInfo_;

  mutable std::mutex connMu_;
  std::optional<common::tcpmsg::SocketConn> conn_;
};

// The process-wide RuntimeManager, created on the first call (logs "runtime manager is
// created").
RuntimeManager& NewRuntimeManager();
// Whether the process-wide one exists yet.
RuntimeManager* ExistingRuntimeManager();

}  // namespace taskweave::worker::rtmgr
