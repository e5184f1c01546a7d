/*
 * Builds the worker's Configuration once and hands out the same record afterwards. Start arguments
 * come first, since they name the YAML file and the key directory; Load then parses the file,
 * adjusts and validates it, overlays environment and start arguments, converts the result and
 * reads the keys last. Three once-only slots hold the arguments, the record and the isLoaded
 * answer, so calling a getter before InitStartArgs fixes its failure for good.
 */
#include "pkg/worker/config/loader.h"

#include <algorithm>

#include "pkg/common/logger/log.h"
#include "pkg/common/utils/file.h"
#include "pkg/common/utils/gopath.h"

namespace taskweave::worker::config {
namespace {

namespace logger = common::logger;
namespace utils = common::utils;

Status ReadKey(const std::string& path, std::string& out) {
  auto& log = logger::GetLogger();
  auto content = utils::ReadFile(path);
  if (!content) {
    log.Errorf("failed to read worker key from %s, error: %s", path, content.error().Text());
    return Fail(content.error());
  }
  if (content->empty() || content->size() > 255) {
    utils::Cleanse(*content);
    log.Errorf("failed to check key length from %s", path);
    return Fail("invalid key length");
  }
  // Wipes the old key before it is replaced. On the error paths above, out keeps its former value.
  utils::Cleanse(out);
  out = std::move(*content);
  return Ok();
}

}  // namespace

std::int64_t NormaliseTimeout(std::int64_t timeout) {
  constexpr std::int64_t kExtra = 9100;
  constexpr std::int64_t kMax = 8640000;
  if (timeout <= 0) return 10000;
  // Compared before adding, so a huge value cannot overflow: from 8630900 up the cap applies,
  // while 8630899 still gives 8639999.
  if (timeout >= kMax - kExtra) return kMax;
  return timeout + kExtra;
}

Status GetWorkerKey(Configuration& c, const std::string& resourcePath) {
  auto& s3 = c.Deployment.S3Config;
  if (auto st = ReadKey(utils::JoinPath({resourcePath, kAccessKeyFile}), s3.AccessKey); !st) {
    return st;
  }
  return ReadKey(utils::JoinPath({resourcePath, kSecretKeyFile}), s3.SecretKey);
}

Loader::Loader(utils::EnvLookup getenv) : getenv_(std::move(getenv)) {}

void Loader::InitStartArgs(const StartArgs& args) {
  (void)args_.Do([&]() -> Result<StartArgs> { return args; });
}

const StartArgs* Loader::GetStartArgs() const {
  // Needed because Do on an unused slot would store the empty StartArgs below, and a later
  // InitStartArgs would then change nothing.
  if (!args_.Done()) return nullptr;
  // Done() guarantees the stored result; the const_cast only reaches the already-made value.
  const auto& r = const_cast<common::concurrency::OnceOnly<StartArgs>&>(args_).Do(
      []() -> Result<StartArgs> { return StartArgs{}; });
  return r ? &*r : nullptr;
}

Result<std::unique_ptr<Configuration>> Loader::Load() {
  auto& log = logger::GetLogger();
  const StartArgs* args = GetStartArgs();
  if (args == nullptr) return Fail("no start arguments");
  auto text = utils::ReadFile(args->ConfFile);
  if (!text) {
    log.Errorf("config file reading error: %s", text.error().Text());
    return Fail(text.error());
  }
  WorkerConfiguration w;
  if (auto st = UnmarshalYaml(*text, w); !st) {
    log.Errorf("failed to unmarshal the config file, error: %s", st.error().Text());
    return Fail(st.error());
  }
  if (w.Etcd.SslEnable) {
    const auto& m = w.Server.MutualTLSConfig;
    w.Etcd.CaFile = m.RootCAFile;
    w.Etcd.CertFile = m.ModuleCertFile;
    w.Etcd.KeyFile = m.ModuleKeyFile;
  }
  // Runs before Validate, which therefore sees a timeout between 9101 and 8640000, even if the
  // file gives none.
  w.Runtime.Timeout = NormaliseTimeout(w.Runtime.Timeout);
  if (auto st = Validate(w); !st) {
    log.Errorf("configuration checking error: %s", st.error().Text());
    return Fail(st.error());
  }
  w.Runtime.FuncLogLevel = "INFO";
  w.Runtime.Type = getenv_("RUNTIME_TYPE");
  w.MultiRtMode = !getenv_("MULTI_RUNTIME_MODE").empty();
  // Keeps the low 32 bits of the 64-bit argument: 4294988302 would become 21006.
  w.Runtime.RMConfig.ServerPort =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(args->RuntimeMgrPort));
  w.CommandLine.DataSystemPort = args->DataSystemPort;

  auto c = std::make_unique<Configuration>();
  c->Etcd = w.Etcd;
  if (auto st = WorkerConfigToConfiguration(w, *c); !st) {
    log.Errorf("change to configuration with error: %s", st.error().Text());
    return Fail(st.error());
  }
  utils::Cleanse(w.Deployment.S3Config.AccessKey);
  utils::Cleanse(w.Deployment.S3Config.SecretKey);
  if (auto st = GetWorkerKey(*c, args->ResourcePath); !st) return Fail(st.error());
  return c;
}

Result<Configuration*> Loader::GetWorkerConfig() {
  const auto& r = config_.Do([this] { return Load(); });
  if (!r) return Fail("failed to get worker config");
  // The slot keeps ownership; callers borrow the pointer for as long as the Loader lives.
  return r->get();
}

bool Loader::GetRestartConfigOfLoad() {
  // Parses the file on its own and skips Validate, so a file that GetWorkerConfig rejects can
  // still answer here.
  const auto& r = loaded_.Do([this]() -> Result<bool> {
    const StartArgs* args = GetStartArgs();
    if (args == nullptr) return false;
    auto text = utils::ReadFile(args->ConfFile);
    if (!text) return false;
    WorkerConfiguration w;
    if (!UnmarshalYaml(*text, w)) return false;
    return w.CommandLine.IsLoaded;
  });
  return r && *r;
}

Loader& ProcessLoader() {
  static Loader* loader = new Loader();  // lives as long as the process
  return *loader;
}

}  // namespace taskweave::worker::config
