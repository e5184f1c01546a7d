/*
 * Runs the manager binary as a child process in a private directory under /tmp and gives a test
 * handles on it. Start lays out the tree, picks ports, builds the argument list and forks; from
 * then on the test watches the child from outside, through its TCP connection, its log and output
 * files, and the record files the stub runtimes write. The waiting methods poll those files until
 * a deadline, while messages from the connection arrive on another thread and are handed over
 * under mu_. The exit status is reaped once and cached, and teardown needs the record files, so
 * processes are killed before the tree is removed.
 */
#include "test/support/rtmbinary/rtmbinary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/common/jsoncodec/writer.h"
#include "test/support/ports/ports.h"

namespace taskweave::test::support::rtmbinary {

namespace fs = std::filesystem;
namespace tcpmsg = common::tcpmsg;
using namespace std::chrono_literals;

std::string TaskweaveBinary() { return TW_TASKWEAVE_BIN; }
std::string StubBinary() { return TW_RTMSTUB_BIN; }

namespace {

// A missing or unreadable file gives an empty string, which lets the polling methods treat "not
// written yet" and "nothing in it" alike. Reading to the end of the stream, without asking for a
// size, also suits /proc files, which report size 0.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text, fs::perms perms) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its mode changes. The mode is then set outright and does not depend on the
  // umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

void CopyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// Whether something listens on 127.0.0.1:port (a connect that succeeds is closed at once, which
// the manager never sees as its worker: it is only tried once the listener exists).
bool Listening(int32_t port) {
  // The kernel's IPv4 socket table is read, so the probe itself opens no connection to the
  // manager. A listener bound to IPv6 only would not show up here.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[16];
  // The table prints ports as four upper-case hex digits: 8080 becomes ":1F90 ". The trailing
  // space, matched by the one added to the local field below, ties the match to the end of the
  // address.
  std::snprintf(want, sizeof want, ":%04X ", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    // local_address is field 2, st is field 4; 0A = LISTEN.
    std::istringstream ls(line);
    std::string sl, local, remote, st;
    ls >> sl >> local >> remote >> st;
    if (st == "0A" && (local + " ").find(want) != std::string::npos) return true;
  }
  return false;
}

// Whether the process runs a program of the tree at root (its command line names it).
bool OwnProcess(pid_t pid, const std::string& root) {
  // Zero and negative numbers would mean process groups to kill, and 1 is init, so none of them
  // may pass as a runtime.
  if (pid <= 1) return false;
  std::string cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel separates the arguments with NUL bytes. An ended process yields an empty string,
  // which cannot contain the root and so gives false.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline.find(root + "/") != std::string::npos;
}

}  // namespace

RuntimeManagerBinary::~RuntimeManagerBinary() {
  // This must precede the removal below: KillAll finds the runtimes through the record files in
  // the tree. It also runs when the tree is kept, so only files stay behind.
  KillAll();
  // TW_RTM_KEEP=1 keeps the tree (configuration, run log, runtime logs) for a look afterwards.
  if (const char* keep = std::getenv("TW_RTM_KEEP"); keep != nullptr && *keep == '1') {
    std::fprintf(stderr, "runtime manager tree kept: %s\n", root_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor; what could
  // not be deleted is left.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Result<std::unique_ptr<RuntimeManagerBinary>> RuntimeManagerBinary::Start(Options options,
                                                                          bool waitListening) {
  // The constructor is private, hence new instead of make_unique. A failure return further down
  // destroys b, and the destructor then ends whatever was launched and deletes the tree.
  std::unique_ptr<RuntimeManagerBinary> b(new RuntimeManagerBinary());
  b->options_ = std::move(options);
  char tmpl[] = "/tmp/twrtmXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  b->root_ = tmpl;
  // mkdtemp creates the directory for its owner alone. Opening it up lets processes running under
  // another user reach the programs and the record directory.
  fs::permissions(b->root_, fs::perms(0755));
  b->recordDir_ = b->root_ + "/record";
  b->runtimeDir_ = b->root_ + "/runtime";
  b->logsDir_ = b->root_ + "/rtlogs";
  b->runLogDir_ = b->root_ + "/log";
  b->stubPath_ = b->root_ + "/bin";
  for (const auto& d : {b->recordDir_, b->runtimeDir_, b->logsDir_, b->runLogDir_, b->stubPath_}) {
    fs::create_directories(d);
  }
  // Stubs create their record files here under whatever user they were started as, so everybody
  // needs write access.
  fs::permissions(b->recordDir_, fs::perms(0777));
  fs::permissions(b->runtimeDir_, fs::perms(0755));
  // Stub runtimes: cpp and go programs, the python server.
  CopyExecutable(StubBinary(), b->runtimeDir_ + "/runtime/runtime");
  CopyExecutable(StubBinary(), b->runtimeDir_ + "/runtime/goruntime");
  CopyExecutable(StubBinary(), b->stubPath_ + "/twrtmstub");
  WriteText(b->runtimeDir_ + "/runtime/server.py", ReadAll(TW_RTMSTUB_PY), fs::perms(0644));
  // The stub directory comes first on the manager's PATH, so a script named like a system program
  // takes its place.
  for (const auto& [name, script] : b->options_.pathStubs) {
    WriteText(b->stubPath_ + "/" + name, script, fs::perms(0755));
  }

  const Options& o = b->options_;
  auto port = o.serverPort != 0 ? Result<int>(o.serverPort) : ports::FreePort();
  if (!port) return Fail(port.error());
  b->serverPort_ = *port;
  int32_t initial = o.initialPort;
  if (initial == 0 && o.portNum <= 64) {
    // Runtime ports are reused across restarts: keep them out of the range other tests draw
    // free ports from.
    auto block = ports::PortBlock::Reserve(static_cast<int>(std::max<int64_t>(o.portNum, 1)));
    if (!block) return Fail(block.error());
    // Held as a member, the block is released only after the destructor body has killed the
    // runtimes using its ports.
    b->portBlock_ = std::move(*block);
    initial = b->portBlock_->First();
  } else if (initial == 0) {
    auto p = ports::FreePort();
    if (!p) return Fail(p.error());
    // Leaves room for the whole range below 65000: with portNum 1000 and a free port of 64800, the
    // start becomes 64000 and the last port 64999.
    initial = std::min(*p, 65000 - static_cast<int32_t>(o.portNum));
  }
  b->configPath_ = b->root_ + "/rm-config.json";
  b->logConfigPath_ = b->root_ + "/log.json";
  // Without the file the path is still passed to the manager, so a test can see how it handles a
  // missing configuration.
  if (o.writeConfig) {
    // A caller's own JSON is written unchanged. It must name the same port as Options::serverPort,
    // since Listening and Connect use serverPort_ and never read the file.
    std::string conf = o.configJson;
    if (conf.empty()) {
      conf = "{\"serverPort\":" + std::to_string(b->serverPort_) +
             ",\"portNum\":" + std::to_string(o.portNum) +
             ",\"retryTimes\":" + std::to_string(o.retryTimes) +
             ",\"recycleLog\":" + std::to_string(o.recycleLog) +
             ",\"runtimeConfigs\":{\"initial\":{\"port\":" + std::to_string(initial) + "}}}";
    }
    WriteText(b->configPath_, conf, fs::perms(0644));
  }
  WriteText(b->logConfigPath_, "{\"filepath\":\"" + b->runLogDir_ + "\",\"level\":\"DEBUG\"}",
            fs::perms(0644));
  b->args_ = {TaskweaveBinary(), "--module",
              "runtime-manager", "--config_path",
              b->configPath_,    "--log_config_path",
              b->logConfigPath_, "--runtime_dir",
              b->runtimeDir_,    "--runtime_logs_dir",
              b->logsDir_,       std::string("--setCmdCred=") + (o.setCmdCred ? "true" : "false")};
  b->args_.insert(b->args_.end(), o.extraArgs.begin(), o.extraArgs.end());
  if (auto st = b->Launch(); !st) return Fail(st.error());
  if (waitListening) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!Listening(b->serverPort_)) {
      // Running also reaps the child, so a manager that exits at startup fails the call at once,
      // with its output, and does not use up the ten seconds.
      if (std::chrono::steady_clock::now() > deadline || !b->Running()) {
        return Fail("runtime manager did not listen; stdout: " + b->Stdout() +
                    " log: " + b->RunLog());
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  return b;
}

Status RuntimeManagerBinary::Launch() {
  // This is the manager's entire environment; nothing is inherited from the test process. Entries
  // from Options::env are appended after these.
  std::vector<std::string> env = {"POD_IP=127.0.0.1", "HOSTNAME=rtm-test-pod",
                                  "PATH=" + stubPath_ + ":/usr/bin:/bin"};
  for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);
  // Both arrays point into args_ and env, so neither may change before execve. They are built
  // before the fork, which leaves the child with little more than system calls to make.
  std::vector<char*> argv, envp;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = root_ + "/stdout", err = root_ + "/stderr";
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A group of its own: runtimes left in it (credentials off) die with it at teardown.
    ::setpgid(0, 0);
    // A signal mask survives execve. Without this reset, a SIGTERM blocked in the test's thread
    // would stay blocked in the manager, and Signal would seem to do nothing.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::chdir(root_.c_str());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // A successful fork is all that is checked here. If execve fails, the child leaves with status
  // 127, which shows up later through WaitExit or Running.
  pid_ = pid;
  return Ok();
}

// The message handler keeps a bare pointer to this object, so the connection has to be closed
// before the object goes away; the destructor sees to that through KillAll.
Status RuntimeManagerBinary::Connect(std::chrono::milliseconds replyTimeout) {
  auto conn = tcpmsg::CreateSocketClient(
      "127.0.0.1:" + std::to_string(serverPort_),
      [this](tcpmsg::Message m, tcpmsg::RspCallback) -> Status {
        {
          std::lock_guard lock(mu_);
          received_.push_back({m.GetMsgType(), m.Body});
        }
        cv_.notify_all();
        return Ok();
      },
      tcpmsg::SocketConnOptions{replyTimeout});
  if (!conn) return Fail(conn.error());
  std::lock_guard lock(mu_);
  conn_ = *conn;
  return Ok();
}

tcpmsg::ResponseMessage RuntimeManagerBinary::Send(tcpmsg::MessageType kind, std::string body) {
  // The handle is copied under the lock and used outside it. Waiting for a reply with mu_ held
  // would block the message handler, which needs the same lock to record what arrives.
  std::optional<tcpmsg::SocketConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return {Error("not connected"), 0, {}};
  return conn->SendMessage(tcpmsg::BuildMessage(kind, std::move(body)));
}

Status RuntimeManagerBinary::SendNoReply(tcpmsg::MessageType kind, std::string body) {
  std::optional<tcpmsg::SocketConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail("not connected");
  return conn->SendMessageWithNoResp(tcpmsg::BuildMessage(kind, std::move(body)));
}

void RuntimeManagerBinary::CloseConnection() {
  std::optional<tcpmsg::SocketConn> conn;
  {
    std::lock_guard lock(mu_);
    // The swap leaves conn_ empty, so a second call does nothing and later sends report "not
    // connected". Close runs after the lock is released, because the handler may be waiting for
    // mu_.
    conn.swap(conn_);
  }
  if (conn) conn->Close();
}

std::vector<Received> RuntimeManagerBinary::ReceivedMessages() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<Received> RuntimeManagerBinary::WaitReceived(tcpmsg::MessageType kind,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Received> found;
  // The list is scanned from its beginning at every wakeup, so a message that came before the call
  // counts too. Nothing is removed: a second call for the same kind returns the same first
  // message.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : received_) {
      if (r.kind == kind) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string RuntimeManagerBinary::StartBody(const StartSpec& s) const {
  worker::rtmgr::RequestBody body;
  body.Conf = std::make_shared<worker::config::Configuration>();
  auto& rt = body.Conf->Runtime;
  rt.URN = "sn:cn:yrk:tenant0001:function:0-svc-fn:$latest";
  rt.Language = s.version;
  rt.EntryFile = s.entryFile;
  rt.LogicInstanceID = s.instanceID;
  rt.ResourceMetaData.CPU = 500;
  rt.ResourceMetaData.Mem = 256;
  rt.TLSConfig = s.tls;
  body.Conf->Deployment.DeployDir = root_ + "/deploy";
  // StubStarts looks only in recordDir_, so stubs have to be pointed there. The spec's variables
  // are assigned afterwards, and one named STUB_RECORD would replace this entry.
  body.Conf->UserEnvs["func-STUB_RECORD"] = recordDir_;
  for (const auto& [k, v] : s.userEnvs) body.Conf->UserEnvs["func-" + k] = v;
  body.Version = s.version;
  body.RuntimeID = s.runtimeID;
  body.TraceID = "trace-" + s.runtimeID;
  body.JobID = s.jobID;
  return worker::rtmgr::MarshalRequestBody(body);
}

std::string RuntimeManagerBinary::StopBody(const std::string& runtimeID, const std::string& jobID) {
  worker::rtmgr::RequestBody body;
  body.RuntimeID = runtimeID;
  body.JobID = jobID;
  return worker::rtmgr::MarshalRequestBody(body);
}

void RuntimeManagerBinary::Signal(int sig) const {
  // Before a launch pid_ is 0, and kill with 0 would signal the test's own process group.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> RuntimeManagerBinary::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; another waitpid would fail and the status would be lost, so
  // the first result is kept.
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal follows the shell's convention: SIGKILL, signal 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    // The deadline is checked after waitpid, so a timeout of zero still polls once. Running
    // depends on this.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool RuntimeManagerBinary::Running() { return !WaitExit(0ms).has_value(); }

std::string RuntimeManagerBinary::RunLog() const {
  return ReadAll(runLogDir_ + "/runtime-manager-run.log");
}

int RuntimeManagerBinary::CountLog(const std::string& text) const {
  const std::string log = RunLog();
  int n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool RuntimeManagerBinary::WaitLog(const std::string& text, std::chrono::milliseconds timeout,
                                   int occurrences) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Occurrences are counted over the whole log, not from the time of the call. To await one more
    // line, pass the current count plus one.
    if (CountLog(text) >= occurrences) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string RuntimeManagerBinary::Stdout() const { return ReadAll(root_ + "/stdout"); }
std::string RuntimeManagerBinary::Stderr() const { return ReadAll(root_ + "/stderr"); }

std::vector<RuntimeManagerBinary::StubStart> RuntimeManagerBinary::StubStarts() const {
  std::vector<std::pair<fs::file_time_type, StubStart>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(recordDir_, ec)) {
    const std::string name = e.path().filename().string();
    // The dot matters: the directory also holds "starts", the stubs' start counter, and the
    // "stdin." files.
    if (name.rfind("start.", 0) != 0) continue;
    std::istringstream in(ReadAll(e.path().string()));
    StubStart s;
    in >> s.pid >> s.pgid >> s.uid >> s.gid >> s.groups;
    // A pid of 0 means the file exists but is still empty; a later poll picks it up. Stubs write
    // the stdin file before the start file, so the text read next is already there.
    if (s.pid == 0) continue;
    s.stdinText = ReadAll(recordDir_ + "/stdin." + std::to_string(s.pid));
    found.emplace_back(e.last_write_time(ec), s);
  }
  // Directory order is arbitrary and pids can wrap around, so the files' modification times decide
  // the order.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StubStart> out;
  for (auto& [t, s] : found) out.push_back(s);
  return out;
}

// Counts starts since the manager was launched, including stubs that have exited. A stub records
// itself before it sleeps or listens, so its port may still be closed; AskStub waits for that.
bool RuntimeManagerBinary::WaitStubStarts(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (StubStarts().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string RuntimeManagerBinary::AskStub(int32_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt gets a fresh socket, as one whose connect failed cannot be relied on for
    // another try. Refusals are expected while the stub is not listening yet.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      std::string line;
      char buf[256];
      pollfd p{fd, POLLIN, 0};
      // The stub closes after its line, which ends this loop through a read of 0. A silent
      // listener holds each wait for up to 2 seconds, whatever the timeout. The returned text
      // keeps its newline.
      while (::poll(&p, 1, 2000) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (!line.empty()) return line;
    } else {
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(2ms);
  }
}

void RuntimeManagerBinary::KillAll() {
  CloseConnection();
  // With no exit status cached the pid has not been reaped, so it still belongs to the manager. It
  // goes first so that it cannot start more runtimes while the records are read; its group takes
  // along runtimes that stayed in it.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)WaitExit(5s);
  }
  // A recorded pid is signalled only while it still runs a program of this tree: an ended
  // runtime's pid may belong to another process by now.
  for (const auto& s : StubStarts()) {
    if (!OwnProcess(s.pid, root_)) continue;
    // The whole group is signalled only if the stub leads it. Otherwise the group may hold other
    // processes, and just the pid is killed.
    if (s.pgid == s.pid && s.pgid != ::getpgrp()) ::kill(-s.pgid, SIGKILL);
    ::kill(s.pid, SIGKILL);
  }
}

}  // namespace taskweave::test::support::rtmbinary
