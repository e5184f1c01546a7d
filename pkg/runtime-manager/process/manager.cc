/*
 * Receives the worker's requests and routes them. The server hands each message to AsyncHandler,
 * which answers health checks itself and passes the rest to the pool, where RequestHandler picks
 * the work by type and the reply callback sends the result. OnConnection holds the worker
 * connection that RelayEvent sends on, and closes connectionLost_ when it ends. Separate mutexes
 * guard the connection, the watched IDs and the supervisions.
 */
#include "pkg/runtime-manager/process/manager.h"

#include <utility>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/types/metrics.h"
#include "pkg/runtime-manager/metrics/metrics.h"
#include "pkg/runtime-manager/monitoring/monitoring.h"
#include "pkg/runtime-manager/process/runtime_state.h"

namespace taskweave::runtime_manager::process {

namespace logger = common::logger;
namespace tcpmsg = common::tcpmsg;

Manager::Manager(ManagerOptions options) : options_(std::move(options)), logs_(options_.logs) {
  // This callback runs on the thread that closes the signal and takes watchMu_, so the signal must
  // not be closed with that mutex held. The same goes for the one below.
  onLost_.emplace(connectionLost_.Token(), std::function<void()>([this] {
                    std::lock_guard lock(watchMu_);
                    for (const auto& id : watched_) {
                      logger::GetLogger().Warnf("runtimeID[%s]: process exit signal is closed", id);
                    }
                  }));
  onExit_.emplace(gracefulExit_.Token(), std::function<void()>([this] {
                    std::lock_guard lock(watchMu_);
                    for (const auto& id : watched_) {
                      logger::GetLogger().Warnf(
                          "runtimeID[%s]: received termination signal, shutdown", id);
                    }
                  }));
}

Manager::~Manager() {
  // The order matters: the server stops first so that no new work arrives, then resetting the pool
  // joins the handlers, which still use the tables and logs_.
  if (server_) server_->Stop();
  pool_.reset();
  onLost_.reset();
  onExit_.reset();
  std::list<Supervision> sups;
  {
    // The list is moved out under the lock and joined without it, so a supervision still running
    // can take supMu_.
    std::lock_guard lock(supMu_);
    sups.swap(supervisions_);
  }
  sups.clear();  // joins: the caller has stopped the runtimes
  logs_.Stop();
}

Status Manager::StartListening(const std::string& address) {
  // Made before the server, because a message may reach AsyncHandler, which uses pool_, as soon as
  // the server listens.
  pool_ = std::make_unique<HandlerPool>(options_.poolSize);
  auto server = tcpmsg::ListenSocketServer(
      address,
      [this](tcpmsg::Message m, tcpmsg::RspCallback reply) {
        return AsyncHandler(std::move(m), std::move(reply));
      },
      [this](std::optional<tcpmsg::SocketConn> conn) { OnConnection(std::move(conn)); },
      options_.server);
  if (!server) return Fail(server.error());
  server_ = std::move(*server);
  return Ok();
}

std::optional<tcpmsg::SocketConn> Manager::Connection() const {
  std::lock_guard lock(connMu_);
  return conn_;
}

void Manager::OnConnection(std::optional<tcpmsg::SocketConn> conn) {
  if (conn) {
    {
      std::lock_guard lock(connMu_);
      conn_ = *conn;
    }
    // Holds the calling thread until the connection ends. conn_ is not cleared afterwards, so
    // Connection() goes on returning the ended connection.
    conn->ConnectionErr().Wait();
    logger::GetLogger().Warnf("connection error signal is closed");
  }
  // Reached in both cases: after a connection has ended, and at once when conn is empty because
  // none was accepted.
  connectionLost_.Stop();
}

Status Manager::AsyncHandler(tcpmsg::Message message, tcpmsg::RspCallback reply) {
  if (message.GetMsgType() == kMsgHealthCheck) {
    return reply(tcpmsg::ResponseMessage{std::nullopt, kCodeSuccess, {}});
  }
  // The task outlives this call, so it owns the message and the callback. The Ok below means
  // handed over, not handled; a failure of the work travels in the reply.
  pool_->Submit([this, message = std::move(message), reply = std::move(reply)] {
    tcpmsg::ResponseMessage rsp = RequestHandler(message);
    if (auto st = reply(rsp); !st) {
      logger::GetLogger().Errorf("response callback error: %s", st.error().Text());
    }
  });
  return Ok();
}

tcpmsg::ResponseMessage Manager::RequestHandler(const tcpmsg::Message& message) {
  switch (message.GetMsgType()) {
    case kMsgEventToWorker:
      return RelayEvent(message);
    case kMsgQueryException:
      return GetRuntimeException(message);
    case kMsgGracefulExit:
      // Closing the signal also runs the onExit_ callback, here on the pool thread.
      gracefulExit_.Stop();
      return {std::nullopt, tcpmsg::kCodeNoReply, {}};
    case kMsgStartRuntime:
      return StartProcessByRuntimeID(message);
    case kMsgStopRuntime:
      return StopProcessByRuntimeID(message);
    case kMsgGetMetrics: {
      common::types::WorkerMetrics snapshot = metrics::CollectMetrics();
      return {std::nullopt, kCodeSuccess, {common::jsoncodec::Marshal(snapshot)}};
    }
    default:
      logger::GetLogger().Warnf("unknown request type: %d", int(message.GetMsgType()));
      return {Error("unknown request type"), tcpmsg::kCodeNoReply, {}};
  }
}

tcpmsg::ResponseMessage Manager::RelayEvent(const tcpmsg::Message& message) {
  // The body goes out unchanged under kMsgRelayedEvent. Without a connection the event is dropped,
  // and the result is the same.
  if (auto conn = Connection()) {
    (void)conn->SendMessageWithNoResp(tcpmsg::BuildMessage(kMsgRelayedEvent, message.Body));
  }
  return {std::nullopt, tcpmsg::kCodeNoReply, {}};
}

tcpmsg::ResponseMessage Manager::GetRuntimeException(const tcpmsg::Message& message) {
  const std::string& runtimeID = message.Body;
  // The answer if neither an exception log nor an OOM kill is found: success with no body for an
  // empty ID, otherwise the log's error with kCodeFailure. A found log wins over OOM, and OOM wins
  // over this: a runtime without a log gives 4018 after an OOM kill, else 161908.
  tcpmsg::ResponseMessage kept{std::nullopt, kCodeSuccess, {}};
  if (!runtimeID.empty()) {
    auto content = logs_.GetExceptionLog(runtimeID);
    if (content) return {std::nullopt, kCodeSuccess, {common::jsoncodec::Marshal(*content)}};
    kept = {content.error(), kCodeFailure, {}};
  }
  if (monitoring::IsRuntimeOOMKilled()) {
    logger::GetLogger().Infof("runtime has been killed with OOM");
    return {Error("runtime process may be killed with OOM"), kCodeOOM, {}};
  }
  return kept;
}

void Manager::WatchRuntime(const std::string& runtimeID) {
  std::lock_guard lock(watchMu_);
  watched_.push_back(runtimeID);
}

namespace {
std::mutex wrapperMu;
Manager* wrapper = nullptr;
}  // namespace

void InitWrapper(ManagerOptions options) {
  std::lock_guard lock(wrapperMu);
  if (wrapper == nullptr)
    wrapper = new Manager(std::move(options));  // lives as long as the process
}

// Null until InitWrapper has run, so callers must come after it.
Manager* Wrapper() {
  std::lock_guard lock(wrapperMu);
  return wrapper;
}

}  // namespace taskweave::runtime_manager::process
