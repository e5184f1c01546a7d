/*
 * Checks command building in a world the fixture controls: a temporary directory of stub
 * executables is the whole PATH, and the address variables hold fixed values. Most tests pass a
 * request through GenerateEnvs and hand the lists to BuildCmd, then compare path, argv, directory
 * and environment exactly; the others call GetExecFile, GenerateLayerPath or DedupEnv directly.
 * Because the tests change the process's own environment, they must not run in parallel threads of
 * one process.
 */
#include "pkg/runtime-manager/process/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/runtime-manager/utils/utils.h"
#include "test/support/logging/log_capture.h"

namespace proc = taskweave::runtime_manager::process;
namespace rt = taskweave::runtime_manager::runtime;
namespace fs = std::filesystem;
using taskweave::test::support::logging::LogCapture;
using Env = std::vector<std::string>;

namespace {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template has to be a writable array; bin_ keeps a
    // copy of the resulting path.
    char tmpl[] = "/tmp/rtmcmdXXXXXX";
    bin_ = ::mkdtemp(tmpl);
    // The stubs only need to exist and be executable, since the tests look them up but do not run
    // them. There is no python9, which ExecutablePerVersion relies on.
    for (const char* name : {"java", "node", "python3.7"}) {
      std::ofstream(bin_ + "/" + name) << "#!/bin/sh\n";
      ::chmod((bin_ + "/" + name).c_str(), 0755);
    }
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", bin_.c_str(), 1);
    // Clears what the shell may have passed on, because the tests compare whole lists and fixed
    // positions that an inherited value would change.
    for (const char* v :
         {"POD_IP", "HOST_IP", "NODE_PATH", "KORVEN_VISIBLE_DEVICES", "VQ_BARE_MENTAL"}) {
      ::unsetenv(v);
    }
    ::setenv("POD_IP", "10.0.0.5", 1);
    ::setenv("HOST_IP", "10.0.0.1", 1);
    (void)taskweave::runtime_manager::utils::GetLdLibraryPathEnv();  // read once, before tests
  }
  // Also runs after a failed ASSERT, so a test that stops halfway does not leave bare metal mode
  // or the stub PATH to the next one.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("VQ_BARE_MENTAL");
    fs::remove_all(bin_);
  }
  // A valid s3 request that each test then alters. Its function directory comes out as
  // /dcache/layer/func/bkt/obj, from DeployDir, BucketID and ObjectID.
  static rt::StartRequest Request(std::string version) {
    rt::StartRequest r;
    r.Version = std::move(version);
    r.RuntimeID = "rt-1";
    r.URN = "zd:cn:biz:tenant1:function:hello:$latest";
    r.BusAddress = "10.0.0.1:22423";
    r.LogicInstanceID = "ins-1";
    r.DeployDir = "/dcache";
    r.BucketID = "bkt";
    r.ObjectID = "obj";
    r.DeployType = "s3";
    return r;
  }
  std::string bin_;
  std::string oldPath_;
};

TEST_F(CommandTest, ExecutablePerVersion) {
  rt::Settings old;
  old.runtimeDir = "/home/zduser";
  rt::Settings fresh = old;
  fresh.useNewRuntimePath = true;
  struct Case {
    std::string version;
    const rt::Settings* s;
    std::string want;
  };
  // The go and cpp executables lie under runtimeDir and move with useNewRuntimePath, so they
  // appear once per layout. java8 and nodejs10.15.2 are looked up under the bare names java and
  // node, python3.7 under its full name, and the custom runtime is a fixed /bin/bash.
  const Case cases[] = {
      {"go1.13", &old, "/home/zduser/runtime/goruntime"},
      {"go1.13", &fresh, "/home/zduser/go/bin/goruntime"},
      {"cpp11", &old, "/home/zduser/runtime/runtime"},
      {"cpp11", &fresh, "/home/zduser/cpp/bin/runtime"},
      {"java8", &old, bin_ + "/java"},
      {"nodejs10.15.2", &old, bin_ + "/node"},
      {"posix-custom-runtime", &old, "/bin/bash"},
      {"python3.7", &old, bin_ + "/python3.7"},
  };
  for (const auto& c : cases) {
    auto got = proc::GetExecFile(c.version, *c.s);
    ASSERT_TRUE(got) << c.version << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.version;
  }
  // A looked-up version is a plain file name: no path, no option, no hidden name.
  LogCapture capture;
  // The first entry names a stub that exists and is executable, so its refusal comes from the form
  // of the name and not from a missing file. Only python9 is a plain name that the lookup fails to
  // find; all five give the same error text.
  for (std::string v : {bin_ + "/python3.7", std::string("../python3.7"), std::string("-c"),
                        std::string(".python3.7"), std::string("python9")}) {
    auto got = proc::GetExecFile(v, old);
    ASSERT_FALSE(got) << v;
    EXPECT_EQ(got.error().Text(), "exec: \"" + v + "\": executable file not found in $PATH");
  }
  EXPECT_EQ(capture.Count("failed to get execution file path with version: python9, error: exec: "
                          "\"python9\": executable file not found in $PATH"),
            1);
}

TEST_F(CommandTest, EnvironmentOrderAndCommand) {
  proc::CommandSettings cs;
  cs.runtime.runtimeDir = "/home/zduser";
  cs.runtime.runtimeLogsDir = "/logs";
  auto r = Request("python3.7");
  // Only init yields a variable, INIT_HANDLER; the unknown hook leaves no trace in the expected
  // list.
  r.HookHandler = {{"init", "index.init"}, {"unknown", "x"}};
  // The four entries cover one rule each: func-A arrives as A, B has no prefix and is left out,
  // func-INSTANCE_ID sets the value at that name's usual place, and func-PYTHONPATH loses to the
  // runtime's own /home/zduser.
  r.UserEnvs = {
      {"func-A", "1"}, {"B", "2"}, {"func-INSTANCE_ID", "mine"}, {"func-PYTHONPATH", "/evil"}};
  auto envs = proc::GenerateEnvs(r, 5001);
  auto cmd = proc::BuildCmd(r, 1003, 1003, {"-u", "server.py"}, envs, cs);
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(cmd->path, bin_ + "/python3.7");
  EXPECT_EQ(cmd->argv, (Env{bin_ + "/python3.7", "-u", "server.py"}));
  EXPECT_EQ(cmd->dir, "/home/zduser");
  EXPECT_FALSE(cmd->credential);
  EXPECT_FALSE(cmd->newProcessGroup);
  // This part depends on the machine, so it is read rather than written out; when it is empty, its
  // colon must go too.
  const std::string ld = taskweave::runtime_manager::utils::GetLdLibraryPathEnv();
  // Compared as a whole, so order counts. POSIX_LISTEN_ADDR joins POD_IP with the port 5001 given
  // to GenerateEnvs, and DATASYSTEM_ADDR uses HOST_IP.
  const Env want = {
      "LD_LIBRARY_PATH=/dcache/layer/func/bkt/obj" + (ld.empty() ? "" : ":" + ld) +
          ":/usr/local/nvidia/lib64/",
      "GLOG_log_dir=/logs/log",
      "POSIX_SERVER_ADDR=10.0.0.1:22423",
      "POSIX_LISTEN_ADDR=10.0.0.5:5001",
      "INSTANCE_ID=mine",
      "DATASYSTEM_ADDR=10.0.0.1:31501",
      "HOST_IP=10.0.0.1",
      "FUNCTION_LIB_PATH=/dcache/layer/func/bkt/obj",
      "LAYER_LIB_PATH=",
      "LANGUAGE_VERSION=python3.7",
      "INIT_HANDLER=index.init",
      "KORVEN_VISIBLE_DEVICES=",
      "A=1",
      "PYTHONPATH=/home/zduser",
  };
  EXPECT_EQ(cmd->env, want);

  // Bare metal, the new layout and the runtime user.
  ::setenv("VQ_BARE_MENTAL", "yes", 1);
  cs.runtime.useNewRuntimePath = true;
  cs.runtime.pythonDependencyPath = "/deps";
  cs.setCmdCred = true;
  r.UserEnvs = {{"func-LD_LIBRARY_PATH", "/mine"}};
  r.DeployType = "local";
  // The lists are generated anew because both the request and the process environment have changed
  // since the first command.
  auto bare = proc::BuildCmd(r, 1003, 1003, {}, proc::GenerateEnvs(r, 5001), cs);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->dir, "/home/zduser/python");
  // The user's value replaces the whole built path but keeps the first position.
  EXPECT_EQ(bare->env.front(), "LD_LIBRARY_PATH=/mine");
  EXPECT_EQ(bare->env[2], "VQ_BARE_MENTAL=1");
  // The process holds the value yes while the runtime gets 1, and the name must not appear a
  // second time.
  EXPECT_EQ(std::count(bare->env.begin(), bare->env.end(), "VQ_BARE_MENTAL=1"), 1);
  EXPECT_EQ(bare->env.back(), "PYTHONPATH=/home/zduser/python:/deps");
  // With DeployType local the function directory is DeployDir itself, with no layer, bucket or
  // object part.
  EXPECT_NE(std::find(bare->env.begin(), bare->env.end(), "FUNCTION_LIB_PATH=/dcache"),
            bare->env.end());
  ASSERT_TRUE(bare->credential);
  EXPECT_EQ(bare->credential->uid, 1003u);
  EXPECT_EQ(bare->credential->groups, (std::vector<uint32_t>{1002, 1003}));
  EXPECT_TRUE(bare->newProcessGroup);
}

TEST_F(CommandTest, NodeVariablesComeFirst) {
  ::setenv("NODE_PATH", "/opt/node8/lib:/opt/node10.15.2/lib:/other", 1);
  // From the three NODE_PATH elements the one for major version 10 is chosen, and only that one
  // reaches the runtime.
  proc::CommandSettings cs;
  auto r = Request("nodejs10.15.2");
  auto cmd = proc::BuildCmd(r, 0, 0, {}, proc::GenerateEnvs(r, 1), cs);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->path, bin_ + "/node");
  EXPECT_EQ(cmd->env[0], "NODE_VERSION=10");
  EXPECT_EQ(cmd->env[1], "NODE_PATH=/opt/node10.15.2/lib");
  ::setenv("NODE_PATH", "/opt/node8/lib", 1);
  LogCapture capture;
  auto none = proc::BuildCmd(r, 0, 0, {}, proc::GenerateEnvs(r, 1), cs);
  ASSERT_TRUE(none);
  // With no element for node10 the NODE_PATH entry is left out, so LD_LIBRARY_PATH moves up to
  // index 1; the start still succeeds with a log line. A result of 0 from rfind at position 0
  // means the entry begins with that name.
  EXPECT_EQ(none->env[1].rfind("LD_LIBRARY_PATH=", 0), 0u);
  EXPECT_EQ(capture.Count("NODE_PATH is not set"), 1);
  ::unsetenv("NODE_PATH");
}

TEST_F(CommandTest, CustomRuntimeDirectory) {
  proc::CommandSettings cs;
  auto r = Request("posix-custom-runtime");
  r.Language = "posix-custom-runtime";
  // For this runtime the entry file serves as working directory and as PYTHONPATH, in place of a
  // directory under runtimeDir.
  r.EntryFile = "/code";
  auto cmd = proc::BuildCmd(r, 0, 0, {"/code/bootstrap"}, proc::GenerateEnvs(r, 1), cs);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->path, "/bin/bash");
  EXPECT_EQ(cmd->argv, (Env{"/bin/bash", "/code/bootstrap"}));
  EXPECT_EQ(cmd->dir, "/code");
  EXPECT_EQ(cmd->env.back(), "PYTHONPATH=/code");
  // One path is relative and the other climbs out through a parent step; both must fail the build
  // instead of choosing a working directory.
  for (const char* bad : {"code", "/code/../etc"}) {
    r.EntryFile = bad;
    auto refused = proc::BuildCmd(r, 0, 0, {}, proc::GenerateEnvs(r, 1), cs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), std::string("invalid entry file: ") + bad);
  }
}

TEST_F(CommandTest, LayerDirectories) {
  auto r = Request("go1.13");
  // [{"bucketId":"b1","objectId":"o1"},{"BucketId":"b2","objectId":"o2"}]
  r.LayerInfo =
      "W3siYnVja2V0SWQiOiJiMSIsIm9iamVjdElkIjoibzEifSx7IkJ1Y2tldElkIjoiYjIiLCJvYmplY3RJZCI6Im8y"
      "In1d";
  // The second layer spells its key BucketId, so this also shows that either spelling is read.
  // Each layer becomes DeployDir/layer/bucket/object, in the order given.
  EXPECT_EQ(proc::GenerateLayerPath(r), (Env{"/dcache/layer/b1/o1", "/dcache/layer/b2/o2"}));
  // Index 6 counts within the posix list alone; in the finished python environment tested above,
  // the same name stands at index 8.
  EXPECT_EQ(proc::GenerateEnvs(r, 1).posix[6],
            "LAYER_LIB_PATH=/dcache/layer/b1/o1,/dcache/layer/b2/o2");
  // LayerInfo is still set, so the empty result comes from DeployType alone.
  r.DeployType = "local";
  EXPECT_TRUE(proc::GenerateLayerPath(r).empty());
  r.DeployType = "s3";
  // A percent sign is outside the base64 alphabet, so decoding fails at byte 0. The caller gets an
  // empty list and a log line, not an error.
  r.LayerInfo = "%%%";
  LogCapture capture;
  EXPECT_TRUE(proc::GenerateLayerPath(r).empty());
  EXPECT_EQ(capture.Count("failed to get layer info: illegal base64 data at input byte 0"), 1);
}

TEST(DedupEnvTest, LastValueInFirstPlace) {
  // A=3 takes the place of A=1 and B=5 that of B=2. The bare C leaves no entry of its own, and C=4
  // stands third.
  EXPECT_EQ(proc::DedupEnv({"A=1", "B=2", "A=3", "C", "C=4", "B=5"}), (Env{"A=3", "B=5", "C=4"}));
}

}  // namespace
