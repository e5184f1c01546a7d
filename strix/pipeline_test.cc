// The request pipeline and the operations against a scripted server: retries and their pauses,
// redirects, error replies, body rewinds, the header filter, the dialect-dependent headers and
// documents, and the parsing of replies.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "strix/acl.h"
#include "strix/bucket.h"
#include "strix/client.h"
#include "strix/object.h"
#include "test/support/objstore/scripted_fake.h"
#include "test/support/strixfake/scripted_server.h"

namespace taskweave::strix {
namespace {

namespace os = test::support::objstore;
namespace fake = test::support::strixfake;
using namespace std::chrono_literals;

// Cuts out the text between the first and last space of the start line: in "GET /b/x HTTP/1.1" the
// spaces are at 3 and 8, so 8 - 3 - 1 = 4 characters, "/b/x", are kept.
std::string StartPath(const fake::RawMessage& m) {
  const auto a = m.startLine.find(' ');
  const auto b = m.startLine.rfind(' ');
  return m.startLine.substr(a + 1, b - a - 1);
}

class PipelineTest : public ::testing::Test {
 protected:
  // Replaces the fake with a new one, so the tests call it again between cases to get an empty
  // script and request count. A client made earlier still points at the old endpoint, so Client
  // has to be called after it. The recorded pauses are not cleared here.
  void SetUp() override {
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
  }

  // A path-style V2 client of the fake; the own scheme goes through a proxy pinned to the fake,
  // since an address endpoint always means path style (and so V2).
  StrixClient Client(int maxRetryCount, bool own = false) {
    std::vector<configurer> cs = {WithMaxRetryCount(maxRetryCount), [this](config& c) {
                                    // Fixing the random draw at 0.5 makes the pauses predictable,
                                    // and the sleep below only records its duration, so retry
                                    // tests don't wait in real time.
                                    c.retryRandom = [] { return 0.5; };
                                    c.retrySleep = [this](std::chrono::nanoseconds d) {
                                      // ManyTasksShareOneClient retries from eight threads through
                                      // one client, so the append needs the lock.
                                      std::lock_guard lock(pausesMu_);
                                      pauses_.push_back(d);
                                    };
                                  }};
    std::string endpoint = fake_->Endpoint();
    if (own) {
      auto p = fake::LoopbackProxy::Start(fake_->Port());
      EXPECT_TRUE(p);
      proxy_ = std::move(*p);
      endpoint = "http://strix.example.test";
      // The configurer reads proxy_ when it runs, so proxy_ has to be assigned before New gets the
      // list.
      cs.push_back([this](config& c) {
        c.signature = "STRIX";
        c.proxyURL = proxy_->Url();
      });
    } else {
      cs.push_back(WithPathStyle(true));
    }
    auto c = New("AK", "SK", endpoint, cs);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  // Declared before proxy_, so at the end of a test the proxy is destroyed first and the fake it
  // forwards to is still there.
  std::unique_ptr<os::ScriptedFake> fake_;
  std::unique_ptr<fake::LoopbackProxy> proxy_;
  std::mutex pausesMu_;
  // The pauses asked for, in order, from the clients of all fakes of one test. The tests read it
  // without the lock, after their calls have returned.
  std::vector<std::chrono::nanoseconds> pauses_;
};

// A limit of n allows n + 1 attempts with n pauses between them. With limit 3 a repeatable request
// is sent four times; a non-repeatable one is sent once under the same limit.
TEST_F(PipelineTest, RetriesFollowTheLimitAndDrawTheirPauses) {
  struct Case {
    int maxRetry;
    // True drops the connection before a reply, false answers 503: a transport failure and a
    // service error have to be retried alike.
    bool cut;
    bool repeatable;
  };
  for (const Case c :
       {Case{0, false, true}, Case{1, false, true}, Case{3, false, true}, Case{0, true, true},
        Case{1, true, true}, Case{3, true, true}, Case{3, false, false}, Case{3, true, false}}) {
    SetUp();
    // SetUp leaves the pauses of the previous case in place, and the count below would include
    // them.
    pauses_.clear();
    os::FakeReply failure =
        os::FakeReply::Status(503, "Service Unavailable", "<Error><Code>SlowDown</Code></Error>");
    failure.cutBeforeReply = c.cut;
    // A default reply answers every attempt the same way, so the call can end only by using up its
    // attempts.
    fake_->SetDefault(failure);
    StrixClient client = Client(c.maxRetry);
    DefaultSerializable in;
    in.data = BodyData::Text("payload");
    BaseModel out;
    Status st =
        client._doActionWithBucketAndKey("PutThing", "PUT", "b", "k", in, &out, c.repeatable, {});
    const std::string label = "retry " + std::to_string(c.maxRetry) + (c.cut ? " cut" : " 503") +
                              (c.repeatable ? "" : " once");
    ASSERT_FALSE(st) << label;
    const std::size_t attempts = c.repeatable ? static_cast<std::size_t>(c.maxRetry) + 1 : 1;
    EXPECT_EQ(fake_->RequestCount(), attempts) << label;
    // Without a reply there is no status to report, so the error carries no code. With a 503 the
    // last reply's status and the Code of its XML body both reach the error.
    if (c.cut) {
      EXPECT_FALSE(st.error().Code().has_value()) << label << ": " << st.error().Text();
    } else {
      EXPECT_EQ(st.error().CodeOr(0), 503) << label;
      EXPECT_NE(st.error().Text().find("Code=SlowDown"), std::string::npos) << label;
    }
    ASSERT_EQ(pauses_.size(), attempts - 1) << label;
    for (std::size_t i = 0; i < pauses_.size(); ++i) {
      // With the draw fixed at 0.5, pause i is (i + 2) * 500 ms: 1 s, 1.5 s and 2 s for a limit of
      // 3.
      EXPECT_EQ(pauses_[i],
                std::chrono::nanoseconds((static_cast<std::int64_t>(i) + 2) * 500'000'000))
          << label;
    }
    // Every attempt carries the whole body and a fresh signature.
    for (const auto& r : fake_->Requests()) {
      EXPECT_EQ(r.body, "payload") << label;
      EXPECT_EQ(r.Header("Content-Length").value_or(""), "7") << label;
      // rfind with position 0 matches only at the start, so this is a prefix test. The signature
      // after the colon is left unchecked.
      EXPECT_EQ(r.Header("Authorization").value_or("").rfind("AWS AK:", 0), 0u) << label;
    }
  }
}

// Covers the redirect limit, signing after a redirect, targets on another host and requests that
// can't be repeated. Each part starts a new fake, since the request counts are compared exactly.
TEST_F(PipelineTest, RedirectsAreFollowedUpToTheLimitOnTheOwnHostOnly) {
  const std::string self = fake_->Endpoint();
  // Three redirects are followed (without using up attempts); the fourth 3xx ends the call.
  for (int i = 0; i < 4; ++i) {
    fake_->Push(os::FakeReply::Status(307, "Temporary Redirect")
                    .Header("Location", self + "/b/k" + std::to_string(i)));
  }
  // A retry limit of 0 shows that redirects have a budget of their own: four requests still go
  // out.
  StrixClient client = Client(0);
  GetObjectInput get;
  get.Bucket = "b";
  get.Key = "k";
  auto r = client.GetObject(&get);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().CodeOr(0), 307);
  EXPECT_EQ(fake_->RequestCount(), 4u);
  // Each followed redirect pauses as a retry does, which gives three pauses for four requests; the
  // last 307 ends the call without one.
  EXPECT_EQ(pauses_.size(), 3u);

  // 302 to a GET: the next request goes unsigned; 307 to a PUT: signed again, body resent.
  SetUp();
  fake_->Push(os::FakeReply::Status(302, "Found").Header("Location", fake_->Endpoint() + "/b/x"));
  fake_->Push(os::FakeReply::Status(200, "OK", "data"));
  StrixClient c2 = Client(0);
  auto g = c2.GetObject(&get);
  ASSERT_TRUE(g) << g.error().Text();
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].Header("Authorization").has_value());
  EXPECT_FALSE(reqs[1].Header("Authorization").has_value());
  EXPECT_EQ(StartPath(reqs[1]), "/b/x");

  SetUp();
  fake_->Push(os::FakeReply::Status(307, "Temporary Redirect")
                  .Header("Location", fake_->Endpoint() + "/b/moved"));
  fake_->Push(os::FakeReply::Status(200, "OK"));
  StrixClient c3 = Client(0);
  PutObjectInput put;
  put.Bucket = "b";
  put.Key = "k";
  // A StringReader can be rewound, which is what lets the redirected PUT send "hello" a second
  // time.
  put.Body = std::make_shared<StringReader>("hello");
  auto p = c3.PutObject(&put);
  ASSERT_TRUE(p) << p.error().Text();
  reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(StartPath(reqs[1]), "/b/moved");
  // The second request is addressed and signed like a first one: Host still names the fake and
  // Authorization has the V2 prefix again.
  EXPECT_EQ(reqs[1].Header("Host").value_or(""), fake_->Host());
  EXPECT_EQ(reqs[1].Header("Authorization").value_or("").rfind("AWS AK:", 0), 0u);
  EXPECT_EQ(reqs[1].body, "hello");

  // A Location elsewhere (another address, scheme or port) is refused with the 3xx reply.
  for (const std::string& elsewhere :
       {std::string("http://127.0.0.2:") + std::to_string(fake_->Port()) + "/b/k",
        "https://" + fake_->Host() + "/b/k", std::string("http://127.0.0.1:1/b/k")}) {
    SetUp();
    fake_->Push(os::FakeReply::Status(307, "Temporary Redirect").Header("Location", elsewhere));
    // The limit of 3 leaves room for retries, so the single request counted below shows that a
    // refused redirect isn't retried either.
    StrixClient c4 = Client(3);
    auto off = c4.GetObject(&get);
    ASSERT_FALSE(off) << elsewhere;
    EXPECT_EQ(off.error().CodeOr(0), 307) << elsewhere;
    EXPECT_EQ(fake_->RequestCount(), 1u) << elsewhere;
  }

  // A non-repeatable request does not follow a redirect.
  SetUp();
  fake_->Push(os::FakeReply::Status(307, "Temporary Redirect")
                  .Header("Location", fake_->Endpoint() + "/b/moved"));
  StrixClient c5 = Client(3);
  PutObjectInput once;
  once.Bucket = "b";
  once.Key = "k";
  // PutObject treats a BytesReader body as sendable once, so the 307 comes back as the error
  // although its Location is on the same host.
  once.Body = std::make_shared<BytesReader>("hello");
  auto o = c5.PutObject(&once);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().CodeOr(0), 307);
  EXPECT_EQ(fake_->RequestCount(), 1u);
}

// These statuses are final: the client may retry three times, yet each case expects one request.
// The exact error text is compared, because it joins the status line, the parsed body and the
// request id header.
TEST_F(PipelineTest, ErrorRepliesBecomeServiceErrors) {
  struct Case {
    os::FakeReply reply;
    int code;
    std::string text;
  };
  // A 304 has no body, so its Code, Message and RequestId stay empty but keep their places in the
  // text. The other two cases give the same fields from an XML body and, under a JSON
  // Content-Type, from a JSON one.
  std::vector<Case> cases = {
      {os::FakeReply::Status(304, "Not Modified"), 304,
       "strix: service returned error: Status=304 Not Modified, Code=, Message=, RequestId="},
      {os::FakeReply::Status(404, "Not Found",
                             "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>")
           .Header("x-amz-request-id", "rid-9"),
       404,
       "strix: service returned error: Status=404 Not Found, Code=NoSuchKey, Message=gone, "
       "RequestId=rid-9"},
      {os::FakeReply::Status(403, "Forbidden", R"({"code":"Denied","message":"no way"})")
           .Header("Content-Type", "application/json"),
       403,
       "strix: service returned error: Status=403 Forbidden, Code=Denied, Message=no way, "
       "RequestId="},
  };
  for (auto& c : cases) {
    SetUp();
    fake_->Push(c.reply);
    StrixClient client = Client(3);
    GetObjectInput get;
    get.Bucket = "b";
    get.Key = "k";
    // Makes the GET conditional. The 304 that answers such a request arrives as an error with code
    // 304, not as an empty result.
    get.IfNoneMatch = "\"etag\"";
    auto r = client.GetObject(&get);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().CodeOr(0), c.code);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(fake_->RequestCount(), 1u);
  }
}

// Each case fails once with a 500 and then succeeds, and both requests must carry the same bytes.
// A body that isn't rewound would arrive empty or cut short the second time.
TEST_F(PipelineTest, RetriedBodiesAreRewound) {
  namespace fs = std::filesystem;
  // The process id keeps parallel test runs from sharing the file. The upper-case extension is
  // there for the Content-Type check at the end.
  const fs::path file =
      fs::temp_directory_path() / ("tw-strix-rewind-" + std::to_string(::getpid()) + ".PDF");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a case reads it.
  std::ofstream(file) << "0123456789";
  struct Case {
    std::string name;
    std::function<Status(StrixClient&)> call;
    std::string body;
    // The expected Content-Length; empty means that the case doesn't check it.
    std::string length;
  };
  std::vector<Case> cases = {
      {"text",
       [](StrixClient& c) -> Status {
         PutObjectInput in;
         in.Bucket = "b";
         in.Key = "k";
         in.Body = std::make_shared<StringReader>("some text");
         auto r = c.PutObject(&in);
         if (!r) return Fail(r.error());
         return Ok();
       },
       "some text", ""},
      {"limited text",
       [](StrixClient& c) -> Status {
         PutObjectInput in;
         in.Bucket = "b";
         in.Key = "k";
         // Four of the nine characters are to be sent. The retry has to restore this limit along
         // with the position, so that "some" goes out both times.
         in.ContentLength = 4;
         in.Body = std::make_shared<StringReader>("some text");
         auto r = c.PutObject(&in);
         if (!r) return Fail(r.error());
         return Ok();
       },
       "some", "4"},
      {"bytes",
       [](StrixClient& c) -> Status {
         DefaultSerializable in;
         // The explicit length is needed because the data starts with a zero byte: built from the
         // literal alone, the string would be empty.
         in.data = BodyData::Bytes(std::string("\0\1\2", 3));
         return c._doActionWithBucketAndKey("Put", "PUT", "b", "k", in, nullptr, true, {});
       },
       std::string("\0\1\2", 3), "3"},
      {"file at its mark",
       [&file](StrixClient& c) -> Status {
         PutFileInput in;
         in.Bucket = "b";
         // The key has no extension, so the application/pdf expected below can only come from the
         // name of the source file.
         in.Key = "objects/42";
         in.SourceFile = file.string();
         // More than the ten bytes in the file. PutFile lowers the value to 10 in the caller's own
         // input, which the check after the call relies on.
         in.ContentLength = 1000;
         auto r = c.PutFile(&in);
         if (!r) return Fail(r.error());
         if (in.ContentLength != 10) return Fail("ContentLength not lowered");
         return Ok();
       },
       "0123456789", "10"},
  };
  for (auto& c : cases) {
    SetUp();
    fake_->Push(os::FakeReply::Status(500, "Internal Server Error"));
    fake_->Push(os::FakeReply::Status(200, "OK"));
    // One retry is just enough: the 500 uses the first attempt and the 200 answers the second.
    StrixClient client = Client(1);
    Status st = c.call(client);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    for (const auto& r : reqs) {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_FALSE(r.chunked) << c.name;
      if (!c.length.empty()) {
        EXPECT_EQ(r.Header("Content-Length").value_or(""), c.length) << c.name;
      }
    }
    if (c.name == "file at its mark") {
      EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/pdf");
    }
  }
  // A byte body given to PutObject is sent once.
  SetUp();
  fake_->SetDefault(os::FakeReply::Status(500, "Internal Server Error"));
  StrixClient client = Client(3);
  PutObjectInput in;
  in.Bucket = "b";
  in.Key = "k";
  in.Body = std::make_shared<BytesReader>("abc");
  EXPECT_FALSE(client.PutObject(&in));
  EXPECT_EQ(fake_->RequestCount(), 1u);
  // With an error code argument, remove reports a failure there instead of throwing.
  std::error_code ec;
  fs::remove(file, ec);
}

TEST(PrepareHeadersTest, FiltersAndRenamesMetadata) {
  // The entries cover an unknown name, a padded allowed name, both prefixes, a prefix in the wrong
  // case and a name that is empty once trimmed.
  const HeaderMap in = {{"Foo", {"1"}},
                        {" Content-Type ", {"text/plain"}},
                        {"x-amz-acl", {"private"}},
                        {"X-Amz-Foo", {"2"}},
                        {"x-strix-bar", {"3"}},
                        {"  ", {"dropped"}},
                        {"Range", {"bytes=0-1"}}};
  // With meta set, "Foo" becomes "x-amz-meta-foo". "X-Amz-Foo" doesn't match the lower-case
  // prefix, so it is handled like any unknown name and becomes "x-amz-meta-x-amz-foo".
  const HeaderMap put = {{"Content-Type", {"text/plain"}}, {"Range", {"bytes=0-1"}},
                         {"x-amz-acl", {"private"}},       {"x-amz-meta-foo", {"1"}},
                         {"x-amz-meta-x-amz-foo", {"2"}},  {"x-strix-bar", {"3"}}};
  // Without meta the same two names are dropped instead of renamed, which leaves four of the seven
  // entries.
  const HeaderMap get = {{"Content-Type", {"text/plain"}},
                         {"Range", {"bytes=0-1"}},
                         {"x-amz-acl", {"private"}},
                         {"x-strix-bar", {"3"}}};
  EXPECT_EQ(prepareHeaders(in, true, false), put);
  EXPECT_EQ(prepareHeaders(in, false, false), get);
  HeaderMap own = prepareHeaders(in, true, true);
  EXPECT_EQ(own.count("x-strix-meta-foo"), 1u);
  EXPECT_EQ(own.count("x-strix-meta-x-amz-foo"), 1u);
}

// Bad arguments are answered with fixed texts before any connection is made; the request count of
// 0 at the end covers all the calls above it.
TEST_F(PipelineTest, ChecksBeforeSending) {
  StrixClient client = Client(0);
  PutObjectInput blankKey;
  blankKey.Bucket = "b";
  // A single blank counts as empty, so the check has to look at the trimmed key.
  blankKey.Key = " ";
  EXPECT_EQ(client.PutObject(&blankKey).error().Text(), "Key is empty");
  GetObjectInput blankBucket;
  blankBucket.Key = "k";
  EXPECT_EQ(client.GetObject(&blankBucket).error().Text(), "Bucket is empty");
  EXPECT_EQ(client.GetObject(nullptr).error().Text(), "GetObjectInput is nil");
  EXPECT_EQ(client.PutFile(nullptr).error().Text(), "PutFileInput is nil");
  EXPECT_EQ(client.ListObjects(nullptr).error().Text(), "ListObjectsInput is nil");
  DefaultSerializable in;
  EXPECT_EQ(client.doAction("X", "PATCH", "b", "k", in, nullptr, true, true, {}).error().Text(),
            "Unexpect http method error");
  PutFileInput missing;
  missing.Bucket = "b";
  missing.Key = "k";
  missing.SourceFile = "/nonexistent/tw-file";
  auto r = client.PutFile(&missing);
  ASSERT_FALSE(r);
  // The text is the path followed by the system's message for a file that doesn't exist.
  EXPECT_EQ(r.error().Text(), "open /nonexistent/tw-file: No such file or directory");
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

// Sends the same input under both schemes and compares the headers. Most names differ only in
// their prefix, while the storage class and the encryption value are translated as well.
TEST_F(PipelineTest, ObjectWriteHeadersPerDialect) {
  for (bool own : {false, true}) {
    SetUp();
    StrixClient client = Client(0, own);
    // Built anew for each scheme, because PutObject writes the derived content type back into it.
    PutObjectInput in;
    in.Bucket = "b";
    in.Key = "pkg/archive.ZIP";
    in.StorageClass = "WARM";
    in.GrantReadId = "id1";
    in.Expires = 7;
    in.ACL = "private";
    // The blanks around the name have to be trimmed, or the header would not be "meta-owner".
    in.Metadata = {{" owner ", "alice"}};
    in.SseHeader = std::make_shared<SseKmsHeader>();
    in.Body = std::make_shared<StringReader>("0123456789");
    // Half of the ten-byte body, so only "01234" may be sent.
    in.ContentLength = 5;
    auto r = client.PutObject(&in);
    ASSERT_TRUE(r) << r.error().Text();
    // Derived from the key's ".ZIP" whatever its case, since the input sets no type.
    EXPECT_EQ(in.ContentType, "application/zip");
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    const std::string p = own ? "x-strix-" : "x-amz-";
    EXPECT_EQ(q.body, "01234");
    EXPECT_EQ(q.Header("Content-Length").value_or(""), "5");
    EXPECT_EQ(q.Header("Content-Type").value_or(""), "application/zip");
    // WARM is the own scheme's name; for S3 it is sent as STANDARD_IA.
    EXPECT_EQ(q.Header(p + "storage-class").value_or(""), own ? "WARM" : "STANDARD_IA");
    EXPECT_EQ(q.Header(p + "acl").value_or(""), "private");
    // The grant and expiry headers keep the "x-strix-" prefix under S3 too, so they don't use p.
    EXPECT_EQ(q.Header("x-strix-grant-read").value_or(""), "id1");
    EXPECT_EQ(q.Header("x-strix-expires").value_or(""), "7");
    EXPECT_EQ(q.Header(p + "meta-owner").value_or(""), "alice");
    EXPECT_EQ(q.Header(p + "server-side-encryption").value_or(""), own ? "kms" : "aws:kms");
    EXPECT_EQ(q.Header("Authorization").value_or("").rfind(own ? "STRIX AK:" : "AWS AK:", 0), 0u);
  }
}

// Five bytes are offered where ten are declared. The call has to fail with both numbers in its
// text rather than pass for a complete upload.
TEST_F(PipelineTest, ShortStreamsFailTheirDeclaredLength) {
  StrixClient client = Client(3);
  PutObjectInput in;
  in.Bucket = "b";
  in.Key = "k";
  in.ContentLength = 10;
  in.Body = std::make_shared<BytesReader>("12345");
  auto r = client.PutObject(&in);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("http: ContentLength=10 with Body length 5"), std::string::npos)
      << r.error().Text();
}

TEST_F(PipelineTest, ManyTasksShareOneClient) {
  // Every third request fails once with a 503, so retries interleave with first attempts.
  fake_->SetDefault(os::FakeReply::Status(200, "OK", "<R/>").Header("ETag", "\"e\""));
  // The scripted 503s are shared, so one call may draw several that other threads pushed; nine
  // retries leave room for that.
  StrixClient client = Client(9);
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::atomic<int> failures{0};
  {
    // The vector's destructor joins the threads at the end of this block, so the checks below it
    // see the final counts.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          if (i % 3 == 0) fake_->Push(os::FakeReply::Status(503, "Service Unavailable"));
          PutObjectInput put;
          put.Bucket = "b";
          put.Key = "k" + std::to_string(t) + "-" + std::to_string(i);
          put.Body = std::make_shared<StringReader>("v" + std::to_string(i));
          auto p = client.PutObject(&put);
          GetObjectInput get;
          get.Bucket = "b";
          get.Key = put.Key;
          auto g = client.GetObject(&get);
          if (!p || !g || !g->Body || !ReadAll(*g->Body)) {
            // fetch_add returns the earlier value, so only the first failure is described and the
            // rest are just counted.
            if (failures.fetch_add(1) == 0) {
              ADD_FAILURE() << (!p ? p.error().Text() : !g ? g.error().Text() : "body");
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // 8 threads * 40 rounds * 2 calls make 640 requests; the retries come on top, hence a lower
  // bound.
  EXPECT_GE(fake_->RequestCount(), static_cast<std::size_t>(2 * kThreads * kCalls));
}

}  // namespace
}  // namespace taskweave::strix
