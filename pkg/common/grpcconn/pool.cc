/*
 * Dials gRPC channels and keeps them by name, each with an optional heartbeat probe on its own
 * thread. Callers either fetch a stored channel or have one dialled with a deadline; a dial under
 * a name already stored replaces the earlier entry. Entries leave the map under the lock but are
 * retired outside it, because retiring waits for the probe and the probe may itself call back into
 * the pool. The free functions at the end dial without storing anything.
 */
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/logger/log.h"

namespace taskweave::common::grpcconn {
namespace {

namespace concurrency = taskweave::common::concurrency;

std::string Target(const Address& a) { return a.IP + ":" + a.Port; }

Result<ClientConn> Dial(std::chrono::system_clock::time_point deadline, const std::string& address,
                        const DialOption& option) {
  grpc::ChannelArguments args;
  option.ApplyTo(args);
  ClientConn channel = grpc::CreateCustomChannel(address, option.credentials, args);
  // Creating the channel does not connect it; this call starts the connection and blocks until it
  // is ready or the deadline passes. A refused port or failed handshake therefore also ends in the
  // deadline error.
  if (!channel->WaitForConnected(deadline)) return Fail("context deadline exceeded");
  return channel;
}

class RPCConnection : public Connections {
 public:
  explicit RPCConnection(DialSettings settings) : settings_(settings) {}

  ~RPCConnection() override {
    stop_.Stop();
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
    {
      std::unique_lock lock(mutex_);
      // The map is emptied under the lock and the entries retired after it, since a probe being
      // joined may need the lock to finish its own DisConnection.
      entries.swap(connections_);
    }
    for (auto& [name, entry] : entries) Retire(*entry);
    std::lock_guard lock(retiredMu_);
    retired_.clear();  // joins probes that disconnected themselves
  }

  Result<ClientConn> BuildConnection(const std::string& name, const Address& addr,
                                     HeartbeatProbe probe, const TLSConfOptions& tls) override {
    return DialConnection(name, addr, std::move(probe), tls);
  }

  void DisConnection(const std::string& name) override {
    std::shared_ptr<Entry> entry;
    {
      std::unique_lock lock(mutex_);
      auto it = connections_.find(name);
      if (it == connections_.end()) return;
      entry = std::move(it->second);
      connections_.erase(it);
    }
    // Returns once the probe has ended, unless the caller is that probe.
    Retire(*entry);
  }

  ClientConn GetConnection(const std::string& name) override {
    std::shared_lock lock(mutex_);
    auto it = connections_.find(name);
    // The caller gets a shared reference that stays valid after the entry is dropped. The
    // channel's current state is not checked.
    return it == connections_.end() ? nullptr : it->second->conn;
  }

  Result<ClientConn> LazyGetConnection(const std::string& name, const Address& addr,
                                       const TLSConfOptions& tls, bool retry) override {
    if (ClientConn pooled = GetConnection(name)) return pooled;
    auto& log = logger::GetLogger();
    // This error is returned if maxRetries is 0 or less and the loop never runs.
    Result<ClientConn> conn = Fail("no dial attempt made");
    if (!retry) {
      conn = DialConnection(name, addr, nullptr, tls);
    } else {
      for (int attempt = 1; attempt <= settings_.maxRetries; ++attempt) {
        conn = DialConnection(name, addr, nullptr, tls);
        if (conn) break;
        log.Errorf("failed to dial connection to dstID: %s for %d times, err: %s", name, attempt,
                   conn.error());
        // Waits between attempts, and returns true at once when the pool is being destroyed, which
        // ends the loop early.
        if (stop_.WaitFor(settings_.retryPause)) break;
      }
      if (!conn) {
        log.Errorf(
            "failed to dial connection to dstID: %s, error: try %d times that have reached max "
            "try times",
            name, settings_.maxRetries);
      }
    }
    if (!conn) log.Errorf("failed to dial connection to %s, error: %s", name, conn.error());
    return conn;
  }

  Result<ClientConn> QuickDialConnection(const Address& addr, const TLSConfOptions& tls) override {
    return NewClientConnection(std::chrono::system_clock::now() + settings_.quickDialTimeout,
                               Target(addr), tls);
  }

 private:
  // A pooled connection with its probe. The thread is declared last, so on destruction it is
  // joined before the signal and the channel go. It stays empty when no probe was given.
  struct Entry {
    ClientConn conn;
    concurrency::StopSignal stop;
    std::jthread probe;
  };

  Result<ClientConn> DialConnection(const std::string& name, const Address& addr,
                                    HeartbeatProbe probe, const TLSConfOptions& tls) {
    // The dial runs without the lock, as it may take the whole dialTimeout. If it fails, an entry
    // already stored under the name stays as it was.
    auto conn = NewClientConnection(std::chrono::system_clock::now() + settings_.dialTimeout,
                                    Target(addr), tls);
    if (!conn) return conn;
    auto entry = std::make_shared<Entry>();
    entry->conn = *conn;
    std::shared_ptr<Entry> replaced;
    {
      std::unique_lock lock(mutex_);
      // Yields null when the name was not in the map yet.
      replaced = std::exchange(connections_[name], entry);
      // Started once the entry is in place, so that the probe may already drop it; under the
      // lock, so that a concurrent DisConnection sees the thread.
      if (probe) {
        entry->probe = std::jthread(
            [probe = std::move(probe), c = *conn, stop = entry->stop] { probe(c, stop); });
      }
    }
    // The replaced entry would otherwise keep its probe running on a connection nobody uses.
    if (replaced) Retire(*replaced);
    return conn;
  }

  // Ends an entry that left the map: closes its stop signal and waits for its probe.
  void Retire(Entry& entry) {
    // The probe holds a copy of this signal and is expected to return once it closes; the join
    // below waits for that.
    entry.stop.Stop();
    entry.conn.reset();
    if (!entry.probe.joinable()) return;
    if (entry.probe.get_id() == std::this_thread::get_id()) {
      // A probe that disconnects its own entry cannot wait for itself; the pool joins it later.
      std::lock_guard lock(retiredMu_);
      // Left in the entry, the thread would be joined by the entry's destructor, which may run on
      // this very thread.
      retired_.push_back(std::move(entry.probe));
      return;
    }
    entry.probe.join();
  }

  const DialSettings settings_;
  concurrency::StopSignal stop_;  // ends retry pauses when the pool goes away
  // Guards connections_. Lookups share it; inserting and erasing take it exclusively.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> connections_;
  std::mutex retiredMu_;
  std::vector<std::jthread> retired_;
};

}  // namespace

std::unique_ptr<Connections> NewConnections(DialSettings settings) {
  return std::make_unique<RPCConnection>(settings);
}

Result<ClientConn> NewClientConnection(std::chrono::system_clock::time_point deadline,
                                       const std::string& address, const TLSConfOptions& tls) {
  auto option = TransportCredentials(tls);
  // Unusable TLS settings fail here, before a channel exists, and not at the deadline.
  if (!option) return Fail(std::move(option).error());
  return Dial(deadline, address, *option);
}

Result<ClientConn> NewClientConnection(std::chrono::system_clock::time_point deadline,
                                       const std::string& address, const TLSConfOptions& tls,
                                       const std::function<bool()>& cancelled) {
  if (!cancelled) return NewClientConnection(deadline, address, tls);
  auto option = TransportCredentials(tls);
  if (!option) return Fail(std::move(option).error());
  grpc::ChannelArguments args;
  option->ApplyTo(args);
  ClientConn channel = grpc::CreateCustomChannel(address, option->credentials, args);
  // Upper limit on how long a cancellation can go unnoticed while waiting.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    if (cancelled()) return Fail("context canceled");
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return Fail("context deadline exceeded");
    // The wait is cut to the time left. With a deadline 250 ms away the slices are 100, 100 and
    // about 50 ms, and the next pass reports the deadline.
    if (channel->WaitForConnected(std::min(deadline, now + kSlice))) return channel;
  }
}

}  // namespace taskweave::common::grpcconn
