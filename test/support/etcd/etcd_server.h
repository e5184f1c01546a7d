// A real etcd server for tests: started on 127.0.0.1 with free ports and a temporary data
// directory, stopped (and its directory removed) when the object goes away. Optionally with
// TLS (server certificate and client-certificate checking) from files the test provides.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
#include "test/support/ports/ports.h"

namespace taskweave::test::support::etcd {

using ::taskweave::test::support::ports::FreePort;

struct EtcdServerOptions {
  // TLS for clients: all three set turns it on, with client certificates required.
  std::string certFile;
  std::string keyFile;
  std::string trustedCaFile;
  std::chrono::milliseconds startTimeout{15000};
  // More command-line flags, after the fixture's own (e.g. {"--max-txn-ops", "1024"}).
  std::vector<std::string> extraFlags;
  // Where the temporary directory (data and log) is made, e.g. a tmpfs such as "/dev/shm".
  std::string parentDir = "/tmp";
};

class EtcdServer {
 public:
  static Result<std::unique_ptr<EtcdServer>> Create(EtcdServerOptions options = {});
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // "127.0.0.1:port" of the client listener.
  std::string Endpoint() const;
  int ClientPort() const { return clientPort_; }
  bool Tls() const { return tls_; }
  const std::string& DataDir() const { return dir_; }
  // The server's process, for tests that pause it (SIGSTOP/SIGCONT).
  pid_t Pid() const { return pid_; }
  // SIGSTOP, then waits until every thread of the server has stopped (a signalled process may
  // still answer a request or two before it does); false when it did not within 2 s.
  bool Pause() const;
  // SIGCONT.
  bool Resume() const;

  // Runs etcdctl against this server with the given arguments; returns its output.
  Result<std::string> Etcdctl(const std::vector<std::string>& args) const;

  void Stop();
  // Stops the server and starts it again on the same ports and data (its keys survive).
  Status Restart();

 private:
  EtcdServer() = default;
  Status Launch();
  Status WaitHealthy(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int clientPort_ = 0;
  int peerPort_ = 0;
  bool tls_ = false;
  EtcdServerOptions options_;
  std::string dir_;
};

// The server shared by every test of one test binary: started on first use, stopped by a
// GoogleTest Environment at the end of the run. A server that cannot start fails the test and
// aborts the binary loudly.
EtcdServer& SharedEtcd();

// A key prefix unique to the running test: "/test/<suite>/<name>/".
std::string TestPrefix();

}  // namespace taskweave::test::support::etcd
