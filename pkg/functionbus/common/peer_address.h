// The host of a gRPC peer text ("ipv4:10.0.0.1:5000", "ipv6:[::1]:5000") and the comparison of
// two hosts under which a caller's identity is checked: equal texts, or both loopback (a
// connection to 127.0.0.x leaves from 127.0.0.1, so every loopback address counts as one).
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace taskweave::functionbus::common {

// The host part of a peer text; empty for peers without an IP (unix sockets and the like).
inline std::string PeerHost(std::string_view peer) {
  std::string_view rest;
  if (peer.starts_with("ipv4:")) {
    rest = peer.substr(5);
    const auto colon = rest.rfind(':');
    return std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
  }
  if (peer.starts_with("ipv6:")) {
    rest = peer.substr(5);
    if (rest.starts_with("%5B")) {  // percent-encoded brackets
      const auto end = rest.find("%5D");
      if (end == std::string_view::npos) return {};
      rest = rest.substr(3, end - 3);
    } else if (rest.starts_with('[')) {
      const auto end = rest.find(']');
      if (end == std::string_view::npos) return {};
      rest = rest.substr(1, end - 1);
    }
    if (rest.starts_with("::ffff:") && rest.find('.') != std::string_view::npos) {
      rest = rest.substr(7);  // an IPv4 address mapped into IPv6
    }
    return std::string(rest);
  }
  return {};
}

inline bool IsLoopbackHost(std::string_view host) {
  return host.starts_with("127.") || host == "::1" || host == "localhost";
}

// Whether a caller connecting from host `peer` may claim address `claimed`.
inline bool SameHost(std::string_view claimed, std::string_view peer) {
  if (claimed.empty() || peer.empty()) return false;
  if (claimed == peer) return true;
  return IsLoopbackHost(claimed) && IsLoopbackHost(peer);
}

}  // namespace taskweave::functionbus::common
