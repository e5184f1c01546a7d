/*
 * Turns a start request into the options for spawning a runtime process, without starting it.
 * GetExecFile picks the program by language version, GenerateEnvs collects the variables that come
 * from the request and the host, and BuildCmd joins both with the arguments, credentials, working
 * directory and pipes. Layers reach the environment as paths decoded from the request's LayerInfo.
 * The order in which BuildCmd appends variables matters, because DedupEnv lets the last value of a
 * name win.
 */
#include "pkg/runtime-manager/process/command.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "pkg/common/childproc/lookpath.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/logger/logwrap/logwrap.h"
#include "pkg/common/utils/ascii.h"
#include "pkg/runtime-manager/runtime/buildargs.h"
#include "pkg/runtime-manager/utils/utils.h"

namespace taskweave::runtime_manager::process {

namespace logger = common::logger;
namespace childproc = common::childproc;

namespace {

constexpr auto& EqualFold = ::taskweave::common::utils::EqualFoldAscii;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A text shorter than the prefix is simply no match, as substr clamps the length.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A text member by exact key, else by a case-insensitive match.
std::string Member(const nlohmann::json& obj, std::string_view key) {
  // An exact key ends the search; until then the first case-insensitive match is remembered. With
  // "BucketID" and "bucketId" both present, the key "bucketId" gets the latter's value. A missing
  // or non-text member yields an empty string.
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      found = &it.value();
      break;
    }
    if (found == nullptr && EqualFold(it.key(), key)) found = &it.value();
  }
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

struct Layer {
  std::string bucketID;
  std::string objectID;
};

// The layer list carried in LayerInfo: standard base64 of a JSON list.
Result<std::vector<Layer>> DecodeLayers(const std::string& info) {
  // No layers is a normal case: it gives an empty list and a warning, while undecodable data gives
  // an error.
  if (info.empty()) {
    logger::GetLogger().Warnf("layer info is empty");
    return std::vector<Layer>{};
  }
  common::jsoncodec::Bytes raw;
  std::size_t bad = 0;
  if (!common::jsoncodec::DecodeBase64(info, raw, &bad)) {
    return Fail("illegal base64 data at input byte " + std::to_string(bad));
  }
  std::vector<Layer> layers;
  try {
    auto doc = nlohmann::json::parse(raw.begin(), raw.end());
    if (doc.is_null()) return layers;
    // Thrown so that a wrong top-level type takes the same path as a parse error: logged and
    // returned as a failure. A JSON null, handled before, counts as an empty list.
    if (!doc.is_array()) throw std::runtime_error("cannot unmarshal into a list of layers");
    for (const auto& item : doc) {
      // Items that are not objects are skipped, whereas an object without the expected keys still
      // adds a layer with empty IDs.
      if (!item.is_object()) continue;
      layers.push_back({Member(item, "bucketId"), Member(item, "objectId")});
    }
  } catch (const std::exception& e) {
    logger::GetLogger().Errorf("failed to parse layer info: %s", e.what());
    return Fail(std::string(e.what()));
  }
  return layers;
}

// Returns null for an unknown hook, which GenerateEnvs takes as a sign to leave it out.
const char* HookVariable(std::string_view hook) {
  static const std::pair<std::string_view, const char*> table[] = {
      {"init", "INIT_HANDLER"},
      {"call", "CALL_HANDLER"},
      {"checkpoint", "CHECKPOINT_HANDLER"},
      {"recover", "RECOVER_HANDLER"},
      {"shutdown", "SHUTDOWN_HANDLER"},
      {"signal", "SIGNAL_HANDLER"}};
  for (const auto& [k, v] : table) {
    if (k == hook) return v;
  }
  return nullptr;
}

// NODE_VERSION and NODE_PATH of a Node.js runtime.
std::vector<std::string> NodeEnvs(const std::string& version) {
  std::vector<std::string> out;
  // For "nodejs12.13" the cut at the dot gives "nodejs12" and the removal below leaves "12".
  // Without a dot the whole text is kept.
  std::string major = version.substr(0, version.find('.'));
  if (auto at = major.find("nodejs"); at != std::string::npos) major.erase(at, 6);
  out.push_back("NODE_VERSION=" + major);
  // Needs a version of at least 6 characters, or substr throws; BuildCmd calls this only for
  // versions starting with "nodejs". "nodejs12.13" gives "12.13".
  const std::string wanted = version.substr(6);
  const std::string nodePath = Getenv("NODE_PATH");
  std::string match;
  bool found = false;
  std::size_t start = 0;
  // Walks the colon-separated NODE_PATH and takes the first entry that contains the wanted version
  // anywhere in its text. The last entry has no colon after it, so it is examined before the loop
  // ends.
  for (;;) {
    std::size_t end = nodePath.find(':', start);
    std::string entry = nodePath.substr(start, end == std::string::npos ? end : end - start);
    if (entry.find(wanted) != std::string::npos) {
      match = entry;
      found = true;
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (found) {
    out.push_back("NODE_PATH=" + match);
  } else {
    logger::GetLogger().Warnf("NODE_PATH is not set");
  }
  logger::GetLogger().Infof("set env: %+v", out);
  return out;
}

std::string LdEnv(const runtime::StartRequest& r, const runtime::Settings& s) {
  std::string v = "LD_LIBRARY_PATH=" + runtime::FunctionDir(r);
  // Added only when set, because the loader reads an empty element in this list as the current
  // directory. The function's own directory stays in front and is searched first.
  if (const std::string& own = utils::GetLdLibraryPathEnv(); !own.empty()) v += ":" + own;
  v += ":/usr/local/nvidia/lib64/";
  if (s.useNewRuntimePath) {
    v += ":" + utils::JoinPath({s.runtimeDir, "cpp/lib"});
    v += ":" + utils::JoinPath({s.runtimeDir, "cpp/zdlib"});
  }
  return v;
}

}  // namespace

// Any non-empty value switches this on, even "0".
bool BareMetal() { return !Getenv("VQ_BARE_MENTAL").empty(); }

Result<std::string> GetExecFile(std::string_view version, const runtime::Settings& s) {
  const std::string lang = runtime::GetLanguage(version);
  Result<std::string> exe;
  if (lang == "go") {
    exe = s.useNewRuntimePath ? utils::JoinPath({s.runtimeDir, "/go/bin/goruntime"})
                              : s.runtimeDir + "/runtime/goruntime";
  } else if (lang == "cpp") {
    exe = s.useNewRuntimePath ? utils::JoinPath({s.runtimeDir, "/cpp/bin/runtime"})
                              : utils::JoinPath({s.runtimeDir, "/runtime/runtime"});
  } else if (lang == "java") {
    exe = childproc::LookPath("java");
  } else if (lang == "nodejs") {
    exe = childproc::LookPath("node");
  } else if (version == runtime::kPosixCustomRuntime) {
    // The custom runtime is started through the shell, so what it runs has to come from the
    // arguments.
    exe = std::string("/bin/bash");
  } else if (version.empty() || version.find('/') != std::string_view::npos || version[0] == '-' ||
             version[0] == '.') {
    // Metadata names a program on the search path, never a path of its own.
    exe = Fail(childproc::NotFoundError(version));
  } else {
    exe = childproc::LookPath(version);
  }
  // Each branch leaves its result in exe, so a failed search and a refused name are logged in one
  // place.
  if (!exe) {
    logger::GetLogger().Errorf("failed to get execution file path with version: %s, error: %s",
                               version, exe.error().Text());
  }
  return exe;
}

std::vector<std::string> GenerateLayerPath(const runtime::StartRequest& r) {
  std::vector<std::string> out;
  if (r.DeployType == "local") return out;
  auto layers = DecodeLayers(r.LayerInfo);
  if (!layers) {
    // Broken layer data does not stop the start: the runtime gets an empty layer list and the log
    // a warning.
    logger::GetLogger().Warnf("failed to get layer info: %s", layers.error().Text());
    return out;
  }
  for (const auto& l : *layers) {
    out.push_back(utils::JoinPath({r.DeployDir, "layer", l.bucketID, l.objectID}));
  }
  return out;
}

EnvLists GenerateEnvs(const runtime::StartRequest& r, int32_t grpcPort) {
  EnvLists lists;
  const std::string hostIP = Getenv("HOST_IP");
  std::string layers;
  // The comma goes in front of each path but the first, so two layers give "a,b" and none gives an
  // empty value.
  for (const auto& l : GenerateLayerPath(r)) layers += (layers.empty() ? "" : ",") + l;
  lists.posix = {
      "POSIX_SERVER_ADDR=" + r.BusAddress,
      "POSIX_LISTEN_ADDR=" + Getenv("POD_IP") + ":" + std::to_string(grpcPort),
      "INSTANCE_ID=" + r.LogicInstanceID,
      "DATASYSTEM_ADDR=" + hostIP + ":31501",
      "HOST_IP=" + hostIP,
      "FUNCTION_LIB_PATH=" + (r.DeployType == "s3" ? runtime::FunctionDir(r) : r.DeployDir),
      "LAYER_LIB_PATH=" + layers,
      "LANGUAGE_VERSION=" + r.Version,
  };
  for (const auto& [hook, handler] : r.HookHandler) {
    if (const char* var = HookVariable(hook))
      lists.posix.push_back(std::string(var) + "=" + handler);
  }
  lists.device = {"KORVEN_VISIBLE_DEVICES=" + Getenv("KORVEN_VISIBLE_DEVICES")};
  for (const auto& [name, value] : r.UserEnvs) {
    // Only names with the "func-" prefix are passed on, without it: "func-MODE" becomes "MODE".
    // Other names are dropped silently.
    if (StartsWith(name, "func-")) lists.user.push_back(name.substr(5) + "=" + value);
  }
  return lists;
}

// Keeps the place of a name's first entry but the value of its last: A=1, B=2, A=3 becomes A=3,
// B=2. An entry without "=" counts as a name as a whole.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  // The keys are views into env, which stays unchanged during the call. Views into out would break
  // when an entry there is overwritten.
  std::unordered_map<std::string_view, std::size_t> at;
  for (const auto& e : env) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    auto it = at.find(name);
    if (it == at.end()) {
      out.push_back(e);
      at.emplace(std::string_view(e).substr(0, name.size()), out.size() - 1);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

Result<childproc::SpawnOptions> BuildCmd(const runtime::StartRequest& r, uint32_t uid, uint32_t gid,
                                         const std::vector<std::string>& args, const EnvLists& envs,
                                         const CommandSettings& cs) {
  const runtime::Settings& s = cs.runtime;
  auto exe = GetExecFile(r.Version, s);
  if (!exe) return Fail(exe.error());
  common::logger::logwrap::Print(r.RuntimeID, "INFO", "exePath: %s, buildArgs: %v", *exe, args);

  childproc::SpawnOptions o;
  o.path = *exe;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(*exe);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Without this setting the options carry no credential and request no new process group.
  if (cs.setCmdCred) {
    o.credential = childproc::Credential{uid, gid, kRuntimeGroups};
    o.newProcessGroup = true;
  }
  if (r.Language == runtime::kPosixCustomRuntime) {
    // The entry file becomes the working directory and also the start of PYTHONPATH, so an invalid
    // one ends the build here.
    if (!runtime::ValidEntryFile(r.EntryFile)) return Fail("invalid entry file: " + r.EntryFile);
    o.dir = r.EntryFile;
  } else if (s.useNewRuntimePath) {
    o.dir = utils::JoinPath({s.runtimeDir, runtime::GetLanguage(r.Version)});
  } else {
    o.dir = s.runtimeDir;
  }

  // From here on the order decides which value survives DedupEnv: runtime variables, then posix,
  // device and user entries, and PYTHONPATH at the end.
  std::vector<std::string> env;
  if (StartsWith(r.Version, "nodejs")) env = NodeEnvs(r.Version);
  env.push_back(LdEnv(r, s));
  env.push_back("GLOG_log_dir=" + s.runtimeLogsDir + "/log");
  // Logged before the posix, device and user entries are added, so their values do not appear in
  // this line.
  common::logger::logwrap::Print(r.RuntimeID, "INFO", "debug cmd.env is %+v", env);
  const bool bare = BareMetal();
  if (bare) env.push_back("VQ_BARE_MENTAL=1");
  env.insert(env.end(), envs.posix.begin(), envs.posix.end());
  env.insert(env.end(), envs.device.begin(), envs.device.end());
  env.insert(env.end(), envs.user.begin(), envs.user.end());
  // Repeated after the user entries so that a "func-VQ_BARE_MENTAL" cannot change the value;
  // DedupEnv merges the two into the earlier place.
  if (bare) env.push_back("VQ_BARE_MENTAL=1");
  std::string pythonPath = "PYTHONPATH=" + o.dir;
  if (bare && !s.pythonDependencyPath.empty()) pythonPath += ":" + s.pythonDependencyPath;
  // Being last, this value replaces a PYTHONPATH from the user entries.
  env.push_back(std::move(pythonPath));
  o.env = DedupEnv(env);

  o.stdinMode = childproc::Stdio::kPipe;
  o.stdoutMode = childproc::Stdio::kPipe;
  o.stderrMode = childproc::Stdio::kPipe;
  return o;
}

}  // namespace taskweave::runtime_manager::process
