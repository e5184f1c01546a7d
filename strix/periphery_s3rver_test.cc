// The copy, multi-delete, multipart and bucket CORS and website operations against a real
// s3rver, read back through the plain object and bucket operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "strix/bucket.h"
#include "strix/bucket_config.h"
#include "strix/bucket_settings.h"
#include "strix/client.h"
#include "strix/copy.h"
#include "strix/multipart.h"
#include "strix/object.h"
#include "strix/object_acl.h"
#include "test/support/objstore/s3rver.h"

namespace taskweave::strix {
namespace {

namespace os = test::support::objstore;
namespace fs = std::filesystem;

// Fixture for tests against a live s3rver. SetUp builds a client and creates the bucket through
// the code under test, so a failure there ends the test before its body runs. Put, Read, Metadata
// and Keys go through the plain operations, which lets a test judge an operation by the stored
// state and not just by its answer.
class PeripheryS3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Path style puts the bucket in the URL path, so the bucket name never has to resolve as a
    // host under the server's endpoint.
    auto c = New(os::kS3rverAccessKey, os::kS3rverSecretKey, os::SharedS3rver().Endpoint(),
                 {WithPathStyle(true), WithMaxRetryCount(1)});
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(*c);
    bucket_ = os::TestBucket();
    CreateBucketInput in;
    in.Bucket = bucket_;
    auto made = client_->CreateBucket(&in);
    ASSERT_TRUE(made) << made.error().Text();
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("tw-strix-periphery-s3rver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload does not throw, so a directory that cannot be removed does not fail
    // a test that has passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // ASSERT_TRUE returns from the enclosing function, so this helper must return void, and a failed
  // upload ends Put but not the test that called it. The fixed content type is what the copy test
  // expects to find on a copy made with COPY.
  void Put(const std::string& key, const std::string& data,
           std::map<std::string, std::string> metadata = {}) {
    PutObjectInput in;
    in.Bucket = bucket_;
    in.Key = key;
    in.ContentType = "text/x-source";
    in.Metadata = std::move(metadata);
    in.Body = std::make_shared<StringReader>(data);
    auto r = client_->PutObject(&in);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
  // caller gets an empty string, so its own comparison with non-empty text fails as well. The
  // error text is evaluated only when the expectation fails, so error() is not reached on success.
  std::string Read(const std::string& key) {
    GetObjectInput in;
    in.Bucket = bucket_;
    in.Key = key;
    auto out = client_->GetObject(&in);
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return {};
    auto all = ReadAll(*out->Body);
    EXPECT_TRUE(all);
    return all ? *all : std::string();
  }

  GetObjectMetadataOutput Metadata(const std::string& key) {
    GetObjectMetadataInput in;
    in.Bucket = bucket_;
    in.Key = key;
    auto out = client_->GetObjectMetadata(&in);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? std::move(*out) : GetObjectMetadataOutput{};
  }

  // Sends a single list request with no marker, so it is meant for buckets whose keys fit in one
  // page of results.
  std::vector<std::string> Keys() {
    ListObjectsInput in;
    in.Bucket = bucket_;
    auto out = client_->ListObjects(&in);
    EXPECT_TRUE(out) << out.error().Text();
    std::vector<std::string> keys;
    if (out) {
      for (const auto& c : out->Contents) keys.push_back(c.Key);
    }
    return keys;
  }

  std::optional<StrixClient> client_;
  std::string bucket_;
  fs::path dir_;
};

// Both cases send the same metadata, who=bob, so the directive alone decides the outcome. COPY
// must ignore it and the type text/ignored, keeping owner=alice and text/x-source from Put.
// REPLACE must drop the source's values for those of the request.
TEST_F(PeripheryS3rverTest, CopyKeepsOrReplacesTheMetadata) {
  // The key holds the four punctuation marks that RFC 3986 leaves unreserved (- _ . ~). It travels
  // escaped in the copy source, and the server must still find the object under that name.
  const std::string source = "Src-key_1.~txt";
  Put(source, "hello copy", {{"owner", "alice"}});
  struct Case {
    std::string directive;
    std::string contentType;
    std::map<std::string, std::string> metadata;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"COPY", "text/ignored", {{"who", "bob"}}, {{"owner", "alice"}}},
      {"REPLACE", "text/y", {{"who", "bob"}}, {{"who", "bob"}}},
  };
  for (const Case& c : cases) {
    CopyObjectInput in;
    in.Bucket = bucket_;
    in.Key = "copy-" + c.directive;
    in.CopySourceBucket = bucket_;
    in.CopySourceKey = source;
    in.MetadataDirective = c.directive;
    in.ContentType = c.contentType;
    in.Metadata = c.metadata;
    auto out = client_->CopyObject(&in);
    ASSERT_TRUE(out) << c.directive << ": " << out.error().Text();
    EXPECT_FALSE(out->ETag.empty()) << c.directive;
    EXPECT_NE(out->LastModified, TimePoint{}) << c.directive;
    EXPECT_EQ(Read(in.Key), "hello copy") << c.directive;
    const auto meta = Metadata(in.Key);
    EXPECT_EQ(meta.Metadata, c.want) << c.directive;
    EXPECT_EQ(meta.ContentType, c.directive == "REPLACE" ? "text/y" : "text/x-source")
        << c.directive;
  }
  CopyObjectInput missing;
  missing.Bucket = bucket_;
  missing.Key = "copy-missing";
  missing.CopySourceBucket = bucket_;
  missing.CopySourceKey = "no-such-key";
  auto out = client_->CopyObject(&missing);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().CodeOr(0), 404) << out.error().Text();
}

TEST_F(PeripheryS3rverTest, MultiDeleteQuietAndNot) {
  // Each object holds its own key as data. No delete names keep.txt, so it shows that only the
  // listed keys go.
  for (const char* key : {"a.txt", "b.txt", "c.txt", "keep.txt"}) Put(key, key);
  DeleteObjectsInput loud;
  loud.Bucket = bucket_;
  loud.Objects = {{"a.txt", ""}, {"b.txt", ""}};
  auto out = client_->DeleteObjects(&loud);
  ASSERT_TRUE(out) << out.error().Text();
  std::vector<std::string> deleted;
  for (const auto& d : out->Deleteds) deleted.push_back(d.Key);
  // Sorting makes the comparison independent of the order in which the server reports the deleted
  // keys.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(out->Errors.empty());

  DeleteObjectsInput quiet;
  quiet.Bucket = bucket_;
  quiet.Quiet = true;
  // S3 treats deleting an absent key as a success, so never-there.txt must not show up in Errors.
  // A quiet answer reports failures only, hence the final listing is what proves that c.txt, and
  // a.txt and b.txt before it, are gone.
  quiet.Objects = {{"c.txt", ""}, {"never-there.txt", ""}};
  out = client_->DeleteObjects(&quiet);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->Errors.empty());
  EXPECT_EQ(Keys(), std::vector<std::string>{"keep.txt"});
}

TEST_F(PeripheryS3rverTest, MultipartUploadFromFileSliceAndStringBody) {
  // Three parts: the middle 300000 bytes of a file, then its tail, then a string body.
  std::string data(700000, '\0');
  // The pattern repeats every 23 bytes, so the two file slices differ although both are 300000
  // bytes long: offset 100000 starts with 't' (remainder 19) and offset 400000 with 'h' (remainder
  // 7). Swapped or shifted parts therefore show up in the content.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  const fs::path file = dir_ / "source.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // part reads it.
  std::ofstream(file, std::ios::binary) << data;
  const std::string tail = "the last part, from memory";

  InitiateMultipartUploadInput init;
  init.Bucket = bucket_;
  init.Key = "assembled.bin";
  auto started = client_->InitiateMultipartUpload(&init);
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_FALSE(started->UploadId.empty());

  CompleteMultipartUploadInput done;
  done.Bucket = bucket_;
  done.Key = init.Key;
  done.UploadId = started->UploadId;
  struct Slice {
    std::int64_t number, offset, size;
  };
  // The tail (size 0: to the end of the file) goes first: completion sorts the parts.
  for (const Slice& s : {Slice{2, 400000, 0}, Slice{1, 100000, 300000}}) {
    UploadPartInput part;
    part.Bucket = bucket_;
    part.Key = init.Key;
    part.UploadId = started->UploadId;
    part.PartNumber = s.number;
    part.SourceFile = file.string();
    part.Offset = s.offset;
    part.PartSize = s.size;
    auto out = client_->UploadPart(&part);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_FALSE(out->ETag.empty());
    done.Parts.push_back({out->PartNumber, out->ETag, {}, 0});
  }
  UploadPartInput last;
  last.Bucket = bucket_;
  last.Key = init.Key;
  last.UploadId = started->UploadId;
  last.PartNumber = 3;
  // The body is longer than PartSize, which is the 26 bytes of tail. If the limit were ignored,
  // the extra text would end up in the object and the size check would fail.
  last.Body = std::make_shared<StringReader>(tail + "and bytes beyond the part size");
  last.PartSize = static_cast<std::int64_t>(tail.size());
  auto out = client_->UploadPart(&last);
  ASSERT_TRUE(out) << out.error().Text();
  // Inserting part 3 in front leaves the list as 3, 2, 1, the reverse of the ascending order S3
  // requires in a completion request.
  done.Parts.insert(done.Parts.begin(), {3, out->ETag, {}, 0});
  ASSERT_EQ(done.Parts.size(), 3u);

  auto fin = client_->CompleteMultipartUpload(&done);
  ASSERT_TRUE(fin) << fin.error().Text();
  EXPECT_EQ(fin->Key, init.Key);
  EXPECT_FALSE(fin->ETag.empty());
  // The first 100000 bytes of the file belong to no part, so the object is 300000 + 300000 + 26 =
  // 600026 bytes.
  const std::string want = data.substr(100000, 300000) + data.substr(400000) + tail;
  const std::string got = Read(init.Key);
  EXPECT_EQ(got.size(), want.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large strings; the sizes are
  // checked on their own above.
  EXPECT_TRUE(got == want);
}

TEST_F(PeripheryS3rverTest, PartsOfOneUploadSentAtOnce) {
  constexpr int kParts = 8;
  constexpr std::int64_t kPartSize = 65536 + 17;
  // Eight parts of 65553 bytes less 100 make 524324 bytes. The last part starts at 458871 and
  // finds only 65453 bytes, so it must stop at the end of the file although PartSize asks for
  // more.
  std::string data(kParts * kPartSize - 100, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  const fs::path file = dir_ / "parallel.bin";
  std::ofstream(file, std::ios::binary) << data;
  InitiateMultipartUploadInput init;
  init.Bucket = bucket_;
  init.Key = "parallel.bin";
  auto started = client_->InitiateMultipartUpload(&init);
  ASSERT_TRUE(started) << started.error().Text();

  // One input shared by every task: each call works on its own copy and descriptor.
  UploadPartInput shared;
  shared.Bucket = bucket_;
  shared.Key = init.Key;
  shared.UploadId = started->UploadId;
  shared.SourceFile = file.string();
  shared.PartSize = kPartSize;
  // The vector has its full size before a task starts and each task writes only its own element,
  // so no lock is needed. It must not be resized while tasks run.
  std::vector<Result<UploadPartOutput>> results(kParts, Fail("not run"));
  {
    // The inner block matters: each jthread joins in its destructor, so every result is written
    // before the code after the block reads it.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kParts; ++i) {
      // The index is captured by value because the loop goes on changing it. The objects captured
      // by reference outlive the block that joins the tasks.
      tasks.emplace_back([&, i] {
        UploadPartInput in = shared;
        in.PartNumber = i + 1;
        in.Offset = i * kPartSize;
        results[i] = client_->UploadPart(&in);
      });
    }
  }
  CompleteMultipartUploadInput done;
  done.Bucket = bucket_;
  done.Key = init.Key;
  done.UploadId = started->UploadId;
  // Parts are listed from 8 down to 1, so this completion too depends on the client's sorting.
  for (int i = kParts - 1; i >= 0; --i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().Text();
    EXPECT_EQ(results[i]->PartNumber, i + 1);
    done.Parts.push_back({results[i]->PartNumber, results[i]->ETag, {}, 0});
  }
  auto fin = client_->CompleteMultipartUpload(&done);
  ASSERT_TRUE(fin) << fin.error().Text();
  const std::string got = Read(init.Key);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(PeripheryS3rverTest, CorsAndWebsiteSetGetDelete) {
  SetBucketCorsInput cors;
  cors.Bucket = bucket_;
  CorsRule rule;
  rule.ID = "r1";
  rule.AllowedOrigin = {"http://a.test"};
  rule.AllowedMethod = {"GET", "PUT"};
  rule.AllowedHeader = {"x-h"};
  rule.MaxAgeSeconds = 60;
  rule.ExposeHeader = {"ETag"};
  cors.CorsRules = {rule};
  auto set = client_->SetBucketCors(&cors);
  ASSERT_TRUE(set) << set.error().Text();
  auto got = client_->GetBucketCors(bucket_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->CorsRules.size(), 1u);
  EXPECT_EQ(got->CorsRules[0].ID, "r1");
  EXPECT_EQ(got->CorsRules[0].AllowedOrigin, rule.AllowedOrigin);
  EXPECT_EQ(got->CorsRules[0].AllowedMethod, rule.AllowedMethod);
  EXPECT_EQ(got->CorsRules[0].AllowedHeader, rule.AllowedHeader);
  EXPECT_EQ(got->CorsRules[0].MaxAgeSeconds, 60);
  EXPECT_EQ(got->CorsRules[0].ExposeHeader, rule.ExposeHeader);
  // A later read must fail with 404, which separates a removed configuration from one that is
  // merely empty.
  ASSERT_TRUE(client_->DeleteBucketCors(bucket_));
  auto gone = client_->GetBucketCors(bucket_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().CodeOr(0), 404) << gone.error().Text();

  SetBucketWebsiteConfigurationInput website;
  website.Bucket = bucket_;
  website.IndexDocument.Suffix = "index.html";
  website.ErrorDocument.Key = "error.html";
  // This call needs no extra header, since the bucket has no website until it succeeds.
  auto setSite = client_->SetBucketWebsiteConfiguration(&website);
  ASSERT_TRUE(setSite) << setSite.error().Text();
  // Once a bucket has a website, s3rver serves a request without any "x-amz-" header or parameter
  // as a website visit; one such header marks the call as an API request.
  const extensionOptions api = {extensionHeaders([](HeaderMap& h, bool) {
    h["x-amz-request-payer"] = {"requester"};
    return Ok();
  })};
  auto site = client_->GetBucketWebsiteConfiguration(bucket_, api);
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_EQ(site->IndexDocument.Suffix, "index.html");
  EXPECT_EQ(site->ErrorDocument.Key, "error.html");
  ASSERT_TRUE(client_->DeleteBucketWebsiteConfiguration(bucket_, api));
  auto noSite = client_->GetBucketWebsiteConfiguration(bucket_, api);
  ASSERT_FALSE(noSite);
  EXPECT_EQ(noSite.error().CodeOr(0), 404) << noSite.error().Text();
}

}  // namespace
}  // namespace taskweave::strix
