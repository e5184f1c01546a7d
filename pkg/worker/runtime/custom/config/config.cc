/*
 * Loads the custom runtime's YAML and JSON settings and hands out copies of the decoded values. A
 * read goes from file text through decoding to a check of the required fields, and a Store keeps
 * the outcome of the first attempt for later callers. The free functions use one process-wide
 * Store, built on first use from paths that SetProcessFiles can change only before that moment.
 * Details of a failure are logged when it happens; they are not logged again on later calls.
 */
#include "pkg/worker/runtime/custom/config/config.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"

namespace taskweave::worker::runtime::custom::config {

TW_JSON_DEFINE(RuntimeConfigSingleton)

namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(gofmt::Sprintf("open %s: no such file or directory", path));
  std::stringstream ss;
  // An empty file yields an empty string: inserting no characters marks ss as failed, but only the
  // state of in is checked.
  ss << in.rdbuf();
  if (in.bad()) return Fail(gofmt::Sprintf("read %s: input/output error", path));
  return ss.str();
}

// A missing section, a section that is not a map, a missing key and a value that is not a scalar
// all give an empty string, leaving it to CheckServer to decide which fields matter.
std::string Scalar(const YAML::Node& section, const char* key) {
  if (!section || !section.IsMap()) return {};
  YAML::Node n = section[key];
  // n is tested first because looking up a missing key through a const node gives an invalid node,
  // and yaml-cpp throws when such a node is asked for its type.
  return n && n.IsScalar() ? n.Scalar() : std::string();
}

Status Required(const std::string& value, const char* key) {
  if (value.empty()) return Fail(gofmt::Sprintf("%s is required", key));
  return Ok();
}

Result<ServerConfiguration> DecodeServer(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  // An empty document is null and passes here with its fields left empty; CheckServer then rejects
  // it with "serverUrl.nextPath is required". A top-level list or plain scalar fails at once.
  if (root && !root.IsMap() && !root.IsNull()) return Fail("yaml: the document is not a mapping");
  ServerConfiguration c;
  const YAML::Node url = root ? root["serverUrl"] : YAML::Node();
  // These initialisers go by position, and the members are all strings, so the order must follow
  // the struct declarations in the header; a swapped pair would still compile.
  c.ServerURL = {Scalar(url, "readyPath"), Scalar(url, "nextPath"), Scalar(url, "responsePath"),
                 Scalar(url, "errorPath")};
  const YAML::Node h = root ? root["serverHeaders"] : YAML::Node();
  c.ServerHeaders = {Scalar(h, "headerInvokeIDKey"), Scalar(h, "headerTraceIDKey"),
                     Scalar(h, "headerAccessKey"),   Scalar(h, "headerSecretKey"),
                     Scalar(h, "headerAuthToken"),   Scalar(h, "headerSecurityToken")};
  const YAML::Node e = root ? root["serverEnvKey"] : YAML::Node();
  c.ServerEnvKey = {
      Scalar(e, "runtimeProject"),  Scalar(e, "runtimeFuncName"), Scalar(e, "runtimeFuncVersion"),
      Scalar(e, "runtimePackage"),  Scalar(e, "runtimeHandler"),  Scalar(e, "runtimeTime"),
      Scalar(e, "runtimeUserData"), Scalar(e, "runtimeCPU"),      Scalar(e, "runtimeMemory"),
      Scalar(e, "runtimeCodeRoot"), Scalar(e, "runtimeApiAddr")};
  return c;
}

// Reports the first missing field only. The ready path, the other header names and the variable
// names may be empty.
Status CheckServer(const ServerConfiguration& c) {
  if (auto s = Required(c.ServerURL.NextPath, "serverUrl.nextPath"); !s) return s;
  if (auto s = Required(c.ServerURL.ResponsePath, "serverUrl.responsePath"); !s) return s;
  if (auto s = Required(c.ServerURL.ErrorPath, "serverUrl.errorPath"); !s) return s;
  return Required(c.ServerHeaders.HeaderInvokeIDKey, "serverHeaders.headerInvokeIDKey");
}

struct ProcessFiles {
  std::mutex mu;
  std::string server = kServerConfigFile;
  std::string runtime = kRuntimeConfigFile;
};

// Allocated once and not destroyed, so the paths and their mutex stay usable during static
// destruction at process exit.
ProcessFiles& Files() {
  static ProcessFiles* f = new ProcessFiles();
  return *f;
}

}  // namespace

Result<ServerConfiguration> Store::GetServerConfig() {
  const auto& r = server_.Do([this]() -> Result<ServerConfiguration> {
    auto& log = logger::GetLogger();
    auto text = ReadFile(serverFile_);
    if (!text) {
      log.Errorf("custom-runtime-config file reading error: %s", text.error().Text());
      return Fail(text.error());
    }
    auto c = DecodeServer(*text);
    if (!c) {
      log.Errorf("failed to unmarshal the custom-runtime-config file, error: %s", c.error().Text());
      return Fail(c.error());
    }
    if (auto s = CheckServer(*c); !s) {
      log.Errorf("serverConfiguration checking error: %s", s.error().Text());
      return Fail(s.error());
    }
    return c;
  });
  // Callers get this fixed text whatever went wrong, whereas GetRuntimeConfig passes on the kept
  // error itself.
  if (!r) return Fail("failed to get custom-runtime-config config");
  return *r;
}

Result<RuntimeConfigSingleton> Store::GetRuntimeConfig() {
  const auto& r = runtime_.Do([this]() -> Result<RuntimeConfigSingleton> {
    auto& log = logger::GetLogger();
    auto text = ReadFile(runtimeFile_);
    if (!text) {
      log.Errorf("runtime json file reading error: %s", text.error().Text());
      return Fail(text.error());
    }
    auto c = common::jsoncodec::Unmarshal<RuntimeConfigSingleton>(*text);
    if (!c) {
      log.Errorf("failed to unmarshal the runtime json file, error: %s", c.error().Text());
      return Fail(c.error());
    }
    // Only emptiness is checked; a text such as "abc" passes, so whoever converts the value must
    // handle a bad number.
    if (auto s = Required(c->MaxRequestBodySize, "maxRequestBodySize"); !s) {
      log.Errorf("runtimeConfigSingleton checking error: %s", s.error().Text());
      return Fail(s.error());
    }
    return c;
  });
  if (!r) return Fail(r.error());
  return *r;
}

void SetProcessFiles(std::string serverConfigFile, std::string runtimeConfigFile) {
  ProcessFiles& f = Files();
  std::lock_guard lock(f.mu);
  f.server = std::move(serverConfigFile);
  f.runtime = std::move(runtimeConfigFile);
}

// The paths are copied under the lock when the store is first asked for. A later SetProcessFiles
// changes Files() but not this store.
Store& ProcessStore() {
  static Store* s = [] {
    ProcessFiles& f = Files();
    std::lock_guard lock(f.mu);
    return new Store(f.server, f.runtime);
  }();
  return *s;
}

Result<ServerConfiguration> GetServerConfig() { return ProcessStore().GetServerConfig(); }
Result<RuntimeConfigSingleton> GetRuntimeConfig() { return ProcessStore().GetRuntimeConfig(); }

}  // namespace taskweave::worker::runtime::custom::config
