// Shared pieces of the benchmarks: latency percentiles as counters, and the direct baseline of
// the invocation benchmarks (callReq on an own stream to a runtime until callRsp and
// callResultReq are back).
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace taskweave::bench {

// Sets the "p50_us" and "p99_us" counters from the samples (sorted in place); none: nothing.
void Percentiles(benchmark::State& state, std::vector<double>& us);

// One iteration per call: a callReq of `function` with the argument `arg` on one stream to the
// runtime at `address` ("ip:port"), until both its callRsp and its callResultReq have arrived;
// sets the percentile counters.
void DirectRuntimeCalls(benchmark::State& state, const std::string& address,
                        const std::string& function, const std::string& arg);

// One stream straight to a runtime, for callers that interleave direct calls with others.
class DirectCaller {
 public:
  explicit DirectCaller(const std::string& address);
  ~DirectCaller();
  // One callReq until its callRsp and callResultReq; its time in microseconds, or a negative
  // value when the stream broke.
  double CallUs(const std::string& function, const std::string& arg);
  // The time of the last call's callRsp in microseconds from its write.
  double LastAcceptUs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::bench
