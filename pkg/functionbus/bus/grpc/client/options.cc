/*
 * Builds the settings of one call and classifies call errors: getOption starts from the context's
 * time-out and lets the setters overwrite fields, while IsUnavailable turns an error into a status
 * code for its caller.
 */
#include "pkg/functionbus/bus/grpc/client/options.h"

#include "pkg/common/gofmt/forms.h"

namespace taskweave::functionbus::bus::grpc::client {

namespace gofmt = taskweave::common::gofmt;

namespace {
constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kStatusPrefix = "rpc error: code = ";
}  // namespace

std::string AddressText(const Address& addr) { return "{" + addr.IP + " " + addr.Port + "}"; }

OptFunc WithTimeOut(std::chrono::nanoseconds timeOut) {
  return [timeOut](option& o) { o.timeOut = timeOut; };
}
OptFunc WithSrcInstanceID(std::string instanceID) {
  return [id = std::move(instanceID)](option& o) { o.srcInstanceID = id; };
}
OptFunc WithDstInstanceID(std::string instanceID) {
  return [id = std::move(instanceID)](option& o) { o.dstInstanceID = id; };
}
OptFunc WithDstInstanceIDOf(const std::string& instanceID) {
  return [id = &instanceID](option& o) { o.dstInstanceID = *id; };
}
OptFunc WithLazyConnect(std::string ip, std::string port) {
  return [ip = std::move(ip), port = std::move(port)](option& o) { o.addr = Address{ip, port}; };
}

// A loaded task configuration whose time-out is zero or negative is passed over as well, and the
// settings' value is used.
std::chrono::nanoseconds DefaultCallTimeout(const common::BusContext& ctx) {
  if (const auto& task = ctx.TaskConfig(); task && task->Conf.CallTimeoutDuration.count() > 0) {
    return task->Conf.CallTimeoutDuration;
  }
  return ctx.GetSettings().statusWaitTimeout;
}

option getOption(const common::BusContext& ctx, OptFuncs opts) {
  option o;
  o.timeOut = DefaultCallTimeout(ctx);
  // Later setters win: time-outs of 1 s then 2 s leave 2 s. An empty function is skipped, since
  // calling it would throw.
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return o;
}

Error StatusError(int code, std::string_view desc) {
  return Error(code, gofmt::GrpcErrorText(code, desc));
}

Error EndOfStream() { return Error(std::string(kEOF)); }

bool IsEndOfStream(const Error& err) { return !err.Code() && err.Text() == kEOF; }

std::pair<int, bool> IsUnavailable(const Error& err) {
  // Tested first because the end of a stream carries no code and would otherwise give (0, false).
  if (IsEndOfStream(err)) return {14, true};
  const auto code = err.Code();
  // The prefix must open the text, so an error that has a code but other wording gives (0, false).
  if (code && *code != 0 && err.Text().rfind(kStatusPrefix, 0) == 0) return {*code, true};
  return {0, false};
}

std::pair<int, bool> IsUnavailable(const Status& outcome) {
  if (outcome) return {0, false};
  return IsUnavailable(outcome.error());
}

}  // namespace taskweave::functionbus::bus::grpc::client
