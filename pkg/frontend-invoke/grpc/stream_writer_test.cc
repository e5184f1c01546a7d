// The stream's writes: a sender on an idle stream writes its own message, a sender that finds a
// write under way only queues, the stream's writer writes the queue in order, and a stream that
// ends in the middle of a batch fails what it did not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/frontend-invoke/grpc/stream.h"

namespace taskweave::frontend_invoke::grpc {
namespace {

using namespace std::chrono_literals;

// A connection whose writes stop at a gate after the first `passing` ones (a slow or stuck
// peer; Pass lets more through) and that records every write with the thread that made it. Recv
// waits for the end of the stream (EndOfStream) or a Cancel. Like the transport, it holds a
// buffered write until the next plain one sends both; the stream's end discards what it holds.
class GatedConn : public StreamConn {
 public:
  struct Write {
    std::string id;
    std::thread::id thread;
    bool buffered = false;
  };
  explicit GatedConn(std::size_t passing) : passing_(passing) {}

  Status Recv(StreamingMessage&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || ended_; });
    if (ended_) return Fail("EOF");
    return Fail("rpc error: code = Canceled desc = context canceled");
  }
  Status Send(const StreamingMessage& m) override { return Record(m, false); }
  Status SendBuffered(const StreamingMessage& m) override { return Record(m, true); }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    DiscardLocked();
    cv_.notify_all();
  }

  void EndOfStream() {
    std::lock_guard lock(mu_);
    ended_ = true;
    DiscardLocked();
    cv_.notify_all();
  }
  // What reached the peer, in order; what is held now; what the end discarded.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool WasSent(const std::string& id) {
    std::lock_guard lock(mu_);
    return std::find(sent_.begin(), sent_.end(), id) != sent_.end();
  }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  std::size_t Discarded() {
    std::lock_guard lock(mu_);
    return discarded_;
  }
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return sent_.size() >= n; });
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
  Status Record(const StreamingMessage& m, bool buffered) {
    std::unique_lock lock(mu_);
    if (!open_ && writes_.size() >= passing_) {
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || writes_.size() < passing_; });
      blocked_ = false;
    }
    writes_.push_back({m.messageid(), std::this_thread::get_id(), buffered});
    if (cancelled_ || ended_) {
      ++discarded_;
    } else {
      held_.push_back(m.messageid());
      if (!buffered) {
        sent_.insert(sent_.end(), held_.begin(), held_.end());
        held_.clear();
      }
    }
    cv_.notify_all();
    return Ok();
  }
  void DiscardLocked() {
    discarded_ += held_.size();
    held_.clear();
  }

  std::size_t passing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Write> writes_;
  std::vector<std::string> held_;
  std::vector<std::string> sent_;
  std::size_t discarded_ = 0;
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

// The sender (the text before the dash) and the position of a test message id "s3-17".
std::pair<std::string, int> SenderAndIndex(const std::string& id) {
  const auto dash = id.find('-');
  return {id.substr(0, dash), std::stoi(id.substr(dash + 1))};
}

// Many calls in flight behind a write that waits: the writer sends the queue in batches whose
// messages but the last are held by the transport until the last sends them all. Every message
// reaches the peer once, each sender's in its order, nothing stays held, and a synchronous send
// returns only once its message has left.
TEST(StreamWriter, HeldBatchesKeepOrderLoseNothingAndReportASendOnceSent) {
  constexpr int kAsyncSenders = 4;
  constexpr int kSyncSenders = 4;
  constexpr int kCalls = 50;
  constexpr std::size_t kTotal = 1 + (kAsyncSenders + kSyncSenders) * kCalls;
  auto conn = std::make_shared<GatedConn>(0);
  auto futures = std::make_shared<NotifyFutures>();
  auto stream = NewWriterStream(conn, futures);
  std::jthread reader([&] { stream->ReceiveLoop(); });
  CloseAtExit closer{*stream};
  Endings endings;
  Endings held;
  auto holder = std::async(std::launch::async, [&] {
    stream->SendAsync(WriterCall("hold"), "r-hold", InvokeResponseCheck, kNoWaitLimit,
                      held.For("hold"));
  });
  ASSERT_TRUE(conn->WaitBlocked());
  std::atomic<int> sentEarly{0};  // synchronous sends that returned before their message left
  std::atomic<int> failed{0};
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kSyncSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [&, s] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = "s" + std::to_string(s) + "-" + std::to_string(i);
        if (!stream->Send(WriterCall(id))) {
          failed.fetch_add(1);
        } else if (!conn->WasSent(id)) {
          sentEarly.fetch_add(1);
        }
      }
    }));
  }
  for (int s = 0; s < kAsyncSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [&, s] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = "a" + std::to_string(s) + "-" + std::to_string(i);
        stream->SendAsync(WriterCall(id), "r-" + id, InvokeResponseCheck, kNoWaitLimit,
                          endings.For(id));
      }
    }));
  }
  conn->Open();
  for (auto& f : senders) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(holder.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(conn->WaitSent(kTotal));

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(sentEarly.load(), 0) << "a synchronous send returned while its message was held";
  EXPECT_EQ(conn->Held(), 0u);
  const auto sent = conn->Sent();
  ASSERT_EQ(sent.size(), kTotal);
  EXPECT_EQ(sent.front(), "hold");
  std::map<std::string, int> next;
  for (auto it = sent.begin() + 1; it != sent.end(); ++it) {
    const auto [sender, index] = SenderAndIndex(*it);
    EXPECT_EQ(index, next[sender]++) << *it;
  }
  for (const auto& [sender, n] : next) EXPECT_EQ(n, kCalls) << sender;
  std::size_t buffered = 0;
  for (const auto& w : conn->Writes()) buffered += w.buffered ? 1 : 0;
  EXPECT_GT(buffered, 0u) << "no batch was held for one send";

  (void)stream->Close();
  reader.join();
  stream->Join();
  ASSERT_TRUE(endings.WaitCount(kAsyncSenders * kCalls));
  EXPECT_EQ(endings.count, std::size_t{kAsyncSenders * kCalls});
  EXPECT_EQ(futures->Size(), 0u);
}

// The stream ends while the transport holds the start of a batch and the writer is stuck in the
// batch's next write: the end discards what is held, so none of it counts as sent. Every call
// ends once with the closed channel, every synchronous send that did not reach the peer fails
// with it, and nobody waits past the end.
TEST(StreamWriter, AStreamThatEndsInAHeldBatchFailsWhatItDidNotSend) {
  struct Case {
    std::string name;
    std::function<void(GrpcStream&, GatedConn&)> end;
  };
  const std::vector<Case> cases = {
      {"closed by its owner", [](GrpcStream& s, GatedConn&) { (void)s.Close(); }},
      {"end of stream", [](GrpcStream&, GatedConn& c) { c.EndOfStream(); }},
  };
  constexpr int kCalls = 10;
  constexpr int kSyncSenders = 3;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto conn = std::make_shared<GatedConn>(0);
    auto futures = std::make_shared<NotifyFutures>();
    auto stream = NewWriterStream(conn, futures);
    std::jthread reader([&] { stream->ReceiveLoop(); });
    CloseAtExit closer{*stream};
    Endings endings;
    Endings held;
    auto holder = std::async(std::launch::async, [&] {
      stream->SendAsync(WriterCall("hold"), "r-hold", InvokeResponseCheck, kNoWaitLimit,
                        held.For("hold"));
    });
    ASSERT_TRUE(conn->WaitBlocked());
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = "m-" + std::to_string(i);
      stream->SendAsync(WriterCall(id), "r-" + id, InvokeResponseCheck, kNoWaitLimit,
                        endings.For(id));
    }
    std::vector<std::future<std::pair<std::string, Status>>> syncs;
    for (int s = 0; s < kSyncSenders; ++s) {
      syncs.push_back(std::async(std::launch::async, [&, s] {
        const std::string id = "sync-" + std::to_string(s);
        return std::make_pair(id, stream->Send(WriterCall(id)));
      }));
    }
    // The holder's write and three of the batch pass (held); the fourth waits.
    conn->Pass(4);
    ASSERT_TRUE(conn->WaitBlocked(4));
    tc.end(*stream, *conn);
    ASSERT_TRUE(endings.WaitCount(kCalls));
    conn->Open();
    for (auto& f : syncs) {
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
      const auto [id, st] = f.get();
      EXPECT_EQ(bool(st), conn->WasSent(id)) << id;
      if (!st) {
        EXPECT_EQ(st.error().Text(), kResponseChannelClosed) << id;
      }
    }
    auto joined = std::async(std::launch::async, [&] {
      reader.join();
      stream->Join();
    });
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(holder.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(held.WaitCount(1));

    EXPECT_EQ(conn->Sent(), std::vector<std::string>{"hold"});
    EXPECT_GE(conn->Discarded(), 3u);
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = "m-" + std::to_string(i);
      EXPECT_EQ(endings.byID[id], std::vector<std::string>{std::string(kResponseChannelClosed)})
          << id;
    }
    EXPECT_EQ(endings.count, std::size_t{kCalls});
    EXPECT_EQ(futures->Size(), 0u);
  }
}

}  // namespace
}  // namespace taskweave::frontend_invoke::grpc
