// The stream's writes: a sender on an idle stream writes its own message, a sender that finds a
// write under way only queues, the stream's writer writes the queue in order, and a stream that
// ends in the middle of a batch fails what it did not write.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/frontend-invoke/grpc/stream.h"

namespace taskweave::frontend_invoke::grpc {
namespace {

using namespace std::chrono_literals;

// A connection whose writes stop at a gate after the first `passing` ones (a slow or stuck
// peer; Pass lets more through) and that records every write with the thread that made it. Recv
// waits for the end of the stream (EndOfStream) or a Cancel.
class GatedConn : public StreamConn {
 public:
  struct Write {
    std::string id;
    std::thread::id thread;
  };
  explicit GatedConn(std::size_t passing) : passing_(passing) {}

  Status Recv(StreamingMessage&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || ended_; });
    if (ended_) return Fail("EOF");
    return Fail("rpc error: code = Canceled desc = context canceled");
  }
  Status Send(const StreamingMessage& m) override { return Record(m); }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  void EndOfStream() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass(std::size_t more) {
    std::lock_guard lock(mu_);
    passing_ += more;
    cv_.notify_all();
  }
  // True once a write waits at the gate (after `written` writes).
  bool WaitBlocked(std::size_t written = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return blocked_ && writes_.size() == written; });
  }
  bool WaitWrites(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return writes_.size() >= n; });
  }
  std::vector<Write> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  Status Record(const StreamingMessage& m) {
    std::unique_lock lock(mu_);
    if (!open_ && writes_.size() >= passing_) {
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || writes_.size() < passing_; });
      blocked_ = false;
    }
    writes_.push_back({m.messageid(), std::this_thread::get_id()});
    cv_.notify_all();
    return Ok();
  }

  std::size_t passing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Write> writes_;
  bool open_ = false;
  bool blocked_ = false;
  bool cancelled_ = false;
  bool ended_ = false;
};

StreamingMessage WriterCall(const std::string& id) {
  StreamingMessage m;
  m.set_messageid(id);
  m.mutable_invokereq()->set_requestid("r-" + id);
  return m;
}

// How each call of a test ended: every completion is counted, so a lost or doubled one shows.
struct Endings {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> byID;  // the status texts
  std::size_t count = 0;

  NotifyCompletion For(const std::string& id) {
    return [this, id](Status st, StreamingMessage*, NotifyRequest*) {
      std::lock_guard lock(mu);
      byID[id].push_back(st ? "ok" : st.error().Text());
      ++count;
      cv.notify_all();
    };
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return count >= n; });
  }
};

// Closes the stream when a failed assertion leaves the test early, so that its reader ends.
struct CloseAtExit {
  GrpcStream& stream;
  ~CloseAtExit() { (void)stream.Close(); }
};

std::shared_ptr<GrpcStream> NewWriterStream(std::shared_ptr<GatedConn> conn,
                                            std::shared_ptr<NotifyFutures> futures) {
  return GrpcStream::Create(std::move(conn), std::move(futures),
                            std::make_shared<common::concurrency::ElasticExecutor>());
}

// Senders whose peer does not read while a write is under way: none of them blocks or writes;
// the stream's one writer writes every queued message, each sender's in its order.
TEST(StreamWriter, SendersOnlyQueueAndOneWriterKeepsTheirOrder) {
  constexpr int kSenders = 4;
  constexpr int kCalls = 50;
  auto conn = std::make_shared<GatedConn>(0);  // the first write already waits
  auto futures = std::make_shared<NotifyFutures>();
  auto stream = NewWriterStream(conn, futures);
  std::jthread reader([&] { stream->ReceiveLoop(); });
  CloseAtExit closer{*stream};
  Endings endings;
  // The stream is idle: the holder's own write is under way on its thread, stuck at the gate.
  Endings held;
  auto holder = std::async(std::launch::async, [&] {
    stream->SendAsync(WriterCall("hold"), "r-hold", InvokeResponseCheck, kNoWaitLimit,
                      held.For("hold"));
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(conn->WaitBlocked());
  std::vector<std::future<std::thread::id>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [&, s] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(s) + "-" + std::to_string(i);
        stream->SendAsync(WriterCall(id), "r-" + id, InvokeResponseCheck, kNoWaitLimit,
                          endings.For(id));
      }
      return std::this_thread::get_id();
    }));
  }
  std::set<std::thread::id> senderThreads{std::this_thread::get_id(), reader.get_id()};
  bool returned = true;
  for (auto& f : senders) {
    // A sender that became the writer is stuck at the gate.
    returned = returned && f.wait_for(5s) == std::future_status::ready;
  }
  conn->Open();
  ASSERT_TRUE(returned) << "a sender waited for the stuck write";
  for (auto& f : senders) senderThreads.insert(f.get());
  ASSERT_EQ(holder.wait_for(5s), std::future_status::ready);
  const std::thread::id holderThread = holder.get();
  senderThreads.insert(holderThread);

  ASSERT_TRUE(conn->WaitWrites(1 + kSenders * kCalls));
  auto writes = conn->Writes();
  ASSERT_EQ(writes.size(), std::size_t{1 + kSenders * kCalls});
  EXPECT_EQ(writes.front().id, "hold");
  EXPECT_EQ(writes.front().thread, holderThread);
  writes.erase(writes.begin());
  std::map<int, int> next;  // sender to its next call
  for (const auto& w : writes) {
    EXPECT_EQ(w.thread, writes.front().thread);
    EXPECT_EQ(senderThreads.count(w.thread), 0u) << "a sender's or the reader's thread wrote";
    const int s = std::stoi(w.id.substr(0, w.id.find('-')));
    EXPECT_EQ(w.id, std::to_string(s) + "-" + std::to_string(next[s]++));
  }

  // Nothing answers: the stream's end fails every call once.
  (void)stream->Close();
  reader.join();
  stream->Join();
  ASSERT_TRUE(held.WaitCount(1));
  ASSERT_TRUE(endings.WaitCount(kSenders * kCalls));
  for (const auto& [id, texts] : endings.byID) {
    EXPECT_EQ(texts, std::vector<std::string>{std::string(kResponseChannelClosed)}) << id;
  }
  EXPECT_EQ(endings.count, std::size_t{kSenders * kCalls});
  EXPECT_EQ(futures->Size(), 0u);
}

// A sender alone on the stream finds it idle every time: it writes its own messages, on its own
// thread, with no hand-off. Senders at once write their own or leave them to the writer, never
// another sender's, each sender's in its order.
TEST(StreamWriter, ASenderWritesOnlyItsOwnMessageAndOnlyOnAnIdleStream) {
  constexpr int kSenders = 4;
  constexpr int kCalls = 200;
  auto conn = std::make_shared<GatedConn>(0);
  conn->Open();
  auto futures = std::make_shared<NotifyFutures>();
  auto stream = NewWriterStream(conn, futures);
  std::jthread reader([&] { stream->ReceiveLoop(); });
  CloseAtExit closer{*stream};
  Endings endings;
  auto send = [&](int s, int i) {
    const std::string id = std::to_string(s) + "-" + std::to_string(i);
    if (i % 2 == 0) {
      stream->SendAsync(WriterCall(id), "r-" + id, InvokeResponseCheck, kNoWaitLimit,
                        endings.For(id));
    } else {
      // A synchronous send returns after its write.
      EXPECT_TRUE(stream->Send(WriterCall(id)));
    }
  };

  for (int i = 0; i < kCalls; ++i) send(kSenders, i);
  ASSERT_TRUE(conn->WaitWrites(kCalls));
  for (const auto& w : conn->Writes()) {
    EXPECT_EQ(w.thread, std::this_thread::get_id()) << w.id << " was handed off";
  }

  std::map<int, std::thread::id> senderOf{{kSenders, std::this_thread::get_id()}};
  {
    std::vector<std::future<std::thread::id>> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(std::async(std::launch::async, [&, s] {
        for (int i = 0; i < kCalls; ++i) send(s, i);
        return std::this_thread::get_id();
      }));
    }
    for (int s = 0; s < kSenders; ++s) senderOf[s] = senders[s].get();
  }
  ASSERT_TRUE(conn->WaitWrites((kSenders + 1) * kCalls));
  const auto writes = conn->Writes();
  ASSERT_EQ(writes.size(), std::size_t{(kSenders + 1) * kCalls});
  std::set<std::thread::id> senderThreads{reader.get_id()};
  for (const auto& [s, t] : senderOf) senderThreads.insert(t);
  std::set<std::thread::id> writers;  // threads that wrote a message they did not send
  std::map<int, int> next;
  for (const auto& w : writes) {
    const int s = std::stoi(w.id.substr(0, w.id.find('-')));
    EXPECT_EQ(w.id, std::to_string(s) + "-" + std::to_string(next[s]++));
    if (w.thread == senderOf[s]) continue;
    EXPECT_EQ(senderThreads.count(w.thread), 0u) << w.id << " was written by another sender";
    writers.insert(w.thread);
  }
  EXPECT_LE(writers.size(), 1u);

  (void)stream->Close();
  reader.join();
  stream->Join();
  ASSERT_TRUE(endings.WaitCount((kSenders + 1) * kCalls / 2));
  EXPECT_EQ(futures->Size(), 0u);
}

// The stream ends while its writer is stuck in the third write of a batch (queued behind a
// sender's own write): that write finishes, nothing after it is written, and every call and
// synchronous send ends with the closed channel.
TEST(StreamWriter, AStreamThatEndsMidBatchWritesNoMoreAndFailsEveryCall) {
  struct Case {
    std::string name;
    std::function<void(GrpcStream&, GatedConn&)> end;
  };
  const std::vector<Case> cases = {
      {"closed by its owner", [](GrpcStream& s, GatedConn&) { (void)s.Close(); }},
      {"end of stream", [](GrpcStream&, GatedConn& c) { c.EndOfStream(); }},
  };
  constexpr int kCalls = 20;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto conn = std::make_shared<GatedConn>(0);
    auto futures = std::make_shared<NotifyFutures>();
    auto stream = NewWriterStream(conn, futures);
    std::jthread reader([&] { stream->ReceiveLoop(); });
    CloseAtExit closer{*stream};
    Endings endings;
    // The holder's own write, on the idle stream, waits at the gate: the calls below queue.
    Endings held;
    auto holder = std::async(std::launch::async, [&] {
      stream->SendAsync(WriterCall("hold"), "r-hold", InvokeResponseCheck, kNoWaitLimit,
                        held.For("hold"));
    });
    ASSERT_TRUE(conn->WaitBlocked());
    std::vector<std::string> ids;
    for (int i = 0; i < kCalls; ++i) {
      ids.push_back("m" + std::to_string(i));
      stream->SendAsync(WriterCall(ids.back()), "r-" + ids.back(), InvokeResponseCheck,
                        kNoWaitLimit, endings.For(ids.back()));
    }
    // A synchronous send queued behind them waits for its write.
    auto sync = std::async(std::launch::async, [&] { return stream->Send(WriterCall("sync")); });
    // The holder's write and two of the batch pass; the third waits.
    conn->Pass(3);
    ASSERT_TRUE(conn->WaitBlocked(3));
    tc.end(*stream, *conn);
    ASSERT_TRUE(endings.WaitCount(kCalls));
    conn->Open();
    ASSERT_EQ(sync.wait_for(5s), std::future_status::ready);
    Status st = sync.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), kResponseChannelClosed);
    auto joined = std::async(std::launch::async, [&] {
      reader.join();
      stream->Join();
    });
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(holder.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(held.WaitCount(1));

    auto writes = conn->Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().id, "hold");
    writes.erase(writes.begin());
    std::vector<std::string> written;
    for (const auto& w : writes) {
      written.push_back(w.id);
      EXPECT_NE(w.thread, std::this_thread::get_id()) << "the sender wrote a queued message";
    }
    EXPECT_EQ(written, std::vector<std::string>(ids.begin(), ids.begin() + 3));
    for (const auto& id : ids) {
      EXPECT_EQ(endings.byID[id], std::vector<std::string>{std::string(kResponseChannelClosed)})
          << id;
    }
    EXPECT_EQ(endings.count, std::size_t{kCalls});
    EXPECT_EQ(futures->Size(), 0u);
    EXPECT_EQ(stream->Send(WriterCall("late")).error().Text(), kResponseChannelClosed);
    EXPECT_EQ(conn->Writes().size(), 1u + 3u);  // the holder's and the batch's
  }
}

}  // namespace
}  // namespace taskweave::frontend_invoke::grpc
