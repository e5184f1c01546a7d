// A built runtime command started for real: the stand-in runtime plays "python3.7".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/childproc/reaper.h"
#include "pkg/runtime-manager/process/command.h"

namespace cp = taskweave::common::childproc;
namespace proc = taskweave::runtime_manager::process;
namespace rt = taskweave::runtime_manager::runtime;
namespace fs = std::filesystem;

namespace {

// Reads until every write end of the pipe is closed, then splits each line at its first equals
// sign, so values may contain more of them: env.0=A=b gives the key env.0 and the value A=b.
std::map<std::string, std::string> Report(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
    // A last line without a newline has been taken whole by substr and stored above; there is
    // nothing after it to look for.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(RuntimeSpawnTest, BuiltCommandRunsAsBuilt) {
  char tmpl[] = "/tmp/rtmspawnXXXXXX";
  // mkdtemp creates the directory with mode 0700; the chmod lets in user 1003, as whom the child
  // runs when the test is root.
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  fs::create_symlink(TW_CHILDPROBE_BIN, dir + "/python3.7");
  const char* oldPath = std::getenv("PATH");
  // PATH names only the test directory while the command is built and is restored before Spawn, so
  // python3.7 has to be resolved inside BuildCmd.
  const std::string saved = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", dir.c_str(), 1);

  rt::StartRequest r;
  r.Version = "python3.7";
  r.RuntimeID = "rt-9";
  r.UserEnvs = {{"func-PROBE_REPORT", "1"}, {"func-PROBE_STDIN", "1"}};
  proc::CommandSettings cs;
  cs.runtime.runtimeDir = dir;
  // Switching to another user needs root; otherwise the child keeps the test's user and the
  // credential checks at the end are skipped.
  cs.setCmdCred = ::geteuid() == 0;
  auto cmd = proc::BuildCmd(r, 1003, 1003, {"-u", "server.py"}, proc::GenerateEnvs(r, 5001), cs);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(cmd) << cmd.error().Text();

  cp::Reaper reaper;
  auto child = cp::Spawn(*cmd, reaper);
  ASSERT_TRUE(child) << child.error().Text();
  const std::string tls = R"({"dsAuthEnable":false,"serverAuthEnable":false})";
  ASSERT_EQ(::write(child->stdinPipe.Get(), tls.data(), tls.size()), ssize_t(tls.size()));
  (void)child->stdinPipe.Reset();
  // Stdin is closed by now, so a child reading it sees the end of input. The output is drained
  // before the wait, since a child blocked on a full pipe could not exit.
  auto report = Report(child->stdoutPipe.Get());
  EXPECT_TRUE(child->Exit()->Wait().Success());

  EXPECT_EQ(report["argv.1"], "-u");
  EXPECT_EQ(report["cwd"], dir);
  EXPECT_EQ(report["stdin"], tls);
  EXPECT_EQ(report["fds"], "0,1,2");
  // Exactly the built environment, nothing inherited (no PATH).
  for (size_t i = 0; i < cmd->env.size(); ++i) {
    EXPECT_EQ(report["env." + std::to_string(i)], cmd->env[i]);
  }
  // The index just past the list must be absent: with two built entries, env.0 and env.1 match and
  // env.2 must not exist.
  EXPECT_EQ(report.count("env." + std::to_string(cmd->env.size())), 0u);
  if (cs.setCmdCred) {
    EXPECT_EQ(report["uid"], "1003");
    EXPECT_EQ(report["groups"], "1002,1003");
    // The child leads its own process group, which is what the group kill in KillProcess depends
    // on.
    EXPECT_EQ(report["pgid"], report["pid"]);
  }
  reaper.Stop();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  cp::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
