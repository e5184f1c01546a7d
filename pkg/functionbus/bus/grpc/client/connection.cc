/*
 * Dials gRPC channels and keeps them in a table by key, each with an optional heartbeat probe on
 * its own thread. BuildConnection and LazyGetConnection both go through Dial, which stores the new
 * entry and retires the one it replaces. Entries leave the table under mutex_ but are released
 * after it is dropped, because releasing joins a probe that may itself be waiting for that mutex.
 */
#include "pkg/functionbus/bus/grpc/client/connection.h"

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/logger/log.h"

namespace taskweave::functionbus::bus::grpc::client {

namespace grpcconn = taskweave::common::grpcconn;
namespace grpcutil = taskweave::common::grpcutil;

Result<ClientConn> NewClientConnection(std::chrono::milliseconds timeout, const std::string& target,
                                       const MutualTLSConfig& tls) {
  auto security = grpcconn::BuildSecurityDialOption(tls);
  if (!security) return Fail(std::move(security).error());
  ::grpc::ChannelArguments args;
  security->ApplyTo(args);
  grpcutil::ApplyStreamClientArgs(args);
  return grpcutil::DialBlocking(target, security->credentials, args, timeout);
}

RPCConnection::RPCConnection(std::chrono::milliseconds dialTimeout) : dialTimeout_(dialTimeout) {}

RPCConnection::~RPCConnection() {
  std::unordered_map<std::string, std::shared_ptr<connection>> entries;
  {
    std::unique_lock lock(mutex_);
    entries.swap(connections_);
  }
  for (auto& [key, entry] : entries) Release(std::move(entry));
  std::lock_guard lock(retiredMu_);
  // Destroying a jthread joins it, so probes that removed their own entries are waited for here.
  retired_.clear();
}

void RPCConnection::Release(std::shared_ptr<connection> entry) {
  // The stop signal has to come before the join, or the join could wait for a probe that was never
  // told to end.
  entry->stop.Stop();
  entry->conn.reset();
  if (!entry->probe.joinable()) return;
  if (entry->probe.get_id() == std::this_thread::get_id()) {
    // A probe that removes its own entry cannot wait for itself; the table joins it later.
    std::lock_guard lock(retiredMu_);
    retired_.push_back(std::move(entry->probe));
    return;
  }
  entry->probe.join();
}

Result<ClientConn> RPCConnection::BuildConnection(const std::string& key, const Address& addr,
                                                  HeartbeatProbe probe,
                                                  const MutualTLSConfig& tls) {
  // Dials even when the key already has a connection; a successful dial replaces it, a failed one
  // leaves it in place.
  return Dial(key, addr, std::move(probe), tls);
}

void RPCConnection::DisConnection(const std::string& key) {
  std::shared_ptr<connection> entry;
  {
    std::unique_lock lock(mutex_);
    auto it = connections_.find(key);
    if (it == connections_.end()) return;
    entry = std::move(it->second);
    connections_.erase(it);
  }
  Release(std::move(entry));
}

ClientConn RPCConnection::GetConnection(const std::string& key) {
  std::shared_lock lock(mutex_);
  auto it = connections_.find(key);
  return it == connections_.end() ? nullptr : it->second->conn;
}

Result<ClientConn> RPCConnection::LazyGetConnection(const std::string& key, const Address& addr,
                                                    const MutualTLSConfig& tls) {
  if (ClientConn stored = GetConnection(key)) return stored;
  DialOutcome outcome;
  {
    std::unique_lock lock(mutex_);
    // Looked up again because another caller may have stored the key since the shared-lock check
    // above.
    if (auto it = connections_.find(key); it != connections_.end()) return it->second->conn;
    if (auto it = dialling_.find(key); it != dialling_.end()) {
      DialOutcome other = it->second;
      // The dialling caller needs mutex_ to store its connection, so waiting with the lock held
      // would block both.
      lock.unlock();
      return other.Wait();  // the first dial of the key decides for every caller
    }
    dialling_.emplace(key, outcome);
  }
  Result<ClientConn> conn = Dial(key, addr, nullptr, tls);
  {
    std::unique_lock lock(mutex_);
    // Dial has already stored the entry by this point, so a successful key is found in one table
    // or the other without a gap. After a failure it is in neither, and the next caller dials
    // again.
    dialling_.erase(key);
  }
  outcome.Set(conn);
  return conn;
}

Result<ClientConn> RPCConnection::Dial(const std::string& key, const Address& addr,
                                       HeartbeatProbe probe, const MutualTLSConfig& tls) {
  dials_.fetch_add(1, std::memory_order_relaxed);
  auto conn = NewClientConnection(dialTimeout_, addr.IP + ":" + addr.Port, tls);
  if (!conn) return conn;
  auto entry = std::make_shared<connection>();
  entry->conn = *conn;
  std::shared_ptr<connection> replaced;
  {
    std::unique_lock lock(mutex_);
    auto& slot = connections_[key];
    replaced = std::exchange(slot, entry);
    if (probe) {
      // Started under the lock so that a probe which at once disconnects its own key waits until
      // entry->probe is assigned.
      entry->probe = std::jthread(
          [probe = std::move(probe), c = *conn, stop = entry->stop] { probe(c, stop); });
    }
  }
  if (replaced) Release(std::move(replaced));
  return conn;
}

// Counts attempts, failed ones included.
int RPCConnection::Dials() const { return dials_.load(std::memory_order_relaxed); }

}  // namespace taskweave::functionbus::bus::grpc::client
