// The settings of one outgoing call of the bus (stream requests to runtimes, unary calls to peer
// buses), their setters, and the classification of call errors. Plain values and pure
// functions; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::functionbus::bus::grpc::client {

using Address = taskweave::common::grpcconn::Address;

// "{IP Port}", the %v form of an address.
std::string AddressText(const Address& addr);

struct option {
  std::optional<Address> addr;  // set only by WithLazyConnect
  std::chrono::nanoseconds timeOut{0};
  std::string returnObjID;  // always empty
  std::string srcInstanceID;
  std::string dstInstanceID;
};

using OptFunc = std::function<void(option&)>;
using OptFuncs = std::initializer_list<OptFunc>;

OptFunc WithTimeOut(std::chrono::nanoseconds timeOut);
OptFunc WithSrcInstanceID(std::string instanceID);
OptFunc WithDstInstanceID(std::string instanceID);
// The same without a copy in the setter: `instanceID` must outlive the call given the setter
// (the options are read when the call starts).
OptFunc WithDstInstanceIDOf(const std::string& instanceID);
OptFunc WithLazyConnect(std::string ip, std::string port);

// The call time-out of the context's task configuration (call_timeout), or of its settings when
// no task configuration was loaded.
std::chrono::nanoseconds DefaultCallTimeout(const common::BusContext& ctx);

// The defaults (no address, the call time-out, empty ids) with the setters applied in order.
option getOption(const common::BusContext& ctx, OptFuncs opts);

// Errors of calls. A gRPC status error carries its code and the text
// "rpc error: code = <Name> desc = <desc>"; the end of a stream is the plain error "EOF".
Error StatusError(int code, std::string_view desc);
Error EndOfStream();
bool IsEndOfStream(const Error& err);

// (14, true) for the end of a stream; (code, true) for a gRPC status error with a code other
// than 0; (0, false) for success and every other error.
std::pair<int, bool> IsUnavailable(const Status& outcome);
std::pair<int, bool> IsUnavailable(const Error& err);

}  // namespace taskweave::functionbus::bus::grpc::client
