/*
 * Turns numeric gRPC status codes into Go-style text. One bounds-checked table lookup supplies the
 * name, and the two string builders take an empty result from it as the sign to print the number
 * instead.
 */
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/internal.h"

namespace taskweave::common::gofmt {

using internal::AppendInt;

std::string_view GrpcCodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code is the index, so entries must stay in numeric order; 0 to 16 are covered.
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return {};
  return kNames[code];
}

std::string GrpcCodeNameString(int code) {
  std::string_view name = GrpcCodeName(code);
  if (!name.empty()) return std::string(name);
  std::string out = "Code(";
  // The unsigned cast makes -1 print as Code(4294967295).
  AppendInt(out, static_cast<std::uint32_t>(code), 0);
  out.push_back(')');
  return out;
}

std::string GrpcErrorText(int code, std::string_view desc) {
  std::string out = "rpc error: code = ";
  std::string_view name = GrpcCodeName(code);
  if (name.empty()) {
    out += "Code(";
    AppendInt(out, static_cast<std::uint32_t>(code), 0);
    out.push_back(')');
  } else {
    out += name;
  }
  out += " desc = ";
  out.append(desc);
  return out;
}
}  // namespace taskweave::common::gofmt
