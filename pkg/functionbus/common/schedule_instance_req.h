// ScheduleInstanceReq: what the bus hands the local scheduler to create (or wake) an instance,
// and what the scheduler hands back to the bus's init call. A plain value; the creation request
// is shared, never copied, between the bus and the scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace core_service {
class CreateRequest;
}  // namespace core_service

namespace taskweave::functionbus::common {

struct ScheduleInstanceReq {
  std::shared_ptr<core_service::CreateRequest> CreateReq;  // what to create
  std::int32_t SourceLevel = 0;  // 0 when the creation starts on this node
  std::string InstanceID;        // chosen by a forwarding scheduler; empty when started here
  bool WakeUp = false;           // wakes a sleeping instance instead of creating one
};

// An answer code (ErrorCode, error_code.h) with its message.
struct CodeMessage {
  std::int32_t Code = 0;
  std::string Message;

  friend bool operator==(const CodeMessage&, const CodeMessage&) = default;
};

}  // namespace taskweave::functionbus::common
