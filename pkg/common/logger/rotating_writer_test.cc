/*
 * Runs RotatingWriter on real files and checks the names, contents and modes it leaves behind. The
 * fixture gives each test its own directory and a fake clock that moves only when the test
 * advances it, so backup names can be spelled out in full. Make builds writers that share this
 * clock. Tidying runs on another thread, so tests that list the directory after a rotation or a
 * prune call WaitTidy first.
 */
#include "pkg/common/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "test/support/logging/fixed_time.h"
#include "test/support/logging/log_file.h"

namespace logger = taskweave::common::logger;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

using taskweave::test::support::logging::FixedTime;

using taskweave::test::support::logging::ReadLogFile;

std::string ReadGzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// A set, because directory_iterator yields entries in no fixed order.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw-rot-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left. The directory is not
    // recreated, so the writer has to make it along with logs.
    fs::remove_all(dir_);
    clock_ = std::make_shared<logger::FakeWallClock>(FixedTime());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<logger::RotatingWriter> Make(int64_t maxBytes, int64_t backups, int64_t ageDays,
                                               bool compress) {
    logger::RotatingOptions o;
    o.filename = (dir_ / "logs" / "frontend-run.log").string();
    o.maxSizeBytes = maxBytes;
    o.maxBackups = backups;
    o.maxAgeDays = ageDays;
    o.compress = compress;
    o.clock = clock_;
    return std::make_unique<logger::RotatingWriter>(o);
  }
  fs::path Logs() const { return dir_ / "logs"; }

  fs::path dir_;
  std::shared_ptr<logger::FakeWallClock> clock_;
};

TEST_F(RotatingWriterTest, BackupNameIsInLocalTime) {
  EXPECT_EQ(logger::RotatingWriter::BackupName("/home/zd/log/frontend-run.log", FixedTime()),
            "/home/zd/log/frontend-run-2026-03-07T09-05-03.042.log");
  // A POSIX TZ offset is what is added to local time to reach UTC, so CET-1 is one hour ahead and
  // 09:05 becomes 10:05. tzset makes the C library take up the change.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(logger::RotatingWriter::BackupName("/x/a.log", FixedTime()),
            "/x/a-2026-03-07T10-05-03.042.log");
  // TZ belongs to the whole process, and other tests expect names in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(RotatingWriterTest, RotatesBeforeAWriteThatWouldExceedTheSize) {
  // Sizes count the newline: 60 + 40 = 100 fills the file exactly, and the 11 bytes of c would
  // make 111, so that write rotates first.
  auto w = Make(100, 5, 30, false);
  const std::string a(59, 'a'), b(39, 'b'), c(10, 'c');
  ASSERT_TRUE(w->Write(a + "\n"));
  ASSERT_TRUE(w->Write(b + "\n"));  // exactly 100 bytes: no rotation
  EXPECT_EQ(Names(Logs()), (std::set<std::string>{"frontend-run.log"}));
  ASSERT_TRUE(w->Write(c + "\n"));
  w->WaitTidy();
  EXPECT_EQ(Names(Logs()), (std::set<std::string>{"frontend-run.log",
                                                  "frontend-run-2026-03-07T09-05-03.042.log"}));
  EXPECT_EQ(ReadLogFile(Logs() / "frontend-run-2026-03-07T09-05-03.042.log"), a + "\n" + b + "\n");
  EXPECT_EQ(ReadLogFile(Logs() / "frontend-run.log"), c + "\n");
}

TEST_F(RotatingWriterTest, OversizedWriteFailsAndWritesNothing) {
  auto w = Make(100, 1, 1, false);
  ASSERT_TRUE(w->Write("x\n"));
  // 101 bytes would not fit even in an empty file, so rotating cannot help; the earlier line must
  // stay as it was.
  auto st = w->Write(std::string(101, 'y'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadLogFile(Logs() / "frontend-run.log"), "x\n");
}

TEST_F(RotatingWriterTest, DirectoryThatCannotBeMadeIsReported) {
  fs::create_directories(dir_);
  // A regular file takes the name of the log directory, so the directory cannot be made. The error
  // comes from the first write, not from the constructor.
  std::ofstream(dir_ / "logs") << "a file where the directory should be";
  auto w = Make(100, 1, 1, false);
  auto st = w->Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can't make directories for new logfile: mkdir " + Logs().string() +
                                   ": not a directory");
}

TEST_F(RotatingWriterTest, ModesOfFilesAndDirectories) {
  auto w = Make(10, 5, 30, false);
  ASSERT_TRUE(w->Write("12345678\n"));
  struct stat st {};
  ASSERT_EQ(::stat((Logs() / "frontend-run.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Logs().c_str(), &st), 0);
  // umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
  // back. With a mask of 077 the expected mode is 0700.
  EXPECT_EQ(
      st.st_mode & 07777, 0744u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // The file replacing a rotated one takes the old one's mode.
  ASSERT_EQ(::chmod((Logs() / "frontend-run.log").c_str(), 0640), 0);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(w->Write("abcdefgh\n"));
  ASSERT_EQ(::stat((Logs() / "frontend-run.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(RotatingWriterTest, FirstOpenAppendsOrRotatesAnExistingFile) {
  fs::create_directories(Logs());
  // The temporary stream closes at the end of the statement, so the 4 bytes are in the file before
  // a writer looks at its size.
  std::ofstream(Logs() / "frontend-run.log") << "old\n";
  {
    auto w = Make(10, 5, 30, false);
    ASSERT_TRUE(w->Write("new\n"));  // 8 bytes: stays below the size
    EXPECT_EQ(ReadLogFile(Logs() / "frontend-run.log"), "old\nnew\n");
  }
  auto w = Make(10, 5, 30, false);
  ASSERT_TRUE(w->Write("more\n"));  // 13 bytes: rotate first
  EXPECT_EQ(ReadLogFile(Logs() / "frontend-run.log"), "more\n");
  EXPECT_EQ(ReadLogFile(Logs() / "frontend-run-2026-03-07T09-05-03.042.log"), "old\nnew\n");
}

TEST_F(RotatingWriterTest, CompressesAndPrunesByCount) {
  // A line is moved aside by the write after it: line-0, written at 09:05:03, gets a backup name
  // of 09:05:04. Five writes make four rotations, and the limit of two backups leaves line-2 and
  // line-3.
  auto w = Make(10, 2, 30, true);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w->Write("line-" + std::to_string(i) + "\n"));  // 7 bytes: one per file
    clock_->Advance(std::chrono::seconds(1));
  }
  w->WaitTidy();
  // Lines 0..3 were rotated away at 09:05:04 .. 09:05:07; the newest two survive, compressed.
  const std::string t1 = "frontend-run-2026-03-07T09-05-06.042.log";
  const std::string t2 = "frontend-run-2026-03-07T09-05-07.042.log";
  EXPECT_EQ(Names(Logs()), (std::set<std::string>{"frontend-run.log", t1 + ".gz", t2 + ".gz"}));
  EXPECT_EQ(ReadGzip(Logs() / (t1 + ".gz")), "line-2\n");
  EXPECT_EQ(ReadGzip(Logs() / (t2 + ".gz")), "line-3\n");
  EXPECT_EQ(ReadLogFile(Logs() / "frontend-run.log"), "line-4\n");
}

TEST_F(RotatingWriterTest, PrunesByAgeFromTheTimeInTheName) {
  fs::create_directories(Logs());
  // Backups left by earlier runs: one two days old, one an hour old; other files are kept.
  const std::string old = "frontend-run-2026-03-05T09-05-03.042.log";
  const std::string young = "frontend-run-2026-03-07T08-05-03.042.log.gz";
  for (const auto& n : {old, young, std::string("other-2026-03-01T00-00-00.000.log"),
                        std::string("frontend-run-notatime.log")}) {
    // The files are all created now, so only the names can tell the old backup from the young one.
    std::ofstream(Logs() / n) << "x";
  }
  // One day back from the clock is 2026-03-06T09:05:03, which lies between the two backups. The
  // 1000-byte limit is not reached, so this tidying follows the first opening, not a rotation.
  auto w = Make(1000, 10, 1, true);
  ASSERT_TRUE(w->Write("now\n"));
  w->WaitTidy();
  EXPECT_EQ(Names(Logs()),
            (std::set<std::string>{"frontend-run.log", young, "other-2026-03-01T00-00-00.000.log",
                                   "frontend-run-notatime.log"}));
}

TEST_F(RotatingWriterTest, ConcurrentWritesStayWholeAcrossRotations) {
  // The lines come to 115,560 bytes and need at least 29 files of 4096; 1000 backups leave room
  // for them, so pruning takes no line away before the count.
  auto w = Make(4096, 1000, 30, false);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "-" +
                           std::string(50, static_cast<char>('a' + t)) + "\n";
        EXPECT_TRUE(w->Write(line));
        if (i % 50 == 0) clock_->Advance(std::chrono::milliseconds(1));
      }
    });
  }
  // Destroying a jthread joins it, so every write has returned before the files are read.
  threads.clear();
  w->WaitTidy();
  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(Logs())) {
    std::string body = ReadLogFile(e.path());
    EXPECT_LE(body.size(), 4096u);
    std::istringstream in(body);
    for (std::string l; std::getline(in, l); ++lines) {
      ASSERT_GE(l.size(), 52u) << l;
      // The digit after t gives the letter of the tail: thread 2 writes fifty c. Bytes of another
      // thread mixed into the tail would break the match.
      EXPECT_EQ(l.substr(l.size() - 50), std::string(50, l[1] - '0' + 'a')) << l;
    }
  }
  // Several rotations fall into one millisecond of the fake clock; no backup may be overwritten.
  EXPECT_EQ(lines, 2000u);
}

}  // namespace
