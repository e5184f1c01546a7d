/*
 * Turns a function's configuration into lists of "func-NAME=value" entries or, for callers that
 * want just the user's own variables, into a plain map. Both ways share one decryption step, whose
 * path depends on whether EnvKey is set, and one decoding step that wipes the decrypted bytes.
 * Without EnvKey the result also gets the branch entries, a library path and the user data as
 * JSON. Worker configuration, work key and local decryption are reached through the EnvSources
 * passed in.
 */
#include "pkg/worker/functionenv/functionenv.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/localauth/localauth.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/secret.h"
#include "pkg/worker/config/loader.h"

namespace taskweave::worker::functionenv {
namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;
namespace urnutils = common::urnutils;
namespace utils = common::utils;
using Json = nlohmann::json;

constexpr const char* kPrefix = "func-";
// The $ names are passed on as plain text; nothing in this code expands them.
constexpr const char* kLibraryPath = "/lib64:/usr/lib64:$RUNTIME_CODE_ROOT:$RUNTIME_CODE_ROOT/lib";

// A decoded user map: name -> value JSON. Values that are not text keep their JSON text.
using UserMap = std::map<std::string, Json>;

// Text loses its JSON quotes, and floats are written in the shortest form without an exponent, so
// 2.50 becomes 2.5 and 1.0 becomes 1. Booleans, null, arrays and objects keep their JSON form.
std::string PlainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return gofmt::FormatFloat(v.get<double>(), 'f', -1, 64);
  return v.dump();
}

// Doesn't look for the name in the list, so adding it again makes a second entry.
void Add(std::vector<std::string>& list, std::string_view name, std::string_view value) {
  std::string e;
  e.reserve(name.size() + 1 + value.size());
  e.append(name).push_back('=');
  e.append(value);
  list.push_back(std::move(e));
}

// The decrypted bytes are wiped once decoded, whether decoding worked or not.
Result<UserMap> DecodeAndWipe(std::vector<std::uint8_t>& bytes) {
  UserMap m;
  Status st = Ok();
  try {
    // Parsing throws on malformed or empty input. The handler stores the error and does not
    // return, so that control still reaches the wipe below.
    Json j = Json::parse(bytes.begin(), bytes.end());
    // Valid JSON that is not an object, such as null or an array, is refused as well.
    if (!j.is_object()) {
      st = Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                " into Go value of type map[string]interface {}");
    } else {
      for (auto& [k, v] : j.items()) m[k] = std::move(v);
    }
  } catch (const std::exception& e) {
    st = Fail(e.what());
  }
  utils::ClearByteMemory(std::span<std::uint8_t>(bytes.data(), bytes.size()));
  if (!st) return Fail(gofmt::Sprintf("unmashal env error: %s", st.error().Text()));
  return m;
}

// An unset member means that there was nothing to decrypt or that the path taken doesn't read it:
// with EnvKey set, userData stays unset.
struct Decrypted {
  std::optional<std::vector<std::uint8_t>> userEnv;
  std::optional<std::vector<std::uint8_t>> userData;
};

// Without a worker configuration this logs and adds nothing at all, but the caller goes on, so the
// fetch can succeed without these entries.
void BaseEnv(const config::Configuration& c, const EnvSources& s, Environment& env) {
  auto& log = logger::GetLogger();
  auto worker = s.workerConfig ? s.workerConfig() : Result<config::Configuration*>(Fail("none"));
  if (!worker) {
    log.Errorf("failed to get config: %v", worker.error().Text());
    return;
  }
  const auto& r = c.Runtime;
  auto& out = env.FuncEnvs;
  urnutils::BaseURN urn;
  // A URN that can't be parsed costs only the four entries in this block.
  if (urn.ParseFrom(r.URN)) {
    Add(out, "func-FAAS_FUNCTION_NAME", urn.Name);
    Add(out, "func-FAAS_FUNCTION_VERSION", urn.Version);
    Add(out, "func-FAAS_FUNCTION_BUSINESS", urn.BusinessID);
    Add(out, "func-FAAS_FUNCTION_TENANTID", urn.TenantID);
  }
  if (r.ResourceMetaData.CPU != 0) {
    Add(out, "func-FAAS_FUNCTION_CPU", std::to_string(r.ResourceMetaData.CPU));
  }
  if (r.ResourceMetaData.Mem != 0) {
    Add(out, "func-FAAS_FUNCTION_MEM", std::to_string(r.ResourceMetaData.Mem));
  }
  Add(out, "func-FAAS_FUNCTION_USER_FILE_PATH", "/data");
  // These are the directories where the deployer's single-runtime layout puts code and layers.
  Add(out, "func-FAAS_FUNCTION_DEPLOY_DIR", c.Deployment.DeployDir + "/layer/func");
  Add(out, "func-FAAS_LAYER_DEPLOY_DIR", c.Deployment.DeployDir + "/layer");
  Add(out, "func-FAAS_FUNCTION_TIMEOUT", std::to_string(r.Timeout));
  Add(out, "func-FAAS_INITIALIZER_HANDLER", r.Initializer.InitializerHandler);
  Add(out, "func-FAAS_INITIALIZER_TIMEOUT", std::to_string(r.Initializer.InitializerTimeout));
  Add(out, "func-HOST_IP", s.getenv("HOST_IP"));
  Add(out, "func-DS_PORT", (*worker)->CommandLine.DataSystemPort);
  Add(out, "func-FUNCTION_LIB_PATH", r.RuntimePkgDir);
}

// Needs no worker configuration, so these entries are present even when BaseEnv gave up. Unlike
// there, a CPU or memory value of 0 is written out as "0".
std::vector<std::string> BranchEnv(const config::Configuration& c) {
  std::vector<std::string> out;
  const auto& r = c.Runtime;
  urnutils::BaseURN urn;
  if (urn.ParseFrom(r.URN)) {
    // A name that doesn't split into function and service drops just these two entries; project
    // and version still follow.
    if (auto names = urnutils::GetFunctionNameAndServiceName(urn.Name); names) {
      Add(out, "func-RUNTIME_FUNC_NAME", names->functionName);
      Add(out, "func-RUNTIME_PACKAGE", names->serviceID);
    }
    Add(out, "func-RUNTIME_PROJECT_ID", urn.TenantID);
    Add(out, "func-RUNTIME_FUNC_VERSION", urn.Version);
  }
  Add(out, "func-RUNTIME_HANDLER", r.HandlerName);
  Add(out, "func-RUNTIME_TIMEOUT", std::to_string(r.Timeout));
  Add(out, "func-RUNTIME_CPU", std::to_string(r.ResourceMetaData.CPU));
  Add(out, "func-RUNTIME_MEMORY", std::to_string(r.ResourceMetaData.Mem));
  Add(out, "func-RUNTIME_INITIALIZER_HANDLER", r.Initializer.InitializerHandler);
  Add(out, "func-RUNTIME_INITIALIZER_TIMEOUT", std::to_string(r.Initializer.InitializerTimeout));
  Add(out, "func-RUNTIME_CODE_ROOT", c.Deployment.DeployDir);
  Add(out, "func-RUNTIME_ROOT", "/home/zduser/runtime");
  Add(out, "func-RUNTIME_LOG_DIR", r.RuntimeLogDir);
  return out;
}

// Turns a missing hook into an ordinary error. DecryptEnv passes it on, while FetchTraceInfo only
// logs it.
Result<std::vector<std::uint8_t>> LocalDecrypt(const EnvSources& s, std::string_view value) {
  if (!s.localDecrypt) return Fail("no local decryption");
  return s.localDecrypt(value);
}

// envKey set: the environment only. envKey empty: the branch environment goes into env.
Result<Decrypted> DecryptEnv(const config::Configuration& c, const EnvSources& s,
                             Environment* env) {
  const auto& r = c.Runtime;
  Decrypted d;
  // Two steps: the work key opens EnvKey, and the key found there opens EnvInfo. This path returns
  // early, so it adds no branch entries and leaves EncryptedUserData alone.
  if (!r.EnvKey.empty()) {
    std::string workKey = s.workKey ? s.workKey(common::crypto::kWorkerValueWorkKey) : "";
    auto envKey = common::crypto::Decrypt(r.EnvKey, workKey);
    // Wiped before the result is checked, so the key is cleared on failure too. The same order is
    // kept for the second key.
    utils::Cleanse(workKey);
    if (!envKey)
      return Fail(gofmt::Sprintf("decrypt user env key error: %s", envKey.error().Text()));
    auto info = common::crypto::DecryptByte(r.EnvInfo, *envKey);
    utils::Cleanse(*envKey);
    if (!info) return Fail(gofmt::Sprintf("decrypt user's env error: %s", info.error().Text()));
    d.userEnv = std::move(*info);
    return d;
  }
  // GetEnvFromConfig passes null because it has no lists to fill.
  if (env != nullptr) {
    env->RuntimeEnvs = BranchEnv(c);
    env->FuncEnvs.insert(env->FuncEnvs.end(), env->RuntimeEnvs.begin(), env->RuntimeEnvs.end());
  }
  if (!r.EnvInfo.empty()) {
    auto info = LocalDecrypt(s, r.EnvInfo);
    if (!info) return Fail(gofmt::Sprintf("decrypt user's env error: %s", info.error().Text()));
    d.userEnv = std::move(*info);
  }
  if (!r.EncryptedUserData.empty()) {
    auto data = LocalDecrypt(s, r.EncryptedUserData);
    if (!data) return Fail(gofmt::Sprintf("decrypt user's env error: %s", data.error().Text()));
    d.userData = std::move(*data);
  }
  return d;
}

struct Trace {
  std::string ak, sk, project;
};

// The three values come together or not at all. A secret that can't be decrypted is only logged,
// and the entries are then written with empty values.
Trace FetchTraceInfo(const config::Configuration& c, const EnvSources& s) {
  const auto& t = c.Runtime.TraceService;
  if (t.TraceAK.empty() || t.TraceSK.empty()) return {};
  auto sk = LocalDecrypt(s, t.TraceSK);
  if (!sk) {
    logger::GetLogger().Warnf("failed to decrypt trace SK: %s", sk.error().Text());
    return {};
  }
  Trace out{t.TraceAK, std::string(sk->begin(), sk->end()), t.ProjectName};
  utils::ClearByteMemory(std::span<std::uint8_t>(sk->data(), sk->size()));
  return out;
}

// One object serves both user maps, so variables and user data draw on the same total.
class Budget {
 public:
  // Appends the map's entries until the budget is spent.
  void AddFuncEnvs(const UserMap& m, std::vector<std::string>& out) {
    for (const auto& [k, v] : m) {
      // "A" becomes "func-A", while a name that already has the prefix is kept.
      std::string name = k.rfind(kPrefix, 0) == 0 ? k : kPrefix + k;
      std::string value = PlainText(v);
      // Counts the prefixed name and the value but not the '=': "A" with value "xy" costs 6 + 2 =
      // 8. Reaching the budget exactly is still allowed. The sum is not taken back when an entry
      // is refused, so later entries are dropped even if they are small, and so is everything in a
      // later call.
      used_ += name.size() + value.size();
      if (used_ > kUserEnvBudget) {
        logger::GetLogger().Warnf("env size reached limit of %d bytes, skip",
                                  static_cast<int>(kUserEnvBudget));
        return;
      }
      Add(out, name, value);
    }
  }

 private:
  std::size_t used_ = 0;
};

void AddUserData(std::optional<std::map<std::string, Json>>& collection, const UserMap& m) {
  if (m.empty()) {
    logger::GetLogger().Debugf("envMap has not meta");
    return;
  }
  // Created only once there is something to store, since an unset collection tells
  // FetchEnvFromConfig to leave out the user data entry.
  if (!collection) collection.emplace();
  // A later map replaces equal names. User data is added after the variables and therefore wins.
  for (const auto& [k, v] : m) (*collection)[k] = v;
}

// Both values are appended, variables first, behind the built-in directories: "/a" and "/b" add
// ":/a:/b".
void AppendLibraryPath(const UserMap& env, const UserMap& data, std::string& value) {
  for (const UserMap* m : {&env, &data}) {
    auto it = m->find("LD_LIBRARY_PATH");
    if (it == m->end()) continue;
    if (!it->second.is_string()) {
      logger::GetLogger().Warnf("LD_LIBRARY_PATH of the user is not text, skipped");
      continue;
    }
    value.append(":").append(it->second.get<std::string>());
  }
}

// Compact JSON, keys in byte order, HTML characters escaped, numbers in their shortest form.
std::string UserDataJson(const std::map<std::string, Json>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    common::jsoncodec::AppendString(out, k);
    out.push_back(':');
    if (v.is_string()) {
      common::jsoncodec::AppendString(out, v.get<std::string>());
    } else if (v.is_number_float()) {
      // dump() would write 1.0 as "1.0", where this gives "1", the same form that PlainText uses.
      out.append(gofmt::FormatFloat(v.get<double>(), 'f', -1, 64));
    } else {
      std::string text = v.dump();
      common::jsoncodec::AppendRaw(out, text);
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace

// The lambdas put each lookup off until it is needed, so building the sources reads no
// configuration and no key.
EnvSources DefaultEnvSources() {
  EnvSources s;
  s.workerConfig = [] { return config::GetWorkerConfig(); };
  s.workKey = [](std::string_view name) { return common::crypto::GetWorkKey(name); };
  s.localDecrypt = [](std::string_view v) { return common::localauth::Decrypt(v); };
  return s;
}

// A failure to decrypt or decode the user's data ends the fetch without a partial result. The
// configuration is not const because the log level is written back at the end.
Result<Environment> FetchEnvFromConfig(config::Configuration& c, const EnvSources& s) {
  Environment env;
  BaseEnv(c, s, env);
  auto decrypted = DecryptEnv(c, s, &env);
  if (!decrypted) return Fail(gofmt::Sprintf("decrypt env error: %s", decrypted.error().Text()));
  // Must stay the same condition as in DecryptEnv, which fills RuntimeEnvs only when the key is
  // absent.
  const bool withKey = !c.Runtime.EnvKey.empty();
  Trace trace = FetchTraceInfo(c, s);

  std::optional<std::map<std::string, Json>> collection;
  UserMap userEnv;
  UserMap userData;
  if (decrypted->userEnv) {
    auto m = DecodeAndWipe(*decrypted->userEnv);
    if (!m) return Fail(m.error());
    userEnv = std::move(*m);
    AddUserData(collection, userEnv);
  }
  Budget budget;
  budget.AddFuncEnvs(userEnv, env.FuncEnvs);
  if (!withKey) {
    // The budget limits FuncEnvs only; this list takes every variable.
    for (const auto& [k, v] : userEnv) Add(env.RuntimeEnvs, kPrefix + k, PlainText(v));
  }
  if (decrypted->userData) {
    auto m = DecodeAndWipe(*decrypted->userData);
    if (!m) return Fail(m.error());
    userData = std::move(*m);
    AddUserData(collection, userData);
    budget.AddFuncEnvs(userData, env.FuncEnvs);
  }
  if (!withKey) {
    std::string lib = kLibraryPath;
    AppendLibraryPath(userEnv, userData, lib);
    // The user's own LD_LIBRARY_PATH may already be in the lists from the steps above. This later
    // entry holds the combined value.
    Add(env.RuntimeEnvs, "func-LD_LIBRARY_PATH", lib);
    Add(env.FuncEnvs, "func-LD_LIBRARY_PATH", lib);
    if (collection) {
      std::string json = UserDataJson(*collection);
      Add(env.RuntimeEnvs, "func-RUNTIME_USERDATA", json);
      Add(env.FuncEnvs, "func-RUNTIME_USERDATA", json);
    }
  }
  Add(env.FuncEnvs, "func-FAAS_FUNCTION_NAME", c.Runtime.URN);
  Add(env.FuncEnvs, "func-FAAS_LOAD_TIME", std::to_string(c.Runtime.LoadTime));
  Add(env.FuncEnvs, "func-FAAS_TRACE_AK", trace.ak);
  Add(env.FuncEnvs, "func-FAAS_TRACE_SK", trace.sk);
  Add(env.FuncEnvs, "func-FAAS_PROJECT_NAME", trace.project);
  Add(env.FuncEnvs, "func-FAAS_DATASYSTEM_CAPABILITY", s.getenv("DATASYSTEM_CAPABILITY"));
  // Has to come after the entry above, which needs the text and keeps its own copy.
  utils::Cleanse(trace.sk);

  // Compares the name as the user gave it, before any prefix is added. Without the variable the
  // level stays as it was; "warn" gives WARN, and an unknown level such as "trace" gives INFO.
  if (auto it = userEnv.find("func-LOG_LEVEL"); it != userEnv.end()) {
    std::string level = PlainText(it->second);
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    c.Runtime.FuncLogLevel =
        (level == "WARN" || level == "DEBUG" || level == "ERROR") ? level : "INFO";
  }
  return env;
}

// Names stay as the user wrote them, without a prefix or a size budget. No variables means an
// empty map, not an error.
Result<std::map<std::string, std::string>> GetEnvFromConfig(const config::Configuration& c,
                                                            const EnvSources& s) {
  auto decrypted = DecryptEnv(c, s, nullptr);
  if (!decrypted) return Fail(gofmt::Sprintf("decrypt env error: %s", decrypted.error().Text()));
  std::map<std::string, std::string> out;
  if (!decrypted->userEnv) return out;
  auto m = DecodeAndWipe(*decrypted->userEnv);
  if (!m) return Fail(m.error());
  for (const auto& [k, v] : *m) out[k] = PlainText(v);
  return out;
}

}  // namespace taskweave::worker::functionenv
