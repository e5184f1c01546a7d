// The trace-chain task with a fake "node" first on PATH: a shell script that checks its three
// arguments, lists the directory it was given (names, modes and types) and prints a chain, or
// fails, prints nothing, or sleeps beside a child of its own.
#include "pkg/function-repository/service/trace_chain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/common/childproc/childproc.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "test/support/logging/log_capture.h"
#include "test/support/repostore/repostore.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::function_repository::service {
namespace {

namespace fs = std::filesystem;
namespace rs = ::taskweave::test::support::repostore;
namespace zipfile = ::taskweave::test::support::zipfile;
using test::support::logging::LogCapture;
using namespace std::chrono_literals;

// The function name picks the behaviour, so a test steers the script through the version it
// passes. "sleeps" leaves before the listing is written and records its child's pid instead; the
// other names write the directory's path and a sorted listing of path, octal mode and type. A
// wrong argument is noted in "error", since its exit status alone would pass for an ordinary
// script failure. The -printf option needs GNU find.
constexpr const char* kFakeNode = R"(#!/bin/sh
# node <script> <function> <directory>
[ "$#" -eq 3 ] || { echo "want 3 arguments, got $#" > "$FAKE_NODE_LOG/error"; exit 9; }
[ "$1" = /home/zd/bin/CallingGraphAnalysis.js ] || { echo "script $1" > "$FAKE_NODE_LOG/error"; exit 9; }
case "$3" in /*) ;; *) echo "relative $3" > "$FAKE_NODE_LOG/error"; exit 9 ;; esac
if [ "$2" = sleeps ]; then sleep 30 & echo $! > "$FAKE_NODE_LOG/child"; wait; exit 0; fi
echo "$3" > "$FAKE_NODE_LOG/$2.dir"
(cd "$3" && find . -mindepth 1 -printf '%P %m %y\n' | sort) > "$FAKE_NODE_LOG/$2.list"
case "$2" in
  fails) exit 1 ;;
  silent) exit 0 ;;
  colon) printf 'chain:' ;;
  chatty) head -c 3000 /dev/zero | tr '\0' x ;;
  *) printf 'x:chain:{%s->db}' "$2" ;;
esac
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tests run the task in this process and look at what it leaves behind: the stored chain, the
// script's log files and the files on disk.
class TraceChainTest : public rs::RecordTest {
 protected:
  // PATH is set once for the suite, before any task runs, because the program is looked up a
  // single time per process: an earlier lookup would keep another node. Extraction directories get
  // a "tmp" of their own, so that an empty "tmp" proves their removal.
  static void SetUpTestSuite() {
    std::string tmpl = ::testing::TempDir() + "trace-chain-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = new std::string(tmpl);
    fs::create_directories(*base_ + "/bin");
    fs::create_directories(*base_ + "/log");
    fs::create_directories(*base_ + "/tmp");
    std::ofstream(*base_ + "/bin/node") << kFakeNode;
    ::chmod((*base_ + "/bin/node").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (*base_ + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("FAKE_NODE_LOG", (*base_ + "/log").c_str(), 1);
    ::setenv("TMPDIR", (*base_ + "/tmp").c_str(), 1);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*base_);
    delete base_;
  }
  void SetUp() override {
    rs::RecordTest::SetUp();
    config::Configs cfg;
    cfg.Function.Default.Version = "$latest";
    // Small limits that the "many" and "large" cases can pass: 10 entries and 1048576 bytes.
    cfg.Function.Package.FileCountsMax = 10;
    cfg.Function.Package.UnzipFileSizeMaxMB = 1;
    config::SetConfig(cfg);
    // The options are process-wide; this undoes what an earlier test set.
    SetTraceChainOptions({});
    // A listing left by an earlier test would count as a run of the script.
    for (const auto& e : fs::directory_iterator(*base_ + "/log")) fs::remove_all(e.path());
    // The process id keeps the keys of test runs side by side apart.
    tenant_ = {"tc" + std::to_string(::getpid()), "t1", ""};
  }
  // Removes by prefix whatever chains the test stored. The closing "/" keeps the prefix of "tc12"
  // from covering "tc123".
  void TearDown() override {
    (void)rs::SharedClient().Delete(rs::Call(),
                                    "/zd/functionchains/business/" + tenant_.BusinessID + "/",
                                    {common::etcd3::WithPrefix()});
    rs::RecordTest::TearDown();
  }
  // A package file of its own for one task.
  std::string Package(const std::vector<zipfile::Entry>& entries) {
    // The task deletes its package, so no two tasks of a test may share a file.
    const std::string path = *base_ + "/pkg-" + std::to_string(++packages_) + ".zip";
    EXPECT_TRUE(zipfile::Write(path, entries));
    return path;
  }
  // The defaults describe a version that is analysed; a test changes just the field that should
  // stop it.
  storage::FunctionVersionValue Version(const std::string& fn,
                                        const std::string& runtime = "nodejs16",
                                        const std::string& version = "$latest") {
    storage::FunctionVersionValue v;
    v.Function.Name = fn;
    v.FunctionVersion.Runtime = runtime;
    v.FunctionVersion.Version = version;
    return v;
  }
  // nullopt means that nothing is stored under the function's key; a failed read gives it too, but
  // is also reported as a test failure.
  std::optional<std::string> Chain(const std::string& fn) {
    auto got = rs::SharedClient().GetValues(
        rs::Call(), storage::publish::BuildTraceChainRegisterKey(
                        fn, tenant_.BusinessID, tenant_.TenantID, tenant_.ProductID));
    EXPECT_TRUE(got) << got.error().Text();
    if (!got || got->empty()) return std::nullopt;
    return got->at(0);
  }
  // Nothing of the task is left: neither the package nor an extraction directory.
  void ExpectCleanedUp(const std::string& package, const std::string& what) {
    EXPECT_FALSE(fs::exists(package)) << what << ": the package file is removed";
    EXPECT_TRUE(fs::is_empty(*base_ + "/tmp")) << what << ": the extraction directory is removed";
  }
  static std::string Log(const std::string& name) { return ReadFile(*base_ + "/log/" + name); }

  // Static, because the suite's setup runs before any fixture object exists.
  static std::string* base_;
  int packages_ = 0;
};
std::string* TraceChainTest::base_ = nullptr;

TEST_F(TraceChainTest, SavesTheTextAfterTheLastColonFromAPrivateDirectory) {
  // Seven entries, below the limit of 10. The last three must be skipped without failing the task.
  const std::string pkg = Package({{"index.js", "exports.handler = () => 1;\n"},
                                   {"lib/"},
                                   {"lib/db.js", "module.exports = {};\n"},
                                   {"deep/er/x.js", "1\n"},  // no directory entries for its parents
                                   {"link.js", "/etc/passwd", S_IFLNK | 0777},
                                   {"fifo", "", S_IFIFO | 0644},
                                   {"../escape.js", "1\n"}});
  GeneratingTraceChain(ctx_.Repo(), tenant_, Version("hello"), pkg);

  EXPECT_EQ(Log("error"), "");
  // The script printed "x:chain:{hello->db}", whose two colons show that the last one counts.
  EXPECT_EQ(Chain("hello"), "{hello->db}");
  const std::string dir = Log("hello.dir");
  EXPECT_EQ(dir.rfind(*base_ + "/tmp/", 0), 0u) << dir << ": a directory of its own under TMPDIR";
  // "deep" and "deep/er" have no entries in the archive, so their 700 shows that parents made on
  // the way get the same mode as listed directories.
  EXPECT_EQ(Log("hello.list"),
            "deep 700 d\n"
            "deep/er 700 d\n"
            "deep/er/x.js 600 f\n"
            "index.js 600 f\n"
            "lib 700 d\n"
            "lib/db.js 600 f\n")
      << "links, special entries and names leaving the directory are skipped";
  // The extraction directory lies directly in "tmp", so "../escape.js" would have landed here.
  EXPECT_FALSE(fs::exists(*base_ + "/tmp/escape.js"));
  ExpectCleanedUp(pkg, "saved");
}

TEST_F(TraceChainTest, NothingIsSavedWhenTheAnalysisCannotRunOrSaysNothing) {
  std::string notZip = *base_ + "/not-a-zip";
  // Each row ends without a stored chain for a different reason. "many" has 11 entries against 10;
  // "large" holds 2 x 614400 = 1228800 bytes against 1048576, though each file alone would fit.
  struct Case {
    const char* what;
    storage::FunctionVersionValue version;
    std::string package;
    std::string logged;  // "" : the script does not run
    // Kept apart from logged, as the "colon" row has no log text to check and yet runs the script.
    bool scriptRuns;
  } cases[] = {
      {"script fails", Version("fails"), Package({{"index.js", "1"}}),
       "failed to exec script for chain,exit status 1", true},
      {"no output", Version("silent"), Package({{"index.js", "1"}}),
       "failed to exec script for chain,command outs empty", true},
      {"output ends with a colon", Version("colon"), Package({{"index.js", "1"}}), "", true},
      {"not nodejs", Version("py", "python3.9"), Package({{"index.js", "1"}}), "", false},
      {"a published version", Version("pub", "nodejs16", "1"), Package({{"index.js", "1"}}),
       "failed to generating trace chain for non latest version", false},
      {"not an archive", Version("broken"), notZip, "failed to unZip file: Not a zip archive",
       false},
      {"too many entries", Version("many"),
       Package({{"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}, {"7"}, {"8"}, {"9"}, {"10"}, {"11"}}),
       "failed to unZip file: zip file num [11] is larger than [10]", false},
      {"too large unpacked", Version("large"),
       Package({{"a.js", std::string(600 << 10, 'a')}, {"b.js", std::string(600 << 10, 'b')}}),
       "failed to unZip file: unzip size is larger than 1048576", false},
  };
  for (auto& c : cases) {
    if (c.package == notZip) std::ofstream(notZip) << "plain text";
    // A new capture for each row, so the count of 1 covers that row alone.
    LogCapture capture;
    GeneratingTraceChain(ctx_.Repo(), tenant_, c.version, c.package);
    const std::string fn = c.version.Function.Name;
    EXPECT_FALSE(Chain(fn)) << c.what;
    if (!c.logged.empty()) {
      EXPECT_EQ(capture.Count(c.logged), 1) << c.what << "\n" << capture.Text();
    }
    // The listing is the proof of a run, as the script writes it before it fails or prints.
    EXPECT_EQ(fs::exists(*base_ + "/log/" + fn + ".list"), c.scriptRuns) << c.what;
    ExpectCleanedUp(c.package, c.what);
  }
  EXPECT_EQ(Log("error"), "");
}

TEST_F(TraceChainTest, TheScriptsGroupIsKilledAtTheLimit) {
  // The fake script would wait 30 s for its child, so ending within 10 s shows that the limit of 1
  // s stopped it. maxOutput keeps its default.
  SetTraceChainOptions({"node /home/zd/bin/CallingGraphAnalysis.js", 1s});
  const std::string pkg = Package({{"index.js", "1"}});
  LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  GeneratingTraceChain(ctx_.Repo(), tenant_, Version("sleeps"), pkg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(capture.Count("failed to exec script for chain,timed out after 1000ms"), 1)
      << capture.Text();
  EXPECT_FALSE(Chain("sleeps"));
  ExpectCleanedUp(pkg, "killed");
  // atoi gives 0 for an empty text, and kill(0, 0) would ask about the test's own process group,
  // hence the check before the loop.
  const pid_t child = std::atoi(Log("child").c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 only asks whether the process exists. A killed process stays visible until it is
    // reaped, so the loop allows up to 100 x 50 ms = 5 s.
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the script's own child is killed with it";
}

TEST_F(TraceChainTest, TheScriptsOutputIsBounded) {
  // "chatty" prints 3000 bytes against a limit of 1000; the 60 s leave the size as the limit that
  // is reached first.
  SetTraceChainOptions({"node /home/zd/bin/CallingGraphAnalysis.js", 60s, 1000});
  const std::string pkg = Package({{"index.js", "1"}});
  LogCapture capture;
  GeneratingTraceChain(ctx_.Repo(), tenant_, Version("chatty"), pkg);
  EXPECT_EQ(capture.Count("failed to exec script for chain,output exceeds 1000 bytes"), 1)
      << capture.Text();
  EXPECT_FALSE(Chain("chatty"));
  ExpectCleanedUp(pkg, "bounded");
}

TEST_F(TraceChainTest, ACommandThatIsNotProgramAndScript) {
  // One word splits into one part, so the task fails before the program is looked up, but after
  // unpacking; both the package and the directory must still go.
  SetTraceChainOptions({"node", 1s});
  const std::string pkg = Package({{"index.js", "1"}});
  LogCapture capture;
  GeneratingTraceChain(ctx_.Repo(), tenant_, Version("bad"), pkg);
  EXPECT_EQ(capture.Count("failed to exec script for chain,the length of chainCommandNode invalid"),
            1);
  ExpectCleanedUp(pkg, "bad command");
}

}  // namespace
}  // namespace taskweave::function_repository::service

int main(int argc, char** argv) {
  // Called first, before gtest starts and before any test spawns a child.
  taskweave::common::childproc::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
