/*
 * Exercises both ends of a connection over real loopback sockets, with no mocks. Most tests start
 * a server on a free port through Served, dial it, and compare the reply envelope, the connection
 * state and the captured log lines. Short reply timeouts are chosen where a test has to sit one
 * out, long ones where large bodies must get through. Handlers and peer checks run on the server's
 * threads, so what they share with the test body is atomic or a queue, and is declared before the
 * server that uses it.
 */
#include "pkg/common/tcpmsg/socket_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/concurrency/one_shot.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::common::tcpmsg {
namespace {

using namespace std::chrono_literals;
namespace twlog = taskweave::test::support::logging;
namespace concurrency = taskweave::common::concurrency;
namespace keys = taskweave::test::support::keys;

// A server on a free loopback port whose accepted connection is handed over.
struct Served {
  std::unique_ptr<SocketServer> server;
  // Filled by the server's callback; the handle in the callback and this one share the result.
  concurrency::OneShot<std::optional<SocketConn>> conn;

  static Served Start(RequestHandler handler, SocketServerOptions options = {}) {
    Served s;
    // The callback gets its own handle, because s is returned by value and a reference to it could
    // dangle.
    auto slot = s.conn;
    auto server = ListenSocketServer(
        "127.0.0.1:0", std::move(handler),
        [slot](std::optional<SocketConn> c) {
          slot.Set(c);
          // Like the runtime manager: keep the listener until the connection ends.
          if (c) c->ConnectionErr().Wait();
        },
        std::move(options));
    EXPECT_TRUE(server) << server.error().Text();
    s.server = std::move(*server);
    return s;
  }
  // Blocks until the accept thread has handed over the connection, for at most 10 seconds.
  SocketConn Accepted() {
    auto c = conn.WaitFor(10s);
    EXPECT_TRUE(c && *c);
    return **c;
  }
};

// The body picks the answer: "fail" gives an error with code 161907, "quiet" gives no reply, and
// anything else comes back in quotes, which makes it a JSON string.
RequestHandler Echo() {
  return DefaultHandler([](const Message& m) {
    ResponseMessage r;
    if (m.Body == "fail") {
      r.Err = Error("no free port");
      r.Code = 161907;
    } else if (m.Body == "quiet") {
      r.Code = kCodeNoReply;
    } else {
      r.Response.text = "\"" + m.Body + "\"";
    }
    return r;
  });
}

// A raw client socket for writing hand-made frames.
int RawConnect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  return fd;
}

TEST(TcpMsgConnTest, RequestsAndReplies) {
  twlog::LogCapture logs;
  Served s = Served::Start(Echo());
  // The "quiet" request below waits out this whole timeout, so it is kept short.
  auto client = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 300ms});
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(logs.Count("create tcp conn: " + client->LocalAddr() + " -> " + s.server->Addr()), 1);

  ResponseMessage ok = client->SendMessage(BuildMessage(10, "hello"));
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Code, 0);
  EXPECT_EQ(ok.Response.text, "\"hello\"");

  ResponseMessage failed = client->SendMessage(BuildMessage(10, "fail"));
  // The error text and the code travel in the same envelope, and both must survive the trip.
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Text(), "no free port");
  EXPECT_EQ(failed.Code, 161907);

  // Code -1 sends nothing: the sender waits out its time.
  auto start = std::chrono::steady_clock::now();
  ResponseMessage quiet = client->SendMessage(BuildMessage(10, "quiet"));
  ASSERT_TRUE(quiet.Err);
  EXPECT_EQ(quiet.Err->Text(), "read response timeout");
  // A timeout is reported by the sender itself, which leaves the code at its default.
  EXPECT_EQ(quiet.Code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // The runtime manager side sends requests too.
  SocketConn served = s.Accepted();
  EXPECT_EQ(served.RemoteAddr(), client->LocalAddr());
  // The client was made without a handler and drops this event; the check covers the write alone.
  EXPECT_TRUE(served.SendMessageWithNoResp(BuildMessage(20, "event")));
  EXPECT_EQ(logs.Count("received message " + client->LocalAddr() + " -> " + s.server->Addr()), 1);
}

TEST(TcpMsgConnTest, LateRepliesAndIdMatching) {
  // The server answers each request only after the sender has given up.
  concurrency::BlockingQueue<std::pair<Message, RspCallback>> work(16);
  // Returns right after queueing, so the receive thread stays free and the test decides when, and
  // whether, to answer.
  Served s = Served::Start([work](Message m, RspCallback reply) {
    work.Push({std::move(m), std::move(reply)});
    return Ok();
  });
  concurrency::BlockingQueue<Message> pushed(16);
  auto client = CreateSocketClient(
      s.server->Addr(),
      [pushed](Message m, RspCallback reply) {
        pushed.Push(m);
        return reply({std::nullopt, kCodeNoReply, {}});  // the worker never answers pushes
      },
      {.replyTimeout = 1s});
  ASSERT_TRUE(client);

  Message late = BuildMessage(10, "x");
  // When this returns, the client has already removed the id from its map of waiting requests.
  EXPECT_EQ(client->SendMessage(late).Err->Text(), "read response timeout");
  auto [request, reply] = *work.PopFor(5s);
  // The connection is still open, so the late answer is written without error. The client finds no
  // waiter for its id and passes it to its own handler.
  ASSERT_TRUE(reply({std::nullopt, 0, {"1"}}));
  auto asRequest = pushed.PopFor(5s);
  ASSERT_TRUE(asRequest);
  EXPECT_EQ(asRequest->header.PacketID, late.header.PacketID);
  // The callback repeats the type of the request, so the late answer arrives as 10.
  EXPECT_EQ(asRequest->GetMsgType(), 10);

  // Any message carrying a waiting request's id is its reply, whatever its kind.
  SocketConn served = s.Accepted();
  Message waiting = BuildMessage(11, "y");
  // Answers from a second thread, because SendMessage blocks this one until the reply is in.
  std::jthread answer([&] {
    auto job = work.PopFor(5s);
    ASSERT_TRUE(job);
    Message other;
    // Differs from the request's type 11 on purpose: the match goes by packet id alone.
    other.header.MsgType = 99;
    other.header.PacketID = job->first.header.PacketID;
    // The queued reply callback is never used, so a code of 7 can come from nothing but this
    // hand-written envelope.
    other.Body = R"({"Err":null,"Code":7,"Response":null})";
    ASSERT_TRUE(served.SendMessageWithNoResp(other));
  });
  ResponseMessage r = client->SendMessage(waiting);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Code, 7);
}

TEST(TcpMsgConnTest, ConcurrentLargeSendersNeverInterleave) {
  std::atomic<int> bad{0};
  Served s = Served::Start(DefaultHandler([&](const Message& m) {
    // Every body is one repeated byte naming its sender.
    if (m.Body.find_first_not_of(m.Body.front()) != std::string::npos) ++bad;
    // Returns the fill byte as the code, for example 97 for 'a', so each sender can tell that the
    // reply belongs to its own request.
    return ResponseMessage{std::nullopt, m.Body.front(), {}};
  }));
  auto client = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 30s});
  ASSERT_TRUE(client);
  std::vector<std::jthread> senders;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const char fill = static_cast<char>('a' + t);
        // Bodies grow from 1048576 bytes (i = 0) to 1077269 (i = 7). A step of 4099 is 3 more than
        // the 4096-byte read buffer, so frame ends fall at changing places in it.
        auto r = client->SendMessage(BuildMessage(1, std::string((1 << 20) + i * 4099, fill)));
        if (r.Err || r.Code != fill) ++wrong;
      }
    });
  }
  // Destroying the threads joins them, so both counters are final when they are read.
  senders.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TcpMsgConnTest, LargestFrameGoesOneMoreIsRefusedUnwritten) {
  Served s = Served::Start(DefaultHandler([](const Message& m) {
    // The shift counts whole MiB: a body just under 128 MiB gives 127, and "small" gives 0.
    return ResponseMessage{std::nullopt, static_cast<int>(m.Body.size() >> 20), {}};
  }));
  auto client = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 60s});
  ASSERT_TRUE(client);
  Message largest = BuildMessage(1, std::string(kMaxFrameLen - kHeaderLen, 'L'));
  ResponseMessage r = client->SendMessage(largest);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Code, 127);  // MiB of the body received
  // One byte over the limit makes encoding fail, before the request is registered or anything is
  // sent.
  largest.Body.push_back('L');
  r = client->SendMessage(largest);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "sended length is large than 128M");
  EXPECT_EQ(r.Code, 0);
  largest.Body.clear();
  // Gives the memory back before the last request.
  largest.Body.shrink_to_fit();
  // Nothing of it reached the wire: the next request is read as a frame of its own.
  r = client->SendMessage(BuildMessage(1, "small"));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Code, 0);
}

TEST(TcpMsgConnTest, OneConnectionOnly) {
  Served s = Served::Start(Echo());
  auto first = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 10s});
  ASSERT_TRUE(first);
  s.Accepted();
  // The kernel completes the second handshake, but nobody ever serves it.
  auto second = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 200ms});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SendMessage(BuildMessage(1, "a")).Err->Text(), "read response timeout");
  // The waiting second client must not disturb the connection that is being served.
  EXPECT_FALSE(first->SendMessage(BuildMessage(1, "a")).Err);
}

TEST(TcpMsgConnTest, BadFramesEndTheConnection) {
  // Each frame is seven raw bytes and a 36-character id. The explicit length of 7 is needed
  // because the bytes contain zeros, where a plain C string would stop. Where served is false, the
  // connection must end with the given log line.
  struct Case {
    std::string name;
    std::string frame;
    bool served;
    std::string log;
  } cases[] = {
      {"version 7", std::string("\x01\x07\x01\0\0\0\0", 7) + std::string(36, 'i'), true, ""},
      {"magic 2", std::string("\x02\x01\x01\0\0\0\0", 7) + std::string(36, 'i'), false,
       "read message error: decode message get error magicNumber: 2"},
      {"oversized header", std::string("\x01\x01\x01\xff\xff\xff\xff", 7) + std::string(36, 'i'),
       false, "read message error: decode message get error bodyLen: 4294967295"},
  };
  // Every case gets a fresh server and log capture, as a bad frame uses up the single connection.
  for (const auto& c : cases) {
    twlog::LogCapture logs;
    Served s = Served::Start(Echo());
    int fd = RawConnect(s.server->Addr());
    SocketConn served = s.Accepted();
    ASSERT_EQ(::write(fd, c.frame.data(), c.frame.size()), static_cast<ssize_t>(c.frame.size()));
    if (c.served) {
      char buf[kHeaderLen];
      // MSG_WAITALL collects a full header even if it arrives in pieces; getting one back proves
      // that the frame was handled.
      EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_WAITALL), static_cast<ssize_t>(kHeaderLen))
          << c.name;
      EXPECT_TRUE(served.IsConnected()) << c.name;
    } else {
      // Waiting for the signal first makes the next check reliable, because the connected flag is
      // cleared before the signal is raised.
      EXPECT_TRUE(served.ConnectionErr().WaitFor(10s)) << c.name;
      EXPECT_FALSE(served.IsConnected());
      EXPECT_EQ(logs.Count(c.log), 1) << c.name << logs.Text();
      char b;
      // Zero bytes means an orderly end of stream, where a connection still open would block here.
      EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << c.name;  // closed by the server
      // A send after the end reports the runtime manager's exit.
      ResponseMessage r = served.SendMessage(BuildMessage(1, ""));
      EXPECT_EQ(r.Code, 161906);
      EXPECT_EQ(r.Err->Text(), "runtime-manager process exited");
      EXPECT_EQ(logs.Count("connection between worker and runtime-manager is closed"), 1);
    }
    ::close(fd);
  }
}

TEST(TcpMsgConnTest, HandlerErrorClosesButKeepsTheFlag) {
  // The error breaks the receive loop after a frame that was decoded correctly, so the path that
  // clears the connected flag is not taken.
  Served s = Served::Start([](Message, RspCallback) { return Status(Fail("handler broke")); });
  auto client = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 100ms});
  ASSERT_TRUE(client);
  (void)client->SendMessage(BuildMessage(1, ""));
  SocketConn served = s.Accepted();
  // The flag cannot show this end, so the signal is what tells the test that the loop is over.
  ASSERT_TRUE(served.ConnectionErr().WaitFor(10s));
  EXPECT_TRUE(served.IsConnected());
  ResponseMessage r = served.SendMessage(BuildMessage(1, ""));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Code, 0);  // the write error, not the exit code
  EXPECT_NE(r.Err->Text().find("use of closed network connection"), std::string::npos)
      << r.Err->Text();
}

TEST(TcpMsgConnTest, ListenAndDialFailures) {
  twlog::LogCapture logs;
  Served s = Served::Start(Echo());
  const std::string busy = s.server->Addr();
  auto start = std::chrono::steady_clock::now();
  SocketServerOptions quick;
  quick.listenPause = 20ms;
  // Tries the port that the first server still holds, so each of the three default attempts fails
  // in bind.
  auto again = ListenSocketServer(busy, Echo(), nullptr, quick);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "listen tcp " + busy + ": bind: address already in use");
  // Three attempts with 20 ms after each, the last included, give 60 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // a pause after each attempt
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(logs.Count("failed to listen on address " + busy + ", error: listen tcp " + busy +
                         ": bind: address already in use, retry: " + std::to_string(i) + "/3"),
              1)
        << logs.Text();
  }

  // A port nobody listens on: the closed server's.
  s.server->Stop();
  // Stop returns after the accept thread has closed the listener, so the old port now refuses
  // connections.
  auto refused = CreateSocketClient(busy, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp " + busy + ": connect: connection refused");
  EXPECT_EQ(logs.Count("create tcp conn to address " + busy + " failed, err: dial tcp"), 1);

  // Fails while the address is parsed; no connection is attempted.
  auto badAddr = CreateSocketClient("127.0.0.1", nullptr);
  ASSERT_FALSE(badAddr);
  EXPECT_EQ(badAddr.error().Text(), "dial tcp: address 127.0.0.1: missing port in address");
}

TEST(TcpMsgConnTest, PeerCheck) {
  // An invalid descriptor has to come back as an error.
  EXPECT_FALSE(LoopbackPeerUID(-1));
  concurrency::BlockingQueue<uid_t> uids(8);
  std::atomic<int> calls{0};
  SocketServerOptions options;
  // Captures by reference and runs on the accept thread. The queue and counter outlive that thread
  // because they are declared before the server, whose destructor joins it.
  options.peerCheck = [&](int fd) -> Status {
    auto uid = LoopbackPeerUID(fd);
    if (!uid) return Fail(uid.error());
    // Recorded before the verdict, so the refused peer leaves an entry too and two can be popped
    // below.
    uids.Push(*uid);
    // The first peer is refused; the server keeps waiting for its one connection.
    if (calls++ == 0) return Fail("not the worker");
    return Ok();
  };
  twlog::LogCapture logs;
  Served s = Served::Start(Echo(), options);
  auto refused = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 200ms});
  // The kernel completes the handshake before the check runs, so the dial succeeds and the refusal
  // shows up as an early end of the connection.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->ConnectionErr().WaitFor(10s));  // closed by the server
  EXPECT_EQ(logs.Count("refused connection from " + refused->LocalAddr() + ": not the worker"), 1);
  auto accepted = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 5s});
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->SendMessage(BuildMessage(1, "a")).Err);
  // Both ends belong to this process, so the peer's user id is our own.
  EXPECT_EQ(uids.PopFor(1s), ::getuid());
  EXPECT_EQ(uids.PopFor(1s), ::getuid());
}

TEST(TcpMsgConnTest, StartStopStress) {
  // Repeated because the interesting cases depend on timing: a stop may fall before the accept,
  // during it or in the middle of a request.
  for (int i = 0; i < 40; ++i) {
    Served s = Served::Start(Echo());
    // Senders caught by the end wait out their time, so keep it short.
    auto client = CreateSocketClient(s.server->Addr(), nullptr, {.replyTimeout = 100ms});
    ASSERT_TRUE(client);
    std::jthread sender([&] {
      for (int k = 0; k < 20; ++k) (void)client->SendMessage(BuildMessage(1, "ping"));
    });
    // Even rounds wait until the connection is served; odd rounds let Stop race with the accept.
    if (i % 2 == 0) s.Accepted();
    // Stopping the server ends the served connection; the client sees its end.
    s.server->Stop();
    // Must hold in either case: whether the connection was served or still queued at the listener,
    // the client's read has to end.
    EXPECT_TRUE(client->ConnectionErr().WaitFor(10s));
    sender.join();
    // The client's loop ended on a failed read and not on a handler error, so its flag must be
    // false.
    EXPECT_FALSE(client->IsConnected());
  }
}

}  // namespace
}  // namespace taskweave::common::tcpmsg
