// The per-function scale check shared by the instance managers and the create route: a
// process-wide table counting the ordinary (not reserved) instances admitted and not yet counted
// down; reserved instances are represented by the function's minimum scale.
#pragma once

#include <cstdint>

#include "pkg/common/metadata/function_key.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"

namespace taskweave::worker_manager::instancemanager::insmgrutils {

using common::metadata::FunctionKey;

// Admits one more ordinary instance of the function (false) or refuses (true, the limit is
// reached): admitted while minimumScale + count < maximumScale. The first check of a function
// creates its entry with the count 0.
bool ReachMaxScaleCheck(const FunctionKey& key, const apis::faasfunction::AutoScalerConfig& cfg);
// Counts one ordinary instance down (no floor at 0); logs when the function has no entry.
void DecreaseOrdinaryInstanceNum(const FunctionKey& key);
// Forgets the function: its next check starts from 0.
void DeleteScaleCheck(const FunctionKey& key);
// The function's count into out; false when the function has no entry.
bool OrdinaryInstanceNum(const FunctionKey& key, std::int64_t& out);

}  // namespace taskweave::worker_manager::instancemanager::insmgrutils
