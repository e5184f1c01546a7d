/*
 * Checks the builders through the public entry points, comparing whole argument lists and the log
 * lines of refused input. A table drives one request through the runtimes in old and new layout,
 * and further tests cover empty lists, an unknown version, the loopback fallback and language
 * detection. The fixture sets the environment variables that the builders read at call time, so
 * each test starts from the same state.
 */
#include "pkg/runtime-manager/runtime/buildargs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test/support/logging/log_capture.h"

namespace rt = taskweave::runtime_manager::runtime;
using taskweave::test::support::logging::LogCapture;
using Args = std::vector<std::string>;

namespace {

// Fields are chosen so that their use shows in the results: the trace ID has the four-part form
// that yields job "42", and the three directory fields give "/dcache/layer/func/bkt/obj". HasConf
// keeps its default of true, which the Java builder requires.
rt::StartRequest Request() {
  rt::StartRequest r;
  r.RuntimeID = "rt-1";
  r.TraceID = "abc-42-trace-x";
  r.DeployDir = "/dcache";
  r.BucketID = "bkt";
  r.ObjectID = "obj";
  r.EntryFile = "/code";
  return r;
}

// Environment variables are process-wide, so TearDown removes them again to keep one test from
// affecting the next. DEPLOY_DIR contains ".." on purpose, so the Python rows pass only if the
// path is cleaned to "/deploy/dir".
class BuildArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("POD_IP", "10.1.2.3", 1);
    ::unsetenv("TRACE_DISABLE");
    ::setenv("DEPLOY_DIR", "/deploy/x/../dir", 1);
  }
  void TearDown() override {
    ::unsetenv("POD_IP");
    ::unsetenv("DEPLOY_DIR");
    ::unsetenv("TRACE_DISABLE");
  }
};

TEST_F(BuildArgsTest, ArgumentsPerLanguage) {
  const std::vector<std::string> jvm = {"-XX:InitialRAMPercentage=25.0",
                                        "-XX:MaxRAMPercentage=80.0", "-XX:+UseSerialGC",
                                        "-XX:-TieredCompilation"};
  // The part of the Java list after the JVM options. Only the class path varies between rows; the
  // address carries the gRPC port 5001, not the RPC port.
  auto javaTail = [](std::string cp) {
    return Args{"-cp",
                cp,
                "-Dlog4j2.configurationFile=file:/home/zduser/runtime/java/log4j2.xml",
                "com.tolvane.velquin.runtime.server.RuntimeServer",
                "10.1.2.3:5001",
                "rt-1"};
  };
  // Takes the first list by value, so the shared jvm list stays unchanged between rows.
  auto concat = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string f = "/dcache/layer/func/bkt/obj";
  const std::string oldCp =
      "/home/zduser/runtime/java/log4j-core-2.18.0.jar:/home/zduser/runtime/java/"
      "vq-runtime-1.0.0.jar:" +
      f;
  // One row: the version and settings going in, and the complete list expected. An empty
  // traceDisable means the variable is unset.
  struct Case {
    std::string version;
    bool useNew;
    std::optional<Args> custom;
    std::string traceDisable;
    Args want;
  };
  // The Java rows cover custom options absent, placed ahead of the defaults, suppressed by
  // "DISABLE", and present but empty, which gives the same list as absent.
  const Case cases[] = {
      {"java8", false, std::nullopt, "", concat(jvm, javaTail(oldCp))},
      {"java8", true, Args{"-Dx=1"}, "", concat(concat({"-Dx=1"}, jvm), javaTail("/r/java:" + f))},
      {"java11", false, Args{"-Dx=1"}, "DISABLE", concat(jvm, javaTail(oldCp))},
      {"java8", false, Args{}, "", concat(jvm, javaTail(oldCp))},
      {"nodejs10.15.2",
       false,
       {},
       "",
       {"/home/zduser/runtime/wrapper.js", "10.1.2.3:5000", "", ""}},
      {"nodejs10.15.2", true, {}, "", {"/r/nodejs/wrapper.js", "10.1.2.3:5000", "", ""}},
      {"python3.7",
       false,
       {},
       "",
       {"-u", "/r/runtime/server.py", "10.1.2.3:5000", "10.1.2.3:5001", "/deploy/dir", "rt-1"}},
      {"python3.7",
       true,
       {},
       "",
       {"/r/python/fnruntime/server.py", "10.1.2.3:5000", "10.1.2.3:5001", "/deploy/dir", "rt-1"}},
      {"cpp11",
       false,
       {},
       "",
       {"-runtimeId=rt-1", "-logLevel=WARN", "-rpcAddress=10.1.2.3:5000",
        "-grpcAddress=10.1.2.3:5001", "-jobId=42", "-runtimeConfigPath=/r/config/runtime.json"}},
      {"go1.13",
       false,
       {},
       "",
       {"-runtimeId=rt-1", "-logLevel=WARN", "-grpcAddress=10.1.2.3:5001"}},
      {"go1.13",
       true,
       {},
       "",
       {"-runtimeId=rt-1", "-logLevel=WARN", "-grpcAddress=10.1.2.3:5001", "-logPath=/r/log",
        "-runtimeConfigPath=/r/go/config/runtime.json"}},
      {"posix-custom-runtime", false, {}, "", {"/code/bootstrap"}},
  };
  for (const auto& c : cases) {
    rt::Settings s;
    // The java11 row runs with "/r" yet expects the "/home/zduser" jars, which shows that the old
    // class path does not depend on runtimeDir.
    s.runtimeDir = c.version == "java8" && !c.useNew ? "/home/zduser" : "/r";
    s.useNewRuntimePath = c.useNew;
    s.java8CustomArgs = c.custom;
    s.logLevel = "WARN";
    // Set or cleared for every row, since the "DISABLE" of the java11 row would otherwise carry
    // over to the rows after it.
    if (c.traceDisable.empty()) {
      ::unsetenv("TRACE_DISABLE");
    } else {
      ::setenv("TRACE_DISABLE", c.traceDisable.c_str(), 1);
    }
    auto builder = rt::GetBuildArgs(c.version);
    // Stops here on a missing builder, because the next step dereferences the result.
    ASSERT_TRUE(builder) << c.version;
    auto req = Request();
    EXPECT_EQ((*builder)->GetArgs(5000, 5001, &req, s), c.want) << c.version << " new=" << c.useNew;
  }
}

TEST_F(BuildArgsTest, EmptyListsAndMissingBuilders) {
  rt::Settings s;
  LogCapture capture;
  // A null request and a request without configuration take the same early exit. The count is
  // checked before the second call, so it covers the null case alone.
  EXPECT_TRUE((*rt::GetBuildArgs("java8"))->GetArgs(1, 2, nullptr, s).empty());
  EXPECT_EQ(capture.Count("Java get args request error"), 1);
  auto noConf = Request();
  noConf.HasConf = false;
  EXPECT_TRUE((*rt::GetBuildArgs("java8"))->GetArgs(1, 2, &noConf, s).empty());

  // In turn: a relative path, a parent segment, a current-directory segment and an empty entry.
  for (const char* entry : {"code", "/code/../etc", "/code/./x", ""}) {
    auto r = Request();
    r.EntryFile = entry;
    EXPECT_TRUE((*rt::GetBuildArgs("posix-custom-runtime"))->GetArgs(1, 2, &r, s).empty()) << entry;
  }
  EXPECT_EQ(capture.Count("invalid entry file: /code/../etc"), 1);

  // No table key occurs in "ruby2.7". The returned error is generic, while the log line carries
  // the version.
  auto missing = rt::GetBuildArgs("ruby2.7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "the BuildArgs do not exist");
  EXPECT_EQ(capture.Count("the ruby2.7 BuildArgs do not exist"), 1);

  // Without POD_IP the addresses use the loopback address; no trace part gives "job".
  ::unsetenv("POD_IP");
  auto r = Request();
  r.TraceID = "abc-42-span-x";
  // Positions 2 and 4 of the C++ list hold the RPC address and the job ID, so reordering the flags
  // breaks these checks.
  auto cpp = (*rt::GetBuildArgs("cpp11"))->GetArgs(7, 8, &r, s);
  EXPECT_EQ(cpp[2], "-rpcAddress=127.0.0.1:7");
  EXPECT_EQ(cpp[4], "-jobId=job");
}

TEST_F(BuildArgsTest, LanguageWord) {
  // Covers versions without a known word, which come back unchanged, and "gojava", where the later
  // word in the search order wins.
  const std::pair<const char*, const char*> cases[] = {
      {"java8", "java"},
      {"python3.7", "python"},
      {"nodejs10.15.2", "nodejs"},
      {"go1.13", "go"},
      {"cpp11", "cpp"},
      {"posix-custom-runtime", "posix-custom-runtime"},
      {"ruby2.7", "ruby2.7"},
      {"gojava", "java"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(rt::GetLanguage(v), want) << v;
}

}  // namespace
