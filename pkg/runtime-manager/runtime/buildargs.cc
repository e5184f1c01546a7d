/*
 * Turns a start request, the two ports and the settings into the argument list of a language
 * runtime. GetBuildArgs searches a static table for a key contained in the version text and hands
 * back a shared builder, whose GetArgs then assembles the list. A builder that cannot form a
 * command line returns an empty list, so callers have to check for that before starting a process.
 * Addresses, path cleaning and the job ID come from utils, and useNewRuntimePath switches the file
 * layout for Java, Node.js, Python and Go.
 */
#include "pkg/runtime-manager/runtime/buildargs.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "pkg/common/logger/log.h"
#include "pkg/runtime-manager/utils/utils.h"

namespace taskweave::runtime_manager::runtime {

namespace logger = common::logger;

namespace {

// Maps an unset variable to an empty string, so callers cannot tell unset from set but empty.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Returns a reference to one static vector. GetArgs takes begin() and end() from two separate
// calls, which is valid only because both refer to the same object.
const std::vector<std::string>& DefaultJvmOptions() {
  static const std::vector<std::string> opts = {"-XX:InitialRAMPercentage=25.0",
                                                "-XX:MaxRAMPercentage=80.0", "-XX:+UseSerialGC",
                                                "-XX:-TieredCompilation"};
  return opts;
}

// Builds JVM options, class path, main class and program arguments, in that order. The java
// launcher passes whatever follows the main class to the program, so options must be added before
// it.
class JavaArgs final : public BuildArgs {
 public:
  std::vector<std::string> GetArgs(int32_t rpcPort, int32_t grpcPort, const StartRequest* r,
                                   const Settings& s) const override {
    if (r == nullptr || !r->HasConf) {
      logger::GetLogger().Errorf("Java get args request error");
      return {};
    }
    const std::vector<std::string> parts = {r->DeployDir, "layer", "func", r->BucketID,
                                            r->ObjectID};
    logger::GetLogger().Infof("RuntimePkgDir_0 = %+v", parts);
    const std::string f = FunctionDir(*r);
    // The new layout takes its class path from runtimeDir, e.g. "/r/java:" plus the function
    // directory for "/r"; the old layout names fixed jars and ignores runtimeDir.
    std::string classPath = s.useNewRuntimePath
                                ? utils::JoinPath({s.runtimeDir, "java"}) + ":" + f
                                : "/home/zduser/runtime/java/log4j-core-2.18.0.jar:"
                                  "/home/zduser/runtime/java/vq-runtime-1.0.0.jar:" +
                                      f;
    std::vector<std::string> out;
    // Only the exact value "DISABLE" suppresses the custom options; an unset TRACE_DISABLE leaves
    // them on. A present but empty list adds nothing.
    const bool custom = s.java8CustomArgs.has_value() && Getenv("TRACE_DISABLE") != "DISABLE";
    if (custom) out = *s.java8CustomArgs;
    out.insert(out.end(), DefaultJvmOptions().begin(), DefaultJvmOptions().end());
    auto addrs = utils::GetRuntimeProcessAddress(rpcPort, grpcPort);
    // Elements of an initializer list are const, so the loop takes each one by value and moves
    // from that copy.
    for (std::string a : {std::string("-cp"), classPath,
                          std::string("-Dlog4j2.configurationFile=file:/home/zduser/runtime/java/"
                                      "log4j2.xml"),
                          std::string("com.tolvane.velquin.runtime.server.RuntimeServer"),
                          addrs.second, r->RuntimeID}) {
      out.push_back(std::move(a));
    }
    return out;
  }
};

// Uses neither the request nor the gRPC port, so a null request is accepted. The two empty strings
// keep the list at four positions.
class NodejsArgs final : public BuildArgs {
 public:
  std::vector<std::string> GetArgs(int32_t rpcPort, int32_t, const StartRequest*,
                                   const Settings& s) const override {
    std::string wrapper = s.useNewRuntimePath ? utils::JoinPath({s.runtimeDir, "nodejs/wrapper.js"})
                                              : "/home/zduser/runtime/wrapper.js";
    return {wrapper, utils::GetPodIP() + ":" + std::to_string(rpcPort), "", ""};
  }
};

class PythonArgs final : public BuildArgs {
 public:
  std::vector<std::string> GetArgs(int32_t rpcPort, int32_t grpcPort, const StartRequest* r,
                                   const Settings& s) const override {
    std::error_code ec;
    std::string deploy = Getenv("DEPLOY_DIR");
    // An unset or empty DEPLOY_DIR falls back to the current directory. The error_code overloads
    // report failure through ec, which ends in a warning and an empty list.
    std::filesystem::path abs =
        deploy.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(deploy, ec);
    if (ec) {
      logger::GetLogger().Warnf("failed to get absolute path: %s", ec.message());
      return {};
    }
    // std::filesystem::absolute does not have to resolve dot segments, so "/deploy/x/../dir" is
    // reduced to "/deploy/dir" here.
    const std::string d = utils::CleanPath(abs.string());
    auto addrs = utils::GetRuntimeProcessAddress(rpcPort, grpcPort);
    const std::string id = r != nullptr ? r->RuntimeID : "";
    if (s.useNewRuntimePath) {
      return {utils::JoinPath({s.runtimeDir, "python/fnruntime/server.py"}), addrs.first,
              addrs.second, d, id};
    }
    // The old layout joins by plain concatenation without cleaning the path. "-u" is an
    // interpreter option and has to stand before the script.
    return {"-u", s.runtimeDir + "/runtime/server.py", addrs.first, addrs.second, d, id};
  }
};

// Passes everything as flags. The job ID is cut from TraceID, not read from JobID:
// "abc-42-trace-x" gives "-jobId=42", and a null request gives "-jobId=job".
class CppArgs final : public BuildArgs {
 public:
  std::vector<std::string> GetArgs(int32_t rpcPort, int32_t grpcPort, const StartRequest* r,
                                   const Settings& s) const override {
    auto addrs = utils::GetRuntimeProcessAddress(rpcPort, grpcPort);
    const std::string id = r != nullptr ? r->RuntimeID : "";
    const std::string trace = r != nullptr ? r->TraceID : "";
    return {"-runtimeId=" + id,
            "-logLevel=" + s.logLevel,
            "-rpcAddress=" + addrs.first,
            "-grpcAddress=" + addrs.second,
            "-jobId=" + utils::GetJobIDFromTraceID(trace),
            "-runtimeConfigPath=" + utils::JoinPath({s.runtimeDir, "config", "runtime.json"})};
  }
};

// Gets the gRPC address but no RPC address; the log and configuration paths are added just for the
// new layout.
class GoArgs final : public BuildArgs {
 public:
  std::vector<std::string> GetArgs(int32_t rpcPort, int32_t grpcPort, const StartRequest* r,
                                   const Settings& s) const override {
    auto addrs = utils::GetRuntimeProcessAddress(rpcPort, grpcPort);
    std::vector<std::string> out = {"-runtimeId=" + (r != nullptr ? r->RuntimeID : ""),
                                    "-logLevel=" + s.logLevel, "-grpcAddress=" + addrs.second};
    if (s.useNewRuntimePath) {
      out.push_back("-logPath=" + utils::JoinPath({s.runtimeDir, "log"}));
      out.push_back("-runtimeConfigPath=" +
                    utils::JoinPath({s.runtimeDir, "go/config/runtime.json"}));
    }
    return out;
  }
};

class PosixCustomArgs final : public BuildArgs {
 public:
  std::vector<std::string> GetArgs(int32_t, int32_t, const StartRequest* r,
                                   const Settings&) const override {
    if (r == nullptr) return {};
    // The entry file is the program's directory: metadata must not point it elsewhere.
    if (!ValidEntryFile(r->EntryFile)) {
      logger::GetLogger().Errorf("invalid entry file: %s", r->EntryFile);
      return {};
    }
    // The entry file is used as a directory, so "/code" yields "/code/bootstrap".
    return {r->EntryFile + "/bootstrap"};
  }
};

// Owns nothing: key and builder must refer to storage that outlives the table.
struct Entry {
  std::string_view key;
  const BuildArgs* builder;
};

// The builders are function-local statics, so pointers handed out stay valid until program exit
// and must not be deleted. Row order matters because the first match wins.
const std::vector<Entry>& Table() {
  static const JavaArgs java;
  static const NodejsArgs nodejs;
  static const PythonArgs python;
  static const CppArgs cpp;
  static const GoArgs go;
  static const PosixCustomArgs posix;
  static const std::vector<Entry> table = {{"java", &java},     {"nodejs", &nodejs},
                                           {"python", &python}, {"cpp", &cpp},
                                           {"go", &go},         {kPosixCustomRuntime, &posix}};
  return table;
}

}  // namespace

Result<const BuildArgs*> GetBuildArgs(std::string_view version) {
  // "gojava" contains two keys and gets the Java builder, as that row precedes "go".
  for (const auto& e : Table()) {
    if (version.find(e.key) != std::string_view::npos) return e.builder;
  }
  logger::GetLogger().Errorf("the %s BuildArgs do not exist", version);
  return Fail("the BuildArgs do not exist");
}

std::string GetLanguage(std::string_view version) {
  std::string lang(version);
  // There is no break, so a later word replaces an earlier one: "gojava" first sets "go", then
  // "java".
  for (std::string_view word : {"cpp", "go", "java", "nodejs", "python"}) {
    if (version.find(word) != std::string_view::npos) lang = word;
  }
  return lang;
}

// JoinPath drops empty elements, so an empty BucketID shortens the result: "/dcache" and "obj"
// give "/dcache/layer/func/obj".
std::string FunctionDir(const StartRequest& r) {
  return utils::JoinPath({r.DeployDir, "layer", "func", r.BucketID, r.ObjectID});
}

bool ValidEntryFile(std::string_view entry) {
  if (entry.empty() || entry[0] != '/') return false;
  std::size_t i = 1;
  // Walks the segments after the leading slash; "/code/../etc" fails at its second one. The bound
  // includes size(), so a trailing slash yields one last empty segment, which is accepted, as are
  // doubled slashes.
  while (i <= entry.size()) {
    std::size_t end = entry.find('/', i);
    if (end == std::string_view::npos) end = entry.size();
    std::string_view seg = entry.substr(i, end - i);
    if (seg == "." || seg == "..") return false;
    i = end + 1;
  }
  // An embedded NUL would end the path early once it is handed to a C interface.
  return entry.find('\0') == std::string_view::npos;
}

}  // namespace taskweave::runtime_manager::runtime
