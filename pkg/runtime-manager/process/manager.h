// The runtime manager's process-wide record (`wrapper`): the one worker connection, the four
// runtime tables, the signals connectionLost and gracefulExitReceived, and the work done on
// them: the request server and its dispatch, the runtime start, the supervision of every
// started runtime, its stop and the exception query.
//
// One Manager serves one worker connection in its life. Handlers run on a pool of 100 threads
// (health checks on the connection's reader); supervisions run one thread per running runtime.
// All public calls are thread-safe. The process-wide Manager is made once by InitWrapper and
// reached through Wrapper(); tests may build their own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tcpmsg/socket_conn.h"
#include "pkg/runtime-manager/functionlog/functionlog.h"
#include "pkg/runtime-manager/process/command.h"
#include "pkg/runtime-manager/process/concurrent_map.h"
#include "pkg/runtime-manager/process/handler_pool.h"
#include "pkg/runtime-manager/process/locked_secret.h"
#include "pkg/runtime-manager/runtime/request.h"

namespace taskweave::runtime_manager::process {

// Message kinds of the worker link.
inline constexpr common::tcpmsg::MessageType kMsgRelayedEvent = 2;
inline constexpr common::tcpmsg::MessageType kMsgEventToWorker = 3;
inline constexpr common::tcpmsg::MessageType kMsgQueryException = 5;
inline constexpr common::tcpmsg::MessageType kMsgGracefulExit = 6;
inline constexpr common::tcpmsg::MessageType kMsgManagerExit = 7;
inline constexpr common::tcpmsg::MessageType kMsgStartRuntime = 10;
inline constexpr common::tcpmsg::MessageType kMsgStopRuntime = 11;
inline constexpr common::tcpmsg::MessageType kMsgHealthCheck = 12;
inline constexpr common::tcpmsg::MessageType kMsgGetMetrics = 13;

inline constexpr int kCodeSuccess = 0;
inline constexpr int kCodeNoPorts = 161907;
inline constexpr int kCodeFailure = 161908;
inline constexpr int kCodeOOM = 4018;

// The runtime user.
inline constexpr uint32_t kRuntimeUID = 1003;
inline constexpr uint32_t kRuntimeGID = 1003;

struct ManagerOptions {
  CommandSettings command;  // builders' settings and the setCmdCred flag
  int64_t retryTimes = 0;   // further attempts after a failed start; negative counts as 0
  functionlog::LogOptions logs;
  std::size_t poolSize = 100;
  std::chrono::milliseconds retryPause{1000};    // between failed start attempts
  std::chrono::milliseconds restartPause{1000};  // before an ended runtime is restarted
  common::tcpmsg::SocketServerOptions server;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens the request server on address ("127.0.0.1:<serverPort>").
  Status StartListening(const std::string& address);

  // Closed when the worker connection ended or could not be accepted.
  common::concurrency::StopSignal ConnectionLost() const { return connectionLost_; }
  // Closed by the first MsgGracefulExit.
  common::concurrency::StopSignal GracefulExitReceived() const { return gracefulExit_; }
  // The worker connection, once accepted.
  std::optional<common::tcpmsg::SocketConn> Connection() const;

  // The dispatch of one request (no reply for code -1).
  common::tcpmsg::ResponseMessage RequestHandler(const common::tcpmsg::Message& message);

  // Running runtimes (recorded processes).
  std::size_t RuntimeCount() const { return wrapperProcess_.Size(); }

 private:
  struct Runtime;
  struct Start;

  Status AsyncHandler(common::tcpmsg::Message message, common::tcpmsg::RspCallback reply);
  void OnConnection(std::optional<common::tcpmsg::SocketConn> conn);

  common::tcpmsg::ResponseMessage StartProcessByRuntimeID(const common::tcpmsg::Message& message);
  common::tcpmsg::ResponseMessage StopProcessByRuntimeID(const common::tcpmsg::Message& message);
  common::tcpmsg::ResponseMessage GetRuntimeException(const common::tcpmsg::Message& message);
  common::tcpmsg::ResponseMessage RelayEvent(const common::tcpmsg::Message& message);

  // The stop of one runtime: kill and wait, clean the tables, free the ports, schedule the
  // removal of its logs.
  void StopRuntime(const std::string& runtimeID, const std::string& jobID);
  void StopSpecRuntimeProcess(const std::string& runtimeID);
  // One start attempt: command, process, output capture, TLS document on standard input.
  Result<common::childproc::Child> StartSpecRuntimeProcess(const Start& start);
  void KillProcess(const common::childproc::Child& child, const std::string& runtimeID) const;
  void InspectProcess(std::shared_ptr<Runtime> runtime, std::shared_ptr<const Start> start);
  void SpawnSupervision(std::shared_ptr<Runtime> runtime, std::shared_ptr<const Start> start);
  void WatchRuntime(const std::string& runtimeID);

  const ManagerOptions options_;
  functionlog::LogManager logs_;

  mutable std::mutex connMu_;
  std::optional<common::tcpmsg::SocketConn> conn_;
  common::concurrency::StopSignal connectionLost_;
  common::concurrency::StopSignal gracefulExit_;

  ConcurrentMap<std::shared_ptr<Runtime>> wrapperProcess_;
  ConcurrentMap<std::string> ins2Runtime_;
  ConcurrentMap<std::string> runtime2Ins_;
  // The latest start of each instance; its signal closes when that start has answered.
  std::mutex insMu_;
  std::unordered_map<std::string, common::concurrency::StopSignal> insToStart_;

  // Runtime IDs whose start found its builder: told when the worker link goes away.
  std::mutex watchMu_;
  std::vector<std::string> watched_;
  std::optional<std::stop_callback<std::function<void()>>> onLost_;
  std::optional<std::stop_callback<std::function<void()>>> onExit_;

  std::mutex supMu_;
  struct Supervision {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Supervision> supervisions_;

  std::unique_ptr<HandlerPool> pool_;
  std::unique_ptr<common::tcpmsg::SocketServer> server_;
};

// The process-wide Manager: made by the first InitWrapper (later calls do nothing).
void InitWrapper(ManagerOptions options);
Manager* Wrapper();

// The shutdown: waits for the end of the worker connection or the stop signal, tells the
// worker (MsgManagerExit), waits at most `graceWait` for its MsgGracefulExit, flushes the log
// and ends the process with status 0. Runtimes are left running.
[[noreturn]] void GracefulShutdown(Manager& manager, common::concurrency::StopSignal stop,
                                   std::chrono::milliseconds graceWait = std::chrono::seconds(30));

// The zombie reaper: until the stop signal closes, logs every ended child that no supervision
// owns, as the process's child reaper collects it. Blocks the calling thread.
void ReapZombies(common::concurrency::StopSignal stop);

}  // namespace taskweave::runtime_manager::process
