// FakePeerBus: the inner and core services of another node's bus, in process on 127.0.0.1, for
// tests of the peer bus client. Every call is answered with an empty response (or a chosen
// status) and recorded with its method name and the metadata pairs the caller sent. All calls
// are safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::peerbus {

struct RecordedCall {
  std::string method;
  // Caller metadata, without gRPC's own pairs (those starting with ":" or "grpc-", user-agent).
  std::multimap<std::string, std::string> metadata;
  std::string request;  // the request's text form
};

class FakePeerBus {
 public:
  static Result<std::unique_ptr<FakePeerBus>> Start();
  ~FakePeerBus();
  FakePeerBus(const FakePeerBus&) = delete;
  FakePeerBus& operator=(const FakePeerBus&) = delete;

  std::string Port() const;
  std::vector<RecordedCall> Calls() const;
  // Every call from now on waits this long before it answers.
  void SetDelay(std::chrono::milliseconds delay);
  // Every call from now on fails with this status (0: answer normally).
  void SetFailure(int code, std::string message);
  void Shutdown();

  struct Impl;

 private:
  FakePeerBus() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace taskweave::test::support::peerbus
