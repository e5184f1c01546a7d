/*
 * Turns timestamp pairs and worker duration texts into nanosecond costs, with the negative markers
 * carried in the same integer. CostValue makes the decision, Cost turns its markers into errors,
 * and CostMills scales what Cost returns.
 */
#include "pkg/frontend-invoke/invoke/record.h"

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/logger/log.h"

namespace taskweave::frontend_invoke::invoke {

int64_t ToMills(int64_t nanos) {
  // Without this, dividing -1 or -2 by 1000000 would give 0, which reads as a real zero cost.
  if (nanos == kNotRecorded || nanos == kInvalid) return nanos;
  return nanos / 1000000;
}

void Record::StartAt(TimePoint t) {
  StartTimeStamp = t == TimePoint{} ? std::chrono::system_clock::now() : t;
}
void Record::EndAt(TimePoint t) {
  EndTimeStamp = t == TimePoint{} ? std::chrono::system_clock::now() : t;
}

int64_t Record::CostValue() const {
  // Tested first, since an unset end would otherwise compare as earlier than the start and give
  // -2.
  if (StartTimeStamp == TimePoint{} || EndTimeStamp == TimePoint{}) return kNotRecorded;
  if (StartTimeStamp > EndTimeStamp) return kInvalid;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(EndTimeStamp - StartTimeStamp)
      .count();
}

Result<int64_t> Record::Cost() const {
  const int64_t v = CostValue();
  if (v == kNotRecorded) return Fail(kNotRecorded, std::string(kIncompleteRecord));
  if (v == kInvalid) return Fail(kInvalid, std::string(kWrongTimestampPair));
  return v;
}

Result<int64_t> Record::CostMills() const {
  auto c = Cost();
  if (!c) return c;
  return *c / 1000000;
}

void ActiveCost::CopyFrom(const ActiveCost& other) {
  GetPod = other.GetPod;
  SpecifyPod = other.SpecifyPod;
  DeployFunction = other.DeployFunction;
  DeployLayers = other.DeployLayers;
  StartFunction = other.StartFunction;
  DescribePod = other.DescribePod;
}

FuncInvokeCost StrToFuncInvokeCost(std::string_view text) {
  FuncInvokeCost c;
  // The markers are matched before parsing because a Go duration needs a unit: "-1" would fail to
  // parse and end as -2.
  if (text.empty() || text == "-2") {
    c.Invoke = kInvalid;
  } else if (text == "-1") {
    c.Invoke = kNotRecorded;
  } else if (auto d = common::gofmt::ParseDuration(text); d) {
    c.Invoke = d->count();
  } else {
    common::logger::GetLogger().Errorf("wrong worker exec duration %s", text);
    c.Invoke = kInvalid;
  }
  return c;
}

}  // namespace taskweave::frontend_invoke::invoke
