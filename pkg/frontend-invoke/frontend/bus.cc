// The "/zd/workers" watch: finds the bus of this node and asks it for its stream.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/types/registrations.h"
#include "pkg/frontend-invoke/frontend/watch.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"

namespace taskweave::frontend_invoke::frontend {

namespace etcd3 = common::etcd3;
using common::logger::GetLogger;

namespace {

// Shared by ProcessFunctionBusEvent and the three-argument AcceptBusPeer. It is never deleted, so
// threads still running at process exit cannot meet a destroyed map.
BusPeers& Peers() {
  static BusPeers* peers = new BusPeers();
  return *peers;
}

}  // namespace

// A second registration under the same key replaces the address, so a bus that moved is no longer
// accepted at its old one.
void BusPeers::File(std::string key, std::string ip) {
  std::unique_lock lock(mu_);
  ipByKey_[std::move(key)] = std::move(ip);
}

void BusPeers::Drop(std::string_view key) {
  std::unique_lock lock(mu_);
  if (auto it = ipByKey_.find(key); it != ipByKey_.end()) ipByKey_.erase(it);
}

// The map is ordered by key, so finding an address means a scan. Two keys may hold the same
// address; dropping one leaves it accepted through the other.
bool BusPeers::Has(std::string_view ip) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, busIP] : ipByKey_)
    if (busIP == ip) return true;
  return false;
}

std::string PeerIP(std::string_view peer) {
  // Newer gRPC writes the brackets of an IPv6 address percent-encoded.
  std::string text(peer);
  for (auto [enc, plain] : {std::pair{"%5B", '['}, {"%5D", ']'}, {"%5b", '['}, {"%5d", ']'}}) {
    // Each pass shortens three characters to one until none are left: "ipv6:%5B::1%5D:4000"
    // becomes "ipv6:[::1]:4000".
    for (std::size_t at; (at = text.find(enc)) != std::string::npos;) text.replace(at, 3, 1, plain);
  }
  std::string_view p = text;
  if (p.starts_with("ipv4:")) {
    p.remove_prefix(5);
    return std::string(p.substr(0, p.rfind(':')));
  }
  if (p.starts_with("ipv6:")) {
    p.remove_prefix(5);
    if (!p.starts_with('[')) return {};
    const std::size_t end = p.find(']');
    if (end == std::string_view::npos) return {};
    // For "[::1]:4000" the closing bracket is at 4, so three characters from position 1 give
    // "::1".
    return std::string(p.substr(1, end - 1));
  }
  return {};
}

bool AcceptBusPeer(const BusPeers& buses, std::string_view peer, bool authenticated,
                   bool tlsEnable) {
  // With TLS on, the certificate alone decides and the address is not looked at.
  if (tlsEnable) return authenticated;
  const std::string ip = PeerIP(peer);
  // Peers without an IP, such as unix sockets, are refused here, so they cannot match a
  // registration filed with an empty address.
  if (ip.empty()) return false;
  return buses.Has(ip);
}

bool AcceptBusPeer(std::string_view peer, bool authenticated, bool tlsEnable) {
  return AcceptBusPeer(Peers(), peer, authenticated, tlsEnable);
}

bool IsFunctionBus(std::string_view key) {
  common::etcdkey::WorkerInstanceKey k;
  if (auto st = k.ParseFrom(key); !st) {
    GetLogger().Errorf("invalid worker instance key: %s",
                       common::etcdkey::AnonymizeTenantCommonEtcdKey(key));
    return false;
  }
  return k.TenantID == "0" && k.Function == "function-task";
}

Status ProcessFunctionBusEvent(const etcd3::Event& ev) {
  return FunctionBusEvent(Peers(), notifybus::Get(), ev);
}

Status FunctionBusEvent(BusPeers& buses, notifybus::Notifier* notifier, const etcd3::Event& ev) {
  auto& log = GetLogger();
  switch (ev.Type) {
    case etcd3::Event::PUT: {
      common::types::InnerInstanceData bus;
      if (auto st = common::jsoncodec::UnmarshalInto(ev.Value, bus); !st) {
        return Fail(common::gofmt::Sprintf("failed to parse the bus event: %#v", EventText(ev)));
      }
      log.Infof("bus %#v was founded", ev.Value);
      // Filed before the bus is notified, since the bus may open its stream at once and
      // AcceptBusPeer must know its address by then.
      buses.File(ev.Key, bus.NodeIP);
      // Without a notifier the address is still filed. The call is asynchronous, so retries to a
      // bus that is down do not hold up later events.
      if (notifier) notifier->DiscoverFrontendAsync(bus.NodeName, bus.NodeIP + ":" + bus.GrpcPort);
      return Ok();
    }
    case etcd3::Event::DELETE:
      buses.Drop(ev.Key);
      log.Infof("function bus %s was removed",
                common::etcdkey::AnonymizeTenantCommonEtcdKey(ev.Key));
      return Ok();
    case etcd3::Event::ERROR:
      log.Warnf("etcd error event: %#v", EventText(ev));
      return Ok();
    default:
      log.Infof("unsupported event: %#v", EventText(ev));
      return Ok();
  }
}

}  // namespace taskweave::frontend_invoke::frontend
