/*
 * Runs the detector end to end against shell scripts that stand in for "sudo" and "dmesg". The
 * fixture puts its temporary directory first on PATH; the fake dmesg prints kernel.log from there,
 * and the fake sudo records its arguments and then runs them, fails, hangs or floods as FAKE_SUDO
 * says. A test therefore steers a check through files and environment variables and judges it by
 * the result, the captured log and sudo.args. Detectors use the fixture's reaper, which has to be
 * started before they run a command.
 */
#include "pkg/runtime-manager/monitoring/monitoring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/childproc/reaper.h"
#include "test/support/logging/log_capture.h"

namespace mon = taskweave::runtime_manager::monitoring;
namespace cp = taskweave::common::childproc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using taskweave::test::support::logging::LogCapture;

namespace {

// Holds the kKubepodsLimit text but not kCgroupOOM, while kOOM holds only the latter, so a case
// can order or omit each half separately.
const std::string kKube =
    "[Tue Dec 15 10:00:00 2026] Task in /kubepods/pod1 killed as a result of limit of "
    "/kubepods/pod1";
const std::string kOOM =
    "[Tue Dec 15 10:00:01 2026] Memory cgroup out of memory: Kill process 42 (python3) score 1";

class OOMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/oomXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The arguments are recorded before FAKE_SUDO is looked at, so sudo.args exists after each
    // run, even a failing one. The flood of 2000000 bytes lies above the default limit of 1048576.
    Script("sudo",
           "#!/bin/sh\n"
           "echo \"$@\" > \"$FAKE_DIR/sudo.args\"\n"
           "case \"$FAKE_SUDO\" in\n"
           "  fail) exit 1 ;;\n"
           "  hang) sleep 1000 ;;\n"
           "  flood) head -c 2000000 /dev/zero ;;\n"
           "  *) exec \"$@\" ;;\n"
           "esac\n");
    Script("dmesg", "#!/bin/sh\n[ \"$1\" = \"-T\" ] || exit 3\ncat \"$FAKE_DIR/kernel.log\"\n");
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_DIR", dir_.c_str(), 1);
    ::unsetenv("FAKE_SUDO");
    ::unsetenv("VQ_BARE_MENTAL");
    ASSERT_TRUE(reaper_.Start());
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("VQ_BARE_MENTAL");
    reaper_.Stop();
    fs::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ + "/" + name) << body;
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }
  void Kernel(const std::vector<std::string>& lines) {
    std::ofstream out(dir_ + "/kernel.log");
    for (const auto& l : lines) out << l << "\n";
  }
  // Returned by pointer because the detector holds an atomic and cannot be moved. It keeps a raw
  // pointer to the fixture's reaper, so it must not be used after TearDown.
  std::unique_ptr<mon::OOMDetector> Armed(std::chrono::milliseconds timeout = 10s) {
    mon::OOMOptions o;
    o.reaper = &reaper_;
    o.timeout = timeout;
    auto d = std::make_unique<mon::OOMDetector>(o);
    d->StartOOMDetection();
    return d;
  }
  std::string dir_;
  std::string oldPath_;
  cp::Reaper reaper_;
};

TEST_F(OOMTest, UnarmedRunsNothing) {
  mon::OOMOptions o;
  o.reaper = &reaper_;
  mon::OOMDetector d(o);
  // This log would count as a kill in an armed detector, so a false result and the absent
  // sudo.args both come from the missing start request.
  Kernel({kKube, kOOM});
  EXPECT_FALSE(d.IsRuntimeOOMKilled());
  EXPECT_FALSE(fs::exists(dir_ + "/sudo.args"));
}

TEST_F(OOMTest, KernelLogTexts) {
  std::vector<std::string> scrolled = {kKube, kOOM};
  for (int i = 0; i < 150; ++i) scrolled.push_back("[x] line " + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool container, bare;
  };
  const Case cases[] = {
      {"limit then kill", {"[x] a", kKube, "[x] b", kOOM}, true, true},
      {"kill alone", {"[x] a", kOOM}, false, true},
      {"kill before limit", {kOOM, kKube}, false, true},
      {"nothing", {"[x] a"}, false, false},
      {"scrolled out", scrolled, false, false},
  };
  auto d = Armed();
  // One detector serves both modes of each case, so the test also requires VQ_BARE_MENTAL to be
  // read at each check and not once at construction.
  for (const auto& c : cases) {
    Kernel(c.lines);
    ::unsetenv("VQ_BARE_MENTAL");
    EXPECT_EQ(d->IsRuntimeOOMKilled(), c.container) << c.name;
    ::setenv("VQ_BARE_MENTAL", "1", 1);
    EXPECT_EQ(d->IsRuntimeOOMKilled(), c.bare) << c.name;
  }
}

TEST_F(OOMTest, ExactCommandLineAndLoggedLines) {
  Kernel({kKube, kOOM});
  auto d = Armed();
  LogCapture capture;
  EXPECT_TRUE(d->IsRuntimeOOMKilled());
  std::ifstream args(dir_ + "/sudo.args");
  std::string line;
  std::getline(args, line);
  // The script's echo joins its arguments with spaces, so the quoting of the bash command is not
  // visible here.
  EXPECT_EQ(line, "/bin/bash -c dmesg -T | tail -100");
  EXPECT_EQ(capture.Count("Memory cgroup out of memory: Kill process 42"), 1);
  EXPECT_EQ(capture.Count("start to detect oom event"), 0);  // armed before the capture
}

TEST_F(OOMTest, FailingHangingAndFloodingSudo) {
  Kernel({kKube, kOOM});
  auto d = Armed(300ms);
  LogCapture capture;
  ::setenv("FAKE_SUDO", "fail", 1);
  EXPECT_FALSE(d->IsRuntimeOOMKilled());
  EXPECT_EQ(capture.Count("failed to get 'dmesg' result: exit status 1"), 1);

  ::setenv("FAKE_SUDO", "hang", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->IsRuntimeOOMKilled());
  // Far above the 300 ms limit to allow for a slow machine, yet far below the 1000 s sleep, so
  // only a real timeout passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(capture.Count("failed to get 'dmesg' result: timed out after 300ms"), 1);

  // The output limit, not the time limit, ends a flood (a slow machine reads 1 MiB slowly).
  ::setenv("FAKE_SUDO", "flood", 1);
  EXPECT_FALSE(Armed(20s)->IsRuntimeOOMKilled());
  EXPECT_EQ(capture.Count("failed to get 'dmesg' result: output exceeds 1048576 bytes"), 1);

  fs::remove(dir_ + "/sudo");
  EXPECT_FALSE(d->IsRuntimeOOMKilled());
  EXPECT_EQ(capture.Count("failed to get 'dmesg' result: exec: \"sudo\": executable file not "
                          "found in $PATH"),
            1);
  ::unsetenv("FAKE_SUDO");
}

}  // namespace

int main(int argc, char** argv) {
  cp::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
