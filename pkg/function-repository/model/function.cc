/*
 * Checks function creation and update bodies in two stages. CheckRules needs no configuration and
 * gathers the declared limits on single fields. Validate takes the configuration and hands
 * references to the request's own members to the shared ValidateFunction, which checks layers,
 * resources and runtime, then fills empty worker parameters and checks their numbers. Because of
 * those references, the defaults end up in the request itself. ValidateFunction stops at the first
 * cause, so the order of its steps decides which message a caller sees.
 */
#include "pkg/function-repository/model/function.h"

#include <string_view>

#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/metadata/rules.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::model {

TW_JSON_DEFINE(FunctionCreateRequest)
TW_JSON_DEFINE(FunctionUpdateRequest)
TW_JSON_DEFINE(FunctionLayer)
TW_JSON_DEFINE(FunctionVersion)
TW_JSON_DEFINE(FunctionGetResponse)
TW_JSON_DEFINE(FunctionListGetResponse)
TW_JSON_DEFINE(FunctionVersionListGetResponse)
TW_JSON_DEFINE(PublishRequest)
TW_JSON_DEFINE(PublishResponse)
TW_JSON_DEFINE(ServiceGetResponse)

namespace {

using common::metadata::RuleChecker;

constexpr std::int64_t kMinCPU = 500;
constexpr std::int64_t kMaxCPU = 4000;
constexpr std::int64_t kMinMemory = 500;
constexpr std::int64_t kMaxMemory = 16000;

// Turns the result of the utils parser into an optional and drops its error, so that the caller
// can name the offending parameter in its own message.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  auto v = utils::ParseDecimal(text);
  if (!v) return std::nullopt;
  return *v;
}

template <class... A>
Status Cause(std::string_view format, const A&... args) {
  // Every cause raised through this helper is a parameter error; the tests expect code 4104 and a
  // closing hint after the text.
  return Fail(errmsg::NewParamError(format, args...).AsError());
}

// The checks both requests share; steps in the order the causes are reported.
struct WorkerParams {
  const std::vector<std::string>& layers;
  std::int64_t cpu;
  std::int64_t memory;
  const std::string& poolType;
  const std::string* runtime;  // null: no runtime check (update)
  // These three are mutable references, unlike the members above, because defaults are written
  // through them into the request.
  std::string& minInstance;
  std::string& maxInstance;
  std::string& concurrentNum;
};

Status ValidateFunction(const config::Configs& cfg, WorkerParams p) {
  // The size is cast to a signed number to match LayerMax. With a limit of 2, two layers pass and
  // three fail; with 0, a single layer fails.
  if (static_cast<std::int64_t>(p.layers.size()) > cfg.Function.LayerMax) {
    return Cause("the number of function reference layers cannot exceed %d", cfg.Function.LayerMax);
  }
  // The custom pool skips both resource ranges, so CPU and memory of 0 pass there. For other
  // pools, an empty name included, the ends count as inside: 500 and 4000 pass for CPU, 499 and
  // 4001 fail.
  if (p.poolType != "custom") {
    if (p.cpu < kMinCPU || p.cpu > kMaxCPU) {
      return Cause("CPU not in in range [%d, %d]", kMinCPU, kMaxCPU);
    }
    if (p.memory < kMinMemory || p.memory > kMaxMemory) {
      return Cause("memory not in in range [%d, %d]", kMinMemory, kMaxMemory);
    }
  }
  if (p.runtime != nullptr) {
    bool known = false;
    // The comparison is exact: "Python3.9" is unknown when only "python3.9" is configured.
    for (const auto& r : cfg.RuntimeType) known = known || r == *p.runtime;
    // The runtime text comes from the request, so it is passed as an argument; a percent sign in
    // it is not read as part of the format.
    if (!known) return Cause("%s", "runtime " + *p.runtime + " is not valid");
  }
  const auto& d = cfg.Function.Default;
  // Filling comes before parsing so that defaults meet the same checks as given values. An empty
  // default stays empty and then fails as not an integer. The filled values remain in the request
  // even when a later check fails.
  if (p.concurrentNum.empty()) p.concurrentNum = d.DefaultConcurrentNum;
  if (p.minInstance.empty()) p.minInstance = d.DefaultMinInstance;
  if (p.maxInstance.empty()) p.maxInstance = d.DefaultMaxInstance;

  const auto minI = ParseDecimal(p.minInstance);
  if (!minI) return Cause("%s must be an integer", "minInstance");
  const auto maxI = ParseDecimal(p.maxInstance);
  if (!maxI) return Cause("%s must be an integer", "maxInstance");
  const auto conc = ParseDecimal(p.concurrentNum);
  if (!conc) return Cause("%s must be an integer", "concurrentNum");

  // Equal values pass, so "+5" with "5" is accepted. Since this comes first, a minimum of 0 with a
  // maximum of -1 is reported here.
  if (*maxI < *minI) {
    return Cause("the value of minInstance %d must be smaller than that of maxInstance %d", *minI,
                 *maxI);
  }
  if (*minI < 0) return Cause("the value of minInstance %d should be bigger than 0", *minI);
  // The upper limits are configured as texts too, so an empty or malformed one fails the request
  // with the name of the setting.
  const auto maxLimit = ParseDecimal(d.MaxInstanceUpperLimit);
  if (!maxLimit) {
    return Cause("%s must be an integer", "configs.FunctionCfg.DefaultCfg.MaxInstanceUpperLimit");
  }
  if (*maxLimit < *maxI) {
    return Cause("the value of maxInstance %d  must be smaller than that of workerInstanceMax %d",
                 *maxI, *maxLimit);
  }
  const auto concLimit = ParseDecimal(d.ConcurrentNumUpperLimit);
  if (!concLimit) {
    return Cause("%s must be an integer", "configs.FunctionCfg.DefaultCfg.ConcurrentNumUpperLimit");
  }
  if (*concLimit < *conc) {
    return Cause(
        "the value of concurrentNum %d  must be smaller than that of workerConcurrentNumMax %d",
        *conc, *concLimit);
  }
  // With a concurrency of 0 this is the check that fails; 1 is the smallest value that passes.
  if (*conc <= 0) return Cause("the value of concurrentNum %d should be bigger than 1 ", *conc);
  return Ok();
}

}  // namespace

Status FunctionCreateRequest::CheckRules() const {
  RuleChecker r;
  // An empty name yields only the required message, not the pattern message as well.
  if (Name.empty()) {
    r.Required("name", false);
  } else {
    r.Custom("name", Name, utils::IsFunctionName(Name), "functionName",
             "function name does not meet the requirements");
  }
  r.Required("runtime", !Runtime.empty());
  r.MaxStringLength("description", Description, 1024);
  r.MaxStringLength("handler", Handler, 64);
  // 0 is also the member's initial value, so a body without a timeout and one that gives 0 are
  // treated alike.
  r.Required("timeout", Timeout != 0);
  return r.Check();
}

Status FunctionCreateRequest::Validate(const config::Configs& cfg) {
  // The braces fill WorkerParams by position. CPU and Memory have the same type, as do the three
  // texts at the end, so a swap would still compile.
  return ValidateFunction(
      cfg, {Layers, CPU, Memory, PoolType, &Runtime, MinInstance, MaxInstance, ConcurrentNum});
}

Status FunctionUpdateRequest::CheckRules() const {
  RuleChecker r;
  r.MaxStringLength("handler", Handler, 64);
  r.MaxStringLength("description", Description, 1024);
  r.Required("timeout", Timeout != 0);
  return r.Check();
}

Status FunctionUpdateRequest::Validate(const config::Configs& cfg) {
  // The null pointer stands where creation passes its runtime; an update body has no such member.
  return ValidateFunction(
      cfg, {Layers, CPU, Memory, PoolType, nullptr, MinInstance, MaxInstance, ConcurrentNum});
}

}  // namespace taskweave::function_repository::model
