/*
 * Exercises spawning and collecting with a real helper program that prints what it received as
 * "key=value" lines. Most checks follow one path: build options, spawn with a reaper, read the
 * report from the stdout pipe to its end, then wait on the exit record. The fixture gives its
 * tests a fresh running reaper and a scratch directory, while the last two tests make their own
 * reapers. Other tests fork directly to produce children the reaper was not told about. The signal
 * setup in main has to come first, because both the reaper and the mask checks depend on it.
 */
#include "pkg/common/childproc/childproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/common/childproc/reaper.h"

namespace cp = taskweave::common::childproc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = TW_CHILDPROBE_BIN;

// Returns at end of file, which comes only when the last copy of the write end is closed. It
// therefore suits a child that ends by itself; with one that sleeps forever it would block.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Splits at the first '=' only, so "env.0=PROBE_REPORT=1" gives key "env.0" and value
// "PROBE_REPORT=1". Lines without '=' are dropped, a repeated key keeps its last value, and a last
// line without a newline still counts.
std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

cp::SpawnOptions Probe(std::vector<std::string> env) {
  cp::SpawnOptions o;
  o.path = kProbe;
  // The argument with a space and the empty one show that the vector arrives as built, with no
  // splitting or dropping on the way.
  o.argv = {"probe", "one", "two words", ""};
  o.env = std::move(env);
  return o;
}

class ChildProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reaper_.Start());
    char tmpl[] = "/tmp/childprocXXXXXX";
    // mkdtemp creates the directory with mode 0700. It is then opened to 0755 so that a child
    // running as uid 1003 can enter it.
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    reaper_.Stop();
    fs::remove_all(dir_);
  }
  cp::Reaper reaper_;
  std::string dir_;
};

TEST_F(ChildProcTest, ChildGetsExactlyWhatWasBuilt) {
  // A descriptor leaked without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // A appears twice on purpose: the environment is passed on as a plain list, so both entries must
  // arrive, the second as env.3, and nothing may be added as env.4.
  auto o = Probe({"PROBE_REPORT=1", "PROBE_STDIN=1", "A=1", "A=2"});
  o.dir = dir_;
  o.stdinMode = cp::Stdio::kPipe;
  o.stdoutMode = cp::Stdio::kPipe;
  auto child = cp::Spawn(o, reaper_);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().Text();
  const std::string input = "{\"dsAuthEnable\":false}";
  // The input is far smaller than a pipe's buffer, so this write completes at once. Closing the
  // write end afterwards gives the child end of file on its stdin.
  ASSERT_EQ(::write(child->stdinPipe.Get(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  (void)child->stdinPipe.Reset();
  // The pipe is drained before the wait. In the other order, a child with more output than the
  // pipe holds would block in its write and never exit.
  auto report = ParseReport(ReadAll(child->stdoutPipe.Get()));
  EXPECT_EQ(child->Exit()->Wait().String(), "exit status 0");

  EXPECT_EQ(report["argv.0"], "probe");
  EXPECT_EQ(report["argv.1"], "one");
  EXPECT_EQ(report["argv.2"], "two words");
  EXPECT_EQ(report["argv.3"], "");
  EXPECT_EQ(report["env.0"], "PROBE_REPORT=1");
  EXPECT_EQ(report["env.3"], "A=2");
  EXPECT_EQ(report.count("env.4"), 0u);
  EXPECT_EQ(report["cwd"], dir_);
  EXPECT_EQ(report["fds"], "0,1,2");
  EXPECT_EQ(report["sigblk"], "0000000000000000");
  EXPECT_EQ(report["sigign"], "0000000000000000");  // the test ignores SIGPIPE itself
  EXPECT_EQ(report["stdin"], input);
  // Without newProcessGroup the child stays in the test's own group, and Pgid() answers 0 rather
  // than that group's id.
  EXPECT_EQ(report["pgid"], std::to_string(::getpgrp()));
  EXPECT_EQ(child->Pgid(), 0);
}

TEST_F(ChildProcTest, CredentialDropAndNewGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto o = Probe({"PROBE_REPORT=1"});
  o.dir = dir_;
  o.credential = cp::Credential{1003, 1003, {1002, 1003}};
  o.newProcessGroup = true;
  o.stdoutMode = cp::Stdio::kPipe;
  auto child = cp::Spawn(o, reaper_);
  ASSERT_TRUE(child) << child.error().Text();
  auto report = ParseReport(ReadAll(child->stdoutPipe.Get()));
  EXPECT_TRUE(child->Exit()->Wait().Success());
  for (const char* k : {"uid", "euid", "gid", "egid"}) EXPECT_EQ(report[k], "1003") << k;
  EXPECT_EQ(report["groups"], "1002,1003");
  EXPECT_EQ(report["pgid"], std::to_string(child->Pid()));
  EXPECT_EQ(child->Pgid(), child->Pid());
  EXPECT_EQ(report["cwd"], dir_);
}

// A program that waits for its stop signals itself can start with them blocked: a SIGTERM sent
// while it still loads then waits for it instead of killing it.
TEST_F(ChildProcTest, StopSignalsBlockedFromTheStart) {
  auto o = Probe({"PROBE_REPORT=1"});
  o.blockStopSignals = true;
  o.stdoutMode = cp::Stdio::kPipe;
  auto child = cp::Spawn(o, reaper_);
  ASSERT_TRUE(child) << child.error().Text();
  auto report = ParseReport(ReadAll(child->stdoutPipe.Get()));
  EXPECT_EQ(child->Exit()->Wait().String(), "exit status 0");
  // Signal n is bit n-1 of the mask: SIGINT gives 1 << 1 = 0x2 and SIGTERM gives 1 << 14 = 0x4000,
  // together 0x4002.
  EXPECT_EQ(report["sigblk"], "0000000000004002");  // SIGINT (2) and SIGTERM (15)
}

TEST_F(ChildProcTest, ExecFailuresComeBackAsText) {
  std::ofstream(dir_ + "/plain") << "data";
  fs::create_directory(dir_ + "/closed");
  ::chmod((dir_ + "/closed").c_str(), 0700);
  struct Case {
    std::string path, dir;
    bool drop;
    std::string want;
  };
  // The second file exists but has no execute bit. In the third case the program is fine and the
  // directory is missing, yet the text still names the program.
  std::vector<Case> cases = {
      {"/nonexistent/x", "", false, "fork/exec /nonexistent/x: no such file or directory"},
      {dir_ + "/plain", "", false, "fork/exec " + dir_ + "/plain: permission denied"},
      {kProbe, dir_ + "/missing", false, "fork/exec " + kProbe + ": no such file or directory"},
  };
  // The directory is entered after the drop: root could enter it, the runtime user cannot.
  if (::geteuid() == 0) {
    cases.push_back(
        {kProbe, dir_ + "/closed", true, "fork/exec " + kProbe + ": permission denied"});
  }
  for (const auto& c : cases) {
    cp::SpawnOptions o;
    o.path = c.path;
    o.argv = {c.path};
    o.dir = c.dir;
    if (c.drop) o.credential = cp::Credential{1003, 1003, {}};
    auto child = cp::Spawn(o, reaper_);
    ASSERT_FALSE(child) << c.path;
    EXPECT_EQ(child.error().Text(), c.want);
  }
  // The failed children were collected all the same.
  for (int i = 0; i < 200 && reaper_.Pending() > 0; ++i) std::this_thread::sleep_for(5ms);
  // Collection happens on the reaper's side, so the count was polled for up to about a second
  // instead of being read once.
  EXPECT_EQ(reaper_.Pending(), 0u);
}

TEST_F(ChildProcTest, ExitTextsAndSeveralWaiters) {
  auto exiting = cp::Spawn(Probe({"PROBE_EXIT=3"}), reaper_);
  ASSERT_TRUE(exiting);
  std::vector<std::string> seen(4);
  {
    // The jthreads join when this inner block ends, so all four strings are written before they
    // are compared. Each waiter writes its own element and holds its own pointer to the record, so
    // no lock is needed.
    std::vector<std::jthread> waiters;
    for (auto& s : seen) {
      waiters.emplace_back([&s, rec = exiting->Exit()] { s = rec->Wait().String(); });
    }
  }
  for (const auto& s : seen) EXPECT_EQ(s, "exit status 3");

  for (auto [sig, want] :
       {std::pair{SIGKILL, "signal: killed"}, std::pair{SIGTERM, "signal: terminated"}}) {
    auto child = cp::Spawn(Probe({"PROBE_SLEEP_MS=forever"}), reaper_);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->Exit()->WaitFor(20ms));
    // main blocks SIGTERM in this process, so the signal can end the child only because the child
    // starts with an empty mask.
    ASSERT_TRUE(child->Signal(sig));
    EXPECT_EQ(child->Exit()->Wait().String(), want);
    auto again = child->Signal(sig);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "os: process already finished");
  }
}

TEST_F(ChildProcTest, GroupKillReachesGrandchild) {
  auto o = Probe({"PROBE_REPORT=1", "PROBE_GRANDCHILD=1", "PROBE_SLEEP_MS=forever"});
  o.newProcessGroup = true;
  o.stdoutMode = cp::Stdio::kPipe;
  auto child = cp::Spawn(o, reaper_);
  ASSERT_TRUE(child);
  std::string text;
  char buf[512];
  // Reads until the whole grandchild line, newline included, has arrived; a partial read could cut
  // the pid short, say 12 instead of 1234. Reading to end of file is no option here, since the
  // child sleeps forever with the pipe open.
  while (text.find("grandchild=") == std::string::npos ||
         text.find('\n', text.find("grandchild=")) == std::string::npos) {
    ssize_t n = ::read(child->stdoutPipe.Get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<size_t>(n));
  }
  const pid_t grandchild = std::stoi(ParseReport(text)["grandchild"]);
  ASSERT_TRUE(child->SignalGroup(SIGKILL));
  EXPECT_EQ(child->Exit()->Wait().String(), "signal: killed");
  // The grandchild is gone (or a zombie waiting for its new parent).
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string s;
    std::getline(stat, s);
    // The state letter follows the command name's closing parenthesis in the stat file, so ") Z"
    // marks a zombie. An unreadable file means that the process has vanished. The loop allows
    // about two seconds for either.
    gone = !stat || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
  // The leader is collected: its group id is no longer used for signals.
  auto late = child->SignalGroup(SIGKILL);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "os: process already finished");
}

TEST_F(ChildProcTest, OriginalNofileLimitIsRestored) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const cp::NofileLimit original = cp::OriginalNofileLimit();
  struct rlimit changed = saved;
  // Moves only the soft limit, and only by one, for instance from 1024 to 1023. That is enough to
  // tell the limit at spawn time from the original one the child must report.
  changed.rlim_cur = saved.rlim_cur > 64 ? saved.rlim_cur - 1 : saved.rlim_cur + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &changed), 0);
  auto o = Probe({"PROBE_REPORT=1"});
  o.stdoutMode = cp::Stdio::kPipe;
  auto child = cp::Spawn(o, reaper_);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(child);
  auto report = ParseReport(ReadAll(child->stdoutPipe.Get()));
  (void)child->Exit()->Wait();
  EXPECT_EQ(report["nofile"], std::to_string(original.soft) + "/" + std::to_string(original.hard));
}

// Registered children keep their statuses while the reaper also collects children that nobody
// registered (forked behind its back) at the same time.
TEST_F(ChildProcTest, RegisteredChildNeverTakenUnderLoad) {
  std::atomic<bool> done{false};
  std::atomic<int> forked{0};
  std::jthread rogue([&] {
    while (!done.load()) {
      pid_t p = ::fork();
      // _exit leaves at once, without running the exit handlers or flushing the buffers that the
      // fork copied from the test process.
      if (p == 0) ::_exit(7);
      if (p > 0) forked.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kThreads = 4, kEach = 40;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> spawners;
    for (int t = 0; t < kThreads; ++t) {
      spawners.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Codes run from 1 to 50 and are never 0: thread 1 at i = 10 gets 50 % 50 + 1 = 1.
          // Children alive together mostly differ in code, so a status given to the wrong record
          // shows up as a mismatch.
          int code = (t * kEach + i) % 50 + 1;
          auto child = cp::Spawn(Probe({"PROBE_EXIT=" + std::to_string(code)}), reaper_);
          if (!child || child->Exit()->Wait().String() != "exit status " + std::to_string(code)) {
            wrong.fetch_add(1);
          }
        }
      });
    }
  }
  // The spawners have joined at the end of the block above, so the forking went on for as long as
  // they ran. Joining the forking thread next makes its count final before it is compared.
  done = true;
  rogue.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < 400 && reaper_.UnregisteredCollected() < uint64_t(forked.load()); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // Equality matters in both directions: a lower number means a forked child was left behind, a
  // higher one that a registered child was counted as unregistered.
  EXPECT_EQ(reaper_.UnregisteredCollected(), uint64_t(forked.load()));
  EXPECT_EQ(reaper_.Pending(), 0u);
}

TEST_F(ChildProcTest, ObserverHearsOnlyUnregisteredChildren) {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> seen;
  reaper_.SetUnregisteredObserver([&](pid_t, const cp::ExitStatus& st, int raw) {
    std::lock_guard lock(mu);
    seen.emplace_back(st.String(), raw);
  });
  pid_t a = ::fork();
  if (a == 0) ::_exit(3);
  pid_t b = ::fork();
  if (b == 0) {
    ::pause();
    ::_exit(0);
  }
  ::kill(b, SIGKILL);
  // This registered child ends while the observer is installed. Its status must reach its own
  // record and not the list, which would otherwise hold three entries.
  auto child = cp::Spawn(Probe({"PROBE_EXIT=5"}), reaper_);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Exit()->Wait().String(), "exit status 5");
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The observer captures mu and seen by reference, so it is removed before these locals go out of
  // scope.
  reaper_.SetUnregisteredObserver(nullptr);
  std::lock_guard lock(mu);
  // The two forked children may be collected in either order. Sorting puts "exit status 3" before
  // "signal: killed" and makes the checks by index stable.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 2u);
  // The raw value is the wait status: an exit code sits in the second byte, so 3 becomes 768,
  // while a death by signal puts the signal number in the low bits, here 9.
  EXPECT_EQ(seen[0], std::make_pair(std::string("exit status 3"), 3 << 8));
  EXPECT_EQ(seen[1], std::make_pair(std::string("signal: killed"), SIGKILL));
}

TEST(ChildProcReaperTest, StartStopStress) {
  for (int round = 0; round < 20; ++round) {
    // Even rounds collect unregistered children and odd rounds do not, so starting and stopping is
    // repeated in both modes.
    cp::Reaper reaper(cp::Reaper::Options{.reapUnregistered = round % 2 == 0});
    ASSERT_TRUE(reaper.Start());
    // Declared after the reaper and so destroyed before it, since each child keeps a pointer to
    // the reaper it was spawned with.
    std::vector<cp::Child> children;
    for (int i = 0; i < 4; ++i) {
      auto c = cp::Spawn(Probe({}), reaper);
      ASSERT_TRUE(c);
      children.push_back(std::move(*c));
    }
    for (auto& c : children) EXPECT_TRUE(c.Exit()->Wait().Success());
    reaper.Stop();
  }
}

TEST(ChildProcCostTest, SpawnAndCollect) {
  cp::Reaper reaper;
  ASSERT_TRUE(reaper.Start());
  constexpr int kRuns = 200;
  auto o = Probe({});
  o.stdoutMode = cp::Stdio::kPipe;
  o.stderrMode = cp::Stdio::kPipe;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds spawnOnly{0};
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = cp::Spawn(o, reaper);
    spawnOnly += std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exit()->Wait().Success());
  }
  const auto total = std::chrono::steady_clock::now() - start;
  const auto us = [](auto d) {
    // Dividing by the number of runs gives the mean in whole microseconds: a total of 250000 us
    // over 200 runs prints 1250. The figures are only recorded, so a slow machine does not fail
    // the test.
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / kRuns;
  };
  RecordProperty("spawn_us", static_cast<int>(us(spawnOnly)));
  RecordProperty("spawn_and_exit_us", static_cast<int>(us(total)));
  std::cout << "spawn " << us(spawnOnly) << " us, spawn to collected " << us(total) << " us\n";
}

}  // namespace

int main(int argc, char** argv) {
  // As a module's main does: the child signal and the stop signals are blocked in every thread;
  // SIGPIPE is ignored so that the child's reset to default dispositions shows.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  cp::BlockChildSignal();
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
