// The operations through a signed URL: every member of the family against the scripted server
// (method and action sent, one attempt, no redirect followed, Host and Content-Length taken from
// the signed headers, the after-success steps and decoding failures), the local-file PUT, and a
// real round trip against s3rver with URLs from CreateSignedUrl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "strix/bucket.h"
#include "strix/bucket_config.h"
#include "strix/bucket_settings.h"
#include "strix/client.h"
#include "strix/copy.h"
#include "strix/multipart.h"
#include "strix/object.h"
#include "strix/object_acl.h"
#include "strix/signed_url.h"
#include "strix/test_util.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/objstore/scripted_fake.h"

namespace taskweave::strix {
namespace {

namespace os = test::support::objstore;
namespace fs = std::filesystem;

using MemberCall = std::function<Status(const StrixClient&, std::string_view, HeaderMap&,
                                        std::shared_ptr<Reader>)>;
// One member of the family behind a common signature, so that a single loop can drive them all
// although their output types and parameters differ. The action doubles as the key into
// WantMethods and as the name expected in the log.
struct Member {
  std::string action;
  bool takesBody;
  MemberCall call;
};

#define TW_TEST_SIGNED_ARG_NONE
// Carries its own comma, so that a member without a body is called with two arguments.
#define TW_TEST_SIGNED_ARG_STREAM , std::move(data)
#define TW_TEST_SIGNED_TAKES_NONE false
#define TW_TEST_SIGNED_TAKES_STREAM true
// Makes one list element per row, with the trailing comma that separates it from the next. The
// lambda reduces the typed result to a Status; data is marked as possibly unused because NONE rows
// drop it.
#define TW_TEST_SIGNED_MEMBER(Operation, Method, Body, Answer, Output, After)     \
  Member{#Operation, TW_TEST_SIGNED_TAKES_##Body,                                 \
         [](const StrixClient& c, std::string_view url, HeaderMap& h,             \
            [[maybe_unused]] std::shared_ptr<Reader> data) -> Status {            \
           auto r = c.Operation##WithSignedUrl(url, h TW_TEST_SIGNED_ARG_##Body); \
           if (!r) return Fail(r.error());                                        \
           return Ok();                                                           \
         }},
// Built from the same table that defines the members, so a new row joins the tests without a
// change here.
const std::vector<Member>& Members() {
  static const std::vector<Member> members = {TW_STRIX_SIGNED_URL_MEMBERS(TW_TEST_SIGNED_MEMBER)};
  return members;
}
#undef TW_TEST_SIGNED_MEMBER

// The method each member must send.
const std::map<std::string, std::string>& WantMethods() {
  // Written out by hand instead of taken from the table, so that a wrong method in a row is
  // noticed. An operation added to the table needs an entry here too.
  static const std::map<std::string, std::string> m = {
      {"ListBuckets", "GET"},
      {"CreateBucket", "PUT"},
      {"DeleteBucket", "DELETE"},
      {"HeadBucket", "HEAD"},
      {"GetBucketMetadata", "HEAD"},
      {"GetBucketLocation", "GET"},
      {"GetBucketStorageInfo", "GET"},
      {"SetBucketStoragePolicy", "PUT"},
      {"GetBucketStoragePolicy", "GET"},
      {"SetBucketQuota", "PUT"},
      {"GetBucketQuota", "GET"},
      {"ListObjects", "GET"},
      {"ListVersions", "GET"},
      {"ListMultipartUploads", "GET"},
      {"InitiateMultipartUpload", "POST"},
      {"UploadPart", "PUT"},
      {"CopyPart", "PUT"},
      {"ListParts", "GET"},
      {"CompleteMultipartUpload", "POST"},
      {"AbortMultipartUpload", "DELETE"},
      {"SetBucketVersioning", "PUT"},
      {"GetBucketVersioning", "GET"},
      {"SetBucketTagging", "PUT"},
      {"GetBucketTagging", "GET"},
      {"DeleteBucketTagging", "DELETE"},
      {"SetBucketRequestPayment", "PUT"},
      {"GetBucketRequestPayment", "GET"},
      {"SetBucketAcl", "PUT"},
      {"GetBucketAcl", "GET"},
      {"SetBucketPolicy", "PUT"},
      {"GetBucketPolicy", "GET"},
      {"DeleteBucketPolicy", "DELETE"},
      {"SetBucketCors", "PUT"},
      {"GetBucketCors", "GET"},
      {"DeleteBucketCors", "DELETE"},
      {"SetBucketWebsiteConfiguration", "PUT"},
      {"GetBucketWebsiteConfiguration", "GET"},
      {"DeleteBucketWebsiteConfiguration", "DELETE"},
      {"SetBucketLoggingConfiguration", "PUT"},
      {"GetBucketLoggingConfiguration", "GET"},
      {"SetBucketLifecycleConfiguration", "PUT"},
      {"GetBucketLifecycleConfiguration", "GET"},
      {"DeleteBucketLifecycleConfiguration", "DELETE"},
      {"SetBucketNotification", "PUT"},
      {"GetBucketNotification", "GET"},
      {"HeadObject", "HEAD"},
      {"PutObject", "PUT"},
      {"DeleteObject", "DELETE"},
      {"GetObjectMetadata", "HEAD"},
      {"GetObject", "GET"},
      {"CopyObject", "PUT"},
      {"SetObjectAcl", "PUT"},
      {"GetObjectAcl", "GET"},
      {"RestoreObject", "POST"},
      {"DeleteObjects", "POST"},
  };
  return m;
}

// The text before the first space of the start line: "PUT /b/k HTTP/1.1" gives "PUT".
std::string MethodOf(const test::support::strixfake::RawMessage& m) {
  return m.startLine.substr(0, m.startLine.find(' '));
}

// Gives each test its own scripted server, a client aimed at it, a signed-looking URL and a
// scratch directory. The client is created in SetUp because it needs the server's endpoint.
class SignedUrlFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    // Retries are allowed on purpose: the single request seen after a 503 then shows that signed
    // calls do not use this setting.
    auto c = New("AK", "SK", fake_->Endpoint(), {WithPathStyle(true), WithMaxRetryCount(3)});
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(*c);
    // The fake does not check the signature; the query is there to see that it is sent unchanged
    // and masked in the log.
    url_ = fake_->Endpoint() + "/b/k?Signature=secret&AccessKeyId=AK";
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("tw-strix-signed-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // cannot fail the test.
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<os::ScriptedFake> fake_;
  std::optional<StrixClient> client_;
  std::string url_;
  fs::path dir_;
};

TEST_F(SignedUrlFakeTest, EveryMemberSendsOnceAndFollowsNoRedirect) {
  // Together with the lookup of each action below, this catches a row without an expected method
  // as well as an expected method without a row.
  ASSERT_EQ(Members().size(), WantMethods().size());
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.action);
    ASSERT_EQ(WantMethods().count(m.action), 1u);
    const std::string want = WantMethods().at(m.action);
    testutil::LogCapture log;
    // The server keeps counting through the whole loop, so each member is measured against the
    // count at its own start.
    const std::size_t before = fake_->RequestCount();

    // A 503 is not retried.
    fake_->Push(
        os::FakeReply::Status(503, "Service Unavailable", "<Error><Code>Busy</Code></Error>"));
    // A host that differs from the fake's address, so that the check below can tell a signed Host
    // from one taken from the URL.
    HeaderMap h = {{"Host", {"signed.example.test"}}, {"X-Amz-Meta-A", {"1"}}};
    std::shared_ptr<Reader> body;
    if (m.takesBody) {
      body = std::make_shared<StringReader>("payload");
      // The length of "payload". It stands in the signed headers, from which the client has to
      // take it.
      h["Content-Length"] = {"7"};
    }
    Status st = m.call(*client_, url_, h, body);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().CodeOr(0), 503) << st.error().Text();
    // Exactly one more request, although the client was set up with a retry count of 3.
    ASSERT_EQ(fake_->RequestCount(), before + 1);
    auto sent = fake_->Requests().back();
    EXPECT_EQ(MethodOf(sent), want);
    // Cuts the target out of the start line. For "GET /b/k HTTP/1.1" it starts at index 4, and its
    // length is the index of the last space less 4. The query has to arrive as it was in the URL,
    // because a signature covers it.
    EXPECT_EQ(sent.startLine.substr(want.size() + 1, sent.startLine.rfind(' ') - want.size() - 1),
              "/b/k?Signature=secret&AccessKeyId=AK");
    EXPECT_EQ(sent.Header("Host").value_or(""), "signed.example.test");
    EXPECT_EQ(sent.Header("X-Amz-Meta-A").value_or(""), "1");
    // The client has keys, but the URL carries the signature, so no header signature may be added.
    EXPECT_FALSE(sent.Header("Authorization").has_value());
    if (m.takesBody) {
      EXPECT_EQ(sent.Header("Content-Length").value_or(""), "7");
      if (want != "HEAD") {
        EXPECT_EQ(sent.body, "payload");
      }
    }
    // The call has taken Host out of the caller's map. This is the visible part of the map being
    // consumed, and the next request depends on it.
    EXPECT_EQ(h.count("Host"), 0u);
    // The log shows the URL with the signature value masked; the key id and the path stay
    // readable.
    EXPECT_NE(log.Text().find("Do " + m.action + " with signedUrl " + fake_->Endpoint() +
                              "/b/k?Signature=******&AccessKeyId=AK..."),
              std::string::npos)
        << log.Text();
    EXPECT_NE(
        log.Text().find("[ERROR]: Failed to send request with reason:503 Service Unavailable"),
        std::string::npos);

    // A redirect is the error; the map that lost its Host sends the URL's host.
    fake_->Push(os::FakeReply::Status(307, "Temporary Redirect")
                    .Header("Location", fake_->Endpoint() + "/b/elsewhere"));
    // Uses the map left over from the first call, not a fresh copy, to show which host is sent
    // once the signed one is gone.
    st = m.call(*client_, url_, h, m.takesBody ? std::make_shared<StringReader>("again") : nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().CodeOr(0), 307);
    // One request for each of the two calls; following the redirect would have made a third.
    ASSERT_EQ(fake_->RequestCount(), before + 2);
    EXPECT_EQ(fake_->Requests().back().Header("Host").value_or(""), fake_->Host());

    // A success gives the output.
    fake_->Push(os::FakeReply::Status(200, "OK"));
    // An empty map and no body must do for every member, also for those that accept a body, and an
    // empty 200 answer must be readable as an output.
    HeaderMap fresh;
    st = m.call(*client_, url_, fresh, nullptr);
    EXPECT_TRUE(st) << st.error().Text();
  }
}

TEST_F(SignedUrlFakeTest, AfterSuccessStepsAndDecodingFailures) {
  testutil::LogCapture log;
  HeaderMap h;
  // Listings: the region header and url decoding.
  fake_->Push(os::FakeReply::Status(200, "OK",
                                    "<ListBucketResult><EncodingType>url</EncodingType><Contents>"
                                    "<Key>a+b%2F</Key></Contents></ListBucketResult>")
                  .Header("x-amz-bucket-region", "r1"));
  auto list = client_->ListObjectsWithSignedUrl(url_, h);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Location, "r1");
  // Both rules of the query encoding show here: the plus becomes a space and %2F becomes a slash.
  EXPECT_EQ(list->Contents.at(0).Key, "a b/");
  // The same listing without region header and encoding type: Location has to stay empty.
  fake_->Push(os::FakeReply::Status(200, "OK", "<ListBucketResult></ListBucketResult>"));
  list = client_->ListObjectsWithSignedUrl(url_, h);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Location, "");

  // One answer that cannot be decoded, the call that reads it, and the output name expected in the
  // log. The call returns a Status so that outputs of different types fit in one table.
  struct Decoding {
    std::string reply;
    std::function<Status()> call;
    std::string outputName;
  };
  // "%zz" is no valid escape, as z is not a hexadecimal digit. Listings carry it in the prefix,
  // DeleteObjects in a deleted key, and the other multipart answers in their key.
  const std::vector<Decoding> decodings = {
      {"<ListBucketResult><EncodingType>url</EncodingType><Prefix>%zz</Prefix></ListBucketResult>",
       [&] {
         auto r = client_->ListObjectsWithSignedUrl(url_, h);
         // Both branches need one common type, hence the explicit Status around the failure.
         return r ? Ok() : Status(Fail(r.error()));
       },
       "ListObjectsOutput"},
      {"<ListVersionsResult><EncodingType>url</EncodingType><Prefix>%zz</Prefix>"
       "</ListVersionsResult>",
       [&] {
         auto r = client_->ListVersionsWithSignedUrl(url_, h);
         return r ? Ok() : Status(Fail(r.error()));
       },
       "ListVersionsOutput"},
      {"<ListMultipartUploadsResult><EncodingType>url</EncodingType><Prefix>%zz</Prefix>"
       "</ListMultipartUploadsResult>",
       [&] {
         auto r = client_->ListMultipartUploadsWithSignedUrl(url_, h);
         return r ? Ok() : Status(Fail(r.error()));
       },
       "ListMultipartUploadsOutput"},
      {"<DeleteResult><EncodingType>url</EncodingType><Deleted><Key>%zz</Key></Deleted>"
       "</DeleteResult>",
       [&] {
         auto r = client_->DeleteObjectsWithSignedUrl(url_, h);
         return r ? Ok() : Status(Fail(r.error()));
       },
       "DeleteObjectsOutput"},
      {"<InitiateMultipartUploadResult><EncodingType>url</EncodingType><Key>%zz</Key>"
       "</InitiateMultipartUploadResult>",
       [&] {
         auto r = client_->InitiateMultipartUploadWithSignedUrl(url_, h);
         return r ? Ok() : Status(Fail(r.error()));
       },
       "InitiateMultipartUploadOutput"},
      {"<CompleteMultipartUploadResult><EncodingType>url</EncodingType><Key>%zz</Key>"
       "</CompleteMultipartUploadResult>",
       [&] {
         auto r = client_->CompleteMultipartUploadWithSignedUrl(url_, h);
         return r ? Ok() : Status(Fail(r.error()));
       },
       "CompleteMultipartUploadOutput"},
      {"<ListPartsResult><EncodingType>url</EncodingType><Key>%zz</Key></ListPartsResult>",
       [&] {
         auto r = client_->ListPartsWithSignedUrl(url_, h);
         return r ? Ok() : Status(Fail(r.error()));
       },
       "ListPartsOutput"},
  };
  for (const Decoding& d : decodings) {
    // The exchange itself succeeds with 200, so the error can only come from reading the answer or
    // from the step after it.
    fake_->Push(os::FakeReply::Status(200, "OK", d.reply));
    Status st = d.call();
    ASSERT_FALSE(st) << d.outputName;
    EXPECT_EQ(st.error().Text(), "invalid URL escape \"%zz\"");
    // The capture collects the lines of all rows; the output name in the text ties the match to
    // the current one.
    EXPECT_NE(log.Text().find("[ERROR]: Failed to get " + d.outputName +
                              " with error: invalid URL escape \"%zz\"."),
              std::string::npos)
        << d.outputName;
  }

  // Header steps.
  fake_->Push(os::FakeReply::Status(200, "OK")
                  .Header("ETag", "\"p1\"")
                  .Header("x-amz-server-side-encryption", "aws:kms"));
  auto part = client_->UploadPartWithSignedUrl(url_, h, std::make_shared<StringReader>("x"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->ETag, "\"p1\"");
  // The answer does not name the part, and the step does not take the number from elsewhere, so it
  // stays 0.
  EXPECT_EQ(part->PartNumber, 0);
  // The encryption header alone is enough for the step to create the record.
  EXPECT_NE(part->SseHeader, nullptr);
  // The marker is compared as exact text, so neither a capital letter nor an empty value makes it
  // true.
  for (const auto& [marker, want] :
       std::vector<std::pair<std::string, bool>>{{"true", true}, {"True", false}, {"", false}}) {
    fake_->Push(os::FakeReply::Status(200, "OK")
                    .Header("x-amz-delete-marker", marker)
                    .Header("x-amz-version-id", "v3"));
    auto del = client_->DeleteObjectWithSignedUrl(url_, h);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->DeleteMarker, want) << marker;
    EXPECT_EQ(del->VersionId, "v3");
  }
  // The policy is the RAW row of the table: the JSON has to come back character for character, not
  // pass through the XML reader.
  const std::string policy = "{\"body\":\"x\",\"Statement\":[]}";
  fake_->Push(os::FakeReply::Status(200, "OK", policy).Header("Content-Type", "application/json"));
  auto got = client_->GetBucketPolicyWithSignedUrl(url_, h);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Policy, policy);
  fake_->Push(os::FakeReply::Status(200, "OK", "object bytes")
                  .Header("x-amz-meta-owner", "alice")
                  .Header("Content-Type", "text/plain"));
  auto obj = client_->GetObjectWithSignedUrl(url_, h);
  ASSERT_TRUE(obj);
  // The metadata key has lost its "x-amz-meta-" prefix.
  EXPECT_EQ(obj->Metadata.at("owner"), "alice");
  EXPECT_EQ(obj->ContentType, "text/plain");
  // The object's content is a stream that the caller reads and then closes, not text held in the
  // output.
  auto bytes = ReadAll(*obj->Body);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "object bytes");
  ASSERT_TRUE(obj->Body->Close());
  // Here the root element itself holds the value, unlike the other answers, where fields are
  // children of the root.
  fake_->Push(os::FakeReply::Status(200, "OK", "<Location>r2</Location>"));
  auto location = client_->GetBucketLocationWithSignedUrl(url_, h);
  ASSERT_TRUE(location) << location.error().Text();
  EXPECT_EQ(location->Location, "r2");
  fake_->Push(os::FakeReply::Status(200, "OK", "not xml <"));
  // A 200 does not make the call succeed: an XML row fails when the body cannot be read as XML.
  EXPECT_FALSE(client_->GetBucketCorsWithSignedUrl(url_, h));
}

TEST_F(SignedUrlFakeTest, PutFileSendsTheSignedLength) {
  const fs::path file = dir_ / "hundred.bin";
  std::string data(100, '\0');
  // The digits 0 to 9 repeated ten times, so the 10-byte case must send exactly "0123456789".
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>('0' + i % 10);
  std::ofstream(file, std::ios::binary) << data;
  // One signed length and path, with either the start of the expected error or the body the server
  // must receive.
  struct Case {
    std::optional<std::string> length;  // the signed Content-Length
    std::string path;
    std::optional<std::string> error;
    std::string body;
  };
  // In order: a shorter length sends only the beginning; 200 exceeds the 100 bytes and is refused;
  // "ten" is no number and the whole file goes out; blanks around a path are trimmed; a blank path
  // sends an empty body; a missing file fails on opening.
  const std::vector<Case> cases = {
      {"10", file.string(), std::nullopt, data.substr(0, 10)},
      {"200", file.string(), "ContentLength is larger than fileSize", ""},
      {"ten", file.string(), std::nullopt, data},
      {std::nullopt, " " + file.string() + " ", std::nullopt, data},
      {std::nullopt, "   ", std::nullopt, ""},
      {std::nullopt, (dir_ / "missing").string(), "open", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length.value_or("none") + " " + c.path);
    const std::size_t before = fake_->RequestCount();
    // Queued for the refused cases as well, which leave it unused. All replies here are alike, so
    // a leftover one does not disturb the next case.
    fake_->Push(os::FakeReply::Status(200, "OK").Header("ETag", "\"f\""));
    HeaderMap h;
    if (c.length) h["Content-Length"] = {*c.length};
    auto out = client_->PutFileWithSignedUrl(url_, h, c.path);
    if (c.error) {
      ASSERT_FALSE(out);
      // Compares only the beginning, because the rest of an open error depends on the path and the
      // system.
      EXPECT_EQ(out.error().Text().rfind(*c.error, 0), 0u) << out.error().Text();
      // Both failures have to be found before a request is made.
      EXPECT_EQ(fake_->RequestCount(), before);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->ETag, "\"f\"");
    ASSERT_EQ(fake_->RequestCount(), before + 1);
    const auto sent = fake_->Requests().back();
    EXPECT_EQ(MethodOf(sent), "PUT");
    EXPECT_EQ(sent.body, c.body);
  }
  fake_->Stop();
}

// Runs against a real S3 server shared between tests. One client both signs the URLs and sends the
// requests, and each test works in the bucket name it gets in SetUp.
class SignedUrlS3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = New(os::kS3rverAccessKey, os::kS3rverSecretKey, os::SharedS3rver().Endpoint(),
                 {WithPathStyle(true), WithMaxRetryCount(2)});
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(*c);
    bucket_ = os::TestBucket();
  }
  // Signs a URL for the test's bucket, or for an object in it when a key is given, valid for 300
  // seconds. A failure is recorded and gives an empty output, since ASSERT macros work only in
  // functions that return void.
  CreateSignedUrlOutput Sign(const std::string& method, const std::string& key = "",
                             std::map<std::string, std::string> query = {},
                             const std::string& subResource = "") {
    CreateSignedUrlInput in;
    in.Method = method;
    in.Bucket = bucket_;
    in.Key = key;
    in.QueryParams = std::move(query);
    in.SubResource = subResource;
    in.Expires = 300;
    auto out = client_->CreateSignedUrl(&in);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : CreateSignedUrlOutput{};
  }
  std::optional<StrixClient> client_;
  std::string bucket_;
};

TEST_F(SignedUrlS3rverTest, BucketObjectAndMultipartRoundTrip) {
  auto s = Sign("PUT");
  // The headers signed with the URL have to be sent with it, and the call consumes them. That is
  // why every request in this test starts with a new Sign.
  auto made = client_->CreateBucketWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders);
  ASSERT_TRUE(made) << made.error().Text();

  s = Sign("PUT", "dir/note.txt");
  auto put = client_->PutObjectWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders,
                                             std::make_shared<StringReader>("signed hello"));
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_FALSE(put->ETag.empty());

  s = Sign("GET", "dir/note.txt");
  auto got = client_->GetObjectWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ReadAll(*got->Body).value_or(""), "signed hello");
  // "signed hello" has 12 bytes.
  EXPECT_EQ(got->ContentLength, 12);

  s = Sign("HEAD", "dir/note.txt");
  ASSERT_TRUE(client_->HeadObjectWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders));
  // The same method and key are signed again, because the first HEAD has used up its header map.
  s = Sign("HEAD", "dir/note.txt");
  auto meta = client_->GetObjectMetadataWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->ContentLength, 12);
  EXPECT_EQ(meta->ETag, put->ETag);

  s = Sign("GET");
  auto list = client_->ListObjectsWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Contents.size(), 1u);
  EXPECT_EQ(list->Contents[0].Key, "dir/note.txt");

  // A POST on the key with the "uploads" subresource starts a multipart upload; its answer gives
  // the id that the next steps need.
  s = Sign("POST", "parts.bin", {}, "uploads");
  auto init =
      client_->InitiateMultipartUploadWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders);
  ASSERT_TRUE(init) << init.error().Text();
  ASSERT_FALSE(init->UploadId.empty());
  // The part number and upload id belong to the signed query, so they are fixed when signing and
  // cannot be given to the upload call.
  s = Sign("PUT", "parts.bin", {{"partNumber", "1"}, {"uploadId", init->UploadId}});
  auto part = client_->UploadPartWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders,
                                               std::make_shared<StringReader>("part one"));
  ASSERT_TRUE(part) << part.error().Text();
  CompleteMultipartUploadInput done;
  // Completion lists part 1 with the ETag the server returned for it.
  done.Parts = {{1, part->ETag, {}, 0}};
  s = Sign("POST", "parts.bin", {{"uploadId", init->UploadId}});
  // The signed form sends the body it is given, so the test has to turn the input record into XML
  // itself, which the keyed operation would take as a record.
  auto fin = client_->CompleteMultipartUploadWithSignedUrl(
      s.SignedUrl, s.ActualSignedRequestHeaders,
      std::make_shared<StringReader>(ConvertCompleteMultipartUploadInputToXml(done, false).data));
  ASSERT_TRUE(fin) << fin.error().Text();
  s = Sign("GET", "parts.bin");
  got = client_->GetObjectWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders);
  ASSERT_TRUE(got) << got.error().Text();
  // The completed object consists of its single part.
  EXPECT_EQ(ReadAll(*got->Body).value_or(""), "part one");

  // S3 refuses to delete a bucket that still holds objects, so both go first.
  for (const char* key : {"dir/note.txt", "parts.bin"}) {
    s = Sign("DELETE", key);
    auto del = client_->DeleteObjectWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders);
    ASSERT_TRUE(del) << key << ": " << del.error().Text();
  }
  s = Sign("DELETE");
  auto gone = client_->DeleteBucketWithSignedUrl(s.SignedUrl, s.ActualSignedRequestHeaders);
  ASSERT_TRUE(gone) << gone.error().Text();
}

TEST_F(SignedUrlS3rverTest, ExpiredUrlIsRefusedOnce) {
  CreateBucketInput in;
  in.Bucket = bucket_;
  // Created with the keyed operation, so that the refusal below is due to the URL's age and not to
  // a missing bucket.
  ASSERT_TRUE(client_->CreateBucket(&in));
  // Signed an hour ago for one minute.
  common::logger::FakeWallClock past(std::chrono::system_clock::now() - std::chrono::hours(1));
  // A second client with the same keys that differs in its clock, so its signatures are dated an
  // hour back. The clock is held by pointer and has to outlive this client.
  auto old = New(os::kS3rverAccessKey, os::kS3rverSecretKey, os::SharedS3rver().Endpoint(),
                 {WithPathStyle(true), [&past](config& c) { c.clock = &past; }});
  ASSERT_TRUE(old);
  CreateSignedUrlInput sign;
  sign.Method = "GET";
  sign.Bucket = bucket_;
  // Valid for 60 seconds from an hour ago, so the URL ran out about 59 minutes before it is used.
  sign.Expires = 60;
  auto s = old->CreateSignedUrl(&sign);
  ASSERT_TRUE(s) << s.error().Text();
  // Sent by the client with the normal clock; the server judges the age from the date inside the
  // URL.
  auto list = client_->ListObjectsWithSignedUrl(s->SignedUrl, s->ActualSignedRequestHeaders);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().CodeOr(0), 403) << list.error().Text();
  // The server's own error code has to reach the caller along with the 403 status.
  EXPECT_NE(list.error().Text().find("Code=AccessDenied"), std::string::npos)
      << list.error().Text();
  ASSERT_TRUE(client_->DeleteBucket(bucket_));
}

}  // namespace
}  // namespace taskweave::strix
