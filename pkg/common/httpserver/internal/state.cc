/*
 * Keeps the registry and lifetime rules of connections, plus two text helpers. Register gives a
 * connection its id and counts it as open; CountClosed and Unregister undo the two halves
 * separately, since an object can outlive its socket. The registry holds plain pointers, which
 * Live turns into counted references under the lock.
 */
#include "pkg/common/httpserver/internal/state.h"

namespace taskweave::common::httpserver::internal {

Connection::Connection(std::shared_ptr<ServerState> state, asio::io_context& context)
    : state_(std::move(state)), context_(context) {}

Connection::~Connection() {
  CountClosed();
  state_->Unregister(id_);
}

bool Connection::TryAddRef() noexcept {
  // A count of zero is never raised again: the destructor is already due, so a new reference would
  // point to a dying object.
  int n = refs_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Connection::ClosePosts() {
  // PostIfOpen posts under the same mutex, so once this returns no further post can slip in.
  std::lock_guard lock(postMu_);
  postsClosed_ = true;
}

void Connection::CountClosed() {
  if (!counted_) return;
  counted_ = false;
  state_->ConnectionClosed();
}

bool ServerState::Register(Connection* c) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  uint64_t id = nextId++;
  c->SetId(id);
  connections.emplace(id, c);
  ++open;
  c->counted_ = true;
  return true;
}

void ServerState::Unregister(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu);
  connections.erase(id);
}

void ServerState::ConnectionClosed() {
  std::lock_guard lock(mu);
  --open;
  cv.notify_all();
}

std::vector<Ref<Connection>> ServerState::Live() {
  std::vector<Ref<Connection>> out;
  std::lock_guard lock(mu);
  out.reserve(connections.size());
  for (auto& [id, c] : connections) {
    // The pointer is still valid here even at count zero, because the destructor must take mu in
    // Unregister before it finishes. Adopt keeps the reference TryAddRef took instead of adding
    // another.
    if (c->TryAddRef()) out.push_back(Ref<Connection>::Adopt(c));
  }
  return out;
}

std::string RemoteText(const TcpSocket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool DecodeSettings(std::string_view text, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      v = 62;
    } else if (c == '_' || c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return false;
    }
    // Old bits shift out at the top; only the low bits not yet written matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Each setting takes 6 bytes, a 16-bit id and a 32-bit value: "AAMAAABk" gives 00 03 00 00 00
  // 64, id 3 with value 100. Empty text passes with no settings.
  return out.size() % 6 == 0;
}

}  // namespace taskweave::common::httpserver::internal
