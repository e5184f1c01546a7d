/*
 * Runs LogManager on real pipes, a real child process and a temporary directory, with a fixed
 * clock and a timer that moves only when ticked. The capture tests mostly follow one order: create
 * the logger, start the captures, close the write ends, WaitCaptures, StopFlush, WaitIdle. Closing
 * the queue earlier would drop output, and WaitIdle before the close would wait forever for the
 * writer task. The removal tests build small trees below the same directory and check both what
 * disappears and which warnings are logged.
 */
#include "pkg/runtime-manager/functionlog/functionlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/common/childproc/reaper.h"
#include "test/support/logging/log_capture.h"

namespace fl = taskweave::runtime_manager::functionlog;
namespace rt = taskweave::runtime_manager::runtime;
namespace cp = taskweave::common::childproc;
namespace lg = taskweave::common::logger;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using taskweave::test::support::logging::LogCapture;

namespace {

// 2024-03-05T14:07:09.042 UTC
const auto kFixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709647629042));

// getline removes the "\n" but keeps a "\r", which the standard error line in the first test
// depends on.
std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

struct Pipe {
  cp::UniqueFd read, write;
  static Pipe Make() {
    int p[2];
    // A reader sees the end only when all copies of the write end are closed; O_CLOEXEC keeps a
    // spawned program from holding one.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    return {cp::UniqueFd(p[0]), cp::UniqueFd(p[1])};
  }
};

// Blocks while the pipe is full. A failing ASSERT leaves only this function, not the test that
// called it.
void Put(const cp::UniqueFd& fd, std::string_view s) {
  ASSERT_EQ(::write(fd.Get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

class FunctionLogTest : public ::testing::Test {
 protected:
  // FormatTime prints local time and the host name enters both file name and lines, so the
  // expected texts hold only with these variables set.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("HOSTNAME", "pod-a", 1);
    // mkdtemp writes the final name over the X's, so this must be an array that can be changed.
    char tmpl[] = "/tmp/functionlogXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Both base directories are the same here, so the exception files that RemoveLogFile deletes are
  // the ones GetExceptionLog reads. Nothing scheduled on heap_ runs before a Tick.
  fl::LogOptions Options(int64_t recycle = 0) {
    fl::LogOptions o;
    o.runtimeDir = dir_;
    o.runtimeLogsDir = dir_;
    o.recycleLog = recycle;
    o.clock = std::make_shared<lg::FakeWallClock>(kFixed);
    o.timer = &heap_;
    return o;
  }
  // All requests name the same function version and therefore share the one file LogFile() gives,
  // whatever their runtime ID.
  static rt::StartRequest Request(std::string runtimeID) {
    rt::StartRequest r;
    r.RuntimeID = std::move(runtimeID);
    r.JobID = "job-7f3a";
    r.LogicInstanceID = "ins-1";
    r.URN = "zd:cn:biz:tenant1:function:hello:$latest";
    return r;
  }
  fs::path LogFile() const { return fs::path(dir_) / "logs/instances/pod-a_hello_latest.log"; }
  std::string dir_;
  // heap_ reads this through its lambda. No test moves it on, so only entries with no delay left
  // can run.
  int64_t now_ = 1000;
  taskweave::common::timer::DelayFuncHeap heap_{[this] { return now_; }};
};

TEST_F(FunctionLogTest, LinesOfOneReadAndStandardError) {
  fl::LogManager m(Options());
  auto r = Request("rt-1");
  auto logger = m.GetPosixLogger(r, true);
  ASSERT_TRUE(logger);
  auto out = Pipe::Make(), err = Pipe::Make();
  m.GetStdLog(std::move(out.read), r, "INFO", *logger);
  m.GetStdLog(std::move(err.read), r, "ERROR", *logger);
  // Five bytes in one read give two lines, as the empty one is left out.
  Put(out.write, "a\nb\n\n");
  (void)out.write.Reset();
  Put(err.write, "oops\r\n");
  (void)err.write.Reset();
  // Waiting here ensures that everything read is in the queue before StopFlush closes it.
  m.WaitCaptures();
  (*logger)->StopFlush();
  m.WaitIdle();
  auto lines = Lines(LogFile());
  // The two streams are captured apart: only the lines of one read keep their order.
  std::stable_partition(lines.begin(), lines.end(),
                        [](const std::string& l) { return l.find("|INFO|") != std::string::npos; });
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "2024-03-05T14:07:09.042Z|pod-a|hello|$latest|ins-1|rt-1|tenant1|INFO|a",
                "2024-03-05T14:07:09.042Z|pod-a|hello|$latest|ins-1|rt-1|tenant1|INFO|b",
                "2024-03-05T14:07:09.042Z|pod-a|hello|$latest|ins-1|rt-1|tenant1|ERROR|oops\r"}));
  // The mask leaves the permission bits alone to be compared: the owner may read and write, nobody
  // else has access.
  EXPECT_EQ(fs::status(LogFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FunctionLogTest, LongOutputOfARealRuntimeIsCutIntoReads) {
  fl::LogManager m(Options());
  auto r = Request("rt-2");
  auto logger = m.GetPosixLogger(r, true);
  ASSERT_TRUE(logger);
  cp::Reaper reaper;
  cp::SpawnOptions o;
  o.path = TW_CHILDPROBE_BIN;
  o.argv = {o.path};
  o.env = {"PROBE_BYTES=3000", "PROBE_ERR=bad\\n"};
  o.stdoutMode = o.stderrMode = cp::Stdio::kPipe;
  auto child = cp::Spawn(o, reaper);
  ASSERT_TRUE(child);
  m.GetStdLog(std::move(child->stdoutPipe), r, "INFO", *logger);
  m.GetStdLog(std::move(child->stderrPipe), r, "ERROR", *logger);
  EXPECT_TRUE(child->Exit()->Wait().Success());
  m.WaitCaptures();
  (*logger)->StopFlush();
  m.WaitIdle();
  const std::string prefix = "2024-03-05T14:07:09.042Z|pod-a|hello|$latest|ins-1|rt-2|tenant1|";
  std::size_t xs = 0, info = 0, error = 0;
  for (const auto& line : Lines(LogFile())) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string rest = line.substr(prefix.size());
    if (rest == "ERROR|bad") {
      ++error;
      continue;
    }
    ASSERT_EQ(rest.rfind("INFO|", 0), 0u) << rest;
    ++info;
    // 5 is the length of "INFO|", so the rest is the payload of one read, at most 1024 bytes.
    EXPECT_LE(rest.size() - 5, 1024u);
    xs += rest.size() - 5;
  }
  // 3000 bytes need at least three reads (1024 + 1024 + 952), and more if the pipe hands out less
  // at a time; the sum below shows that none went missing.
  EXPECT_GE(info, 3u);
  EXPECT_EQ(error, 1u);
  EXPECT_EQ(xs, 3000u);
  reaper.Stop();
}

// A sink that counts writes and can hold the first one.
class HoldingSink : public lg::Sink {
 public:
  taskweave::Status Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so that WaitWrites returns while this write is still held. The
    // wait gives up mu_, and after Release later writes pass straight through.
    writes_.emplace_back(line);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return taskweave::Ok();
  }
  taskweave::Status Sync() override { return taskweave::Ok(); }
  void WaitWrites(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  bool released_ = false;
};

TEST_F(FunctionLogTest, OneWritePerBatchAndOneWriterPerFile) {
  auto sink = std::make_shared<HoldingSink>();
  // Counts the calls of the factory, which returns the same sink each time.
  int made = 0;
  auto o = Options();
  o.writerFactory = [&](const std::string&) {
    ++made;
    return sink;
  };
  fl::LogManager m(o);
  auto r1 = Request("rt-1"), r2 = Request("rt-2");
  auto l1 = m.GetPosixLogger(r1, true);
  auto l2 = m.GetPosixLogger(r2, true);
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(made, 1);  // two runtimes of one function version share the file's writer
  EXPECT_EQ((*l1)->Writer(), (*l2)->Writer());

  auto out = Pipe::Make(), err = Pipe::Make();
  m.GetStdLog(std::move(out.read), r1, "INFO", *l1);
  m.GetStdLog(std::move(err.read), r1, "ERROR", *l1);
  Put(out.write, "first\n");
  sink->WaitWrites(1);  // the writer task is now inside its write
  // Sent only now that the writer task is stuck in the first write; any earlier and these could
  // have joined that batch.
  Put(out.write, "o1\n");
  Put(err.write, "e1\n");
  (void)out.write.Reset();
  (void)err.write.Reset();
  m.WaitCaptures();
  // The first entry was claimed before its write began, so what counts here are o1 and e1,
  // announced but not claimed.
  EXPECT_GE((*l1)->Pending(), 2);
  sink->Release();
  (*l1)->StopFlush();
  (*l2)->StopFlush();
  m.WaitIdle();
  auto writes = sink->Writes();
  // One held write and one for the whole backlog: after the release the task pops an entry, finds
  // a count of 2 and takes the other along. Which stream comes first is open, hence the searches
  // below.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[1].find("|INFO|o1\n"), std::string::npos);
  EXPECT_NE(writes[1].find("|ERROR|e1\n"), std::string::npos);
}

TEST_F(FunctionLogTest, OutputWithoutLoggerOrAfterCloseIsDropped) {
  fl::LogManager m(Options());
  auto r = Request("rt-3");
  auto logger = m.GetPosixLogger(r, true);
  ASSERT_TRUE(logger);
  (*logger)->StopFlush();
  auto closed = Pipe::Make(), none = Pipe::Make();
  m.GetStdLog(std::move(closed.read), r, "INFO", *logger);
  m.GetStdLog(std::move(none.read), r, "INFO", nullptr);
  // Far more than a pipe holds: a reader that stopped reading would block these writes.
  const std::string chunk(64 * 1024, 'y');
  // Eight chunks of 64 KiB put 524,288 bytes through each pipe.
  for (int i = 0; i < 8; ++i) {
    Put(closed.write, chunk);
    Put(none.write, chunk);
  }
  (void)closed.write.Reset();
  (void)none.write.Reset();
  m.WaitIdle();
  // Each refused push took its count back, so nothing stays announced.
  EXPECT_EQ((*logger)->Pending(), 0);
}

TEST_F(FunctionLogTest, RegistryAndNames) {
  fl::LogManager m(Options());
  auto r = Request("rt-4");
  auto first = m.GetPosixLogger(r, true);
  auto again = m.GetPosixLogger(r, true);
  // Asking without create still returns the full logger, because the ID is already registered.
  auto plain = m.GetPosixLogger(r, false);
  ASSERT_TRUE(first && again && plain);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(*first, *plain);
  auto bad = Request("rt-5");
  bad.URN = "not-a-urn";
  LogCapture capture;
  // The name is built before the registration, so this failure leaves no entry for rt-5.
  EXPECT_FALSE(m.GetPosixLogger(bad, true));
  EXPECT_EQ(capture.Count("failed to get log name, err: parsing an URN error"), 1);
  bad.URN = "zd:cn:biz:t:function:..:1";
  EXPECT_TRUE(fl::LogManager::GetPosixLogName(bad.URN));  // pod-a_.._1 stays one segment
  ::setenv("HOSTNAME", "a/../../b", 1);
  // The host name is part of the file name too, so slashes in it are refused.
  EXPECT_FALSE(fl::LogManager::GetPosixLogName("zd:cn:biz:t:function:f:1"));
  ::setenv("HOSTNAME", "pod-a", 1);
  EXPECT_EQ(*fl::LogManager::GetPosixLogName("zd:cn:biz:t:function:f:$latest"), "pod-a_f_latest");
  (*first)->StopFlush();
}

TEST_F(FunctionLogTest, DelayedRemoval) {
  {
    fl::LogManager never(Options(-1));
    never.ClearLog("rt-1", "job-1");
    // A negative delay puts nothing on the timer, so these logs would stay.
    EXPECT_EQ(heap_.Len(), 0u);
  }
  fl::LogManager m(Options(0));
  auto r = Request("rt-6");
  auto logger = m.GetPosixLogger(r, true);
  ASSERT_TRUE(logger);
  fs::create_directories(fs::path(dir_) / "log/rt-6/sub");
  std::ofstream(fs::path(dir_) / "log/rt-6/sub/f.log") << "x";
  fs::create_directories(fs::path(dir_) / "log/7f3a/rt-6");
  fs::create_directories(fs::path(dir_) / "log/exception");
  // No Mapinfo file is created for rt-6, which causes the one removal warning checked below.
  std::ofstream(fs::path(dir_) / "log/exception/BackTrace_rt-6.log") << "trace";
  // The job ID loses its "job-" on the way, so the directory below the job is log/7f3a/rt-6.
  m.ClearLog("rt-6", "job-7f3a");
  EXPECT_EQ(heap_.Len(), 1u);
  LogCapture capture;
  EXPECT_EQ(heap_.Tick(), 1u);  // a delay of 0 runs at the next tick
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "log/rt-6"));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "log/7f3a/rt-6"));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "log/exception/BackTrace_rt-6.log"));
  const std::string mapinfo = dir_ + "/log/exception/Mapinfo_rt-6.log";
  EXPECT_EQ(
      capture.Count("remove " + mapinfo + ":remove " + mapinfo + ": no such file or directory"), 1);
  EXPECT_EQ(capture.Count("delete the log file, runtimeID: rt-6, jobID: 7f3a"), 1);
  EXPECT_EQ(m.Lookup("rt-6"), nullptr);
  m.WaitIdle();  // the writer task ended with its queue

  // Nothing registered and no exception files: two warnings, then "failed to delete the log".
  m.RemoveLogFile("rt-7", "job");
  // The capture spans both removals: one warning for the missing Mapinfo file of rt-6 and two for
  // rt-7.
  EXPECT_EQ(capture.Count("remove " + dir_ + "/log/exception/"), 3);
  EXPECT_EQ(capture.Count("failed to delete the log, runtimeID: rt-7"), 1);
}

TEST_F(FunctionLogTest, RemovalAndReadStayBeneathTheirBase) {
  fl::LogManager m(Options());
  const fs::path outside = fs::path(dir_) / "outside";
  fs::create_directories(outside / "rt-8");
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(outside / "rt-8/keep.txt") << "keep";
  std::ofstream(outside / "BackTrace_rt-8.log") << "secret";
  fs::create_directories(fs::path(dir_) / "log/exception");
  // Three links lead outside: one in place of the runtime's directory, one in place of the job
  // directory and one as the exception file. The first and the last are removed as links; the job
  // link lies on the way to the target, so that step must fail with a warning.
  fs::create_directory_symlink(outside, fs::path(dir_) / "log/rt-8");
  fs::create_directory_symlink(outside, fs::path(dir_) / "log/7f3a");
  fs::create_symlink(outside / "BackTrace_rt-8.log",
                     fs::path(dir_) / "log/exception/BackTrace_rt-8.log");
  LogCapture capture;
  m.RemoveLogFile("rt-8", "7f3a");
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "rt-8/keep.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dir_) / "log/rt-8")));  // the link went
  EXPECT_EQ(capture.Count("failed to delete the log file, runtimeID: rt-8, jobID: 7f3a"), 1);

  fs::create_symlink(outside / "BackTrace_rt-8.log",
                     fs::path(dir_) / "log/exception/BackTrace_rt-9.log");
  auto read = m.GetExceptionLog("rt-9");
  ASSERT_FALSE(read);
  // This is the text of ELOOP: the link is the last part of the path and is still refused.
  EXPECT_NE(read.error().Text().find("too many levels of symbolic links"), std::string::npos);

  for (const char* bad : {"../outside", "a/b", ".."}) {
    m.RemoveLogFile(bad, "job");
    EXPECT_EQ(capture.Count(std::string("failed to delete the log file, runtimeID: ") + bad +
                            ", jobID: job"),
              1)
        << bad;
    // The first two IDs put a slash into the file name. For ".." the name is "BackTrace_...log", a
    // plain segment, and the read fails because there is no such file.
    EXPECT_FALSE(m.GetExceptionLog(bad));
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(FunctionLogTest, ExceptionQuery) {
  fl::LogManager m(Options());
  fs::create_directories(fs::path(dir_) / "log/exception");
  std::ofstream(fs::path(dir_) / "log/exception/BackTrace_rt-1.log") << "#0 main\n";
  auto got = m.GetExceptionLog("rt-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "#0 main\n");
  const std::string path = dir_ + "/log/exception/BackTrace_rt-2.log";
  auto missing = m.GetExceptionLog("rt-2");
  ASSERT_FALSE(missing);
  // The path appears twice, once in the method's own text and once in the open error it quotes.
  EXPECT_EQ(missing.error().Text(), "getExceptionLog open " + path + " failed. open " + path +
                                        ": no such file or directory");
}

TEST(FunctionLogTimeTest, LocalTimeLayout) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(fl::LogManager::FormatTime(kFixed), "2024-03-05T14:07:09.042Z");
  // 42 ms + 958 ms make a full second, so the seconds go from 09 to 10 and the rest is padded to
  // "000".
  EXPECT_EQ(fl::LogManager::FormatTime(kFixed + 958ms), "2024-03-05T14:07:10.000Z");
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any test can start a thread, since a new thread inherits the signal mask of the
  // one that creates it.
  cp::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
