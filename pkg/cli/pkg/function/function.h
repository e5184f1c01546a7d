// The deploy map: a function described as a flat table of text keys and values, sent as the
// form fields of the admin service's function create and update requests. NewDeployMap picks
// the handler builder of the function kind, seeds the table and applies sixteen options in a
// fixed order; layer references ("name:version") are resolved to layer version URNs through
// the signed admin client. Also the composite function name, the function query record, and
// the admin's function reply as the library reads it. Every call may run from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/pkg/serviceyaml/serviceyaml.h"
#include "pkg/common/adminhttputil/client.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::cli::pkg::function {

inline constexpr std::string_view kTwJsonPackage = "function";

using DeployMap = std::map<std::string, std::string>;
using Option = std::function<Status(DeployMap&)>;
using serviceyaml::FunctionConfig;

// Where layer references are resolved: an admin client and the host its URLs start with. No
// client: the process's signed client and its settings' admin host, taken when a reference is
// resolved.
struct LayerSource {
  common::adminhttputil::Client* client = nullptr;
  std::string adminHost;
};

class BuildHandlerMap {
 public:
  virtual ~BuildHandlerMap() = default;
  virtual std::map<std::string, std::string> extendedHandler(const FunctionConfig& c) const = 0;
  virtual std::map<std::string, std::int64_t> extendedTimeout(const FunctionConfig& c) const = 0;
  virtual std::string handler() const = 0;
  virtual std::map<std::string, std::string> hookHandler(const FunctionConfig& c) const = 0;
};

// The builder of a kind ("faas", "vqlib", "custom", "posix-runtime-custom"), or none.
std::unique_ptr<BuildHandlerMap> getBuilder(std::string_view kind, std::string_view runtime);

Result<DeployMap> NewDeployMap(const std::string& name, std::string_view kind,
                               const std::string& revisionID, const FunctionConfig& config,
                               const LayerSource& layers = {});
Result<DeployMap> newMap(const std::string& name, const std::string& handler,
                         const std::vector<Option>& options);

Option RevisionID(std::string id);
Option Description(std::string text);
Option Runtime(std::string runtime);
Option Memory(double v);
Option Timeout(double v);
Option Environment(std::map<std::string, std::string> env);
Option Layers(std::vector<std::string> refs, LayerSource source);
Option MinInstance(std::optional<double> v);
Option MaxInstance(std::optional<double> v);
Option ConcurrentNum(std::optional<double> v);
Option CustomResources(std::map<std::string, double> resources);
// Writes "cpu": it is given the CPU amount.
Option PoolType(double cpu);
Option HookHandler(std::map<std::string, std::string> handlers);
Option ExtendedHandler(std::map<std::string, std::string> handlers);
Option ExtendedTimeout(std::map<std::string, std::int64_t> timeouts);
Option StorageType(std::string storageType, std::string codePath);

// Removes the entries whose value is empty.
std::map<std::string, std::string>& cleanMap(std::map<std::string, std::string>& m);

// The layer version URNs of the references, in order; the first failure alone.
Result<std::vector<std::string>> getLayerURNs(const std::vector<std::string>& refs,
                                              const LayerSource& source);
struct LayerReference {
  std::string name;
  std::int64_t version = 0;
};
Result<LayerReference> getLayerNameAndVersionFromReferenceLayer(std::string_view ref);

struct QueryInfo {
  std::string Service;
  std::string FunctionName;
  std::string Qualifier;
};
QueryInfo GenerateQueryInfo(std::string service, std::string functionName);

// A coded error with code 4115 (the function does not exist).
bool IsFunctionNotExistsError(const std::optional<Error>& err);

// "0<sep><service><sep><name>", or the name when the service is empty.
std::string ComplexFuncName(std::string_view service, std::string_view name);

// The predefined error no operation here returns.
const Error& ErrFunctionUpdating();

// The admin's function reply as the library reads it.
struct Function {
  std::string Name;
  std::string Description;
  std::string ID;
  std::map<std::string, std::string> Environment;
  std::string Created;
  std::string LastModified;
  common::jsoncodec::Int Memory = 0;
  std::string Runtime;
  std::string VersionDesc;
  std::string VersionNumber;
  common::jsoncodec::Int Timeout = 0;
  std::string FunctionURN;
  std::vector<std::string> Layers;
  std::string Handler;
  std::string CodeSha256;
  std::int32_t CodeSize = 0;
  std::string RevisionID;
  common::jsoncodec::Int MinInstance = 0;
  common::jsoncodec::Int MaxInstance = 0;
  common::jsoncodec::Int ConcurrentNum = 0;
  std::string DownloadURL;
  std::string Status;
  std::map<std::string, std::int32_t> CustomResources;
  common::jsoncodec::Int InstanceNum = 0;
};
TW_JSON_RECORD(Function, Field("name", &Function::Name),
               Field("description", &Function::Description), Field("id", &Function::ID, kOmitEmpty),
               Field("environment", &Function::Environment, kOmitEmpty),
               Field("Created", &Function::Created, kOmitEmpty),
               Field("LastModified", &Function::LastModified, kOmitEmpty),
               Field("memory", &Function::Memory, kOmitEmpty),
               Field("runtime", &Function::Runtime, kOmitEmpty),
               Field("versionDesc", &Function::VersionDesc, kOmitEmpty),
               Field("versionNumber", &Function::VersionNumber, kOmitEmpty),
               Field("timeout", &Function::Timeout, kOmitEmpty),
               Field("functionUrn", &Function::FunctionURN, kOmitEmpty),
               Field("layers", &Function::Layers, kOmitEmpty),
               Field("handler", &Function::Handler, kOmitEmpty),
               Field("codeSha256", &Function::CodeSha256, kOmitEmpty),
               Field("codeSize", &Function::CodeSize, kOmitEmpty),
               Field("revisionId", &Function::RevisionID, kOmitEmpty),
               Field("minInstance", &Function::MinInstance, kOmitEmpty),
               Field("maxInstance", &Function::MaxInstance, kOmitEmpty),
               Field("concurrentNum", &Function::ConcurrentNum, kOmitEmpty),
               Field("downloadUrl", &Function::DownloadURL, kOmitEmpty),
               Field("status", &Function::Status, kOmitEmpty),
               Field("customResources", &Function::CustomResources, kOmitEmpty),
               Field("instanceNum", &Function::InstanceNum))

struct Response {
  Function Func;
};
TW_JSON_RECORD(Response, Field("function", &Response::Func))

}  // namespace taskweave::cli::pkg::function
