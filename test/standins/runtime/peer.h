// The runtime side of the runtime stream, as a stand-in language runtime (and a stand-in job
// driver) serves it: heartbeats are answered at once; a `callReq` is answered with `callRsp` and
// then, unless refused, reported with a `callResultReq` carrying the call's request ID, its
// sender as instance ID and the handler's result; every other request the bus sends gets its
// answer kind with the request's messageID.
//
// Handlers (they decide calls other than the creation's init call, which always succeeds):
// - echo: the arguments' bytes joined are the result;
// - fail: result code 2002;
// - faasscheduler: the faas scheduler's lease requests ("acquire#", "retain#", "release#"). An
//   acquire creates an instance of the function key with a `createReq` on the same stream and
//   answers once the bus has notified that creation (or with 6031 when it failed or the wait
//   ran out). Acquires run on a task of their own, so the stream keeps being read meanwhile.
// - json-reply: an HTTP trigger's answer (see Handler below);
// - call: another function's answer, through the bus (see Handler below); on a task too;
// - exec: the user's program run per call (exec.h); on a task too.
//
// Each stream gets one reader (the gRPC handler thread) and one writer task that drains an outbox
// ordered by due time, so a delayed result never holds up the answers behind it.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/grpc/pb/runtime_rpc_unimplemented.h"
#include "pkg/common/result/result.h"
#include "pkg/worker/runtime/rpc/pb/specialize_unimplemented.h"

namespace taskweave::test::standins::runtime {

// What the stand-in answers. Flags override the environment (see ParseBehaviour).
// kJSONReply answers an HTTP trigger's event with {"statusCode":200,"body":<the event's body>}
// (a plain payload becomes the body as a JSON string).
// kCall takes the JSON {"callee": URN, "argument": TEXT} and answers with the callee's answer
// to TEXT (a failure on the way is result code 2002 with its reason). With a faas scheduler
// (Behaviour::faasScheduler) it leases an instance of the callee from it as the frontend does,
// through the bus on its own stream, invokes the leased instance there and keeps the lease for
// the next call of that callee (renewed once half its span has passed; one lease per call in
// flight, so the faas scheduler shares instances under the callee's "concurrentNum"). Without
// one it creates an instance of the callee for the call and kills it again.
// kExec runs the program given after "--" for each call (exec.h), within the function's
// time-out.
enum class Handler { kEcho, kFail, kFaasScheduler, kJSONReply, kCall, kExec };

// The function key of the faas scheduler system function.
inline constexpr const char* kFaasSchedulerKey = "0/0-system-faasscheduler/$latest";

struct Behaviour {
  Handler handler = Handler::kEcho;
  int callCode = 0;                          // code of every callRsp; non-zero refuses the call
  std::string callMessage;                   // message of every callRsp
  int resultCode = 0;                        // code of every callResultReq
  bool echoResult = true;                    // result message: the arguments' bytes joined
  std::string resultMessage;                 // result message when echoResult is false
  std::chrono::milliseconds resultDelay{0};  // between callRsp and callResultReq
  int resultCount = 1;                       // call results sent per accepted call
  bool resultFirst = false;  // send the call result before the callRsp that accepts the call
  int recoverCode = 0;       // code and message of every recoverRsp
  std::string recoverMessage;
  int checkpointCode = 0;  // code of every checkpointRsp (non-zero: no state in it)
  std::string state;       // the state a checkpoint returns until a recoverReq replaces it
  int initCode = 0;        // InitRuntime answer
  std::string initMessage;
  bool printNotify = false;  // write "notify <requestID> <code> <message>" lines to stdout
  // faasscheduler: how long an acquire waits for its creation to be answered and notified.
  std::chrono::milliseconds createWait{60000};
  // faasscheduler: how long an acquire of a full function waits for a lease to end before it is
  // refused (its time-out may make that wait shorter). Short: a caller that keeps its leases
  // while calls come (the frontend) ends none of them, so a longer wait only holds the call; a
  // caller (by its sender id) that holds every lease of the function is refused at once.
  std::chrono::milliseconds placeWait{3000};
  // faasscheduler: the platform's etcd (host:port), where the stand-in reads each function's
  // "concurrentNum" and "maxInstance" and whether an instance still exists; empty: the
  // defaults (one lease per instance, no bound) and every instance lives.
  std::string etcd;
  // faasscheduler: the worker manager's REST API (host:port); when set, new instances are
  // created there (on pool pods) instead of through the bus.
  std::string workerManager;
  // faasscheduler: the sizes of the worker manager's pools ("CPUxMEMORY,..."), named when a
  // function's size has none.
  std::string poolSizes;
  // exec: the program (an absolute path) and its arguments, and the time-out of each call: the
  // function's, as "FAAS_FUNCTION_TIMEOUT" seconds in the runtime's environment where the
  // platform gives it, else --exec-timeout-ms (which the bootstrap of `local.sh function` sets
  // from the function's time-out), else 60 s.
  std::vector<std::string> execArgv;
  std::chrono::milliseconds execTimeout{60000};
  // call: the instance id of the faas scheduler that leases callees (its function key is the
  // system function's, kFaasSchedulerKey); empty: an instance per call.
  std::string faasScheduler;
};

// Reads the behaviour knobs: flags --call-code, --call-message, --result-code, --result-message,
// --result-delay-ms, --result-count, --result-first, --recover-code, --recover-message,
// --checkpoint-code, --state, --init-code, --init-message, --print-notify, --create-wait-ms,
// --place-wait-ms, --etcd, --worker-manager, --pool-sizes, --exec-timeout-ms, --faas-scheduler,
// each also from the environment as TWRUNTIME_CALL_CODE and so on (flags win), and the handler from
// --handler, else CALL_HANDLER, else echo ("echo", "fail", "faasscheduler", "json-reply", "call"
// or "exec"; another name is an error). Flags take one or two dashes. `extra` receives every
// other -name=value or --name value pair; a word that is not a flag is an error, except after
// "--": those words are the exec handler's program and its arguments (which it needs, and which
// no other handler takes).
Result<Behaviour> ParseBehaviour(int argc, char** argv, std::map<std::string, std::string>& extra);

// Serves MessageStream with the behaviour above. Streams are independent; the service is shared
// by all of them and holds no per-stream state.
class StreamService final : public runtime_rpc::UnimplementedRuntimeRPCServer {
 public:
  explicit StreamService(Behaviour behaviour, std::FILE* notifyOut = stdout);
  ~StreamService() override;

  ::grpc::Status MessageStream(
      ::grpc::ServerContext* context,
      ::grpc::ServerReaderWriter<runtime_rpc::StreamingMessage, runtime_rpc::StreamingMessage>*
          stream) override;

  struct Shared;  // what the streams share: the faas scheduler's leases, notices, tasks

 private:
  const Behaviour behaviour_;
  std::FILE* const notifyOut_;
  std::unique_ptr<Shared> shared_;
};

// Answers InitRuntime with the configured code and message.
class SpecializeService final : public specialize::UnimplementedSpecializeServer {
 public:
  explicit SpecializeService(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

  ::grpc::Status InitRuntime(::grpc::ServerContext* context, const specialize::InitRequest* request,
                             specialize::InitResponse* response) override;

 private:
  const Behaviour behaviour_;
};

}  // namespace taskweave::test::standins::runtime
