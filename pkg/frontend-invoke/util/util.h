// Small shared pieces of the frontend: reading the process values from the environment, the
// error reply, the request-body size check, the process's HTTP client, address converters and
// the etcd client builder of the watches. All calls are safe from any thread once start-up has
// filled the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"
#include "pkg/common/zderror/zderror.h"

namespace taskweave::frontend_invoke::util {

inline constexpr int kRequestBodyTooLarge = 4040;

// Reads HOST_IP, POD_IP and NODE_ID into constant::ProcessEnvs(); `getenv` is the seam for
// tests.
Status InitEnvs(const std::function<const char*(const char*)>& getenv = nullptr);

// Status, "X-Inner-Code" and the JSON body {"code","message"}; no content type.
void SetErrorResponse(common::httpserver::Response& response, int status, int code,
                      std::string_view message);

// The body against "http"."maxRequestBodySize" MiB: code 4040 when longer.
std::optional<common::zderror::ZdError> CheckRequestBodySize(std::string_view body, int64_t maxMiB);

// The client of the worker instances: time-out "http"."workerInstanceReadTimeOut" seconds, idle
// connections dropped after 10 s, at most 102400 connections per host, a 10 s connect limit,
// TCP keep-alive every 30 s, an 8 KiB read buffer; failed dials and keep-alive set-ups are
// logged at error level.
std::shared_ptr<common::httpclient::HTTPClient> NewHTTPClient();

struct WorkerInstance {
  std::string IP;
  std::string Port;
  std::string NodePort;
  std::string InstanceID;
  friend bool operator==(const WorkerInstance&, const WorkerInstance&) = default;
};
Result<WorkerInstance> IPPortConv(std::string_view text);
Result<WorkerInstance> WorkerInstanceKeyConv(std::string_view text);
// "<function name>:<version>" of a URN with a version.
Result<std::string> GetProxyInsKey(std::string_view urn);

// How the etcd clients of the frontend are made (the seam for tests).
struct EtcdClientFactory {
  std::function<Result<common::etcd3::EtcdClient>()> create;  // default: from "etcd"
  std::chrono::milliseconds retryDelay{10000};
};
// A new client from the "etcd" block for the watch of a prefix, retried every retryDelay
// without limit; fails only when stop closes first.
Result<common::etcd3::EtcdClient> CreateWatcherClient(std::string_view prefix,
                                                      const common::concurrency::StopSignal& stop,
                                                      const EtcdClientFactory& factory = {});
// The same for the scheduler tree's client (its own warning text).
Result<common::etcd3::EtcdClient> CreateEtcdClient(const common::concurrency::StopSignal& stop,
                                                   const EtcdClientFactory& factory = {});

}  // namespace taskweave::frontend_invoke::util
