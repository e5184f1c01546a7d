// The runtime port pool: hands out two TCP ports (RPC and gRPC) per runtime from one configured
// range, remembers which runtime holds which port and takes them back at the runtime's stop.
// Every operation holds the pool lock for its whole run (the bind probes of GetPort included),
// so two starts never take the same port. Port 0 is never in the pool.
//
// RuntimePool is one pool (tests build their own); the free functions act on the process-wide
// pool, which InitGlobalRuntimePool fills once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/gofmt/printer.h"
#include "pkg/common/result/result.h"

namespace taskweave::runtime_manager::portmanager {

inline constexpr const char* kNoPortAvailable = "no port available";
inline constexpr const char* kPortNotInRange = "port is not in the range";

// The process using a port, as the supervision hands it in.
struct ProcessRef {
  pid_t Pid = 0;
  std::shared_ptr<const void> handle;  // keeps the supervision's process object alive
  void FormatFields(common::gofmt::Fields& f) const { f("Pid", Pid); }
};

// One port's record.
struct RuntimeInfo {
  std::shared_ptr<const ProcessRef> process;
  int32_t port = 0;
  bool used = false;
  std::string runtimeID;
  std::string version;
  int usage = 0;  // 1: RPC port, 2: gRPC port, 0: free

  static constexpr std::string_view kGoTypeName = "portmanager.runtimeInfo";
  void FormatFields(common::gofmt::Fields& f) const {
    f("process", process)("port", port)("used", used)("runtimeID", runtimeID)("version", version)(
        "usage", usage);
  }
};

class RuntimePool {
 public:
  // Probes whether a port can be bound now (true: free). The default binds a TCP listener on
  // the pod address and closes it at once.
  using Probe = bool (*)(int32_t port, std::string_view runtimeID);

  RuntimePool() = default;
  explicit RuntimePool(Probe probe) : probe_(probe) {}

  // Fills the pool with count ports from `port` on, once; later calls do nothing. A range
  // passing 65535 leaves the pool empty (warning "exceeded port number limit. num is %d").
  void Init(int32_t port, int64_t count);
  // Two free ports (RPC, gRPC) for the runtime, or "no port available".
  Result<std::pair<int32_t, int32_t>> GetPort(std::string_view runtimeID, std::string_view version);
  Status SetProcess(int32_t port, std::shared_ptr<const ProcessRef> process);
  void ClearSpecRuntimeInfo(std::string_view runtimeID);
  // The runtime's RPC and gRPC ports; -1 for each not found.
  std::pair<int32_t, int32_t> GetRuntimePort(std::string_view runtimeID);
  // The runtime holding the port; empty for a free port or one outside the pool.
  std::string GetRuntimeID(int32_t port);
  std::size_t Size();

 private:
  Probe probe_ = nullptr;
  std::mutex mu_;
  bool initialised_ = false;
  std::map<int32_t, RuntimeInfo> info_;
};

// The default probe (listen on "<pod ip>:<port>", close at once).
bool CheckPortFree(int32_t port, std::string_view runtimeID);

RuntimePool& GlobalPool();
void InitGlobalRuntimePool(int32_t port, int64_t count);
Result<std::pair<int32_t, int32_t>> GetPort(std::string_view runtimeID, std::string_view version);
Status SetProcess(int32_t port, std::shared_ptr<const ProcessRef> process);
void ClearSpecRuntimeInfo(std::string_view runtimeID);
std::pair<int32_t, int32_t> GetRuntimePort(std::string_view runtimeID);
std::string GetRuntimeID(int32_t port);

}  // namespace taskweave::runtime_manager::portmanager
