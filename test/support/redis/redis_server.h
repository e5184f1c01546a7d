// Real redis-server processes for tests and benchmarks: single servers (optionally with a
// password and TLS) and clusters of masters, on 127.0.0.1 with free ports and temporary
// directories, stopped and removed when their objects go away. The children die with the test
// process. A fixture that cannot start its server returns an error; the shared ones fail the
// test binary loudly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
#include "test/support/ports/ports.h"

namespace taskweave::test::support::redis {

using ::taskweave::test::support::ports::FreePort;

// Certificates for TLS tests, made with the openssl tool (P-256 keys, plain PEM).
struct RedisTLSFiles {
  std::string dir;
  std::string caCert;
  std::string serverCert;  // SANs 127.0.0.1 and localhost
  std::string serverKey;
  std::string clientCert;
  std::string clientKey;
  std::string otherCaCert;    // a CA that signed none of these
  std::string wrongNameCert;  // signed by caCert for "elsewhere.invalid" only
  std::string wrongNameKey;
};
Result<RedisTLSFiles> WriteRedisTLSFiles(const std::string& dir);

struct RedisServerOptions {
  std::string password;  // requirepass; empty: none
  // TLS: a TLS port beside the plain one, client certificates required.
  bool tls = false;
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  bool cluster = false;
  std::chrono::milliseconds startTimeout{15000};
};

class RedisServer {
 public:
  static Result<std::unique_ptr<RedisServer>> Create(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  int TlsPort() const { return tlsPort_; }
  int ClusterPort() const { return clusterPort_; }
  // "127.0.0.1:port" of the plain and the TLS listener.
  std::string Addr() const;
  std::string TlsAddr() const;
  const std::string& Password() const { return options_.password; }
  const std::string& Dir() const { return dir_; }

  // Runs redis-cli against the plain port (authenticated); returns its output.
  Result<std::string> Cli(const std::vector<std::string>& args) const;

  // SIGTERM and wait; the directory stays until destruction.
  void Stop();
  // SIGKILL, as a crash.
  void Kill();
  // Starts again on the same ports and directory.
  Status Restart();

 private:
  RedisServer() = default;
  Status Spawn();
  Status WaitReady(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int port_ = 0;
  int tlsPort_ = 0;
  int clusterPort_ = 0;
  RedisServerOptions options_;
  std::string dir_;
};

// A cluster of masters without replicas, made with redis-cli --cluster create and awaited
// until every node reports cluster_state:ok.
class RedisCluster {
 public:
  static Result<std::unique_ptr<RedisCluster>> Create(int masters = 3);

  const std::vector<std::unique_ptr<RedisServer>>& Nodes() const { return nodes_; }
  // The node addresses joined by ",".
  std::string Seeds() const;
  // Time from the first spawn to a healthy cluster.
  std::chrono::milliseconds StartupTime() const { return startup_; }

  // CLUSTER KEYSLOT of a key.
  Result<int> KeySlot(const std::string& key) const;
  // Index of the node serving a slot.
  Result<int> NodeOfSlot(int slot) const;
  Result<std::string> NodeID(int node) const;
  // Moves a slot with its keys to another node and tells every node.
  Status MoveSlot(int slot, int to);
  // Puts a slot into migration towards another node (MIGRATING / IMPORTING) and moves only
  // the given keys: the old owner answers ASK for them.
  Status StartMigration(int slot, int to, const std::vector<std::string>& keys);
  // Ends a migration started above: the slot belongs to `to` everywhere.
  Status FinishMigration(int slot, int to);

 private:
  Status AwaitHealthy(std::chrono::milliseconds timeout) const;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::chrono::milliseconds startup_{0};
};

// The servers shared by every test of one binary: started on first use, stopped by a
// GoogleTest Environment at the end of the run.
RedisServer& SharedRedis();     // password "shared-test-password"
RedisServer& SharedTLSRedis();  // TLS with SharedRedisTLSFiles(), no password
const RedisTLSFiles& SharedRedisTLSFiles();
RedisCluster& SharedRedisCluster();

}  // namespace taskweave::test::support::redis
