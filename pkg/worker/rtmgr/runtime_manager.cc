/*
 * Keeps the configurations of this worker's runtimes and talks to the runtime manager over a local
 * socket to start, stop, query and check them. AddRuntime has to come before a start, stop or
 * exception query, since those look the runtime ID up first, and a client must have been created
 * before a request can be sent. Separate locks guard the runtime table, the code reference counts
 * and the connection. Requests use a copy of the connection taken under its lock, so that lock is
 * not held while a reply is awaited.
 */
#include "pkg/worker/rtmgr/runtime_manager.h"

#include <thread>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/file.h"
#include "pkg/common/utils/secret.h"
#include "pkg/worker/config/layers.h"
#include "pkg/worker/config/loader.h"
#include "pkg/worker/functionenv/functionenv.h"

namespace taskweave::worker::rtmgr {
namespace {

using config::TLSConfig;
namespace tcpmsg = common::tcpmsg;
namespace logger = common::logger;
namespace gofmt = common::gofmt;
namespace utils = common::utils;

constexpr const char* kBrokenConnection =
    "the connection between worker and runtime-manager is broken";
constexpr const char* kS3DeployType = "s3";

// Err is optional, so a reply that carries only a code gives empty text here and the optional is
// not read while empty.
std::string ErrText(const tcpmsg::ResponseMessage& rsp) {
  return rsp.Err ? rsp.Err->Text() : std::string();
}

// A reply with code 5 and the error text "busy" becomes "code: 5, msg: busy".
Error CodeError(const tcpmsg::ResponseMessage& rsp) {
  return Error(gofmt::Sprintf("code: %d, msg: %s", rsp.Code, ErrText(rsp)));
}

// A file that cannot be read is logged and gives nullopt; the TLS field then stays unset and the
// start goes on, since GetTLSConfig returns no error.
std::optional<TLSConfig::Bytes> ReadBytes(const std::string& path, const char* what) {
  auto content = utils::ReadSecretFile(path);
  if (!content) {
    logger::GetLogger().Warnf("failed to read %s file %s: %s", what, path, content.error().Text());
    return std::nullopt;
  }
  std::string_view v = content->view();
  // The view points into content, so the bytes are copied out before content is destroyed.
  return TLSConfig::Bytes(v.begin(), v.end());
}

std::optional<TLSConfig::Bytes> ReadDecrypted(const std::string& path, const char* what,
                                              const std::string& key) {
  auto content = utils::ReadSecretFile(path);
  if (!content) {
    logger::GetLogger().Warnf("failed to read %s file %s: %s", what, path, content.error().Text());
    return std::nullopt;
  }
  auto plain = common::crypto::DecryptByte(content->view(), key);
  if (!plain) {
    logger::GetLogger().Warnf("failed to decrypt %s of %s: %s", what, path, plain.error().Text());
    return std::nullopt;
  }
  return std::move(*plain);
}

}  // namespace

RuntimeManagerOptions DefaultRuntimeManagerOptions() {
  RuntimeManagerOptions o;
  o.workerConfig = [] { return config::GetWorkerConfig(); };
  o.workKey = [](std::string_view name) { return common::crypto::GetWorkKey(name); };
  o.userEnvs = [](const config::Configuration& c) { return functionenv::GetEnvFromConfig(c); };
  o.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return o;
}

RuntimeManager::RuntimeManager(RuntimeManagerOptions options) : options_(std::move(options)) {
  // The connect loop calls pause unchecked, so it needs a value here; the other callables are
  // tested where they are used.
  if (!options_.pause) options_.pause = [](std::chrono::milliseconds) {};
}

bool RuntimeManager::AddRuntime(const std::string& runtimeID, ConfigPtr conf) {
  std::lock_guard lock(runtimesMu_);
  // emplace leaves an existing entry alone: adding the same ID twice returns false and the first
  // configuration stays.
  return runtimes_.emplace(runtimeID, std::move(conf)).second;
}

ConfigPtr RuntimeManager::GetRuntime(const std::string& runtimeID) const {
  std::lock_guard lock(runtimesMu_);
  auto it = runtimes_.find(runtimeID);
  // The caller shares ownership, so a configuration outlives DeleteRuntime while someone holds it.
  // The lock covers the table and not the fields of the configuration.
  return it == runtimes_.end() ? nullptr : it->second;
}

void RuntimeManager::DeleteRuntime(const std::string& runtimeID) {
  std::lock_guard lock(runtimesMu_);
  runtimes_.erase(runtimeID);
}

void RuntimeManager::UpdateCodeReferInfo(const config::Configuration* conf, int change,
                                         const ClearCallback& cb) {
  // Only deployments of type "s3" are counted; for others the counts stay as they are and the
  // callback is not run.
  if (conf == nullptr || conf->Deployment.DeployType != kS3DeployType) return;
  auto& log = logger::GetLogger();
  const auto& d = conf->Deployment;
  const std::string funcKey = "func/" + d.BucketID + "/" + d.ObjectID;
  std::vector<common::types::functiontypes::LayerBucket> layers;
  // Layer info that cannot be parsed leaves the list empty: the function code is still counted,
  // its layers are not.
  if (auto l = config::GetLayersConfig(d.LayerInfo); l) {
    layers = std::move(*l);
  } else {
    log.Warnf("failed to parse layer info: %s", l.error().Text());
  }
  std::vector<std::string> release;
  // Held until the method returns, the callback included, so the counts cannot change between the
  // decision to release a key and cb acting on it. For the same reason cb must not call back into
  // the methods that take codeMu_.
  std::lock_guard lock(codeMu_);
  auto count = [&](std::map<std::string, int>& m, const std::string& key, const char* debugText) {
    // A new key starts at 0. A change of 1 makes it 1 and keeps it; a later change of -1 makes it
    // 0, which erases the key and lists it for release. A change of -1 on an unknown key gives -1
    // and is released in the same way.
    int& n = m[key];
    n += change;
    if (n < 1) {
      // n refers into the map and is invalid after this erase; only key may be used below.
      m.erase(key);
      log.Debugf(debugText, key);
      release.push_back(key);
    }
  };
  count(funcsInfo_, funcKey, "no runtime references the function code %s, should be cleared");
  for (const auto& layer : layers) {
    count(layersInfo_, layer.BucketID + "/" + layer.ObjectID,
          "no runtime references the layer code %s, should be cleared");
  }
  // The callback runs for each counted change, so it must cope with an empty release list.
  if (cb) cb(*conf, release);
}

int RuntimeManager::FuncCodeReferCount(const std::string& key) const {
  std::lock_guard lock(codeMu_);
  auto it = funcsInfo_.find(key);
  // Keys are erased once they fall below 1, so a stored count is at least 1 and -1 clearly means
  // that the key is unknown.
  return it == funcsInfo_.end() ? -1 : it->second;
}

int RuntimeManager::LayerCodeReferCount(const std::string& key) const {
  std::lock_guard lock(codeMu_);
  auto it = layersInfo_.find(key);
  return it == layersInfo_.end() ? -1 : it->second;
}

TLSConfig RuntimeManager::GetTLSConfig(const config::Configuration& conf) const {
  TLSConfig t;
  const auto& r = conf.Runtime;
  t.DSAuthEnable = r.DataSystemAuthEnable;
  t.ServerAuthEnable = r.TlsEnable;
  // With both switches off, no work key is fetched and no file is read.
  if (!t.DSAuthEnable && !t.ServerAuthEnable) return t;
  std::string keyText =
      options_.workKey ? options_.workKey(common::crypto::kConfigWorkKey) : std::string();
  if (t.DSAuthEnable) {
    t.DSServerPublicKey = ReadBytes(r.ServerPublicKey, "server public key");
    t.DSClientPublicKey = ReadBytes(r.ClientPublicKey, "client public key");
    // The private key goes through decryption with the work key, while the two public keys above
    // are taken as they are in their files.
    t.DSClientPrivateKey = ReadDecrypted(r.ClientPrivateKey, "client private key", keyText);
  }
  if (t.ServerAuthEnable) {
    t.RootCertData = ReadBytes(r.RootCAFile, "root CA");
    t.ModuleCertData = ReadBytes(r.ModuleCertFile, "module certificate");
    t.ModuleKeyData = ReadDecrypted(r.ModuleKeyFile, "module key", keyText);
  }
  // The work key is wiped only after both blocks have used it; a return added between its fetch
  // and this line would leave it in memory.
  utils::Cleanse(keyText);
  return t;
}

Result<ConfigPtr> RuntimeManager::BuildConfig(const std::string& runtimeID) {
  auto& log = logger::GetLogger();
  ConfigPtr conf = GetRuntime(runtimeID);
  if (!conf) {
    std::string text = gofmt::Sprintf("runtime ID %s not exists", runtimeID);
    log.Errorf("%s", text);
    return Fail(std::move(text));
  }
  if (options_.userEnvs) {
    if (auto envs = options_.userEnvs(*conf); envs) {
      // This writes into the configuration held in the table, so other holders see the new
      // variables. If the lookup fails, the earlier UserEnvs stay and the build goes on.
      conf->UserEnvs = std::move(*envs);
    } else {
      log.Warnf("failed to get user envs: %s", envs.error().Text());
    }
  }
  // The decrypted keys now sit in the shared configuration. StartRuntimeProcess clears them when
  // it returns; another caller of BuildConfig has to do so itself.
  conf->Runtime.TLSConfig = GetTLSConfig(*conf);
  return conf;
}

std::optional<tcpmsg::SocketConn> RuntimeManager::Conn() const {
  std::lock_guard lock(connMu_);
  return conn_;
}

Status RuntimeManager::StartRuntimeProcess(const std::string& runtimeID,
                                           const std::string& traceID) {
  auto& log = logger::GetLogger();
  log.Infof("start runtime process, runtimeID: %s", runtimeID);
  auto conf = BuildConfig(runtimeID);
  if (!conf) return Fail(conf.error());
  // c refers to the object that conf keeps alive. The guard below is declared after conf and so is
  // destroyed before it, while c is still valid.
  config::Configuration& c = **conf;
  // The TLS material is wiped whatever the outcome.
  struct Wipe {
    config::Configuration& c;
    ~Wipe() { c.Runtime.TLSConfig.Clear(); }
  } wipe{c};

  // The body points at the same configuration, so what BuildConfig filled in is what gets
  // serialised; it must be marshalled before the guard clears the TLS part.
  RequestBody body{*conf, c.Runtime.Language, runtimeID, traceID, ""};
  auto connection = Conn();
  if (!connection) {
    log.Errorf("%s", kBrokenConnection);
    return Fail(kBrokenConnection);
  }
  // The body carries decrypted keys and user variables: never logged, wiped once sent.
  tcpmsg::Message msg = tcpmsg::BuildMessage(MsgStartRuntime, MarshalRequestBody(body));
  auto rsp = connection->SendMessage(msg);
  // The wipe comes before the reply is examined, so the early returns below leave no message body
  // behind either.
  utils::Cleanse(msg.Body);
  if (rsp.Code != 0) {
    log.Errorf("failed to start runtime %s, code: %d, msg: %s", runtimeID, rsp.Code, ErrText(rsp));
    return Fail(CodeError(rsp));
  }
  // A reply can have code 0 and still carry an error; the returned text then begins with "code:
  // 0".
  if (rsp.Err) {
    log.Errorf("failed to start runtime %s, err: %s", runtimeID, rsp.Err->Text());
    return Fail(CodeError(rsp));
  }
  tcpmsg::RuntimeRSP started;
  if (!common::jsoncodec::UnmarshalInto(rsp.Response.text, started)) {
    log.Errorf("failed to unmarshal runtime response for staring runtime %s", runtimeID);
    return Fail("failed to unmarshal runtime response");
  }
  // The ports go into the shared configuration, so GetRuntime shows them once the start has
  // succeeded. On the failure paths above they keep their earlier values.
  c.Runtime.RPCPort = started.Port;
  c.Runtime.GRPCPort = started.GRPCPort;
  log.Infof("start runtime process successfully, runtimeID: %s, port: %d", runtimeID, started.Port);
  return Ok();
}

Status RuntimeManager::StopRuntimeProcess(const std::string& runtimeID, const std::string& jobID) {
  auto& log = logger::GetLogger();
  log.Infof("stop runtime process, runtimeID: %s", runtimeID);
  // Only the existence of the entry matters here. A stop leaves it in the table; removing it is
  // the job of DeleteRuntime.
  if (!GetRuntime(runtimeID)) return Fail(gofmt::Sprintf("runtime ID %s not exists", runtimeID));
  RequestBody body{nullptr, "", runtimeID, "", jobID};
  auto connection = Conn();
  if (!connection) {
    log.Errorf("%s", kBrokenConnection);
    return Fail(kBrokenConnection);
  }
  auto rsp =
      connection->SendMessage(tcpmsg::BuildMessage(MsgStopRuntime, MarshalRequestBody(body)));
  // A reply that never came or a failed write is a failure too: the process may still run.
  if (rsp.Code != 0 || rsp.Err) {
    log.Errorf("runtime manager response error, code: %d, msg: %s", rsp.Code, ErrText(rsp));
    return Fail(CodeError(rsp));
  }
  log.Infof("stop runtime process successfully, runtimeID: %s", runtimeID);
  return Ok();
}

bool RuntimeManager::CheckHealth() {
  auto& log = logger::GetLogger();
  auto connection = Conn();
  if (!connection) {
    log.Errorf("%s", kBrokenConnection);
    return false;
  }
  auto rsp = connection->SendMessage(tcpmsg::BuildMessage(MsgHealthCheck, ""));
  // Health needs both a zero code and no error, so a manager that answers with either one set
  // counts as unhealthy.
  if (rsp.Code == 0 && !rsp.Err) return true;
  log.Errorf("failed to check the healthy of runtime manager, code: %d, msg: %s", rsp.Code,
             ErrText(rsp));
  return false;
}

std::optional<common::types::WorkerMetrics> RuntimeManager::GetMetrics() {
  auto& log = logger::GetLogger();
  auto connection = Conn();
  if (!connection) {
    log.Errorf("%s", kBrokenConnection);
    return std::nullopt;
  }
  auto rsp = connection->SendMessage(tcpmsg::BuildMessage(MsgGetMetrics, ""));
  if (rsp.Code != 0) {
    log.Errorf("failed to get metrics from runtime manager, code %d error %s", rsp.Code,
               ErrText(rsp));
    return std::nullopt;
  }
  common::types::WorkerMetrics m;
  // An unreadable reply gives nullopt just like a missing connection or an error code; only the
  // log tells these cases apart.
  if (!common::jsoncodec::UnmarshalInto(rsp.Response.text, m)) {
    log.Errorf("failed to unmarshal metrics ");
    return std::nullopt;
  }
  return m;
}

Result<std::string> RuntimeManager::QueryRuntimeException(const std::string& runtimeID) {
  auto& log = logger::GetLogger();
  if (!GetRuntime(runtimeID)) return Fail(gofmt::Sprintf("runtime ID %s not exists", runtimeID));
  auto connection = Conn();
  if (!connection) return Fail(kBrokenConnection);
  // The request body is the bare runtime ID and not JSON, unlike the start and stop bodies.
  auto rsp = connection->SendMessage(tcpmsg::BuildMessage(MsgQueryException, runtimeID));
  if (rsp.Code != 0) {
    log.Errorf("runtime manager response error, code: %d, msg: %s", rsp.Code, ErrText(rsp));
    return Fail(CodeError(rsp));
  }
  log.Infof("queryRuntimeException successfully, runtimeID: %s", runtimeID);
  std::string text;
  // The exception text arrives as JSON, so it is decoded first and the caller gets it without
  // quotes and escapes.
  if (!common::jsoncodec::UnmarshalInto(rsp.Response.text, text)) {
    return Fail(gofmt::Sprintf("wrong exception type with code: %d, msg: %s", 0, ErrText(rsp)));
  }
  return text;
}

Status RuntimeManager::NewRuntimeManagerClient(const tcpmsg::RequestHandler& handler) {
  auto& log = logger::GetLogger();
  if (!options_.workerConfig) return Fail("no worker configuration");
  auto conf = options_.workerConfig();
  if (!conf) {
    log.Errorf("failed to get config: %v", conf.error().Text());
    return Fail(conf.error());
  }
  const int port = (*conf)->Runtime.RMConfig.ServerPort;
  auto connection =
      tcpmsg::CreateSocketClient("127.0.0.1:" + std::to_string(port), handler, options_.conn);
  // A failed attempt returns before conn_ is touched, so it does not disturb a connection that is
  // already stored.
  if (!connection) return Fail(connection.error());
  {
    std::lock_guard lock(connMu_);
    conn_ = std::move(*connection);
  }
  log.Infof("succeed to new client for runtime manager with port: %d", port);
  return Ok();
}

Status RuntimeManager::InitRuntimeManagerClient(tcpmsg::RequestHandler handler) {
  auto& log = logger::GetLogger();
  if (Conn()) return Ok();  // made once, never re-created
  Error last;
  // Each attempt passes the same handler by const reference, so it is still intact for the next
  // one. With connectAttempts at 3, a lasting failure means three tries and three pauses before
  // the last error is returned.
  for (int attempt = 1; attempt <= options_.connectAttempts; ++attempt) {
    auto st = NewRuntimeManagerClient(handler);
    if (st) return Ok();
    last = st.error();
    log.Errorf("failed to init runtime manager client, err: %s, retry: %d/%d", last.Text(), attempt,
               options_.connectAttempts);
    options_.pause(std::chrono::seconds(1));
  }
  log.Errorf("failed to new runtime manager client, error: %s", last.Text());
  return Fail(last);
}

Status RuntimeManager::InitDefaultRuntimeManagerClient() {
  // The runtime manager's own messages (relayed events, its exit) get no answer.
  return InitRuntimeManagerClient(tcpmsg::DefaultHandler([](const tcpmsg::Message&) {
    tcpmsg::ResponseMessage rsp;
    rsp.Code = tcpmsg::kCodeNoReply;
    return rsp;
  }));
}

Status RuntimeManager::SendNoReply(MessageType kind, std::string body) {
  auto connection = Conn();
  if (!connection) return Fail(kBrokenConnection);
  return connection->SendMessageWithNoResp(tcpmsg::BuildMessage(kind, std::move(body)));
}

tcpmsg::ResponseMessage RuntimeManager::SendAndWait(MessageType kind, std::string body) {
  auto connection = Conn();
  if (!connection) {
    tcpmsg::ResponseMessage rsp;
    // A missing connection is reported in the shape of a reply, so callers can handle it through
    // Code and Err like any other failed request.
    rsp.Code = tcpmsg::kRuntimeManagerExitedCode;
    rsp.Err = Error(kBrokenConnection);
    return rsp;
  }
  return connection->SendMessage(tcpmsg::BuildMessage(kind, std::move(body)));
}

namespace {
// Stays null until NewRuntimeManager has run, which lets ExistingRuntimeManager look for a manager
// without creating one.
std::atomic<RuntimeManager*> processManager{nullptr};
}  // namespace

RuntimeManager& NewRuntimeManager() {
  // Initialisation of a function-local static runs once even when several threads make the first
  // call together; the others wait for it.
  static RuntimeManager* manager = [] {
    auto* m = new RuntimeManager(DefaultRuntimeManagerOptions());  // lives as long as the process
    logger::GetLogger().Infof("runtime manager is created");
    // This release store pairs with the acquire load in ExistingRuntimeManager: a thread that sees
    // the pointer also sees the fully built object.
    processManager.store(m, std::memory_order_release);
    return m;
  }();
  return *manager;
}

RuntimeManager* ExistingRuntimeManager() { return processManager.load(std::memory_order_acquire); }

}  // namespace taskweave::worker::rtmgr
