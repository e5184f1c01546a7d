// A fake function bus for frontend tests: serves BusService.DiscoverFrontend on 127.0.0.1,
// dials the frontend back and opens MessageStream on it, sends heartbeats, and answers every
// invokeReq with a scripted acceptance and notification and every killReq with a scripted
// reply (a killRsp of code 0 by default). Optionally serves and dials TLS.
// All calls are safe from any thread; the destructor closes the streams and stops the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
#include "runtime_rpc.pb.h"

namespace taskweave::test::support::fakebus {

using runtime_rpc::StreamingMessage;

// What the bus answers to one invokeReq.
struct Answer {
  bool accept = true;  // false: no acceptance at all (the caller keeps waiting)
  int acceptCode = 0;  // the invokeRsp code
  std::string acceptMessage;
  bool notify = true;  // send a notifyReq for the request after (or before) the acceptance
  bool notifyFirst = false;
  int notifyCode = 0;
  std::string notifyMessage = "ok";
  // Answer with this body instead of an invokeRsp (a killRsp, say).
  bool answerWithKill = false;
};

// What the bus answers to one killReq.
struct KillAnswer {
  bool answer = true;      // false: no reply at all
  bool wrongType = false;  // reply with an invokeRsp instead of a killRsp
  int code = 0;
  std::string message;
};

// What the bus answers to a QueryInstance: a reply, or (fail) a gRPC error.
struct InstanceAnswer {
  bool fail = false;
  int code = 0;
  std::string message;
  std::string status;
};

struct TlsFiles {
  std::string caFile;    // trusted roots of both ends
  std::string certFile;  // PEM certificate of the bus (server and client)
  std::string keyFile;   // plain PEM key
};

struct Options {
  std::optional<TlsFiles> tls;
  // Whether a successful DiscoverFrontend opens a stream to the frontend.
  bool connectBack = true;
  // The first this many DiscoverFrontend calls fail with UNAVAILABLE.
  int failDiscoveries = 0;
  // Answer of an invokeReq; default: accepted and notified with "ok".
  std::function<Answer(const StreamingMessage& request)> script;
  // Answer of a killReq; default: a killRsp of code 0.
  std::function<KillAnswer(const StreamingMessage& request)> killScript;
  // Answer of a QueryInstance by instance id; unset: the method is not implemented.
  std::function<InstanceAnswer(const std::string& instanceID)> queryInstance;
};

class FakeBus {
 public:
  static Result<std::unique_ptr<FakeBus>> Start(Options options = {});
  ~FakeBus();
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"

  // DiscoverFrontend calls received (failed ones included), and their peers' addresses.
  int Discoveries() const;
  std::vector<std::string> DiscoveryPeers() const;
  std::vector<std::string> DiscoveryTargets() const;  // "ip:port" of each request
  // Streams opened to the frontend so far.
  int StreamsOpened() const;
  // Waits until at least n streams were opened (and the last is ready).
  bool WaitStreams(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // On the current stream: sends a heartbeatReq with the id and waits for its heartbeatRsp.
  bool Heartbeat(const std::string& messageID,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends any message on the current stream.
  bool SendRaw(const StreamingMessage& message);
  // Waits for a message of the body case with the id on any stream.
  std::optional<StreamingMessage> WaitReceived(
      const std::string& messageID, int bodyCase,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Half-closes the current stream (the frontend sees the end of the stream).
  void CloseCurrent();
  // Opens one more stream to the last discovered frontend (a reconnection of the bus).
  bool OpenStream();
  // Messages received of the body case.
  int ReceivedCount(int bodyCase) const;
  // The killReq bodies received, in arrival order.
  std::vector<StreamingMessage> Kills() const;

  struct Impl;

 private:
  explicit FakeBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::test::support::fakebus
