// Runs the real runtime manager (build/bin/taskweave --module runtime-manager) for tests and
// benchmarks: a temporary tree with its configuration, log configuration, runtime directory
// (stub go and cpp runtimes, the python stub server.py), a PATH of stub programs followed by
// /usr/bin:/bin, POD_IP=127.0.0.1 and a free server port. Connects as the worker through the
// framed TCP client, reads the run log, and at teardown kills by pid the manager's process
// group and every runtime group the stubs recorded (runtimes outlive the manager).
//
// One object per manager; its calls are made from the test's thread, except the received
// messages, which the connection's thread records under a lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/tcpmsg/socket_conn.h"
#include "pkg/worker/rtmgr/messages.h"
#include "test/support/ports/ports.h"

namespace taskweave::test::support::rtmbinary {

struct Options {
  int64_t portNum = 40;
  int64_t retryTimes = 0;
  int64_t recycleLog = 1;
  int32_t initialPort = 0;  // 0: a free range is chosen
  bool writeConfig = true;  // false: the configuration file is missing
  std::string configJson;   // replaces the generated configuration when set
  bool setCmdCred = true;   // passed as --setCmdCred=<value>
  std::vector<std::string> extraArgs;
  int32_t serverPort = 0;                        // 0: a free port
  std::map<std::string, std::string> pathStubs;  // name -> script placed on the PATH
  std::map<std::string, std::string> env;        // more environment of the manager
};

struct Received {
  common::tcpmsg::MessageType kind = 0;
  std::string body;
};

// One start as the worker sends it; see StartBody.
struct StartSpec {
  std::string version = "cpp";
  std::string runtimeID = "rt-1";
  std::string instanceID;
  std::string entryFile;  // posix-custom-runtime: the directory of "bootstrap"
  std::map<std::string, std::string> userEnvs;  // added to func-STUB_RECORD
  worker::config::TLSConfig tls;
  std::string jobID = "job-0001-x";
};

class RuntimeManagerBinary {
 public:
  ~RuntimeManagerBinary();
  // Writes the tree and starts the manager; waits until it listens unless the configuration
  // says it cannot.
  static Result<std::unique_ptr<RuntimeManagerBinary>> Start(Options options,
                                                             bool waitListening = true);

  // Connects as the worker (the manager's one connection); replies are awaited replyTimeout.
  Status Connect(std::chrono::milliseconds replyTimeout = std::chrono::seconds(30));
  common::tcpmsg::ResponseMessage Send(common::tcpmsg::MessageType kind, std::string body = {});
  Status SendNoReply(common::tcpmsg::MessageType kind, std::string body = {});
  void CloseConnection();
  // Messages the manager sent on its own (kinds 2, 7).
  std::vector<Received> ReceivedMessages() const;
  std::optional<Received> WaitReceived(common::tcpmsg::MessageType kind,
                                       std::chrono::milliseconds timeout);

  std::string StartBody(const StartSpec& spec) const;
  static std::string StopBody(const std::string& runtimeID,
                              const std::string& jobID = "job-0001-x");

  // Sends SIGINT/SIGTERM to the manager.
  void Signal(int sig) const;
  // The manager's exit status (or 128+signal) once it ended within timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

  std::string RunLog() const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout,
               int occurrences = 1) const;
  int CountLog(const std::string& text) const;
  std::string Stdout() const;
  std::string Stderr() const;

  // Starts recorded by the stubs, oldest first: pid, pgid, uid, gid, groups.
  struct StubStart {
    pid_t pid = 0;
    pid_t pgid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string groups;
    std::string stdinText;
  };
  std::vector<StubStart> StubStarts() const;
  bool WaitStubStarts(std::size_t n, std::chrono::milliseconds timeout) const;
  // Asks a stub on the port for "<pid> <main ns> <listening ns>"; empty when none answers.
  static std::string AskStub(int32_t port, std::chrono::milliseconds timeout);

  pid_t Pid() const { return pid_; }
  int32_t ServerPort() const { return serverPort_; }
  const std::string& Root() const { return root_; }
  const std::string& RecordDir() const { return recordDir_; }
  const std::string& RuntimeDir() const { return runtimeDir_; }
  const std::string& LogsDir() const { return logsDir_; }
  const std::string& ConfigPath() const { return configPath_; }
  std::vector<std::string> Args() const { return args_; }

  // Kills the manager and every recorded runtime group.
  void KillAll();

 private:
  RuntimeManagerBinary() = default;
  Status Launch();

  Options options_;
  std::unique_ptr<ports::PortBlock> portBlock_;  // the runtimes' ports, when chosen here
  std::string root_, recordDir_, runtimeDir_, logsDir_, runLogDir_, configPath_, logConfigPath_,
      stubPath_;
  std::vector<std::string> args_;
  int32_t serverPort_ = 0;
  pid_t pid_ = 0;
  std::optional<int> exitStatus_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::optional<common::tcpmsg::SocketConn> conn_;
};

// The path of the taskweave binary the fixture runs.
std::string TaskweaveBinary();
// The path of the stub runtime program.
std::string StubBinary();

}  // namespace taskweave::test::support::rtmbinary
