// The system's roads through the wrapper against a real s3rver: bucket probe and creation, file
// and in-memory uploads, signed download URLs, downloads into a file and into memory, metadata,
// conditional and ranged reads, listings and deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/common/strix/strix.h"
#include "strix/bucket.h"
#include "strix/object.h"
#include "strix/signed_url.h"
#include "test/support/objstore/s3rver.h"

namespace taskweave::common::strix {
namespace {

namespace sx = ::taskweave::strix;
namespace os = ::taskweave::test::support::objstore;
namespace fs = std::filesystem;

// Each test gets a plain-HTTP client on the shared server, a bucket name of its own that is not
// yet created, and a scratch directory. Tests create the bucket themselves because some first
// check that it is absent.
class StrixS3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::S3rverServer& server = os::SharedS3rver();
    Option o;
    o.AccessKey = os::kS3rverAccessKey;
    o.SecretKey = os::kS3rverSecretKey;
    o.Endpoint = server.Endpoint();
    o.MaxRetryCount = 1;
    o.Timeout = 10;
    auto c = wrapper_.NewStrixClient(o);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::make_unique<sx::StrixClient>(std::move(*c));
    bucket_ = os::TestBucket();
    // The process id and test name keep the directories of tests running side by side apart.
    dir_ = fs::temp_directory_path() /
           ("tw-strix-s3rver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // An ASSERT here leaves only this helper; the failure is recorded, but the calling test runs on.
  void CreateBucket() {
    sx::CreateBucketInput in;
    in.Bucket = bucket_;
    auto r = client_->CreateBucket(&in);
    ASSERT_TRUE(r) << r.error().Text();
  }

  void Put(const std::string& key, const std::string& data) {
    sx::PutObjectInput in;
    in.Bucket = bucket_;
    in.Key = key;
    in.Body = std::make_shared<sx::StringReader>(data);
    auto r = client_->PutObject(&in);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Takes the input by value, so filling in the bucket leaves the caller's copy alone. A refused
  // request and a body that fails midway both come back as the error of the one Result.
  Result<std::string> Read(sx::GetObjectInput in) {
    in.Bucket = bucket_;
    auto out = client_->GetObject(&in);
    if (!out) return Fail(out.error());
    return GetOutputObjectBuffer(*out);
  }

  Wrapper wrapper_;
  std::unique_ptr<sx::StrixClient> client_;
  std::string bucket_;
  fs::path dir_;
};

// Follows one package through its life: probe, bucket creation, upload from a file, download
// through a signed URL, deletion, and a last lookup that must fail.
TEST_F(StrixS3rverTest, PackageStoreRoad) {
  // The bucket probe of a missing bucket is a 404 service error; then the bucket is made.
  auto head = client_->HeadBucket(bucket_);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().CodeOr(0), 404) << head.error().Text();
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after
  // the status may vary.
  EXPECT_EQ(head.error().Text().rfind("strix: service returned error: Status=404 Not Found", 0), 0u)
      << head.error().Text();
  CreateBucket();
  ASSERT_TRUE(client_->HeadBucket(bucket_));

  const fs::path file = dir_ / "package.zip";
  std::string content(200000, '\0');
  // Because 7 is odd, every run of 256 bytes holds each byte value once, zeros and line ends
  // included, so any text conversion on the way would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(file, std::ios::binary) << content;
  sx::PutFileInput put;
  put.Bucket = bucket_;
  put.Key = "pkgs/app.zip";
  // The blanks around the path are deliberate: the upload has to succeed although no file has that
  // exact name.
  put.SourceFile = "  " + file.string() + " ";
  put.ContentLength = static_cast<std::int64_t>(content.size());
  auto putOut = client_->PutFile(&put);
  ASSERT_TRUE(putOut) << putOut.error().Text();
  EXPECT_FALSE(putOut->ETag.empty());

  sx::CreateSignedUrlInput su;
  su.Method = "GET";
  su.Bucket = bucket_;
  su.Key = put.Key;
  su.Expires = 600;
  auto signedUrl = client_->CreateSignedUrl(&su);
  ASSERT_TRUE(signedUrl) << signedUrl.error().Text();
  sx::GetObjectOutput viaUrl;
  Status st =
      client_->doHTTPWithSignedURL("GetObjectWithSignedUrl", "GET", signedUrl->SignedUrl,
                                   signedUrl->ActualSignedRequestHeaders, nullptr, &viaUrl, true);
  ASSERT_TRUE(st) << st.error().Text();
  // Run before the typed fields, such as ContentType below, are looked at, because this output
  // came from the lower-level signed call and not from GetObject.
  sx::ParseGetObjectOutput(viaUrl);
  auto fetched = GetOutputObjectBuffer(viaUrl);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(*fetched, content);
  // The upload set no content type, yet the object comes back with the one that fits the .zip
  // ending.
  EXPECT_EQ(viaUrl.ContentType, "application/zip");

  sx::DeleteObjectInput del;
  del.Bucket = bucket_;
  del.Key = put.Key;
  ASSERT_TRUE(client_->DeleteObject(&del));
  sx::GetObjectMetadataInput meta;
  meta.Bucket = bucket_;
  meta.Key = put.Key;
  auto gone = client_->GetObjectMetadata(&meta);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().CodeOr(0), 404);
}

TEST_F(StrixS3rverTest, StateStoreRoad) {
  sx::ListBucketsInput lb;
  lb.QueryLocation = true;
  auto before = client_->ListBuckets(&lb);
  ASSERT_TRUE(before) << before.error().Text();
  // Shows that the bucket is absent beforehand, so finding it later proves that CreateBucket made
  // it.
  for (const auto& b : before->Buckets) EXPECT_NE(b.Name, bucket_);
  CreateBucket();
  auto after = client_->ListBuckets(&lb);
  ASSERT_TRUE(after) << after.error().Text();
  bool found = false;
  for (const auto& b : after->Buckets) {
    if (b.Name == bucket_) {
      found = true;
      EXPECT_NE(b.CreationDate, sx::TimePoint{});
    }
  }
  EXPECT_TRUE(found);

  // A length of 0 leaves the body unlimited; a positive one sends only that many bytes.
  struct Case {
    const char* key;
    std::shared_ptr<sx::Reader> body;
    std::int64_t length;
    std::string want;
  };
  const std::string ten = "0123456789";
  // The byte case passes an explicit size of 3, since a plain literal would end at its leading
  // zero. The limited case offers ten bytes with length 5 and expects "01234" back.
  std::vector<Case> cases = {
      {"state/text", std::make_shared<sx::StringReader>("{\"a\":1}"), 0, "{\"a\":1}"},
      {"state/bytes", std::make_shared<sx::BytesReader>(std::string("\0\1\2", 3)), 0,
       std::string("\0\1\2", 3)},
      {"state/limited", std::make_shared<sx::BytesReader>(ten), 5, "01234"},
  };
  for (auto& c : cases) {
    sx::PutObjectInput in;
    in.Bucket = bucket_;
    in.Key = c.key;
    in.Body = c.body;
    in.ContentLength = c.length;
    auto r = client_->PutObject(&in);
    ASSERT_TRUE(r) << c.key << ": " << r.error().Text();
    sx::GetObjectInput get;
    get.Key = c.key;
    auto data = Read(get);
    ASSERT_TRUE(data) << c.key << ": " << data.error().Text();
    EXPECT_EQ(*data, c.want) << c.key;
  }

  // Into a file: created private, with missing directories made.
  sx::GetObjectInput get;
  get.Bucket = bucket_;
  get.Key = "state/text";
  auto out = client_->GetObject(&get);
  ASSERT_TRUE(out) << out.error().Text();
  // Neither "a" nor "b" exists yet, so the download has to make two levels of directories.
  const fs::path target = dir_ / "a" / "b" / "state.json";
  Status st = DownloadFileToPath(target.string(), *out);
  ASSERT_TRUE(st) << st.error().Text();
  struct stat fst {};
  ASSERT_EQ(::stat(target.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0700u);
  std::ifstream in(target);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "{\"a\":1}");
}

TEST_F(StrixS3rverTest, MetadataConditionsRangesAndOverrides) {
  CreateBucket();
  sx::PutObjectInput in;
  in.Bucket = bucket_;
  in.Key = "doc.json";
  // The name is padded and capitalised on purpose; it is expected back as "owner", trimmed and in
  // lower case.
  in.Metadata = {{" Owner ", "alice"}};
  in.Body = std::make_shared<sx::StringReader>("abcdefghijklmnopqrstuvwxyz");
  auto put = client_->PutObject(&in);
  ASSERT_TRUE(put) << put.error().Text();
  // PutObject writes the type it chose into the caller's input, here the one matching ".json".
  EXPECT_EQ(in.ContentType, "application/json");

  sx::GetObjectMetadataInput mi;
  mi.Bucket = bucket_;
  mi.Key = "doc.json";
  auto meta = client_->GetObjectMetadata(&mi);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->ContentLength, 26);
  EXPECT_EQ(meta->ContentType, "application/json");
  EXPECT_EQ(meta->Metadata, (std::map<std::string, std::string>{{"owner", "alice"}}));
  // The response headers list the entry under its bare name, with no "meta-" left in front.
  EXPECT_EQ(meta->ResponseHeaders.count("meta-owner"), 0u);
  EXPECT_EQ(meta->ResponseHeaders.count("owner"), 1u);
  EXPECT_EQ(meta->ETag, put->ETag);
  EXPECT_NE(meta->LastModified, sx::TimePoint{});

  sx::GetObjectInput range;
  range.Key = "doc.json";
  // Both ends count from zero and are inclusive: 2 to 5 gives the four letters c, d, e and f.
  range.RangeStart = 2;
  range.RangeEnd = 5;
  auto part = Read(range);
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(*part, "cdef");

  sx::GetObjectInput cond;
  cond.Key = "doc.json";
  // The ETag is still current, so the server answers 304 with no object, and the client reports
  // that as an error, not as an empty success.
  cond.IfNoneMatch = put->ETag;
  auto notModified = Read(cond);
  ASSERT_FALSE(notModified);
  EXPECT_EQ(notModified.error().CodeOr(0), 304) << notModified.error().Text();

  sx::GetObjectInput over;
  // This request bypasses Read, which would set the bucket but return only the data, while the
  // checks below need the output's header fields.
  over.Bucket = bucket_;
  over.Key = "doc.json";
  // Values without reserved characters: s3rver escapes override values in its V2 header
  // canonicalization, which the protocol leaves unescaped.
  over.ResponseContentLanguage = "en";
  over.ResponseCacheControl = "no-cache";
  auto o = client_->GetObject(&over);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->ContentLanguage, "en");
  EXPECT_EQ(o->CacheControl, "no-cache");
  auto body = GetOutputObjectBuffer(*o);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 26u);
}

TEST_F(StrixS3rverTest, ListObjectsWithPrefixDelimiterMarkerAndMaxKeys) {
  CreateBucket();
  // Each object holds its own key as data; only the names matter to the listings.
  for (const char* k : {"a/1", "a/2", "a/3", "b/1", "top"}) Put(k, k);
  struct Case {
    std::string prefix, delimiter, marker;
    std::int64_t maxKeys;
    std::vector<std::string> keys, prefixes;
    bool truncated;
  };
  // A maxKeys of 0 sets no limit of its own. The "/" delimiter folds a/1, a/2 and a/3 into the one
  // prefix "a/", leaving "top" as the only key. The marker is exclusive, so "a/2" starts the
  // listing at "a/3". A limit of 2 returns the first two of five keys and marks the result
  // truncated.
  const std::vector<Case> cases = {
      {"", "", "", 0, {"a/1", "a/2", "a/3", "b/1", "top"}, {}, false},
      {"a/", "", "", 0, {"a/1", "a/2", "a/3"}, {}, false},
      {"", "/", "", 0, {"top"}, {"a/", "b/"}, false},
      {"", "", "a/2", 0, {"a/3", "b/1", "top"}, {}, false},
      {"", "", "", 2, {"a/1", "a/2"}, {}, true},
  };
  for (const auto& c : cases) {
    sx::ListObjectsInput in;
    in.Bucket = bucket_;
    in.Prefix = c.prefix;
    in.Delimiter = c.delimiter;
    in.Marker = c.marker;
    in.MaxKeys = c.maxKeys;
    auto out = client_->ListObjects(&in);
    ASSERT_TRUE(out) << out.error().Text();
    std::vector<std::string> keys;
    for (const auto& content : out->Contents) keys.push_back(content.Key);
    // Comparing whole vectors checks the order of the keys as well as their presence.
    EXPECT_EQ(keys, c.keys) << c.prefix << "|" << c.delimiter << "|" << c.marker << "|"
                            << c.maxKeys;
    EXPECT_EQ(out->CommonPrefixes, c.prefixes);
    EXPECT_EQ(out->IsTruncated, c.truncated);
  }
}

}  // namespace
}  // namespace taskweave::common::strix
