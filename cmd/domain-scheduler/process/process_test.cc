// The domain-scheduler module as the launcher starts it: the real binary, its start failures,
// its registration, its TLS server and its answer to stop signals.
#include "test/support/process/process.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "domainscheduler_service.grpc.pb.h"
#include "pkg/common/utils/file.h"
#include "test/standins/scheduler/globalscheduler.h"
#include "test/support/keys/environment.h"
#include "test/support/ports/ports.h"

namespace {

namespace fs = std::filesystem;
namespace keys = taskweave::test::support::keys;
namespace process = taskweave::test::support::process;
using namespace std::chrono_literals;

// Null at first and handed by address to the environment below, whose set-up GoogleTest runs
// before the first test. Read it only from code that a test body reaches.
const keys::Fixture* fixture = nullptr;
// GoogleTest takes ownership of the environment, so nothing here deletes it. The namespace-scope
// initialiser registers it before the tests are run.
const auto* const env = ::testing::AddGlobalTestEnvironment(
    new keys::FixtureEnvironment("domainscheduler_process", &fixture));

// One run of the module binary, with a scratch directory for its configuration, logs and output
// and a port for it to listen on. Call Conf before Start when the module is to find a
// configuration file; the destructor ends the process and deletes the directory.
struct Module {
  fs::path dir;
  pid_t pid = -1;
  int port = 0;

  // The process id in the name keeps the directory apart from that of another test binary running
  // at the same time. The removal clears what an earlier run with the same id may have left.
  explicit Module(const std::string& name) {
    dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before Start spawns its reader. Conf relies on the same.
    std::ofstream(dir / "log.json")
        << R"({"filepath":")" << (dir / "logs").string() << R"(","level":"DEBUG"})";
    // Picked before the start because the number goes onto the module's command line and the test
    // then dials the same one.
    port = *taskweave::test::support::ports::FreePort();
  }
  // The process has to go first: its output and logs lie in the directory that is deleted next.
  ~Module() {
    process::Kill(pid);
    fs::remove_all(dir);
  }
  void Conf(const std::string& text) const { std::ofstream(dir / "conf.json") << text; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  // With `podIP` false the variable is passed as an empty value, not left out. The listen and
  // registration pauses of 10 and 20 ms replace the 3 s defaults, so retries fit within a test's
  // time limits.
  void Start(std::vector<std::string> extra, std::vector<std::pair<std::string, std::string>> envs,
             bool podIP = true) {
    std::vector<std::string> argv = {TASKWEAVE_BINARY, "--module", "domain-scheduler",
                                     "--log_config_path", (dir / "log.json").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process::SpawnOptions o;
    o.logPath = (dir / "out.txt").string();
    o.env = {{"DOMAIN_SCHEDULER_CONFIG_PATH", (dir / "conf.json").string()},
             {"DOMAIN_SCHEDULER_LISTEN_PAUSE_MS", "10"},
             {"DOMAIN_SCHEDULER_REGISTER_PAUSE_MS", "20"},
             {"DOMAIN_SCHEDULER_REGISTER_TIMEOUT_MS", "300"},
             {"POD_IP", podIP ? "127.0.0.1" : ""}};
    for (auto& e : fixture->Environment()) o.env.push_back(e);
    for (auto& e : envs) o.env.push_back(e);
    pid = process::Spawn(argv, o);
  }
  // An unreadable file counts as empty output, so callers can poll without handling an error.
  std::string Output() const {
    auto text = taskweave::common::utils::ReadFile((dir / "out.txt").string());
    return text ? *text : "";
  }
  // Rereads the whole output every 10 ms and returns false once the limit has passed without the
  // text.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Makes one PullMetrics call on a new channel. The address is an IP, so the override makes the TLS
// name check use "localhost"; insecure credentials ignore it. Because the call waits for a ready
// connection, a server that cannot be reached ends it only through the deadline.
grpc::Status Pull(const std::string& address, std::shared_ptr<grpc::ChannelCredentials> creds,
                  std::chrono::milliseconds limit = 5s) {
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto stub =
      scheduler::DomainSchedulerService::NewStub(grpc::CreateCustomChannel(address, creds, args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  ctx.set_wait_for_ready(true);
  scheduler::PullMetricsResponse rsp;
  return stub->PullMetrics(&ctx, {}, &rsp);
}

TEST(DomainSchedulerProcessTest, StartFailures) {
  // Something holds the port of the "taken" case.
  const int taken = *taskweave::test::support::ports::FreePort();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port may still hold connections of an earlier test in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(taken));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening matters as well as binding: on Linux two sockets that both set SO_REUSEADDR may
  // share a port as long as neither listens.
  ASSERT_EQ(::listen(fd, 1), 0);

  const std::string plain = R"({"mutualTLSConfig":{"tlsEnable":false}})";
  struct Case {
    std::string name;
    std::optional<std::string> conf;  // none: no file
    std::vector<std::string> args;
    bool podIP;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"no POD_IP, even with a listen address",
       plain,
       {"--listen-address", "127.0.0.1:1"},
       false,
       1,
       "failed to get pod ip of domain-scheduler from environment, podIP: \nfailed to start "
       "domain-scheduler"},
      {"no configuration file: TLS on, its settings missing",
       std::nullopt,
       {},
       true,
       1,
       "error: mutualTLSConfig.rootCAFile is required when TLS is on"},
      {"configuration not JSON", "{nope", {}, true, 1, "error: invalid character"},
      {"level below 1", plain, {"--level", "0"}, true, 1, "error: level must be 1 or greater"},
      {"address taken for every try",
       plain,
       {"--listen-address", "127.0.0.1:" + std::to_string(taken)},
       true,
       1,
       "error: listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the same directory name, but the module is destroyed at the end of the
    // iteration, so the case without a file does not find the configuration of the case before.
    Module m("ds-fail");
    if (c.conf) m.Conf(*c.conf);
    std::vector<std::string> args = {"--global-scheduler-address", "127.0.0.1:1"};
    // A case that brings its own listen address puts that flag first in its arguments; the others,
    // such as the one starting with "--level", get the module's free port.
    if (c.args.empty() || c.args[0] != "--listen-address") {
      args.push_back("--listen-address");
      args.push_back(m.Address());
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Three tries with 10 ms between them let the taken address fail well inside the 20 s limit;
    // the default would be 60 tries at 3 s.
    m.Start(args, {{"DOMAIN_SCHEDULER_LISTEN_ATTEMPTS", "3"}}, c.podIP);
    EXPECT_EQ(process::WaitExit(m.pid, 20s), c.status);
    EXPECT_NE(m.Output().find(c.output), std::string::npos) << m.Output();
  }
  ::close(fd);
}

TEST(DomainSchedulerProcessTest, RegistersServesAndOutlivesTheFirstStopSignal) {
  auto global = taskweave::test::standins::scheduler::GlobalSchedulerStandin::Start();
  ASSERT_TRUE(global);
  Module m("ds-run");
  m.Conf(R"({"mutualTLSConfig":{"tlsEnable":false}})");
  // Launcher flags stand beside the module's, before and after them.
  m.Start({"--config_path", "/nowhere.json", "--listen-address", m.Address(), "--cpu", "5",
           "--global-scheduler-address", (*global)->Address(), "--print_metrics", "-p", "3",
           "--level", "2"},
          {});
  ASSERT_TRUE(m.WaitOutput("starting domain-scheduler server!")) << m.Output();
  // Polls for at most 500 x 10 ms = 5 s, since the registration may reach the scheduler after the
  // start line is printed.
  for (int i = 0; i < 500 && (*global)->DomainRequests().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE((*global)->DomainRequests().empty());
  // No "--name" was given, so this is the module's default name.
  EXPECT_EQ((*global)->DomainRequests()[0].name(), "domain-scheduler");
  EXPECT_TRUE(Pull(m.Address(), grpc::InsecureChannelCredentials()).ok());

  ::kill(m.pid, SIGTERM);
  // Leaves the first signal time to take effect, so that the next call shows the server still
  // answering after it. The second signal then ends the process with status 1.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Pull(m.Address(), grpc::InsecureChannelCredentials()).ok());
  ::kill(m.pid, SIGTERM);
  EXPECT_EQ(process::WaitExit(m.pid, 10s), 1);
}

TEST(DomainSchedulerProcessTest, ServesTLSToCallersOfItsCA) {
  Module m("ds-tls");
  const auto& c = fixture->certs;
  m.Conf(R"({"mutualTLSConfig":{"rootCAFile":")" + c.caCert + R"(","moduleCertFile":")" +
         c.serverCert + R"(","moduleKeyFile":")" + c.serverKeyValue +
         R"(","serverName":"localhost"}})");
  // This test starts no global scheduler, so the calls below are answered without a completed
  // registration.
  m.Start({"--listen-address", m.Address(), "--global-scheduler-address", "127.0.0.1:1", "--name",
           "ds-tls"},
          {});
  ASSERT_TRUE(m.WaitOutput("starting domain-scheduler server!")) << m.Output();
  auto read = [](const std::string& p) { return *taskweave::common::utils::ReadFile(p); };
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = read(c.caCert);
  o.pem_cert_chain = read(c.clientCert);
  o.pem_private_key = read(c.clientKey);
  EXPECT_TRUE(Pull(m.Address(), grpc::SslCredentials(o)).ok());
  // The plain-text connection never becomes ready on the TLS port, so the call would wait out its
  // whole deadline; 500 ms keeps that short.
  EXPECT_FALSE(Pull(m.Address(), grpc::InsecureChannelCredentials(), 500ms).ok());
}

}  // namespace
