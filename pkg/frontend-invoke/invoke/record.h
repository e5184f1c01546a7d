// Cost records of an invocation and of the activation of its instance. Durations are signed
// nanosecond counts; -1 (not recorded) and -2 (invalid) pass every conversion unchanged.
// A record is filled by one task; reading it concurrently with filling is not supported.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::frontend_invoke::invoke {

inline constexpr std::string_view kIncompleteRecord = "incomplete record";
inline constexpr std::string_view kWrongTimestampPair = "wrong timestamp pair";
inline constexpr int64_t kNotRecorded = -1;
inline constexpr int64_t kInvalid = -2;

// Milliseconds of a nanosecond duration, truncated toward zero; -1 and -2 unchanged.
int64_t ToMills(int64_t nanos);

class Record {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // The zero time means now.
  void StartAt(TimePoint t = TimePoint{});
  void EndAt(TimePoint t = TimePoint{});
  // (end - start) in nanoseconds, or (-1, "incomplete record") / (-2, "wrong timestamp pair").
  Result<int64_t> Cost() const;
  Result<int64_t> CostMills() const;
  // Cost's value also on failure.
  int64_t CostValue() const;
  TimePoint StartTimeStamp{};
  TimePoint EndTimeStamp{};
};

struct FuncInvokeCost {
  std::shared_ptr<Record> record;
  int64_t Invoke = 0;
  int64_t InvokeCost() const { return ToMills(Invoke); }
};

struct ActiveCost {
  std::shared_ptr<Record> record;
  int64_t GetPod = 0;
  int64_t SpecifyPod = 0;
  int64_t DeployFunction = 0;
  int64_t DeployLayers = 0;
  int64_t StartFunction = 0;
  int64_t DescribePod = 0;
  int64_t GetPodCost() const { return ToMills(GetPod); }
  int64_t SpecifyPodCost() const { return ToMills(SpecifyPod); }
  int64_t DeployFunctionCost() const { return ToMills(DeployFunction); }
  int64_t DeployLayersCost() const { return ToMills(DeployLayers); }
  int64_t StartFunctionCost() const { return ToMills(StartFunction); }
  int64_t DescribePodCost() const { return ToMills(DescribePod); }
  // Copies the six stage durations, not the record.
  void CopyFrom(const ActiveCost& other);
};

// The worker's "X-Executed-Duration": "" and "-2" → -2, "-1" → -1, else a Go duration text;
// an unparsable one logs "wrong worker exec duration %s" and gives -2.
FuncInvokeCost StrToFuncInvokeCost(std::string_view text);

}  // namespace taskweave::frontend_invoke::invoke
