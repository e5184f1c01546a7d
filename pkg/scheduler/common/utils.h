// Small operations of the schedulers: scheduler-tree keys, random names, bounded retries and
// the dial of a scheduler's gRPC endpoint. All may run concurrently; the retries block their
// caller for as long as their tries and pauses last.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/scheduler/common/sleep.h"

namespace taskweave::scheduler::common {

struct SchedulerInfo {
  std::string name;
  int level = 0;
  friend bool operator==(const SchedulerInfo&, const SchedulerInfo&) = default;
};

// Parses "/zd/scheduler/business/vqk/domain-<level>/<name>": exactly 7 "/"-separated parts
// (only their number is checked), the sixth without a leading "domain-" as a decimal level.
taskweave::Result<SchedulerInfo> ParseSchedulerInfoPathKey(std::string_view key);

// n/2 random bytes (cryptographic source) as lower-case hexadecimal; empty when the source
// fails.
std::string RandomString(int n);
// RandomString(4).
std::string NodeNameSuffix();

// Calls op up to tries times, pausing after every failure (the last one too); the last error,
// or success at the first success. tries <= 0 calls nothing and succeeds.
taskweave::Status ExecWithRetry(const std::function<taskweave::Status()>& op,
                                std::chrono::nanoseconds pause, int tries,
                                const SleepFunc& sleep = RealSleep());
// ExecWithRetry with a 3 s pause; a final failure is only logged.
void RegisterWithRetry(const std::function<taskweave::Status()>& op, int tries,
                       const SleepFunc& sleep = RealSleep());

struct DialRetryOptions {
  int tries = 60;
  std::chrono::nanoseconds pause = std::chrono::seconds(3);
  // The longest wait of one TLS dial for a ready connection.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
  SleepFunc sleep = RealSleep();
  // When set and true, the dial gives up: checked before every attempt, after every pause and
  // while a TLS dial waits, so that a stopping owner is not held for tries x dialTimeout.
  std::function<bool()> cancelled;
};

// Dials a scheduler up to options.tries times, options.pause apart. With TLS on, every dial is
// a TLS dial that waits for a ready connection (an incomplete TLS setting fails the dial, never
// falling back to plain text); without TLS a plain connection is returned at once. A cancelled
// dial fails with "context canceled".
taskweave::Result<taskweave::common::grpcconn::ClientConn> DialConnectionWithRetry(
    const std::string& address, const taskweave::common::tls::MutualTLSConfig& config,
    const DialRetryOptions& options = {});

}  // namespace taskweave::scheduler::common
