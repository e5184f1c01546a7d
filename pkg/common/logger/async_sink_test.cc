/*
 * Exercises the asynchronous sink against an in-memory target, then the batch writes of file
 * targets. Lines carry a thread and a running number, which lets one checker detect loss,
 * duplication, tearing and reordering. RecordingTarget can hold the writer thread inside a batch,
 * so tests can fix what is buffered at a given moment instead of relying on timing. The exit test
 * runs in a child process and reads the file it leaves. The last two tests compare batched with
 * single writes in a rotating writer and count failures on a full device.
 */
#include "pkg/common/logger/async_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/common/logger/rotating_writer.h"
#include "pkg/common/logger/wall_clock.h"
#include "test/support/logging/fixed_time.h"
#include "test/support/logging/log_file.h"

namespace logger = taskweave::common::logger;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

using taskweave::test::support::logging::FixedTime;

using taskweave::test::support::logging::ReadLogFile;

// A target that records its batches; it can hold the writer inside a batch until released, and
// fail chosen lines.
class RecordingTarget : public logger::Sink {
 public:
  // The sink reaches this through WriteDirect only, in a forked child; the writer thread goes
  // through WriteBatch.
  taskweave::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    return taskweave::Ok();
  }
  void WriteBatch(const logger::LineBatch& batch,
                  std::vector<logger::LineFailure>& failures) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so AwaitBatches can see a batch that is still held. The wait gives
    // up mu_, which lets Text and Release run meanwhile.
    ++batches_;
    entered_.notify_all();
    released_.wait(lock, [&] { return !holding_; });
    size_t off = 0;
    for (size_t i = 0; i < batch.sizes.size(); ++i) {
      // The sizes cut the joined data back into lines: "a\nb\n" with sizes 2 and 2 gives offsets 0
      // and 2.
      std::string_view line = batch.data.substr(off, batch.sizes[i]);
      off += batch.sizes[i];
      if (line.find("FAIL") != std::string_view::npos) {
        failures.push_back({i, taskweave::Error("disk full")});
      } else {
        text_.append(line);
      }
    }
  }
  taskweave::Status Sync() override {
    std::lock_guard lock(mu_);
    ++syncs_;
    // A snapshot of what had arrived when Sync ran, to tell lines written before it from later
    // ones.
    syncedText_ = text_;
    return taskweave::Ok();
  }

  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    released_.notify_all();
  }
  // Waits until the writer has entered `n` batches.
  void AwaitBatches(int n) {
    std::unique_lock lock(mu_);
    entered_.wait(lock, [&] { return batches_ >= n; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::string SyncedText() {
    std::lock_guard lock(mu_);
    return syncedText_;
  }
  int Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  int Syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable entered_;
  std::condition_variable released_;
  bool holding_ = false;
  int batches_ = 0;
  int syncs_ = 0;
  std::string text_;
  std::string syncedText_;
};

std::string Line(int thread, int i) {
  return "t" + std::to_string(thread) + " line " + std::to_string(i) + "\n";
}

// Lines of one thread keep their order; every line arrives once, whole.
void ExpectAllLinesInOrder(const std::string& text, int threads, int perThread) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  std::istringstream in(text);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "t%d line %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < threads) << l;
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
    ++next[static_cast<size_t>(t)];
  }
  // Catches lines missing from the end of a thread's run, which leave no gap for the check above.
  EXPECT_EQ(lines, threads * perThread);
}

TEST(AsyncSinkTest, ConcurrentLinesArriveWholeOnceAndInOrderEvenWhenTheBufferIsFull) {
  struct Case {
    const char* name;
    size_t bufferBytes;
  };
  // Lines here take 10 to 12 bytes. With 32 bytes, two 12-byte lines fit and a third (36) waits;
  // with 1 byte, each line exceeds the capacity and enters only an empty buffer.
  const Case cases[] = {
      {"roomy buffer", size_t{1} << 20},
      {"buffer of two lines: writers wait", 32},
      {"buffer smaller than a line", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = std::make_shared<RecordingTarget>();
    auto sink = logger::NewAsyncSink(target, logger::AsyncSinkOptions{c.bufferBytes});
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    {
      // The threads are joined when this vector goes out of scope, so all 2400 lines are handed in
      // before Sync.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) ASSERT_TRUE(sink->Write(Line(t, i)));
        });
      }
    }
    ASSERT_TRUE(sink->Sync());
    ExpectAllLinesInOrder(target->Text(), kThreads, kLines);
  }
}

TEST(AsyncSinkTest, CallersDoNotWaitForTheWriterAndLinesGoInBatches) {
  auto target = std::make_shared<RecordingTarget>();
  auto sink = logger::NewAsyncSink(target);
  target->Hold();
  ASSERT_TRUE(sink->Write(Line(0, 0)));
  target->AwaitBatches(1);  // the writer is stuck inside the first batch
  // These 99 lines take 1080 bytes, far below the default 1 MiB. They must fit, since a Write
  // waiting for room would block before Release is reached.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(sink->Write(Line(0, i)));
  EXPECT_EQ(target->Text(), "");
  target->Release();
  ASSERT_TRUE(sink->Sync());
  EXPECT_EQ(target->Batches(), 2);  // the first line, then the 99 that waited
  ExpectAllLinesInOrder(target->Text(), 1, 100);
}

TEST(AsyncSinkTest, SyncWritesOutWhatWasHandedInThenSyncsTheTarget) {
  auto target = std::make_shared<RecordingTarget>();
  auto sink = logger::NewAsyncSink(target);
  // No writer thread exists yet; both counters are 0, so Flush returns at once and the target is
  // still synced, which makes two syncs in all.
  ASSERT_TRUE(sink->Sync());  // nothing handed in yet
  ASSERT_TRUE(sink->Write("a\n"));
  ASSERT_TRUE(sink->Write("b\n"));
  ASSERT_TRUE(sink->Sync());
  EXPECT_EQ(target->Syncs(), 2);
  EXPECT_EQ(target->SyncedText(), "a\nb\n");
}

TEST(AsyncSinkTest, DestructionWritesWhatIsLeft) {
  auto target = std::make_shared<RecordingTarget>();
  auto sink = logger::NewAsyncSink(target);
  target->Hold();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(sink->Write(Line(0, i)));
  target->AwaitBatches(1);
  // Released from a second thread because reset() joins the writer, which cannot finish while its
  // batch is held. Release may also come first; the result is the same.
  std::jthread release([&] { target->Release(); });
  sink.reset();
  ExpectAllLinesInOrder(target->Text(), 1, 50);
}

TEST(AsyncSinkTest, FailedLinesAreReportedWithTheirEntryTime) {
  auto target = std::make_shared<RecordingTarget>();
  auto sink = logger::NewAsyncSink(target);
  auto clock = std::make_shared<logger::FakeWallClock>(FixedTime());
  auto log = logger::NewLogger(logger::LoggerOptions{logger::Level::kInfo, std::nullopt, sink,
                                                     logger::NewCustomEncoder(), clock});
  ::testing::internal::CaptureStderr();
  log.Info("kept");
  // Gives the second line a time of its own. The expected .043 is that entry time, not the moment
  // of writing.
  clock->Advance(std::chrono::milliseconds(1));
  log.Info("FAIL lost");
  ASSERT_TRUE(log.Sync());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "2026-03-07 09:05:03.043 write error: disk full\n");
  EXPECT_NE(target->Text().find("] kept\n"), std::string::npos);
  EXPECT_EQ(target->Text().find("lost"), std::string::npos);
}

TEST(AsyncSinkTest, StartStopStress) {
  for (int round = 0; round < 200; ++round) {
    auto target = std::make_shared<RecordingTarget>();
    auto sink = logger::NewAsyncSink(target, logger::AsyncSinkOptions{size_t{64} << (round % 8)});
    const int threads = 1 + round % 4;
    // Each third round writes nothing, so the sink is destroyed without a writer thread ever
    // started.
    const int lines = round % 3 == 0 ? 0 : 40;
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < lines; ++i) {
            ASSERT_TRUE(sink->Write(Line(t, i)));
            // Thread t syncs at lines t, t + 16 and t + 32, so syncs fall among other threads'
            // writes.
            if (i % 16 == t) {
              ASSERT_TRUE(sink->Sync());
            }
          }
        });
      }
    }
    sink.reset();  // the last lines may still be buffered here
    ExpectAllLinesInOrder(target->Text(), threads, lines);
  }
}

TEST(AsyncSinkTest, LinesAreWrittenAtExitOrByAnExplicitFlush) {
  const fs::path path =
      fs::temp_directory_path() / ("tw-async-exit-" + std::to_string(getpid()) + ".log");
  for (bool quickExit : {false, true}) {
    SCOPED_TRACE(quickExit ? "FlushAsyncSinks, then std::_Exit" : "std::exit");
    fs::remove(path);
    // The sink is created inside the child, so it has a writer thread there and not the direct
    // writing of a forked sink. Exit code 3 marks a target that could not be created.
    EXPECT_EXIT(
        {
          auto target = logger::CreateSink(std::nullopt, path.string());
          if (!target) std::_Exit(3);
          // Never destroyed, like a process's loggers: only the flush writes its lines.
          auto* sink = new std::shared_ptr<logger::Sink>(logger::NewAsyncSink(*target));
          for (int i = 0; i < 1000; ++i) (void)(*sink)->Write(Line(0, i));
          if (quickExit) {
            logger::FlushAsyncSinks();
            std::_Exit(0);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ExpectAllLinesInOrder(ReadLogFile(path), 1, 1000);
  }
  fs::remove(path);
}

// A batch into a rotating writer leaves the same files as the same lines written one by one:
// rotation before a line that would overflow, the oversized line refused alone.
TEST(RotatingWriterBatchTest, SameFilesAsLineByLine) {
  const fs::path base = fs::temp_directory_path() / ("tw-rotbatch-" + std::to_string(getpid()));
  fs::remove_all(base);
  std::vector<std::string> lines;
  // Lines of 6 to 12 bytes with the newline, 355 bytes in all, against a 64-byte file limit; i = 6
  // gives eleven 'g' and a newline.
  for (int i = 0; i < 40; ++i)
    lines.push_back(std::string(static_cast<size_t>(5 + i % 7), 'a' + i % 26) + "\n");
  lines.insert(lines.begin() + 17, std::string(120, 'x'));  // longer than the whole file
  auto clock = std::make_shared<logger::FakeWallClock>(FixedTime());
  auto make = [&](const fs::path& dir) {
    logger::RotatingOptions o;
    o.filename = (dir / "frontend-run.log").string();
    o.maxSizeBytes = 64;
    o.clock = clock;
    return std::make_unique<logger::RotatingWriter>(std::move(o));
  };

  auto single = make(base / "single");
  std::vector<std::string> singleErrors;
  for (const auto& l : lines) {
    if (auto st = single->Write(l); !st) singleErrors.push_back(st.error().Text());
  }
  auto batched = make(base / "batched");
  std::string data;
  std::vector<size_t> sizes;
  for (const auto& l : lines) {
    data += l;
    sizes.push_back(l.size());
  }
  std::vector<logger::LineFailure> failures;
  batched->WriteBatch(logger::LineBatch{data, sizes}, failures);
  single->WaitTidy();
  batched->WaitTidy();

  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].index, 17u);
  EXPECT_EQ(failures[0].error.Text(), "write length 120 exceeds maximum file size 64");
  EXPECT_EQ(singleErrors, std::vector<std::string>{failures[0].error.Text()});
  std::vector<std::string> singleFiles;
  for (const auto& e : fs::directory_iterator(base / "single")) {
    singleFiles.push_back(e.path().filename().string());
  }
  std::sort(singleFiles.begin(), singleFiles.end());
  ASSERT_GT(singleFiles.size(), 3u);  // several rotations happened
  for (const auto& name : singleFiles) {
    EXPECT_EQ(ReadLogFile(base / "batched" / name), ReadLogFile(base / "single" / name)) << name;
  }
  // The loop above misses files that exist only in the batched directory; equal counts rule them
  // out.
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "batched"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(singleFiles.size()));
  fs::remove_all(base);
}

TEST(WriteBatchToFdTest, EveryLineFailsOnItsOwnOnAFullDevice) {
  // Writes to /dev/full fail with ENOSPC, so the batch must yield one failure per line instead of
  // a single one for the whole.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string data = "one\ntwo\nthree\n";
  const size_t sizes[] = {4, 4, 6};
  std::vector<logger::LineFailure> failures;
  logger::WriteBatchToFd(fd, logger::LineBatch{data, sizes}, failures);
  ::close(fd);
  ASSERT_EQ(failures.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(failures[i].index, i);
    EXPECT_EQ(failures[i].error.Text(), "write: no space left on device");
  }
}

}  // namespace
