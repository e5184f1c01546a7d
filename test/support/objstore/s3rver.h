// A real S3-compatible server for the object storage tests: s3rver (installed by
// scripts/install-deps.sh into a cache directory outside the tree) started by a small launcher
// on 127.0.0.1 with a free port and a temporary directory, with the only key pair it knows.
// At start the fixture proves that a correctly signed V2 request is accepted (200) and a wrongly
// signed one refused (403). One server per test binary (SharedS3rver).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::objstore {

inline constexpr const char* kS3rverAccessKey = "S3RVER";
inline constexpr const char* kS3rverSecretKey = "S3RVER";

// The install directory: $TASKWEAVE_S3RVER_DIR, else
// ${XDG_CACHE_HOME:-$HOME/.cache}/taskweave/s3rver-3.7.1.
std::string S3rverInstallDir();

class S3rverServer {
 public:
  static Result<std::unique_ptr<S3rverServer>> Create(
      std::chrono::milliseconds startTimeout = std::chrono::seconds(20));
  ~S3rverServer();
  S3rverServer(const S3rverServer&) = delete;
  S3rverServer& operator=(const S3rverServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:port"
  std::string Endpoint() const;
  const std::string& Directory() const { return dir_; }
  void Stop();

 private:
  S3rverServer() = default;
  Status WaitListening(std::chrono::milliseconds timeout);
  Status CheckSignatures() const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// The server shared by every test of one test binary: started on first use, stopped at the end
// of the run. A server that cannot start fails loudly and aborts the binary.
S3rverServer& SharedS3rver();

// A bucket name unique to the running test (lower case, 3..63 characters).
std::string TestBucket();

}  // namespace taskweave::test::support::objstore
