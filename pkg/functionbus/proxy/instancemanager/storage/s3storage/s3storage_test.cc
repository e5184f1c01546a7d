// The object-store state store against s3rver (values, bucket per instance, removal) and against
// a scripted server (the exact requests of each operation and its failure texts).
#include "pkg/functionbus/proxy/instancemanager/storage/s3storage/s3storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/strix/strix.h"
#include "strix/bucket.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/objstore/scripted_fake.h"

namespace taskweave::functionbus::proxy::instancemanager::storage::s3storage {
namespace {

namespace keys = taskweave::test::support::keys;
namespace os = taskweave::test::support::objstore;
namespace twlog = taskweave::test::support::logging;
namespace sx = taskweave::strix;

const keys::Fixture& KeyFixture() { return keys::ProcessFixture("tw-s3storage"); }
// Enciphers with the work key that CreateS3StoreClient deciphers with.
std::string Seal(std::string_view plain) { return keys::SealWithWorkKey(KeyFixture(), plain); }

// Makes a store without TLS or a CA file. On failure it records the error and returns null, so the
// callers assert the pointer before using it.
std::shared_ptr<S3Client> MustCreate(const std::string& endpoint) {
  auto c = CreateS3StoreClient(endpoint, Seal(os::kS3rverAccessKey), Seal(os::kS3rverSecretKey),
                               false, "", false);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// --- s3rver ---------------------------------------------------------------------------------

class S3StoreS3rverTest : public ::testing::Test {
 protected:
  // Sets up two clients on the same server: store_ is the one under test, and direct_ looks at the
  // buckets without going through it.
  void SetUp() override {
    // This server is shared, so buckets outlive a test unless it deletes them; the tests use IDs
    // of their own for that reason.
    server_ = &os::SharedS3rver();
    store_ = MustCreate(server_->Endpoint());
    ASSERT_TRUE(store_);
    taskweave::common::strix::Option o;
    o.AccessKey = os::kS3rverAccessKey;
    o.SecretKey = os::kS3rverSecretKey;
    o.Endpoint = server_->Endpoint();
    auto direct = wrapper_.NewStrixClient(o);
    ASSERT_TRUE(direct) << direct.error().Text();
    direct_ = std::make_unique<sx::StrixClient>(std::move(*direct));
  }

  // Uses EXPECT and returns an empty list on failure, because a fatal assertion cannot be used in
  // a function that returns a value.
  std::vector<std::string> BucketNames() {
    sx::ListBucketsInput in;
    auto out = direct_->ListBuckets(&in);
    EXPECT_TRUE(out) << out.error().Text();
    std::vector<std::string> names;
    if (out) {
      for (const auto& b : out->Buckets) names.push_back(b.Name);
    }
    return names;
  }
  bool HasBucket(const std::string& name) {
    const auto names = BucketNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Borrowed from the shared server, not owned by the fixture.
  os::S3rverServer* server_ = nullptr;
  std::shared_ptr<S3Client> store_;
  taskweave::common::strix::Wrapper wrapper_;
  std::unique_ptr<sx::StrixClient> direct_;
};

TEST_F(S3StoreS3rverTest, ValuesRoundTripInABucketPerInstance) {
  EXPECT_EQ(store_->String(), "minio");
  // Holds each byte value from 0 to 255 once, so a zero byte, a line break or a byte that is not
  // valid text would show up if it were altered on the way.
  std::string binary(256, '\0');
  for (int i = 0; i < 256; ++i) binary[static_cast<std::size_t>(i)] = static_cast<char>(i);
  struct Case {
    std::string id, value;
  } cases[] = {{"s3store-text", "{\"counter\":3}"},
               {"s3store-empty", ""},
               {"s3store-binary", binary},
               {"s3store-big", std::string(300000, 'x')}};
  for (const auto& c : cases) {
    // The bucket must be missing beforehand, otherwise the save would not go through the creation
    // of one.
    ASSERT_FALSE(HasBucket(c.id)) << c.id;
    ASSERT_TRUE(store_->Put(c.id, c.value)) << c.id;
    EXPECT_TRUE(HasBucket(c.id)) << c.id;
    auto got = store_->Get(c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().Text();
    EXPECT_EQ(*got, c.value) << c.id;
  }

  // The bucket exists now: the second save only writes the object (creating the bucket again
  // would be refused by the server).
  ASSERT_TRUE(store_->Put("s3store-text", "second"));
  EXPECT_EQ(store_->Get("s3store-text").value(), "second");

  // Delete has to take the bucket along with the object, so no trace of the instance stays on the
  // server.
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Delete(c.id)) << c.id;
    EXPECT_FALSE(HasBucket(c.id)) << c.id;
  }
  // Starts after the successful deletions, so only the two failures below are counted.
  twlog::LogCapture capture;
  auto gone = store_->Get("s3store-text");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "failed to get object from S3");
  // Only the start of the line is matched, because the server's own error text follows it.
  EXPECT_EQ(capture.Count("failed to get object: "), 1) << capture.Text();

  // Without the bucket there is no object to delete; the failure names the object.
  auto again = store_->Delete("s3store-text");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "failed to delete object from S3");
  EXPECT_EQ(capture.Count("failed to delete object from S3, bucketName: s3store-text, "
                          "objectName: s3store-text"),
            1)
      << capture.Text();
  EXPECT_TRUE(store_->Close());
}

// Uses its own server because it stops it, which would spoil the shared one for other tests.
TEST_F(S3StoreS3rverTest, AStoppedServerFailsEverySave) {
  auto server = os::S3rverServer::Create();
  ASSERT_TRUE(server) << server.error().Text();
  auto store = MustCreate((*server)->Endpoint());
  ASSERT_TRUE(store);
  // Creates the bucket while the server is up, so the failure below is due to the stop alone.
  ASSERT_TRUE(store->Put("s3store-stopped", "v"));
  (*server)->Stop();
  twlog::LogCapture capture;
  auto put = store->Put("s3store-stopped", "w");
  ASSERT_FALSE(put);
  // Listing the buckets is the first request of a save, so this is where it fails, and its error
  // is returned unchanged. The blank at the end belongs to the log format.
  EXPECT_EQ(capture.Count("failed to get bucket list, error: " + put.error().Text() + " "), 1)
      << capture.Text();
}

// --- scripted server --------------------------------------------------------------------------

std::string Listing(const std::vector<std::string>& names) {
  // Builds the XML of a bucket listing. Names are put in unescaped, so they must not contain "<"
  // or "&"; an empty list gives a valid listing without buckets.
  std::string doc = "<ListAllMyBucketsResult><Owner><ID>o</ID></Owner><Buckets>";
  for (const auto& n : names) {
    doc += "<Bucket><Name>" + n + "</Name><CreationDate>2024-01-02T03:04:05.000Z</CreationDate>" +
           "</Bucket>";
  }
  return doc + "</Buckets></ListAllMyBucketsResult>";
}

// An error answer in the XML form the client reads, from which it takes the service's error code.
os::FakeReply ServiceError(int status, const char* reason, const char* code) {
  return os::FakeReply::Status(
             status, reason,
             std::string("<Error><Code>") + code + "</Code><Message>scripted</Message></Error>")
      .Header("Content-Type", "application/xml");
}

class S3StoreScriptedTest : public ::testing::Test {
 protected:
  // Each test gets a fresh scripted server, so its replies and recorded requests start out empty.
  void SetUp() override {
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    store_ = MustCreate(fake_->Endpoint());
    ASSERT_TRUE(store_);
  }
  // "METHOD /path" of every request, without the query and the protocol.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) {
      // Cutting at the last blank removes the protocol and leaves the one after the method: "GET
      // /?a HTTP/1.1" becomes "GET /?a", and the next step makes it "GET /".
      std::string line = r.startLine.substr(0, r.startLine.rfind(' '));
      if (auto q = line.find('?'); q != std::string::npos) line.resize(q);
      out.push_back(line);
    }
    return out;
  }
  std::unique_ptr<os::ScriptedFake> fake_;
  std::shared_ptr<S3Client> store_;
};

using Lines = std::vector<std::string>;

// Checks the number and order of requests for both ways through Put. Replies are handed out in the
// order they are pushed, so each one belongs to a given request.
TEST_F(S3StoreScriptedTest, SaveListsThenCreatesTheBucketOnlyWhenMissing) {
  // The listing names only another bucket, so the save needs all three replies: listing, creation
  // and object.
  fake_->Push(os::FakeReply::Status(200, "OK", Listing({"other"})));
  fake_->Push(os::FakeReply::Status(200, "OK"));
  fake_->Push(os::FakeReply::Status(200, "OK"));
  // The length of 6 keeps the leading zero byte and the five letters after it.
  ASSERT_TRUE(store_->Put("ins-1", std::string("\0state", 6)));
  EXPECT_EQ(Requests(), (Lines{"GET /", "PUT /ins-1", "PUT /ins-1/ins-1"}));
  const auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The listing asks for locations; the bucket is made without a location constraint.
  EXPECT_EQ(reqs[0].Header("x-amz-location").value_or(""), "true");
  EXPECT_EQ(reqs[1].body, "");
  // The object's body is the state itself, zero byte included, without any framing.
  EXPECT_EQ(reqs[2].body, std::string("\0state", 6));

  // Now the bucket is listed, so two replies are enough.
  fake_->Push(os::FakeReply::Status(200, "OK", Listing({"other", "ins-1"})));
  fake_->Push(os::FakeReply::Status(200, "OK"));
  ASSERT_TRUE(store_->Put("ins-1", ""));
  // The server's record goes on from the first save: three requests from there and two from this
  // one.
  EXPECT_EQ(Requests(),
            (Lines{"GET /", "PUT /ins-1", "PUT /ins-1/ins-1", "GET /", "PUT /ins-1/ins-1"}));
  EXPECT_EQ(fake_->Requests().back().body, "");
}

// Walks through the failing step of each operation and checks the returned text, the log line and
// the requests sent. The last request listed in a case is the one that failed, which shows that
// the operation stopped there.
TEST_F(S3StoreScriptedTest, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<os::FakeReply> replies;
    std::function<Status(S3Client&)> op;
    const char* want;  // empty: the listing's own error
    // Null where the operation itself logs nothing, in which case the log is not checked.
    const char* logged;
    Lines requests;
  };
  auto put = [](S3Client& s) { return s.Put("ins-2", "v"); };
  // Drops the value, so that Get has the same Status result as Put and Delete and fits the op
  // field.
  auto get = [](S3Client& s) { return s.Get("ins-2").map([](std::string) {}); };
  auto del = [](S3Client& s) { return s.Delete("ins-2"); };
  os::FakeReply cutBody = os::FakeReply::Status(200, "OK", "0123456789");
  // The reply ends after 3 of its 10 body bytes. Get must report a failure despite the 200 status,
  // and not return the three bytes as the state.
  cutBody.cutAfterBodyBytes = 3;
  const Case cases[] = {
      {"listing refused",
       {ServiceError(403, "Forbidden", "AccessDenied")},
       put,
       "",
       "failed to get bucket list, error: ",
       {"GET /"}},
      {"bucket refused",
       {os::FakeReply::Status(200, "OK", Listing({})),
        ServiceError(409, "Conflict", "BucketAlreadyOwnedByYou")},
       put,
       "failed to create bucket from S3",
       "failed to create bucket, error: ",
       {"GET /", "PUT /ins-2"}},
      {"object refused",
       {os::FakeReply::Status(200, "OK", Listing({"ins-2"})),
        ServiceError(403, "Forbidden", "AccessDenied")},
       put,
       "failed to save object from S3",
       nullptr,
       {"GET /", "PUT /ins-2/ins-2"}},
      {"missing object",
       {ServiceError(404, "Not Found", "NoSuchKey")},
       get,
       "failed to get object from S3",
       "failed to get object: ",
       {"GET /ins-2/ins-2"}},
      {"body cut", {cutBody}, get, "failed to get object from S3", nullptr, {"GET /ins-2/ins-2"}},
      {"object delete refused",
       {ServiceError(403, "Forbidden", "AccessDenied")},
       del,
       "failed to delete object from S3",
       "failed to delete object from S3, bucketName: ins-2, objectName: ins-2",
       {"DELETE /ins-2/ins-2"}},
      {"bucket delete refused",
       {os::FakeReply::Status(204, "No Content"), ServiceError(409, "Conflict", "BucketNotEmpty")},
       del,
       "failed to delete bucket from S3",
       "failed to delete bucket from S3, bucketName: ins-2",
       {"DELETE /ins-2/ins-2", "DELETE /ins-2"}},
  };
  for (const auto& c : cases) {
    // A new server for each case, replacing the one from SetUp, so requests and unused replies of
    // the previous case cannot mix in.
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    // Anything past the script is refused too, so a retry cannot turn a failure into success.
    fake_->SetDefault(ServiceError(403, "Forbidden", "AccessDenied"));
    for (const auto& r : c.replies) fake_->Push(r);
    // Made anew as well, because the store from SetUp is bound to the first server's endpoint.
    auto store = MustCreate(fake_->Endpoint());
    ASSERT_TRUE(store);
    // Opened after the store is made, so that only the operation's own lines count.
    twlog::LogCapture capture;
    Status st = c.op(*store);
    ASSERT_FALSE(st) << c.name;
    // An empty want stands for the listing error, which comes from the client; only the service's
    // code is looked for in it.
    if (*c.want == '\0') {
      EXPECT_TRUE(st.error().Text().find("AccessDenied") != std::string::npos)
          << c.name << ": " << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(capture.Count(c.logged), 1) << c.name << capture.Text();
    }
    // Retries may repeat the failing request, but nothing after it is sent.
    Lines got = Requests();
    // Merges equal neighbours, so "GET /", "GET /", "PUT /ins-2" becomes "GET /", "PUT /ins-2",
    // while a request out of order would still show.
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, c.requests) << c.name;
  }
}

TEST_F(S3StoreScriptedTest, KeysThatAreNotOnePathSegmentAreRefused) {
  // Covers the empty key, both dot segments, each refused separator, and blanks and control
  // characters, including a line break that would start a new header line.
  const char* bad[] = {"",    ".",   "..",  "a/b",       "/",    "../x",
                       "a?b", "a#b", "a b", "a\r\nX: y", "a\\b", "a\tb"};
  for (const char* key : bad) {
    EXPECT_FALSE(ValidKey(key)) << key;
    auto put = store_->Put(key, "v");
    ASSERT_FALSE(put) << key;
    EXPECT_TRUE(put.error().Text().starts_with("invalid state key for the object store: \""))
        << put.error().Text();
    EXPECT_FALSE(store_->Get(key)) << key;
    EXPECT_FALSE(store_->Delete(key)) << key;
  }
  // None of the 36 calls above, three for each of the 12 keys, may reach the server.
  EXPECT_EQ(fake_->RequestCount(), 0u);
  EXPECT_EQ(store_->Put("a/b", "v").error().Text(),
            "invalid state key for the object store: \"a/b\"");
  // Dots are fine inside a longer name, even at its start, and so are capitals and underscores.
  for (const char* good : {"ins-1", "a", "0123abc.def", "Instance_ID-7", "...a"}) {
    EXPECT_TRUE(ValidKey(good)) << good;
  }
}

// No server is started here, as making the client is expected to work without one. The CA path
// does not exist, which matters only in the secure case: that one gets past both decryptions and
// fails afterwards.
TEST(S3StoreCreateTest, KeysAreDecipheredAndWipedAfterwards) {
  struct Case {
    const char* name;
    bool sealAccess, sealSecret, secure;
    bool ok;
  } cases[] = {
      {"both keys enciphered", true, true, false, true},
      {"access key not enciphered", false, true, false, false},
      {"secret key not enciphered", true, false, false, false},
      {"secure without a CA file", true, true, true, false},
  };
  for (const auto& c : cases) {
    twlog::LogCapture capture;
    auto r = CreateS3StoreClient("127.0.0.1:9", c.sealAccess ? Seal("AK") : "AK",
                                 c.sealSecret ? Seal("SK-secret") : "SK-secret", c.secure,
                                 "/nonexistent/ca.pem", false);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name << (r ? "" : ": " + r.error().Text());
    const bool decryptFailed = !c.sealAccess || !c.sealSecret;
    // At most one line, since creation returns at the first key that cannot be deciphered.
    EXPECT_EQ(capture.Count("failed to decrypt, error:"), decryptFailed ? 1 : 0) << c.name;
    // The wrapper's copies of the keys are wiped once the client exists (or failed).
    auto [secret, access] = taskweave::common::strix::DefaultWrapper().KeptKeys();
    // True for an empty string and for one of zero bytes only, so the check holds whether the copy
    // was overwritten in place or never filled.
    EXPECT_EQ(secret.find_first_not_of('\0'), std::string::npos) << c.name;
    EXPECT_EQ(access.find_first_not_of('\0'), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::storage::s3storage
