// AsyncSink: a sink that hands lines to a writer thread of its own, so that a logging thread
// only copies its line into a bounded buffer and never waits for write(2), rotation or
// compression. The writer takes everything buffered at once and writes it to the target as one
// batch. When the buffer is full a logging thread waits for room, so no line is lost; lines keep
// the order in which they were handed in.
//
// Sync returns once every line handed in before it is written, then syncs the target. The
// buffered lines are also written at process exit (exit() or a return from main) and when the
// sink is destroyed. In a child made by fork() the sink writes straight to the target (the
// writer thread is not copied; the parent's buffered lines stay the parent's).
//
// Write, WriteEntry and Sync may be called from many threads. The writer thread starts with the
// first line and is joined by the destructor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/logger/sink.h"

namespace taskweave::common::logger {

struct AsyncSinkOptions {
  // Bytes of lines held before logging threads wait; a longer line is taken alone.
  std::size_t bufferBytes = std::size_t{1} << 20;
};

class AsyncSink final : public Sink {
 public:
  AsyncSink(std::shared_ptr<Sink> target, AsyncSinkOptions options);
  ~AsyncSink() override;
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  // Buffers the line stamped with the current time (for a failure report).
  Status Write(std::string_view line) override;
  // Buffers the line; a failure to write it is reported on standard error with `time`.
  Status WriteEntry(std::string_view line, std::chrono::system_clock::time_point time) override;
  Status Sync() override;
  // Waits until every line handed in so far is written (without syncing the target).
  void Flush();

 private:
  struct Batch {
    std::string data;
    std::vector<std::size_t> sizes;
    std::vector<std::chrono::system_clock::time_point> times;
    bool empty() const { return sizes.empty(); }
    void clear() {
      data.clear();
      sizes.clear();
      times.clear();
    }
  };
  struct Registry;
  friend void FlushAsyncSinks();
  static Registry& Sinks();
  static void FlushAll();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  void Run();
  void WriteOut(const Batch& batch);
  Status WriteDirect(std::string_view line);

  const std::shared_ptr<Sink> target_;
  const std::size_t capacity_;

  std::mutex mu_;
  std::condition_variable work_;  // the writer waits for lines or the stop
  std::condition_variable room_;  // logging threads wait for room in the buffer
  std::condition_variable done_;  // Sync and Flush wait for lines to be written
  Batch filling_;                 // lines handed in, not yet taken by the writer
  uint64_t handedIn_ = 0;         // lines handed in so far
  uint64_t written_ = 0;          // of them, lines written (or reported as failed)
  bool writerIdle_ = false;
  int roomWaiters_ = 0;
  int doneWaiters_ = 0;
  bool stopping_ = false;
  bool forked_ = false;  // in a child after fork(): no writer thread
  std::unique_ptr<std::jthread> writer_;

  std::mutex targetMu_;  // held while the target is written or synced
  Batch writing_;        // the writer thread's batch
  std::vector<LineFailure> failures_;
};

std::shared_ptr<Sink> NewAsyncSink(std::shared_ptr<Sink> target, AsyncSinkOptions options = {});

// Waits until every asynchronous sink of the process has written the lines handed to it so far;
// for a process about to end with std::_Exit, which skips the exit-time flush.
void FlushAsyncSinks();

}  // namespace taskweave::common::logger
