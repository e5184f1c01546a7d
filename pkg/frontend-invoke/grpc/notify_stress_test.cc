// The notification futures' table and the calls of one stream under sixteen threads at once (run
// under ThreadSanitizer too): every notification reaches its own call once, a notification
// without a waiter is left whole, and nothing stays in the table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/frontend-invoke/grpc/stream.h"

namespace taskweave::frontend_invoke::grpc {
namespace {

using namespace std::chrono_literals;

constexpr int kPairs = 8;  // a creating and a delivering thread each
constexpr int kIDs = 2000;

std::string ID(int pair, int i) { return "r-" + std::to_string(pair) + "-" + std::to_string(i); }

TEST(NotifyFuturesStress, CreateDeliverAndDeleteFromSixteenThreads) {
  NotifyFutures futures;
  std::atomic<int> wrong{0};
  std::vector<std::vector<std::atomic<int>>> notified(kPairs);
  std::vector<std::vector<std::shared_ptr<NotifyFutures::Future>>> made(kPairs);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    notified[p] = std::vector<std::atomic<int>>(kIDs);
    made[p].resize(kIDs);
  }
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kIDs; ++i) {
        const std::string id = ID(p, i);
        made[p][i] = futures.Create(id, [&, id, p, i](NotifyRequest&& n) {
          if (n.requestid() != id || n.message() != "m-" + id) ++wrong;
          ++notified[p][i];
        });
        // A call that ended without its notification (a time-out) leaves the table itself.
        if (i % 4 == 0) futures.Delete(id, made[p][i]);
      }
    });
    threads.emplace_back([&, p] {
      for (int i = 0; i < kIDs; ++i) {
        NotifyRequest n;
        n.set_requestid(ID(p, i));
        n.set_message("m-" + ID(p, i));
        if (!futures.Deliver(std::move(n), "msg") && n.message() != "m-" + ID(p, i)) {
          ++wrong;  // refused, it must be left as it was
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Those neither delivered nor deleted yet are delivered now; a second delivery of an id finds
  // nothing, as the first took the entry.
  for (int round = 0; round < 2; ++round) {
    for (int p = 0; p < kPairs; ++p) {
      for (int i = 0; i < kIDs; ++i) {
        NotifyRequest n;
        n.set_requestid(ID(p, i));
        n.set_message("m-" + ID(p, i));
        const bool taken = futures.Deliver(std::move(n), "msg");
        if (round == 1 && taken) ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  for (int p = 0; p < kPairs; ++p) {
    for (int i = 0; i < kIDs; ++i) {
      const int n = notified[p][i].load();
      if (i % 4 == 0) {
        EXPECT_LE(n, 1) << ID(p, i);
      } else {
        EXPECT_EQ(n, 1) << ID(p, i);
      }
    }
  }
  EXPECT_EQ(futures.Size(), 0u);
}

// A connection in memory: every invokeReq sent is answered with its acceptance and then its
// notification (or, for request ids ending in "-silent", with the acceptance alone).
class EchoConn : public StreamConn {
 public:
  Status Recv(StreamingMessage& out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || !inbox_.empty(); });
    if (inbox_.empty()) return Fail("EOF");
    out = std::move(inbox_.front());
    inbox_.pop_front();
    return Ok();
  }
  Status Send(const StreamingMessage& m) override {
    if (m.body_case() != StreamingMessage::kInvokeReq) return Ok();
    StreamingMessage rsp;
    rsp.set_messageid(m.messageid());
    rsp.mutable_invokersp();
    const std::string& rid = m.invokereq().requestid();
    const bool silent = rid.size() > 7 && rid.compare(rid.size() - 7, 7, "-silent") == 0;
    StreamingMessage notify;
    notify.set_messageid("n-" + m.messageid());
    notify.mutable_notifyreq()->set_requestid(rid);
    notify.mutable_notifyreq()->set_message("result of " + rid);
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(rsp));
      if (!silent) inbox_.push_back(std::move(notify));
    }
    cv_.notify_one();
    return Ok();
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamingMessage> inbox_;
  bool cancelled_ = false;
};

TEST(NotifyFuturesStress, SixteenCallersOnOneStreamEachGetTheirOwnNotification) {
  constexpr int kCallers = 16;
  constexpr int kCalls = 300;
  auto conn = std::make_shared<EchoConn>();
  auto futures = std::make_shared<NotifyFutures>();
  StreamOptions options;
  options.notifyTimeout = 10s;
  auto stream = GrpcStream::Create(
      conn, futures, std::make_shared<common::concurrency::ElasticExecutor>(), options);
  std::jthread reader([&] { stream->ReceiveLoop(); });
  std::atomic<int> ok{0}, timedOut{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // Every tenth call is never notified: its deadline (short, on the timer) ends it.
        const bool silent = i % 10 == 0;
        const std::string rid = ID(c, i) + (silent ? "-silent" : "");
        StreamingMessage m;
        m.set_messageid(NewMessageID());
        m.mutable_invokereq()->set_requestid(rid);
        NotifyRequest n;
        Status st = stream->SendAndWaitNotify(std::move(m), rid, InvokeResponseCheck, nullptr, &n,
                                              silent ? 2ms : 10s);
        if (silent) {
          // Ended by its deadline: after the acceptance, or before it on a slow machine.
          if (!st &&
              (st.error().Text() == kNotifyChannelClosed || st.error().Text() == kNoAnswerInTime)) {
            ++timedOut;
          } else {
            ++wrong;
          }
        } else if (st && n.message() == "result of " + rid) {
          ++ok;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ok.load(), kCallers * kCalls * 9 / 10);
  EXPECT_EQ(timedOut.load(), kCallers * kCalls / 10);
  EXPECT_EQ(futures->Size(), 0u);
  (void)stream->Close();
  reader.join();
  stream->Join();
}

}  // namespace
}  // namespace taskweave::frontend_invoke::grpc
