// DoAsync: the caller goes on at once and the answer comes to its completion, also when the
// request's body is still being written, when the request cannot be sent, and when the client
// goes away with the request in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/httpserver/upload.h"

namespace taskweave::common::httpclient {
namespace {

namespace hs = httpserver;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
  std::string error;
  std::thread::id on;
};

// Keeps the completion's answer and the thread it ran on.
HTTPClient::Done Into(const concurrency::OneShot<Answer>& out) {
  return [out](Result<Response> r) {
    Answer a;
    a.on = std::this_thread::get_id();
    if (r) {
      a.status = r->GetStatusCode();
      a.body = r->GetBody();
    } else {
      a.error = r.error().Text();
    }
    out.Set(std::move(a));
  };
}

class DoAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers the size of the body once it has all come.
    router_->HandleStream("PUT", "/count", [](hs::Request& req, hs::Responder r) {
      auto total = std::make_shared<std::uint64_t>(0);
      auto responder = std::make_shared<hs::Responder>(std::move(r));
      hs::DrainBody(
          req.TakeBody(),
          [total](std::string_view piece) -> Status {
            *total += piece.size();
            return Ok();
          },
          [=](Status st) {
            responder->Send(hs::Response{st ? 201 : 400, {}, std::to_string(*total)});
          });
    });
    hs::ServerOptions o;
    o.address = "127.0.0.1";
    auto s = hs::Server::Create(o, std::shared_ptr<const hs::Router>(router_));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { server_->Stop(); }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  std::shared_ptr<hs::Router> router_ = std::make_shared<hs::Router>();
  std::unique_ptr<hs::Server> server_;
};

TEST_F(DoAsyncTest, TheCallerGoesOnWhileTheBodyIsWrittenAndTheAnswerComesToTheCompletion) {
  Config c;
  auto client = New(c);
  auto pipe = std::make_shared<BodyPipe>(1024);
  concurrency::OneShot<Answer> answer;
  client->DoAsync("PUT", Url("/count"), {WithBodyPipe(pipe)}, Into(answer));
  // DoAsync has returned with the body not yet written: the answer cannot be in.
  EXPECT_FALSE(answer.Ready());
  const std::string piece(4096, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(pipe->Write(piece));
  pipe->End();
  auto a = answer.WaitFor(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, "");
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, std::to_string(64 * piece.size()));
  EXPECT_NE(a->on, std::this_thread::get_id());
}

TEST_F(DoAsyncTest, FailuresComeToTheCompletionWithDosTexts) {
  Config c;
  auto client = New(c);
  // Refused connection and a request that cannot be made: the same texts as Do's.
  for (const std::string& url : {std::string("http://127.0.0.1:1/x"), std::string("::bad")}) {
    SCOPED_TRACE(url);
    auto sync = client->Do("GET", url);
    ASSERT_FALSE(sync);
    concurrency::OneShot<Answer> answer;
    client->DoAsync("GET", url, {}, Into(answer));
    auto a = answer.WaitFor(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, sync.error().Text());
  }
  // The client dropped while a request waits for its body: the completion runs, with an error.
  auto pipe = std::make_shared<BodyPipe>(1024);
  concurrency::OneShot<Answer> pending;
  client->DoAsync("PUT", Url("/count"), {WithBodyPipe(pipe)}, Into(pending));
  ASSERT_TRUE(pipe->Write("some"));
  client.reset();
  auto a = pending.WaitFor(10s);
  ASSERT_TRUE(a);
  EXPECT_NE(a->error.find("http client closed"), std::string::npos) << a->error;
}

}  // namespace
}  // namespace taskweave::common::httpclient
