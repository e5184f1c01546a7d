/*
 * Keeps the port records of a pool in a map ordered by port and grants ports by probing them with
 * a real bind. Init fills the map, GetPort marks two records as used, SetProcess attaches a
 * process to a record, and ClearSpecRuntimeInfo resets the records of one runtime. The pool's lock
 * guards the map and the init flag, and a record's usage number tells the two ports of a runtime
 * apart. The free functions at the end forward to one process-wide pool, which has no ports until
 * it is initialised.
 */
#include "pkg/runtime-manager/portmanager/portmanager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/common/logger/log.h"
#include "pkg/common/netutil/neterror.h"
#include "pkg/runtime-manager/utils/utils.h"

namespace taskweave::runtime_manager::portmanager {

namespace logger = common::logger;
namespace netutil = common::netutil;

namespace {

// "" when the address was bound and closed, else the error text.
std::string ListenAndClose(const std::string& host, int32_t port, const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton accepts only a dotted IPv4 address here. With an empty host or a host name each
  // probe fails, so GetPort finds no port at all.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return netutil::OpErrorText("listen", "tcp", "", addr, "invalid address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return netutil::OpErrorText("listen", "tcp", "", addr,
                                netutil::SyscallErrorText("socket", errno));
  // Lets the probe bind although old connections on the port still linger in TIME_WAIT; on Linux a
  // live listener still makes the bind fail.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = netutil::OpErrorText("listen", "tcp", "", addr, netutil::SyscallErrorText("bind", errno));
  } else if (::listen(fd, 1) != 0) {
    err =
        netutil::OpErrorText("listen", "tcp", "", addr, netutil::SyscallErrorText("listen", errno));
  }
  // The socket is closed on each path, but a close error is reported only if bind and listen
  // succeeded, so it never hides the first cause.
  if (::close(fd) != 0 && err.empty()) {
    err = "close tcp " + addr + ": " + netutil::ErrnoText(errno);
  }
  return err;
}

// Keeps nothing but the port number: holder, version, usage and the reference to the process are
// all dropped.
RuntimeInfo FreeRecord(int32_t port) {
  RuntimeInfo r;
  r.port = port;
  return r;
}

}  // namespace

// The answer holds for the moment of the probe, as the listener is closed again before the return.
// The runtime ID only serves the log lines.
bool CheckPortFree(int32_t port, std::string_view runtimeID) {
  const std::string host = utils::GetPodIP();
  const std::string addr = host + ":" + std::to_string(port);
  std::string err = ListenAndClose(host, port, addr);
  if (!err.empty()) {
    logger::GetLogger().Warnf("failed to assign addr %s for %s, error: %s", addr, runtimeID, err);
    return false;
  }
  logger::GetLogger().Debugf("assign addr %s to %s successfully", addr, runtimeID);
  return true;
}

void RuntimePool::Init(int32_t port, int64_t count) {
  std::lock_guard lock(mu_);
  if (initialised_) return;
  // Set before the range is checked, so a call with a bad range also uses up the one
  // initialisation.
  initialised_ = true;
  // Filled aside and moved into the pool only at the end, so the early return leaves no partial
  // range. Port 65535 with count 2 reaches 65536 at i = 1, and even 65535 is not added.
  std::map<int32_t, RuntimeInfo> info;
  for (int64_t i = 0; i < count; ++i) {
    // Added in 64 bits, so a large count meets the limit check below instead of overflowing
    // int32_t.
    const int64_t p = static_cast<int64_t>(port) + i;
    if (p > 65535) {
      logger::GetLogger().Warnf("exceeded port number limit. num is %d", p);
      return;
    }
    // Port 0 (and below) would make the probe bind any port: it is never handed out.
    if (p <= 0) continue;
    info[static_cast<int32_t>(p)] = FreeRecord(static_cast<int32_t>(p));
  }
  info_ = std::move(info);
}

Result<std::pair<int32_t, int32_t>> RuntimePool::GetPort(std::string_view runtimeID,
                                                         std::string_view version) {
  std::lock_guard lock(mu_);
  const Probe probe = probe_ != nullptr ? probe_ : CheckPortFree;
  int32_t taken[2] = {0, 0};
  int n = 0;
  // The map runs in ascending order, so the lowest free ports are granted first and the RPC port
  // is below the gRPC port. A port that fails its probe stays unmarked and is probed again by the
  // next call.
  for (auto& [port, rec] : info_) {
    if (rec.used) continue;
    if (!probe(port, runtimeID)) continue;
    rec = FreeRecord(port);
    rec.used = true;
    rec.runtimeID = std::string(runtimeID);
    rec.version = std::string(version);
    // 1 for the first port and 2 for the second; GetRuntimePort relies on this number to return
    // them in the right order.
    rec.usage = n + 1;
    if (n == 0) {
      logger::GetLogger().Debugf("assign runtime port :%#v", rec);
    } else {
      logger::GetLogger().Debugf("assign runtime grpc port :%#v", rec);
    }
    taken[n++] = port;
    if (n == 2) return std::pair{taken[0], taken[1]};
  }
  // A runtime gets two ports or none, so a single one claimed in the loop is released before the
  // failure is returned.
  if (n == 1) info_[taken[0]] = FreeRecord(taken[0]);
  logger::GetLogger().Errorf("failed to get port, no port available.");
  return Fail(kNoPortAvailable);
}

Status RuntimePool::SetProcess(int32_t port, std::shared_ptr<const ProcessRef> process) {
  std::lock_guard lock(mu_);
  auto it = info_.find(port);
  if (it == info_.end()) return Fail(kPortNotInRange);
  // Only the process changes; holder and usage stay as they were. A null process is accepted and
  // drops the earlier reference.
  RuntimeInfo rec = it->second;
  rec.process = std::move(process);
  it->second = rec;
  if (rec.process != nullptr) {
    logger::GetLogger().Infof("runtime info :%#v, pid:%+v", rec, *rec.process);
  } else {
    logger::GetLogger().Infof("runtime info :%#v, pid:%+v", rec, nullptr);
  }
  return Ok();
}

void RuntimePool::ClearSpecRuntimeInfo(std::string_view runtimeID) {
  std::lock_guard lock(mu_);
  for (auto& [port, rec] : info_) {
    if (rec.runtimeID == runtimeID) rec = FreeRecord(port);
  }
  logger::GetLogger().Infof("clear runtime info, runtimeID[%s]", runtimeID);
}

std::pair<int32_t, int32_t> RuntimePool::GetRuntimePort(std::string_view runtimeID) {
  std::lock_guard lock(mu_);
  int32_t rpc = -1, grpc = -1;
  for (const auto& [port, rec] : info_) {
    // Free records have an empty runtimeID, so without the test of used an empty argument would
    // match them.
    if (rec.runtimeID != runtimeID || !rec.used) continue;
    if (rec.usage == 1) {
      rpc = port;
    } else {
      grpc = port;
    }
    if (rpc != -1 && grpc != -1) break;
  }
  return {rpc, grpc};
}

std::string RuntimePool::GetRuntimeID(int32_t port) {
  std::lock_guard lock(mu_);
  auto it = info_.find(port);
  return it == info_.end() ? std::string() : it->second.runtimeID;
}

std::size_t RuntimePool::Size() {
  std::lock_guard lock(mu_);
  return info_.size();
}

RuntimePool& GlobalPool() {
  // Allocated once and never destroyed, so calls made while the process is exiting still find a
  // live pool.
  static RuntimePool* pool = new RuntimePool();
  return *pool;
}

void InitGlobalRuntimePool(int32_t port, int64_t count) { GlobalPool().Init(port, count); }
Result<std::pair<int32_t, int32_t>> GetPort(std::string_view runtimeID, std::string_view version) {
  return GlobalPool().GetPort(runtimeID, version);
}
Status SetProcess(int32_t port, std::shared_ptr<const ProcessRef> process) {
  return GlobalPool().SetProcess(port, std::move(process));
}
void ClearSpecRuntimeInfo(std::string_view runtimeID) {
  GlobalPool().ClearSpecRuntimeInfo(runtimeID);
}
std::pair<int32_t, int32_t> GetRuntimePort(std::string_view runtimeID) {
  return GlobalPool().GetRuntimePort(runtimeID);
}
std::string GetRuntimeID(int32_t port) { return GlobalPool().GetRuntimeID(port); }

}  // namespace taskweave::runtime_manager::portmanager
