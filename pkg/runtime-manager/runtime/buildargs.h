// Argument builders of the language runtimes, chosen by the request's Version: the key that
// occurs in it ("java", "nodejs", "python", "cpp", "go", "posix-custom-runtime"). Builders are
// stateless and may run concurrently; they read the runtime manager's own environment
// (POD_IP, TRACE_DISABLE, DEPLOY_DIR) at each call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/runtime-manager/runtime/request.h"

namespace taskweave::runtime_manager::runtime {

class BuildArgs {
 public:
  virtual ~BuildArgs() = default;
  // The argument list (without the program); empty when no command line can be built.
  virtual std::vector<std::string> GetArgs(int32_t rpcPort, int32_t grpcPort,
                                           const StartRequest* request,
                                           const Settings& settings) const = 0;
};

// The builder whose key occurs in version, or "the BuildArgs do not exist" (logged with the
// version).
Result<const BuildArgs*> GetBuildArgs(std::string_view version);

// Of "cpp", "go", "java", "nodejs", "python" the last in this order that occurs in version;
// the version itself when none does.
std::string GetLanguage(std::string_view version);

// The function code directory: DeployDir/layer/func/BucketID/ObjectID.
std::string FunctionDir(const StartRequest& request);

// Whether a custom runtime's entry file is usable as a directory: absolute, no "." or ".."
// segments.
bool ValidEntryFile(std::string_view entryFile);

inline constexpr const char* kPosixCustomRuntime = "posix-custom-runtime";

}  // namespace taskweave::runtime_manager::runtime
