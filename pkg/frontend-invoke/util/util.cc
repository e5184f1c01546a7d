/*
 * Gives the frontend its start-up environment values, error replies, body size check, worker HTTP
 * client, key parsing and etcd clients. InitEnvs fills the process-wide values and has to run
 * before they are read; the client builders take their settings from the process configuration at
 * the time of the call. The two address converters build on one splitter, and both etcd builders
 * share one retry loop that differs only in the warning it logs. Failures come back as results,
 * with logging done here where the caller would otherwise lose the detail.
 */
#include "pkg/frontend-invoke/util/util.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/utils.h"
#include "pkg/frontend-invoke/constant/config.h"

namespace taskweave::frontend_invoke::util {

namespace etcd3 = common::etcd3;
namespace logger = common::logger;

namespace {

// Accepts numeric IPv4 or IPv6 text, not host names. Null and empty are turned away first because
// inet_pton needs a real string; 16 bytes hold the larger, IPv6 form.
bool IsIP(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

// Keeps empty pieces, so n separators give n + 1 parts and "a:" gives "a" and "". The parts are
// views into text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Blocks the calling thread until a client is made or stop closes. Stop is looked at after a
// failed attempt, so at least one attempt is made even if stop is already closed, and a success is
// returned regardless. Without factory.create, the "etcd" block must be configured, since it is
// dereferenced here.
Result<etcd3::EtcdClient> Retry(const common::concurrency::StopSignal& stop,
                                const EtcdClientFactory& factory,
                                const std::function<void(const Error&)>& warn) {
  while (true) {
    auto client =
        factory.create ? factory.create() : etcd3::NewEtcdWatcher(*constant::GetConfig().Etcd);
    if (client) return client;
    warn(client.error());
    if (stop.WaitFor(factory.retryDelay)) return Fail("stopped");
  }
}

}  // namespace

// HOST_IP is optional, POD_IP and NODE_ID are required. The values are stored as they are checked,
// so a failure on NODE_ID leaves the new NodeIP and PodIP in place.
Status InitEnvs(const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* name) -> const char* {
    return getenv ? getenv(name) : std::getenv(name);
  };
  auto& log = logger::GetLogger();
  auto& envs = constant::ProcessEnvs();
  const char* hostIP = get("HOST_IP");
  if (!IsIP(hostIP)) {
    log.Warnf("failed to get node ip from environment");
    // Clearing keeps an address from an earlier call from surviving.
    envs.NodeIP.clear();
  } else {
    envs.NodeIP = hostIP;
  }
  const char* podIP = get("POD_IP");
  if (!IsIP(podIP)) {
    log.Errorf("failed to get pod ip from environment");
    return Fail("failed to get pod ip from environment");
  }
  envs.PodIP = podIP;
  const char* nodeID = get("NODE_ID");
  if (nodeID == nullptr || *nodeID == '\0') {
    log.Errorf("failed to get node id from environment");
    return Fail("failed to get node id from environment");
  }
  envs.NodeID = nodeID;
  return Ok();
}

void SetErrorResponse(common::httpserver::Response& response, int status, int code,
                      std::string_view message) {
  response.status = status;
  response.SetHeader("X-Inner-Code", std::to_string(code));
  common::zderror::BadResponse body{code, std::string(message)};
  response.body = common::jsoncodec::Marshal(body);
}

std::optional<common::zderror::ZdError> CheckRequestBodySize(std::string_view body,
                                                             int64_t maxMiB) {
  // For maxMiB 1 the limit is 1048576 bytes: a body of exactly that size passes and one byte more
  // is refused. With 0, only an empty body passes.
  const int64_t limit = maxMiB * (int64_t{1} << 20);
  if (static_cast<int64_t>(body.size()) <= limit) return std::nullopt;
  std::string text = "the size of request body is beyond maximum:" + std::to_string(limit) +
                     ", body size:" + std::to_string(body.size());
  logger::GetLogger().Errorf("%s", text);
  return common::zderror::ZdError(kRequestBodyTooLarge, std::move(text));
}

std::shared_ptr<common::httpclient::HTTPClient> NewHTTPClient() {
  using Failure = common::httpclient::Config::ConnectionFailure;
  common::httpclient::Config config;
  const auto& http = constant::GetConfig().HTTP;
  config.Timeout =
      std::chrono::seconds(http ? http->WorkerInstanceReadTimeOut : constant::kDefaultRespTimeout);
  config.IdleConnTimeout = std::chrono::seconds(10);
  config.MaxConnsPerHost = 102400;
  config.ConnectTimeout = std::chrono::seconds(10);
  config.KeepAlivePeriod = std::chrono::seconds(30);
  config.ReadBufferSize = 8192;
  config.OnConnectionFailure = [](Failure step, const std::string& address, const Error& err) {
    // All three formats take the address and then the error text, so one Errorf call below serves
    // them.
    const char* format =
        step == Failure::kDial ? "failed to dial to worker instance %s: %s"
        : step == Failure::kKeepAlive
            ? "failed to set connection keepalive of worker instance %s: %s"
            : "failed to set connection keepalive period of worker instance %s: %s";
    logger::GetLogger().Errorf(format, address, err.Text());
  };
  return common::httpclient::New(config);
}

// Demands exactly one colon, which rules out IPv6: "fe80::1:80" splits into four parts. The two
// parts are not checked further.
Result<WorkerInstance> IPPortConv(std::string_view text) {
  auto parts = Split(text, ':');
  if (parts.size() != 2) return Fail("wrong ip port : " + std::string(text));
  WorkerInstance w;
  w.IP = parts[0];
  w.Port = parts[1];
  return w;
}

// Splits at '@' first, then leaves the address to IPPortConv, whose own error text is passed on
// unchanged.
Result<WorkerInstance> WorkerInstanceKeyConv(std::string_view text) {
  auto parts = Split(text, '@');
  if (parts.size() != 2) return Fail("wrong workerInstanceKey : " + std::string(text));
  auto w = IPPortConv(parts[0]);
  if (!w) return w;
  w->InstanceID = parts[1];
  return w;
}

Result<std::string> GetProxyInsKey(std::string_view urn) {
  auto base = common::urnutils::GetFuncInfoWithVersion(urn);
  if (!base) return Fail(base.error());
  return base->Name + ":" + base->Version;
}

Result<etcd3::EtcdClient> CreateWatcherClient(std::string_view prefix,
                                              const common::concurrency::StopSignal& stop,
                                              const EtcdClientFactory& factory) {
  // The lambda holds a view of prefix, which is enough because Retry finishes with it before this
  // call returns.
  return Retry(stop, factory, [prefix](const Error& err) {
    logger::GetLogger().Warnf(
        "create etcd watcher for prefix %s failed, try to reconnect after 10s, err: %s", prefix,
        err.Text());
  });
}

Result<etcd3::EtcdClient> CreateEtcdClient(const common::concurrency::StopSignal& stop,
                                           const EtcdClientFactory& factory) {
  return Retry(stop, factory, [](const Error& err) {
    logger::GetLogger().Warnf("failed to create etcd client, try to reconnect after 10s, err: %s",
                              err.Text());
  });
}

}  // namespace taskweave::frontend_invoke::util
