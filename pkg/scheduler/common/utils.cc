/*
 * Reads a scheduler's name and level out of a path key, makes random hex strings, and runs
 * registration and dialling under a bounded number of tries. Parsing and dialling return their
 * errors, the random strings turn empty on failure, and a failed registration is only logged.
 * Pauses go through the SleepFunc passed in and follow every failed try, the last one included.
 */
#include "pkg/scheduler/common/utils.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"

namespace taskweave::scheduler::common {
namespace {

namespace grpcconn = taskweave::common::grpcconn;
namespace logger = taskweave::common::logger;

// Decimal integer with an optional sign, with the error texts of Go's strconv.Atoi.
taskweave::Result<int> Atoi(std::string_view s) {
  // The sign is taken off by hand because std::from_chars accepts a minus but no plus.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const auto quoted = taskweave::common::gofmt::Sprintf("%q", s);
  if (digits.empty())
    return taskweave::Fail("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  long long value = 0;
  // std::from_chars stops at the first other character, so "12x" would parse as 12. Scanning first
  // also makes a long text with a stray letter a syntax error, not a range error.
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return taskweave::Fail("strconv.Atoi: parsing " + quoted + ": invalid syntax");
    }
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value > INT64_MAX) {
    return taskweave::Fail("strconv.Atoi: parsing " + quoted + ": value out of range");
  }
  if (negative) value = -value;
  // Checked after the sign is applied, so "-2147483648" is accepted and "2147483648" is refused.
  if (value < INT32_MIN || value > INT32_MAX) {
    // Levels are small; a value outside int is refused like an out-of-range text.
    return taskweave::Fail("strconv.Atoi: parsing " + quoted + ": value out of range");
  }
  return static_cast<int>(value);
}

}  // namespace

// Empty parts count, so a leading slash yields one. "/a/b/c/d/domain-2/x" splits into seven parts,
// of which the sixth gives level 2 and the seventh the name "x". A bare number as the sixth part
// works too.
taskweave::Result<SchedulerInfo> ParseSchedulerInfoPathKey(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 7) {
    return taskweave::Fail(
        taskweave::common::gofmt::Sprintf("failed to parse schedulerInfo key %s", key));
  }
  std::string_view level = parts[5];
  if (level.starts_with("domain-")) level.remove_prefix(7);
  auto n = Atoi(level);
  if (!n) return taskweave::Fail(std::move(n).error());
  return SchedulerInfo{std::string(parts[6]), *n};
}

// Two characters come from each random byte, so an odd n is rounded down: 5 gives 4 characters.
// The result is empty when n is below 2 or the random source fails, so callers must allow for
// that.
std::string RandomString(int n) {
  if (n < 2) return {};
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n / 2));
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Four hex digits give 65,536 values, so two nodes can draw the same suffix.
std::string NodeNameSuffix() { return RandomString(4); }

taskweave::Status ExecWithRetry(const std::function<taskweave::Status()>& op,
                                std::chrono::nanoseconds pause, int tries, const SleepFunc& sleep) {
  taskweave::Status last;
  for (int i = 0; i < tries; ++i) {
    last = op();
    if (last) return {};
    // Also runs after the final failure: three failed tries with a 3 second pause take 9 seconds
    // of pauses.
    sleep(pause);
  }
  return last;
}

void RegisterWithRetry(const std::function<taskweave::Status()>& op, int tries,
                       const SleepFunc& sleep) {
  auto st = ExecWithRetry(op, std::chrono::seconds(3), tries, sleep);
  // The caller gets no result; the log line is the sole sign of failure.
  if (!st) {
    logger::GetLogger().Errorf(
        "failed to register to global scheduler, last err: %s, tried times: %d", st.error(), tries);
  }
}

taskweave::Result<grpcconn::ClientConn> DialConnectionWithRetry(
    const std::string& address, const taskweave::common::tls::MutualTLSConfig& config,
    const DialRetryOptions& options) {
  auto& log = logger::GetLogger();
  auto dialOnce = [&]() -> taskweave::Result<grpcconn::ClientConn> {
    if (config.TLSEnable) {
      // Refuses an incomplete TLS setting instead of dialling in plain text.
      auto security = grpcconn::BuildSecurityDialOption(config);
      // An incomplete setting counts as a failed attempt and is retried like any other.
      if (!security) return taskweave::Fail(std::move(security).error());
      // The deadline is computed anew on each attempt, so every try has the full dialTimeout.
      return grpcconn::NewClientConnection(
          std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(options.dialTimeout),
          address, grpcconn::BuildTLSConfOptions(config), options.cancelled);
    }
    if (address.empty()) return taskweave::Fail("grpc: empty target address");
    // gRPC connects lazily: a channel here does not show that the peer can be reached, so an
    // unreachable address surfaces on a later call.
    grpcconn::ClientConn channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    if (!channel) return taskweave::Fail("grpc: failed to create channel to " + address);
    return channel;
  };
  // Returned as it is when tries is below 1.
  taskweave::Result<grpcconn::ClientConn> conn = taskweave::Fail("no dial attempt made");
  const auto cancelled = [&] { return options.cancelled && options.cancelled(); };
  for (int attempt = 1; attempt <= options.tries; ++attempt) {
    // Asked before each attempt but not during a pause, so a cancellation takes effect once the
    // pause ends. An unset callback means never cancelled.
    if (cancelled()) return taskweave::Fail("context canceled");
    conn = dialOnce();
    if (conn) return conn;
    log.Warnf("failed to dial connection to %s for the %dth time, err: %s ", address, attempt,
              conn.error());
    options.sleep(options.pause);
  }
  log.Errorf("failed to dial connection to %s, err: %s, tried times: %d", address, conn.error(),
             options.tries);
  return conn;
}

}  // namespace taskweave::scheduler::common
