/*
 * Moves log lines from the calling threads to one writer thread per sink through two swapped
 * buffers. WriteEntry appends to filling_ under mu_; Run swaps it with writing_, drops mu_ and
 * writes the batch under targetMu_, so callers can go on filling meanwhile. The counters handedIn_
 * and written_ tell Flush when its lines are out. A registry of live sinks serves the exit flush
 * and the fork handlers, which take the locks in the order registry, targetMu_, mu_.
 */
#include "pkg/common/logger/async_sink.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace taskweave::common::logger {

// Every live sink, for the flush at exit and the locking around fork(). Never destroyed, so
// the exit handler can run after static destruction has begun.
struct AsyncSink::Registry {
  std::mutex mu;
  std::vector<AsyncSink*> sinks;
};

AsyncSink::Registry& AsyncSink::Sinks() {
  static Registry* registry = [] {
    auto* r = new Registry();
    std::atexit(&AsyncSink::FlushAll);
    ::pthread_atfork(&AsyncSink::BeforeFork, &AsyncSink::AfterForkInParent,
                     &AsyncSink::AfterForkInChild);
    return r;
  }();
  return *registry;
}

void AsyncSink::FlushAll() {
  Registry& r = Sinks();
  std::lock_guard lock(r.mu);
  for (AsyncSink* s : r.sinks) s->Flush();
}

// fork() copies only the calling thread: no sink lock may be held by another thread then.
void AsyncSink::BeforeFork() {
  Registry& r = Sinks();
  r.mu.lock();
  for (AsyncSink* s : r.sinks) {
    s->targetMu_.lock();
    s->mu_.lock();
  }
}

void AsyncSink::AfterForkInParent() {
  Registry& r = Sinks();
  for (AsyncSink* s : r.sinks) {
    s->mu_.unlock();
    s->targetMu_.unlock();
  }
  r.mu.unlock();
}

void AsyncSink::AfterForkInChild() {
  Registry& r = Sinks();
  for (AsyncSink* s : r.sinks) {
    s->forked_ = true;
    s->filling_.clear();  // the parent writes these
    // Keeps Flush from waiting forever in the child, where no writer would raise written_.
    s->written_ = s->handedIn_;
    // The thread object names a thread that does not exist here: never join it.
    (void)s->writer_.release();
    s->mu_.unlock();
    s->targetMu_.unlock();
  }
  r.mu.unlock();
}

AsyncSink::AsyncSink(std::shared_ptr<Sink> target, AsyncSinkOptions options)
    : target_(std::move(target)), capacity_(std::max<std::size_t>(options.bufferBytes, 1)) {
  filling_.data.reserve(capacity_);
  writing_.data.reserve(capacity_);
  Registry& r = Sinks();
  std::lock_guard lock(r.mu);
  r.sinks.push_back(this);
}

AsyncSink::~AsyncSink() {
  {
    Registry& r = Sinks();
    std::lock_guard lock(r.mu);
    // Leaving the registry comes first, so neither the exit flush nor a fork handler can reach a
    // sink that is being torn down.
    r.sinks.erase(std::find(r.sinks.begin(), r.sinks.end(), this));
  }
  {
    std::lock_guard lock(mu_);
    if (forked_) return;  // no writer here; the parent's condition variables are not touched
    stopping_ = true;
  }
  work_.notify_one();
  if (writer_) writer_->join();  // the writer writes what is left first
}

Status AsyncSink::Write(std::string_view line) {
  return WriteEntry(line, std::chrono::system_clock::now());
}

Status AsyncSink::WriteEntry(std::string_view line, std::chrono::system_clock::time_point time) {
  std::unique_lock lock(mu_);
  if (forked_) {
    lock.unlock();
    return WriteDirect(line);
  }
  if (!writer_) writer_ = std::make_unique<std::jthread>([this] { Run(); });
  // The emptiness test lets an oversized line in alone; without it the line would wait forever.
  // With capacity 32 and 24 bytes held, a 12-byte line waits, since 36 > 32.
  while (!filling_.empty() && filling_.data.size() + line.size() > capacity_) {
    ++roomWaiters_;
    room_.wait(lock);
    --roomWaiters_;
  }
  filling_.data.append(line);
  filling_.sizes.push_back(line.size());
  filling_.times.push_back(time);
  ++handedIn_;
  // Taking the flag down here means one notify per sleep of the writer: further lines added before
  // it wakes skip the call.
  const bool wake = writerIdle_;
  writerIdle_ = false;
  lock.unlock();
  if (wake) work_.notify_one();
  return Ok();
}

Status AsyncSink::WriteDirect(std::string_view line) {
  std::lock_guard lock(targetMu_);
  return target_->Write(line);
}

void AsyncSink::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t upTo = handedIn_;
  ++doneWaiters_;
  done_.wait(lock, [&] { return written_ >= upTo; });
  --doneWaiters_;
}

Status AsyncSink::Sync() {
  Flush();
  std::lock_guard lock(targetMu_);
  return target_->Sync();
}

void AsyncSink::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (filling_.empty()) {
      if (stopping_) return;
      writerIdle_ = true;
      work_.wait(lock, [&] { return !filling_.empty() || stopping_; });
      writerIdle_ = false;
      continue;
    }
    std::swap(filling_, writing_);
    // Read under the same lock as the swap, so it counts exactly the lines up to the end of this
    // batch. If 5 were handed in and 2 more arrive during the write, written_ becomes 5, not 7.
    const uint64_t upTo = handedIn_;
    const bool wakeWriters = roomWaiters_ > 0;
    lock.unlock();
    if (wakeWriters) room_.notify_all();
    WriteOut(writing_);
    writing_.clear();
    lock.lock();
    written_ = upTo;
    if (doneWaiters_ > 0) done_.notify_all();
  }
}

void AsyncSink::WriteOut(const Batch& batch) {
  {
    std::lock_guard lock(targetMu_);
    target_->WriteBatch(LineBatch{batch.data, batch.sizes}, failures_);
  }
  // Reported after targetMu_ is released and before Run raises written_, so once Flush returns,
  // the failures among its lines have been reported.
  for (const LineFailure& f : failures_) ReportWriteFailure(batch.times[f.index], f.error);
  failures_.clear();
}

void FlushAsyncSinks() { AsyncSink::FlushAll(); }

std::shared_ptr<Sink> NewAsyncSink(std::shared_ptr<Sink> target, AsyncSinkOptions options) {
  return std::make_shared<AsyncSink>(std::move(target), options);
}

}  // namespace taskweave::common::logger
