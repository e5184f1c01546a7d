// The Redis client of the function bus's state store: one server ("single") or a cluster
// ("cluster", seeds joined by ","), with a password, time-outs, retries and optional TLS.
//
// The client keeps one pipelined connection per server, served by one I/O thread of its own:
// commands from any number of threads are queued on the connection, written in batches and
// matched to their replies in order, so no command holds a lock across I/O or opens a
// connection of its own. A connection that times out is closed and what was pending on it
// fails; failed commands are retried with back-off. In cluster mode the slot map is read with
// CLUSTER SLOTS at start and after every MOVED; ASK is followed with ASKING.
//
// A Client is safe for concurrent use. Close (and destruction) fails whatever is pending with
// "redis: client is closed" and ends the I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/redisclient/reply.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::redisclient {

// The error of a GET (or any command) answered with nil.
inline constexpr std::string_view kNilText = "redis: nil";
inline constexpr std::string_view kClosedText = "redis: client is closed";
inline constexpr std::string_view kServerModeError = "ServerMode is not single or cluster";
bool IsNil(const Error& err);

class Client {
 public:
  virtual ~Client() = default;

  // Any command; an error reply becomes an error with the server's text, a nil reply
  // "redis: nil". Array elements keep their types.
  virtual Result<Reply> Do(std::span<const std::string_view> args) = 0;
  Result<Reply> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // The value of a key; "redis: nil" when it does not exist.
  Result<std::string> Get(std::string_view key);
  // SET, with PX when ttl is positive.
  Status Set(std::string_view key, std::string_view value,
             std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  // The number of keys removed.
  Result<long long> Del(std::initializer_list<std::string_view> keys);
  Status Ping();

  virtual void Close() = 0;
};

// Settings of New; Options change them before the client is made.
struct redisClientOption {
  std::string serverAddr;
  std::string password;  // wiped once the client holds it
  bool enableTLS = false;
  std::chrono::milliseconds dialTimeout{8000};
  std::chrono::milliseconds readTimeout{8000};
  std::chrono::milliseconds writeTimeout{8000};
  std::chrono::milliseconds idleTimeout{300000};
  int maxRetries = 3;
  std::chrono::milliseconds minRetryBackoff{8};
  std::chrono::milliseconds maxRetryBackoff{512};
  int maxRedirects = 3;
  // TLS files (plain PEM). The server certificate is checked against the CA and the host name
  // of the address dialled.
  std::string caFile = "/home/zd/resource/redis-secret/ca.pem";
  std::string certFile = "/home/zd/resource/redis-secret/cert.pem";
  std::string keyFile = "/home/zd/resource/redis-secret/key.pem";
};
using Option = std::function<void(redisClientOption&)>;

Option SetEnableTLS(bool enable);
Option SetTLSFiles(std::string caFile, std::string certFile, std::string keyFile);

// A connected client: PING must succeed (within the client's time-outs and retries), else its
// error is logged as "dialing server error: %s" and returned. Modes are "single" and
// "cluster"; anything else fails with "ServerMode is not single or cluster".
Result<std::unique_ptr<Client>> New(std::string_view serverMode, std::string_view serverAddr,
                                    std::string_view password,
                                    const std::vector<Option>& options = {});

// The seed addresses of a cluster address text: split at every ",", empty parts kept.
std::vector<std::string> ClusterSeeds(std::string_view serverAddr);
// The cluster hash slot of a key (CRC16 of the key or of its {hash tag}, modulo 16384).
int KeySlot(std::string_view key);

}  // namespace taskweave::common::redisclient
