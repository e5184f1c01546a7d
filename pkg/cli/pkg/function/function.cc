/*
 * Turns a function's configuration into the flat map of text fields used to deploy it.
 * NewDeployMap picks a builder by kind, takes the handler and hook tables from it, and wraps each
 * setting in an Option, a closure that writes its key into the map. newMap seeds the defaults,
 * runs the options in order and stops at the first failure. Layer references are resolved to URNs
 * by queries made while the Layers option runs, not when it is created. The remaining functions
 * are small helpers for names and errors.
 */
#include "pkg/cli/pkg/function/function.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pkg/cli/pkg/layer/layer.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/urnutils/urnutils.h"

namespace taskweave::cli::pkg::function {
namespace {

using StringTable = std::map<std::string, std::string>;

// The decimal text of the number's floor.
Result<std::string> IntegerText(double v) {
  const double f = std::floor(v);
  // Converting a double outside the range of long long is undefined, so the limits stay just
  // inside 2^63, about 9.22e18. NaN and infinities fail here too. Within range, 2.7 becomes "2"
  // and -0.5 becomes "-1".
  if (!std::isfinite(f) || f < -9.2e18 || f > 9.2e18) {
    return Fail("the number " + std::to_string(v) + " is out of range");
  }
  return std::to_string(static_cast<long long>(f));
}

// The number is checked when the option runs, not when it is made, so a bad value surfaces as a
// failure of newMap. Assignment through m[key] replaces a default already there.
Option IntegerOption(std::string key, double v) {
  return [key = std::move(key), v](DeployMap& m) -> Status {
    auto text = IntegerText(v);
    if (!text) return Fail(text.error());
    m[key] = std::move(*text);
    return Ok();
  };
}

Option OptionalIntegerOption(std::string key, std::optional<double> v) {
  return [key = std::move(key), v](DeployMap& m) -> Status {
    // An absent value leaves the default from newMap in place, such as "100" for maxInstance,
    // whereas a present 0 is written as "0".
    if (!v) return Ok();
    auto text = IntegerText(*v);
    if (!text) return Fail(text.error());
    m[key] = std::move(*text);
    return Ok();
  };
}

// An empty table writes no key at all. For environment and hookHandler newMap then fills in "{}";
// customResources, extendedHandler and extendedTimeout stay absent.
template <class Table>
Option JSONOption(std::string key, Table table) {
  return [key = std::move(key), table = std::move(table)](DeployMap& m) -> Status {
    if (table.empty()) return Ok();
    auto text = common::jsoncodec::TryMarshal(table);
    if (!text) return Fail(text.error());
    m[key] = std::move(*text);
    return Ok();
  };
}

// All six parameters are strings, so the compiler will not notice a swap; callers must keep this
// order.
StringTable HookTable(std::string init, std::string call, std::string checkpoint,
                      std::string recover, std::string shutdown, std::string signal) {
  return {{"init", std::move(init)},
          {"call", std::move(call)},
          {"checkpoint", std::move(checkpoint)},
          {"recover", std::move(recover)},
          {"shutdown", std::move(shutdown)},
          {"signal", std::move(signal)}};
}

// The deployed handler and hooks are fixed executor entry points chosen by runtime. The user's own
// Handler and Initializer travel in the extended table instead, and the hook handlers in the
// configuration are not read.
class faasBuilder final : public BuildHandlerMap {
 public:
  StringTable extendedHandler(const FunctionConfig& c) const override {
    StringTable m = {{"handler", c.Handler}, {"initializer", c.Initializer}};
    return cleanMap(m);
  }
  std::map<std::string, std::int64_t> extendedTimeout(const FunctionConfig& c) const override {
    // Zero means no initializer timeout was given, and the empty result keeps the key out of the
    // map.
    if (c.InitializerTimeout == 0) return {};
    return {{"initializer", c.InitializerTimeout}};
  }
  std::string handler() const override { return "faasHandler"; }
  StringTable hookHandler(const FunctionConfig& c) const override {
    if (c.Runtime == "python3.8") {
      return HookTable("faas_executor.faasInitHandler", "faas_executor.faasCallHandler",
                       "faas_executor.faasCheckPointHandler", "faas_executor.faasRecoverHandler",
                       "faas_executor.faasShutDownHandler", "faas_executor.faasSignalHandler");
    }
    if (c.Runtime == "java1.8") {
      const std::string p = "com.tolvane.faas.handler.FaaSExecutor.";
      return HookTable(p + "faasInitHandler", p + "faasCallHandler", p + "faasCheckPointHandler",
                       p + "faasRecoverHandler", p + "faasShutDownHandler",
                       p + "faasSignalHandler");
    }
    // A runtime other than the two above yields an empty table rather than an error, so the
    // deployment map ends up with "{}" for its hooks.
    std::fputs("faas: language matching error", stdout);
    std::fflush(stdout);
    return {};
  }
};

// The runtime is stored at construction because handler() receives no configuration. NewDeployMap
// passes the same c.Runtime to getBuilder, which keeps runtime_ in step with the configuration
// given to hookHandler.
class vqlibBuilder final : public BuildHandlerMap {
 public:
  explicit vqlibBuilder(std::string runtime) : runtime_(std::move(runtime)) {}
  StringTable extendedHandler(const FunctionConfig&) const override { return {}; }
  std::map<std::string, std::int64_t> extendedTimeout(const FunctionConfig&) const override {
    return {};
  }
  std::string handler() const override {
    return runtime_ == "cpp11" ? "" : "fusion_computation_handler.fusion_computation_handler";
  }
  StringTable hookHandler(const FunctionConfig& c) const override {
    // For this runtime the hooks are fixed and the configured ones are not read.
    if (c.Runtime == "java1.8") {
      const std::string p = "com.tolvane.vqlib.handler.VqlibExecutor.";
      return HookTable(p + "vqlibInitHandler", p + "vqlibCallHandler", p + "vqlibCheckpointHandler",
                       p + "vqlibRecoverHandler", p + "vqlibShutdownHandler",
                       p + "vqlibSignalHandler");
    }
    // With python3.8 each missing hook takes its default, so cleanMap finds nothing to drop. With
    // cpp11 missing hooks stay empty and are removed: a configuration with only CallHandler
    // "my.call" gives a table with the single entry "call".
    StringTable m = HookTable(getDefaultHandler(c.InitHandler, "vqlib_handler.init"),
                              getDefaultHandler(c.CallHandler, "vqlib_handler.call"),
                              getDefaultHandler(c.CheckpointHandler, "vqlib_handler.checkpoint"),
                              getDefaultHandler(c.RecoverHandler, "vqlib_handler.recover"),
                              getDefaultHandler(c.ShutdownHandler, "vqlib_handler.shutdown"),
                              getDefaultHandler(c.SignalHandler, "vqlib_handler.signal"));
    return cleanMap(m);
  }
  // The value, or the default when it is empty (never with "cpp11").
  std::string getDefaultHandler(const std::string& value, const std::string& def) const {
    if (!value.empty() || runtime_ == "cpp11") return value;
    return def;
  }

 private:
  std::string runtime_;
};

// Hooks come only from the configuration, with no defaults, and empty ones are dropped. The
// handler is stored as an empty text.
class customBuilder final : public BuildHandlerMap {
 public:
  StringTable extendedHandler(const FunctionConfig&) const override { return {}; }
  std::map<std::string, std::int64_t> extendedTimeout(const FunctionConfig&) const override {
    return {};
  }
  std::string handler() const override { return ""; }
  StringTable hookHandler(const FunctionConfig& c) const override {
    StringTable m = HookTable(c.InitHandler, c.CallHandler, c.CheckpointHandler, c.RecoverHandler,
                              c.ShutdownHandler, c.SignalHandler);
    return cleanMap(m);
  }
};

// Supplies nothing of its own: the handler is empty, the hooks become "{}" in newMap, and the
// extended keys stay absent.
class posixCustomBuilder final : public BuildHandlerMap {
 public:
  StringTable extendedHandler(const FunctionConfig&) const override { return {}; }
  std::map<std::string, std::int64_t> extendedTimeout(const FunctionConfig&) const override {
    return {};
  }
  std::string handler() const override { return ""; }
  StringTable hookHandler(const FunctionConfig&) const override { return {}; }
};

}  // namespace

// Matching is exact, and an unknown kind returns null, which the caller must test before use.
std::unique_ptr<BuildHandlerMap> getBuilder(std::string_view kind, std::string_view runtime) {
  if (kind == "faas") return std::make_unique<faasBuilder>();
  if (kind == "vqlib") return std::make_unique<vqlibBuilder>(std::string(runtime));
  if (kind == "custom") return std::make_unique<customBuilder>();
  if (kind == "posix-runtime-custom") return std::make_unique<posixCustomBuilder>();
  return nullptr;
}

Result<DeployMap> NewDeployMap(const std::string& name, std::string_view kind,
                               const std::string& revisionID, const FunctionConfig& c,
                               const LayerSource& layers) {
  auto builder = getBuilder(kind, c.Runtime);
  if (builder == nullptr) return Fail("this kind is not supported");
  const std::string handler = builder->handler();
  auto hooks = builder->hookHandler(c);
  auto extended = builder->extendedHandler(c);
  auto extendedTimeouts = builder->extendedTimeout(c);
  // The order decides which failure is reported: an empty revision id is named before an empty
  // runtime. It also places the layer queries after the cheaper checks on memory, timeout and
  // environment, so a failure there avoids the requests.
  const std::vector<Option> options = {
      RevisionID(revisionID),
      Description(c.Description),
      Runtime(c.Runtime),
      Memory(c.Memory),
      Timeout(c.Timeout),
      Environment(c.Environment),
      Layers(c.Layers, layers),
      MinInstance(c.MinInstance),
      MaxInstance(c.MaxInstance),
      ConcurrentNum(c.ConcurrentNum),
      CustomResources(c.CustomResources),
      PoolType(c.CPU),
      HookHandler(std::move(hooks)),
      ExtendedHandler(std::move(extended)),
      ExtendedTimeout(std::move(extendedTimeouts)),
      StorageType(c.StorageType, c.CodePath),
  };
  return newMap(name, handler, options);
}

Result<DeployMap> newMap(const std::string& name, const std::string& handler,
                         const std::vector<Option>& options) {
  // Defaults go in before the options run so that an option can overwrite them.
  DeployMap m = {{"name", name},
                 {"handler", handler},
                 {"minInstance", "0"},
                 {"maxInstance", "100"},
                 {"concurrentNum", "100"}};
  for (const auto& option : options) {
    if (auto st = option(m); !st) return Fail(st.error());
  }
  // These two keys must exist in the result, yet JSONOption skips empty tables. try_emplace adds
  // "{}" only where no option has written a value.
  m.try_emplace("environment", "{}");
  m.try_emplace("hookHandler", "{}");
  return m;
}

// The id is required: an empty one makes newMap return the failure instead of a map.
Option RevisionID(std::string id) {
  return [id = std::move(id)](DeployMap& m) -> Status {
    if (id.empty()) return Fail("revisionID cannot be empty");
    m["revisionId"] = id;
    return Ok();
  };
}

Option Description(std::string text) {
  return [text = std::move(text)](DeployMap& m) -> Status {
    m["description"] = text;
    return Ok();
  };
}

Option Runtime(std::string runtime) {
  return [runtime = std::move(runtime)](DeployMap& m) -> Status {
    if (runtime.empty()) return Fail("runtime cannot be empty");
    m["runtime"] = runtime;
    return Ok();
  };
}

Option Memory(double v) { return IntegerOption("memory", v); }
Option Timeout(double v) { return IntegerOption("timeout", v); }
Option Environment(std::map<std::string, std::string> env) {
  return JSONOption("environment", std::move(env));
}

// The option holds its own copy of the source, but the client inside is a plain pointer, so a
// client that is set must live until the option has run. Without references no query is made and
// no "layers" key is written.
Option Layers(std::vector<std::string> refs, LayerSource source) {
  return [refs = std::move(refs), source = std::move(source)](DeployMap& m) -> Status {
    if (refs.empty()) return Ok();
    auto urns = getLayerURNs(refs, source);
    if (!urns) return Fail(urns.error());
    auto text = common::jsoncodec::TryMarshal(*urns);
    if (!text) return Fail(text.error());
    m["layers"] = std::move(*text);
    return Ok();
  };
}

Option MinInstance(std::optional<double> v) { return OptionalIntegerOption("minInstance", v); }
Option MaxInstance(std::optional<double> v) { return OptionalIntegerOption("maxInstance", v); }
Option ConcurrentNum(std::optional<double> v) { return OptionalIntegerOption("concurrentNum", v); }
Option CustomResources(std::map<std::string, double> resources) {
  return JSONOption("customResources", std::move(resources));
}
// The value is stored under "cpu", not under a key that matches the function's name.
Option PoolType(double cpu) { return IntegerOption("cpu", cpu); }
Option HookHandler(std::map<std::string, std::string> handlers) {
  return JSONOption("hookHandler", std::move(handlers));
}
Option ExtendedHandler(std::map<std::string, std::string> handlers) {
  return JSONOption("extendedHandler", std::move(handlers));
}
Option ExtendedTimeout(std::map<std::string, std::int64_t> timeouts) {
  return JSONOption("extendedTimeout", std::move(timeouts));
}

// An empty type counts as "s3". The code path is written only for "local"; for "s3" it is ignored,
// and another type leaves both keys unset.
Option StorageType(std::string storageType, std::string codePath) {
  return [storageType = std::move(storageType),
          codePath = std::move(codePath)](DeployMap& m) -> Status {
    if (storageType.empty() || storageType == "s3") {
      m["storageType"] = "s3";
    } else if (storageType == "local") {
      m["storageType"] = "local";
      m["codePath"] = codePath;
    }
    return Ok();
  };
}

// Edits the caller's map in place and returns a reference to it. The builders return their tables
// by value, so their local map is copied out before it goes away.
std::map<std::string, std::string>& cleanMap(std::map<std::string, std::string>& m) {
  std::erase_if(m, [](const auto& kv) { return kv.second.empty(); });
  return m;
}

// Splits at each colon and demands exactly two parts: "base:3" gives name "base" and version 3,
// while "base" and "a:b:3" are refused.
Result<LayerReference> getLayerNameAndVersionFromReferenceLayer(std::string_view ref) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = ref.find(':', start);
    // At the last part colon is npos, which substr takes as the rest of the text.
    parts.push_back(ref.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2) {
    return Fail("the reference layer " + std::string(ref) +
                " is incorrect. It is not layerName:version");
  }
  std::string_view v = parts[1];
  std::int64_t version = 0;
  std::string_view digits = v;
  // std::from_chars does not accept a leading plus, so the sign is taken off here and a minus is
  // applied again after parsing.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  auto [end, ec] =
      std::from_chars(v.data() + (v.size() - digits.size()), v.data() + v.size(), version);
  // Parsing must consume the whole text: "3x" stops at the x and is refused as invalid syntax,
  // while a number too large for 64 bits reports "value out of range".
  if (digits.empty() || ec != std::errc() || end != v.data() + v.size()) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail("strconv.Atoi: parsing \"" + std::string(v) + "\": " + why);
  }
  if (!v.empty() && v[0] == '-') version = -version;
  return LayerReference{std::string(parts[0]), version};
}

// Returns one URN per reference in the same order. The first reference that fails to parse or
// query ends the loop, and the URNs gathered so far are discarded.
Result<std::vector<std::string>> getLayerURNs(const std::vector<std::string>& refs,
                                              const LayerSource& source) {
  common::adminhttputil::Client* client = source.client;
  std::string host = source.adminHost;
  // Client and host are replaced together: without a client, the host given in the source is
  // ignored in favour of the process settings.
  if (client == nullptr) {
    client = &common::adminhttputil::GetInstance();
    host = common::adminhttputil::ProcessSettings().Cli.AdminHost;
  }
  std::vector<std::string> urns;
  urns.reserve(refs.size());
  for (const auto& ref : refs) {
    auto parsed = getLayerNameAndVersionFromReferenceLayer(ref);
    if (!parsed) return Fail(parsed.error());
    // Each reference costs one query, and a repeated reference is queried again.
    auto reply = layer::Query(*client, host, parsed->name, parsed->version);
    if (!reply) return Fail(reply.error());
    urns.push_back(reply->Result.LayerVersionURN);
  }
  return urns;
}

QueryInfo GenerateQueryInfo(std::string service, std::string functionName) {
  return {std::move(service), std::move(functionName), "$latest"};
}

// Decides by the numeric code alone, not by the error text; no error at all gives false.
bool IsFunctionNotExistsError(const std::optional<Error>& err) {
  return err && err->Code() == 4115;
}

// Without a service the name is returned unchanged. Otherwise "svc" and "f" give "0", "svc" and
// "f" joined by the URN separator.
std::string ComplexFuncName(std::string_view service, std::string_view name) {
  if (service.empty()) return std::string(name);
  const std::string& sep = common::urnutils::Separator();
  std::string out = "0";
  out += sep;
  out += service;
  out += sep;
  out += name;
  return out;
}

// One shared error object, built on first call; callers receive a reference to it.
const Error& ErrFunctionUpdating() {
  static const Error e(
      "updating the function status, please wait until the last updation is completed");
  return e;
}

}  // namespace taskweave::cli::pkg::function
