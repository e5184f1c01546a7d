/*
 * Builds the task configuration: Init opens the run log, decodes the storage file over a default
 * record, checks the two host addresses and lets ConfCheck replace or bound values that are out of
 * range. The log comes first because ConfCheck reports its decisions to it, and it is then handed
 * to the caller inside the result. GetRedisPassword stands apart from that path and deciphers a
 * password on request, reporting to the general logger instead.
 */
#include "pkg/functionbus/config/config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/files.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/config/config.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::functionbus::config {

namespace logger = taskweave::common::logger;
namespace crypto = taskweave::common::crypto;
namespace jsoncodec = taskweave::common::jsoncodec;

namespace {

constexpr const char* kTaskLogName = "functiontask";
// Seconds added to a positive call_timeout before it is capped, so a configured 1 becomes 5101.
constexpr std::int64_t kCallTimeoutRaise = 5100;
constexpr std::int64_t kMaxCallTimeout = 8640000;
constexpr std::int64_t kDefaultCallTimeout = 6000;
constexpr std::int64_t kMinCallTimeout = 60;
constexpr std::int64_t kDefaultFutureTTL = 900;
constexpr std::int64_t kDefaultExternalFutureTTL = 86400;
constexpr std::int64_t kMaxExternalFutureTTL = 8640000;
constexpr std::int32_t kDefaultMaxWaitFutureCnt = 1000;

// getenv returns null for an unset name, and a std::string must not be built from null, so that
// case becomes the empty text.
std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// When the run log can't be opened there is no file logger to report to, so the reason goes to the
// console as well as to the caller.
Result<logger::FormatLogger> InitTaskLog(const std::string& logConfigPath) {
  auto info = logger::config::GetCoreInfo(logConfigPath);
  if (!info) return Fail(info.error());
  auto log = logger::InitRunLogWithConfig(kTaskLogName, *info);
  if (!log) {
    logger::NewConsoleLogger().Errorf("init logger error: %s", log.error());
    return Fail(log.error());
  }
  return std::move(*log);
}

}  // namespace

// The copy supplies the terminating zero that inet_pton needs and a string_view does not promise.
// Sixteen bytes hold the larger, IPv6 form, so one buffer serves both attempts.
bool IsIPAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Rewrites the record in place and is meant to run once on a freshly decoded one: a second run
// would add the raise again, turning 5101 into 10201. A zero or negative call_timeout becomes 6000
// without the raise, while 9000000 grows to 9005100 and is cut to 8640000.
void ConfCheck(Config& conf, const logger::FormatLogger& log) {
  std::int64_t callTimeout = conf.CallTimeout;
  if (callTimeout > 0) {
    callTimeout += kCallTimeoutRaise;
    if (callTimeout > kMaxCallTimeout) callTimeout = kMaxCallTimeout;
  } else {
    callTimeout = kDefaultCallTimeout;
  }
  if (callTimeout < kMinCallTimeout) {
    log.Infof("invalid call_timeout set to default, CallTimeout: %d, DefaultCallTimeout: %d",
              callTimeout, kMinCallTimeout);
    callTimeout = kMinCallTimeout;
  }
  // The count and the duration are written together so that they agree.
  conf.CallTimeout = callTimeout;
  conf.CallTimeoutDuration = std::chrono::seconds(callTimeout);

  if (conf.FutureTTL <= 0) {
    // The default is logged in nanoseconds, 900000000000, whereas the other branch logs the
    // configured seconds.
    log.Infof("set default future_ttl, DefaultFutureTTL: %d ",
              std::chrono::nanoseconds(std::chrono::seconds(kDefaultFutureTTL)).count());
    conf.FutureTTL = kDefaultFutureTTL;
  } else {
    log.Infof("set future_ttl, FutureTTL: %d", conf.FutureTTL);
  }
  conf.FutureTTLDuration = std::chrono::seconds(conf.FutureTTL);

  // Both ends, 1 and 8640000, are accepted. A value above the range falls back to 86400; it is not
  // cut to the maximum as call_timeout is.
  if (conf.ExternalFutureTTL < 1 || conf.ExternalFutureTTL > kMaxExternalFutureTTL) {
    log.Infof("set external_future_ttl to default value, DefaultExternalFutureTTL: %d",
              kDefaultExternalFutureTTL);
    conf.ExternalFutureTTL = kDefaultExternalFutureTTL;
  } else {
    log.Infof("set external_future_ttL, ExternalFutureTTL: %d", conf.ExternalFutureTTL);
  }

  // Zero is also what an absent key leaves in the record.
  if (conf.MaxWaitFutureCnt <= 0) {
    // The line as the system writes it: a 32-bit count under %s and one operand short.
    log.Info("invalid max_wait_future_cnt set to default, MaxSingleWaitFutureCnt: %!s(int32=" +
             std::to_string(conf.MaxWaitFutureCnt) + "), DefaultMaxSingleWaitFutureCnt: " +
             std::to_string(kDefaultMaxWaitFutureCnt) + " %!d(MISSING)");
    conf.MaxWaitFutureCnt = kDefaultMaxWaitFutureCnt;
  }
}

Result<TaskConfig> Init(const std::string& storageConfigPath, const std::string& logConfigPath,
                        const InitOptions& options) {
  auto log = InitTaskLog(logConfigPath);
  if (!log) return Fail(log.error());

  std::error_code ec;
  // A relative path is resolved against the current directory; the error_code overload reports a
  // failure instead of throwing.
  std::filesystem::path abs = std::filesystem::absolute(storageConfigPath, ec);
  if (ec) return Fail(ec.message());
  auto text = crypto::ReadFile(abs.string());
  if (!text) return Fail(text.error());

  TaskConfig out;
  // Absent keys keep their zero defaults, which ConfCheck later replaces for the durations and the
  // wait count.
  if (auto st = jsoncodec::UnmarshalInto(*text, out.Conf); !st) return Fail(st.error());

  // The two arms have different types, so the result is a temporary std::function, and the const
  // reference keeps it alive until Init returns.
  const auto& getenv = options.getenv ? options.getenv : ProcessEnv;
  out.HostIP = getenv("HOST_IP");
  if (!IsIPAddress(out.HostIP)) return Fail("get HostIP error");
  out.PodIP = getenv("POD_IP");
  if (!IsIPAddress(out.PodIP)) return Fail("get podIP error");

  // Has to precede the next line, which moves the logger away.
  ConfCheck(out.Conf, *log);
  out.Log = std::make_shared<const logger::FormatLogger>(std::move(*log));
  return out;
}

std::string GetRedisPassword(std::string_view cipherText) {
  auto& log = logger::GetLogger();
  std::string key = crypto::GetWorkKey(crypto::kConfigWorkKey);
  if (key.empty()) {
    log.Errorf("failed to get workKey as there is no worker keys in resource file");
    return {};
  }
  auto plain = crypto::Decrypt(cipherText, key);
  // Done before the result is examined, so that the key is cleared on the failure path too.
  taskweave::common::utils::ClearByteMemory(key);
  if (!plain) {
    log.Errorf("failed to decrypt workKey, err: %s", plain.error());
    return {};
  }
  return std::move(*plain);
}

}  // namespace taskweave::functionbus::config
