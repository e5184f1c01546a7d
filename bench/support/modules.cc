/*
 * Turns a module's name into what is needed to start it: configuration files on disk, an argument
 * list, environment entries and the port to wait for. PrepareModule does this with one branch per
 * module; the branches share a log configuration and number their ports upwards from
 * around.firstPort. It starts no process itself. WorkerPeers does run something, the services a
 * worker talks to, and its two ports have to be copied into ModuleSurroundings before the worker
 * is prepared.
 */
#include "bench/support/modules.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <system_error>

#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "test/support/fakertm/fakertm.h"

namespace taskweave::bench {

namespace fs = std::filesystem;

namespace {

std::string Str(int v) { return std::to_string(v); }

// Replaces an existing file. The temporary stream closes at the end of the statement, so the text
// is on its way to the file before a module is started.
void Put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Builds NAME=value entries, the key fixture's first when keys is true, then the module's own. A
// name in both lists is not merged: both entries are kept.
std::vector<std::string> Env(const ModuleSurroundings& around,
                             std::vector<std::pair<std::string, std::string>> extra,
                             bool keys = false) {
  std::vector<std::string> env;
  if (keys) {
    for (const auto& [k, v] : around.keyEnvironment) env.push_back(k + "=" + v);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Takes every worker's registration.
class AcceptingLocalScheduler final : public ::scheduler::UnimplementedLocalSchedulerServiceServer {
 public:
  // The response is left at its defaults; the OK status alone tells the worker that it is
  // registered.
  grpc::Status RegisterWorker(grpc::ServerContext*, const ::scheduler::RegisterWorkerRequest*,
                              ::scheduler::RegisterWorkerResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status UnregisterWorker(grpc::ServerContext*, const ::scheduler::UnregisterWorkerRequest*,
                                ::scheduler::UnregisterWorkerResponse*) override {
    return grpc::Status::OK;
  }
};

}  // namespace

// The server keeps a plain pointer to scheduler, so scheduler is declared first and destroyed
// after it.
struct WorkerPeers::Parts {
  AcceptingLocalScheduler scheduler;
  std::unique_ptr<grpc::Server> server;
  int schedulerPort = 0;
  test::support::fakertm::FakeRuntimeManager runtimeManager;
};

WorkerPeers::WorkerPeers(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Stops the server while the service it calls into still exists; the members are destroyed only
// after this body.
WorkerPeers::~WorkerPeers() { parts_->server->Shutdown(); }

// Starts the scheduling service first, then the runtime manager, and wraps them only when both
// run. Callers therefore never hold a half-started pair.
Result<std::unique_ptr<WorkerPeers>> WorkerPeers::Start() {
  auto parts = std::make_unique<Parts>();
  grpc::ServerBuilder b;
  // Port 0 lets the system pick a free port, and BuildAndStart writes the choice to schedulerPort.
  // Parts lives on the heap, so that address stays good when the unique_ptr is moved.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &parts->schedulerPort);
  b.RegisterService(&parts->scheduler);
  parts->server = b.BuildAndStart();
  if (parts->server == nullptr) return Fail("the local scheduling service did not start");
  if (auto st = parts->runtimeManager.Start(); !st) {
    // No WorkerPeers exists yet whose destructor would stop the server, so it is stopped here.
    parts->server->Shutdown();
    return Fail(st.error());
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<WorkerPeers>(new WorkerPeers(std::move(parts)));
}

int WorkerPeers::LocalSchedulerPort() const { return parts_->schedulerPort; }
int WorkerPeers::RuntimeManagerPort() const { return parts_->runtimeManager.Port(); }

// Built on the first call and kept for the life of the program, so the reference stays valid. Each
// name needs a branch in PrepareModule, which fails for a name it doesn't know.
const std::vector<std::string>& ModuleNames() {
  static const std::vector<std::string> names = {
      "frontend",      "functiontask",  "worker",          "worker-manager", "domain-scheduler",
      "function-repo", "admin-service", "runtime-manager", "fass-trigger"};
  return names;
}

// Creates the directory and log configuration, then lets the module's branch write its files and
// complete argv and the environment. The port block must be free and kModulePorts long: the worker
// reaches furthest, to p + 5, so a block from 20000 ends at 20005.
Result<ModuleStart> PrepareModule(const std::string& module, const fs::path& dir,
                                  const ModuleSurroundings& around) {
  std::error_code ec;
  fs::create_directories(dir / "log", ec);
  // Checked here because the files below go into this directory. Later uses of ec, for
  // subdirectories, are not turned into a failure.
  if (ec) return Fail("cannot create " + dir.string() + ": " + ec.message());
  const std::string log = (dir / "log.json").string();
  Put(log, R"({"filepath":")" + (dir / "log").string() + R"(","level":"INFO"})");
  const std::string config = (dir / "config.json").string();
  const std::string etcd = around.etcdEndpoint;
  const int p = around.firstPort;  // p: the listener timed; p+1...: the module's other ports
  ModuleStart s;
  s.port = p;
  // A reference into s, so the branches extend the very list that is returned.
  auto& argv = s.program.argv;
  argv = {around.binary, "--module", module};
  if (module == "frontend") {
    // The ports are quoted here because this configuration holds them as JSON strings; other
    // modules take theirs as bare numbers. The health port, p + 3, goes through the environment
    // instead.
    Put(config, R"({"runtime":{"host":"127.0.0.1","port":")" + Str(p) + R"(","grpcport":")" +
                    Str(p + 1) + R"(","http2port":")" + Str(p + 2) + R"("},"etcd":{"servers":[")" +
                    etcd + R"("]},"http":{"maxRequestBodySize":1},"slaQuota":100})");
    argv.insert(argv.end(), {"--config_path", config, "--log_config_path", log});
    s.program.env =
        Env(around,
            {{"POD_IP", "127.0.0.1"}, {"NODE_ID", "node-1"}, {"FRONTEND_HEALTH_PORT", Str(p + 3)}},
            true);
  } else if (module == "functiontask") {
    // Only the metrics port, p + 2, is in the file. The timed port and the local scheduler's, p +
    // 1, are given as flags, and the health port, p + 3, as a variable.
    Put(config, R"({"etcd":{"servers":[")" + etcd + R"("]},"metrics":{"metricsport":")" +
                    Str(p + 2) + R"("}})");
    Put(dir / "storage.json", R"({"busstorageconfig":{"storagetype":"none"}})");
    argv.insert(argv.end(),
                {"--config_path", config, "--storage_config_path", (dir / "storage.json").string(),
                 "--log_config_path", log, "--grpc_port", Str(p), "--local_scheduler_port",
                 Str(p + 1), "--health_enable=false"});
    s.program.env = Env(around, {{"HOST_IP", "127.0.0.1"},
                                 {"POD_IP", "127.0.0.1"},
                                 {"HOSTNAME", "host-node-1"},
                                 {"NODE_ID", "node-1"},
                                 {"FUNCTIONTASK_HEALTH_PORT", Str(p + 3)}});
  } else if (module == "worker") {
    // Its first listener is the worker agent's.
    // The worker reads its keys from resource/ beside the configuration's directory.
    for (const char* d : {"config", "resource", "dep", "rtlog"})
      fs::create_directories(dir / d, ec);
    Put(dir / "resource/s3-storage-ak", "0123456789abcdef01234567:00ff\n");
    Put(dir / "resource/s3-storage-sk", "89abcdef0123456789abcdef:11ee\n");
    const std::string yaml = (dir / "config/config.yaml").string();
    // YAML nests by indentation, so the spaces after each line break are part of the structure.
    // The ports in this file, p + 3 to p + 5, are the worker's others; the timed one is the
    // --worker_agent_port flag below.
    Put(yaml, "commandLine:\n  logDir: " + (dir / "log").string() +
                  "\nruntime:\n  type: cpp\n  rpcPort: " + Str(p + 4) + "\n  runtimeLogDir: " +
                  (dir / "rtlog").string() + "\ndeployment:\n  depDir: " + (dir / "dep").string() +
                  "\n  storageType: local\n  codePackage:\n"
                  "    fileCountsMax: 1\n    zipFileSizeMaxMB: 1\n"
                  "    unzipFileSizeMaxMB: 1\n    dirDepthMax: 1\n"
                  "server:\n  readTimeout: 5\n  writeTimeout: 5\n  port: " +
                  Str(p + 3) +
                  "\n  maxHeaderBytes: 65536\n  ioReadTimeout: 5\n"
                  "etcd:\n  servers: [\"" +
                  etcd + "\"]\ninvokeServer:\n  port: " + Str(p + 5) + "\n");
    // The peers' ports come from a running WorkerPeers, not from the module's own block.
    argv.insert(argv.end(), {"--config", yaml, "--log_config_path", log, "--local_scheduler_port",
                             Str(around.localSchedulerPort), "--rm_port",
                             Str(around.runtimeManagerPort), "--worker_agent_port", Str(p)});
    s.program.env = Env(around, {{"POD_IP", "127.0.0.1"},
                                 {"HOST_IP", "127.0.0.1"},
                                 {"NODE_ID", "node-1"},
                                 {"MULTI_RUNTIME_MODE", "1"},
                                 {"RUNTIME_TYPE", "cpp"}});
  } else if (module == "worker-manager") {
    // The file has no entry for the timed port, which is passed as FUNCTION_ACTIVE_PORT; p + 1 is
    // the global scheduler's port.
    Put(config, R"({"namespace":"ns1","deployDir":"/dcache","resourceManagementType":"etcd",)"
                R"("etcd":{"servers":[")" +
                    etcd +
                    R"("]},"poolMgrConfig":{"poolList":{"podgctime":5,)"
                    R"("hostaliaseshostname":[{"ip":"127.0.0.1"}]},)"
                    R"("volumeConfig":{"logMountPath":"/log","runtimeLogMountPath":"/rlog",)"
                    R"("userOutputLogMountPath":"/olog","userStorageConfig":{)"
                    R"("userStoragePvcName":"pvc","userStoragePvcMountPath":"/pvc"}}},)"
                    R"("globalScheduler":{"deployDomainMode":"process","globalSchedulerPort":)" +
                    Str(p + 1) + R"(,"mutualTLSConfig":{"tlsEnable":false}}})");
    argv.insert(argv.end(), {"--config_path", config, "--log_config_path", log});
    s.program.env = Env(around, {{"POD_IP", "127.0.0.1"}, {"FUNCTION_ACTIVE_PORT", Str(p)}});
  } else if (module == "domain-scheduler") {
    // This module is told of its configuration by the variable DOMAIN_SCHEDULER_CONFIG_PATH, not
    // by a flag. Its listener is a full address, and the global scheduler's address takes p + 1.
    Put(config, R"({"mutualTLSConfig":{"tlsEnable":false}})");
    argv.insert(argv.end(), {"--log_config_path", log, "--listen-address", "127.0.0.1:" + Str(p),
                             "--global-scheduler-address", "127.0.0.1:" + Str(p + 1)});
    s.program.env =
        Env(around, {{"DOMAIN_SCHEDULER_CONFIG_PATH", config}, {"POD_IP", "127.0.0.1"}}, true);
  } else if (module == "function-repo") {
    // The timed port sits at the very end, under server, as a bare number. The s3 endpoint names p
    // + 1, though the storage type chosen is local.
    Put(config, R"({"etcd":{"servers":[")" + etcd +
                    R"("]},"mutualTLSConfig":{"rootCAFile":"/nonexistent/ca.pem"},)"
                    R"("function":{"package":{"zipFileSizeMaxMB":1,"ioReadTimeout":30000}},)"
                    R"("trigger":{"type":[{"sourceProvider":"a","effect":"b","action":"c"}]},)"
                    R"("bucket":[{"bucketId":"bk","businessId":"vqk"}],)"
                    R"("runtimeType":["python3.9"],"compatibleRuntimeType":["python3.9"],)"
                    R"("fileServer":{"storageType":"local","s3":{"endpoint":"127.0.0.1:)" +
                    Str(p + 1) + R"("}},"urn":{"prefix":"zd","zone":"cn"},"server":{"port":)" +
                    Str(p) + "}}");
    argv.insert(argv.end(), {"--config_path", config, "--log_config_path", log});
    // The metadata prefix carries the port, such as /startup-20000, so starts on different port
    // blocks get different prefixes even when they share one etcd.
    s.program.env =
        Env(around, {{"POD_IP", "127.0.0.1"}, {"METADATA_PREFIX", "/startup-" + Str(p)}});
  } else if (module == "admin-service") {
    // The timed port and the health port, p + 1, are both bare numbers here. This branch asks for
    // the key fixture's variables too.
    Put(config, R"({"server":{"port":)" + Str(p) +
                    R"(,"read_timeout":5,"write_timeout":5,"body_limit":"1m","health_port":)" +
                    Str(p + 1) +
                    R"(},"cli_version":"2.0.1","rate_limit":{"query_weight":1,)"
                    R"("daily_token_of_tenant":100,"concurrent_token_of_tenant":10,)"
                    R"("total_concurrent_token":10}})");
    argv.insert(argv.end(), {"--config_path", config, "--log_config_path", log});
    s.program.env = Env(around, {{"POD_IP", "127.0.0.1"}}, true);
  } else if (module == "runtime-manager") {
    // Both directories are named on the command line below, so they are made before the start.
    for (const char* d : {"runtime", "rtlogs"}) fs::create_directories(dir / d, ec);
    Put(config, R"({"serverPort":)" + Str(p) +
                    R"(,"portNum":4,"retryTimes":0,"recycleLog":1,)"
                    R"("runtimeConfigs":{"initial":{"port":)" +
                    Str(p + 1) + "}}}");
    argv.insert(argv.end(), {"--config_path", config, "--log_config_path", log, "--runtime_dir",
                             (dir / "runtime").string(), "--runtime_logs_dir",
                             (dir / "rtlogs").string(), "--setCmdCred=false"});
    s.program.env = Env(around, {{"POD_IP", "127.0.0.1"}, {"HOSTNAME", "startup-bench"}});
  } else if (module == "fass-trigger") {
    // One invocation to a port where nothing listens: refused at once, status 1.
    s.program.listens = false;
    s.program.env = Env(around, {{"FRONTEND_SERVICE_URL", "127.0.0.1:" + Str(p)},
                                 {"X_Function_Urn", "zd:cn:vqk:t1:function:0-svc-fn:$latest"},
                                 {"X_Event_Source_Id", "startup"},
                                 {"X_Trigger_Name", "startup"}});
  } else {
    // By now the directory and log.json exist already; the caller owns dir and clears it away.
    return Fail("no such module in the table: " + module);
  }
  return s;
}

}  // namespace taskweave::bench
