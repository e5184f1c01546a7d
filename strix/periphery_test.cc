// The copy, metadata, ACL, restore, multi-delete, multipart and bucket settings operations
// against the scripted server, for what s3rver does not do: the requests as they arrive, the
// answers as the operations read them, retries of part data and the decoding failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "strix/bucket_config.h"
#include "strix/bucket_settings.h"
#include "strix/client.h"
#include "strix/copy.h"
#include "strix/multipart.h"
#include "strix/object_acl.h"
#include "strix/test_util.h"
#include "test/support/objstore/scripted_fake.h"
#include "test/support/strixfake/scripted_server.h"

namespace taskweave::strix {
namespace {

namespace os = test::support::objstore;
namespace fake = test::support::strixfake;
namespace fs = std::filesystem;

// "PUT /b/k?x=1 HTTP/1.1" -> "PUT /b/k?x=1"
std::string TargetOf(const fake::RawMessage& m) {
  return m.startLine.substr(0, m.startLine.rfind(' '));
}

// Fixture for tests against a scripted server. A test pushes replies before the calls that use
// them, and the server records each request for Last or Requests to inspect. A call with no reply
// pushed still succeeds, as many tests here rely on, so Push is needed only where the content of
// the answer matters.
class PeripheryFakeTest : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop to get a new server with an empty request record. The
  // directory may exist by then, which create_directories accepts. A client made earlier still
  // points at the old server, so Client must be called again afterwards.
  void SetUp() override {
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    dir_ = fs::temp_directory_path() /
           ("tw-strix-periphery-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A path-style V2 client of the fake; the own scheme goes through a proxy pinned to it.
  StrixClient Client(bool own = false, int maxRetryCount = 0) {
    // The sleep between retries is replaced by a function that does nothing, so tests with 503
    // replies do not wait.
    std::vector<configurer> cs = {WithMaxRetryCount(maxRetryCount), [](config& c) {
                                    c.retrySleep = [](std::chrono::nanoseconds) {};
                                  }};
    std::string endpoint = fake_->Endpoint();
    if (own) {
      // The endpoint's host lies under the reserved .test domain and is not expected to resolve.
      // Requests reach the server only through this proxy, which is bound to the port of the
      // current server; the fixture holds it so that it stays up while the client is used.
      auto p = fake::LoopbackProxy::Start(fake_->Port());
      EXPECT_TRUE(p);
      proxy_ = std::move(*p);
      endpoint = "http://strix.example.test";
      // The proxy must be stored in proxy_ before this function runs, because it reads the address
      // through the member.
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

  std::string WriteFile(const std::string& name, const std::string& data) {
    // The stream is a temporary closed at the end of the next statement, so the data is on file
    // before the path is returned.
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  // Needs at least one recorded request, since back() on an empty list is undefined. It returns a
  // copy, so a test can keep it while it sends more requests.
  fake::RawMessage Last() const { return fake_->Requests().back(); }

  std::unique_ptr<os::ScriptedFake> fake_;
  std::unique_ptr<fake::LoopbackProxy> proxy_;
  fs::path dir_;
};

TEST_F(PeripheryFakeTest, CopyObjectSendsTheSourceAndReadsTheResult) {
  StrixClient client = Client();
  CopyObjectInput in;
  in.Bucket = "dst";
  in.Key = "copy.txt";
  // A name made only of blanks counts as empty. The count of zero requests below shows that this
  // check, the one on the source key and the one for a null input all stop the call before
  // anything is sent.
  in.CopySourceBucket = "  ";
  in.CopySourceKey = "dir/a b.txt";
  EXPECT_EQ(client.CopyObject(&in).error().Text(), "Source bucket is empty");
  in.CopySourceBucket = "src";
  in.CopySourceKey = " ";
  EXPECT_EQ(client.CopyObject(&in).error().Text(), "Source key is empty");
  EXPECT_EQ(client.CopyObject(nullptr).error().Text(), "CopyObjectInput is nil");
  EXPECT_EQ(fake_->RequestCount(), 0u);

  in.CopySourceKey = "dir/a b.txt";
  in.CopySourceVersionId = "0042";
  in.SuccessActionRedirect = "http://r.test/";
  fake_->Push(os::FakeReply::Status(200, "OK",
                                    "<CopyObjectResult><LastModified>2021-03-04T05:06:07.000Z"
                                    "</LastModified><ETag>\"e1\"</ETag></CopyObjectResult>")
                  .Header("x-amz-version-id", "v2")
                  .Header("x-amz-copy-source-version-id", "0042")
                  .Header("x-amz-server-side-encryption", "aws:kms"));
  auto out = client.CopyObject(&in);
  ASSERT_TRUE(out) << out.error().Text();
  const auto sent = Last();
  EXPECT_EQ(TargetOf(sent), "PUT /dst/copy.txt");
  EXPECT_EQ(sent.Header("x-amz-copy-source").value_or(""), "src/dir%2Fa+b.txt?versionId=0042");
  EXPECT_EQ(sent.Header("x-amz-meta-success_action_redirect").value_or(""), "http://r.test/");
  EXPECT_EQ(out->ETag, "\"e1\"");
  // 1614834367 is 2021-03-04T05:06:07 UTC in seconds, the time in the reply.
  EXPECT_EQ(out->LastModified, TimePoint(std::chrono::seconds(1614834367)));
  EXPECT_EQ(out->VersionId, "v2");
  EXPECT_EQ(out->CopySourceVersionId, "0042");
  // The aws:kms header must select the KMS type of the SSE result. The cast gives null for another
  // type and also when no SSE header was set.
  ASSERT_NE(dynamic_cast<const SseKmsHeader*>(out->SseHeader.get()), nullptr);
}

TEST_F(PeripheryFakeTest, SetObjectMetadataHeadersAndAnswer) {
  StrixClient client = Client();
  EXPECT_EQ(client.SetObjectMetadata(nullptr).error().Text(), "SetObjectMetadataInput is nil");
  SetObjectMetadataInput in;
  in.Bucket = "b";
  in.Key = "k";
  in.VersionId = "v1";
  in.ContentType = "text/plain";
  // Storage classes are translated under the V2 scheme: COLD goes out as GLACIER, and STANDARD_IA
  // comes back as WARM.
  in.StorageClass = "COLD";
  in.Metadata = {{"owner", "alice"}};
  // The reply carries two storage class headers that disagree. The expected WARM shows that
  // x-amz-x-default-storage-class takes precedence over x-amz-storage-class.
  fake_->Push(os::FakeReply::Status(200, "OK")
                  .Header("x-amz-x-default-storage-class", "STANDARD_IA")
                  .Header("x-amz-storage-class", "COLD")
                  .Header("x-amz-metadata-directive", "REPLACE_NEW")
                  .Header("Content-Type", "text/plain")
                  .Header("x-amz-website-redirect-location", "/w")
                  .Header("x-amz-meta-owner", "alice"));
  auto out = client.SetObjectMetadata(&in);
  ASSERT_TRUE(out) << out.error().Text();
  const auto sent = Last();
  EXPECT_EQ(TargetOf(sent), "PUT /b/k?metadata&versionId=v1");
  // The input sets no directive, so REPLACE_NEW in the request is the client's default.
  EXPECT_EQ(sent.Header("x-amz-metadata-directive").value_or(""), "REPLACE_NEW");
  EXPECT_EQ(sent.Header("x-amz-storage-class").value_or(""), "GLACIER");
  EXPECT_EQ(sent.Header("x-amz-meta-owner").value_or(""), "alice");
  EXPECT_EQ(out->StorageClass, "WARM");
  EXPECT_EQ(out->MetadataDirective, "REPLACE_NEW");
  EXPECT_EQ(out->ContentType, "text/plain");
  EXPECT_EQ(out->WebsiteRedirectLocation, "/w");
  EXPECT_EQ(out->Metadata, (std::map<std::string, std::string>{{"owner", "alice"}}));
}

TEST_F(PeripheryFakeTest, ObjectAclAndRestorePerDialect) {
  for (bool own : {false, true}) {
    // Starts a new server for each dialect, so requests and replies of the first pass cannot reach
    // the second.
    SetUp();
    StrixClient client = Client(own);
    SetObjectAclInput set;
    set.Bucket = "b";
    set.Key = "k";
    set.VersionId = "v1";
    set.ACL = "public-read";
    set.Owner.ID = "o1";
    ASSERT_TRUE(client.SetObjectAcl(&set));
    auto sent = Last();
    // Only the query is compared, because the path differs between dialects: path style includes
    // the bucket, while the own scheme names it in the host.
    EXPECT_EQ(TargetOf(sent).substr(TargetOf(sent).find('?')), "?acl&versionId=v1");
    EXPECT_EQ(sent.Header(own ? "x-strix-acl" : "x-amz-acl").value_or(""), "public-read");
    EXPECT_TRUE(sent.body.empty());
    // A canned ACL travels in a header with an empty body. With it cleared, the owner and grants
    // go into the XML body instead.
    set.ACL.clear();
    Grant g;
    g.Grantee = {"CanonicalUser", "u1", "", ""};
    g.Permission = "READ";
    set.Grants = {g};
    ASSERT_TRUE(client.SetObjectAcl(&set));
    sent = Last();
    // The expected body comes from the same converter the library offers, so this checks that the
    // client passes the right dialect and sends the result unchanged, not the XML layout itself.
    EXPECT_EQ(sent.body, ConvertAclToXml(set, false, own).data);
    EXPECT_FALSE(sent.Header("Content-MD5").has_value());

    // Both dialects read the same XML; only the prefix of the version header changes. VersionId
    // must therefore come from the header, as the body does not hold it.
    fake_->Push(os::FakeReply::Status(200, "OK",
                                      "<AccessControlPolicy><Owner><ID>o1</ID></Owner>"
                                      "<AccessControlList><Grant><Grantee><ID>u1</ID></Grantee>"
                                      "<Permission>READ</Permission></Grant></AccessControlList>"
                                      "</AccessControlPolicy>")
                    .Header(own ? "x-strix-version-id" : "x-amz-version-id", "v1"));
    GetObjectAclInput get;
    get.Bucket = "b";
    get.Key = "k";
    auto acl = client.GetObjectAcl(&get);
    ASSERT_TRUE(acl) << acl.error().Text();
    EXPECT_EQ(acl->Owner.ID, "o1");
    ASSERT_EQ(acl->Grants.size(), 1u);
    EXPECT_EQ(acl->Grants[0].Grantee.ID, "u1");
    EXPECT_EQ(acl->VersionId, "v1");

    RestoreObjectInput restore;
    restore.Bucket = "b";
    restore.Key = "k";
    restore.Days = 2;
    restore.Tier = "Expedited";
    ASSERT_TRUE(client.RestoreObject(&restore));
    sent = Last();
    EXPECT_EQ(sent.startLine.rfind("POST ", 0), 0u);
    // The blank after "?restore" is the one before the HTTP version, so the match also proves that
    // no further parameter follows.
    EXPECT_NE(sent.startLine.find("?restore "), std::string::npos) << sent.startLine;
    // The dialects differ in the element around Tier: RestoreJob for the own scheme,
    // GlacierJobParameters for V2.
    EXPECT_EQ(sent.body, own ? "<RestoreRequest><Days>2</Days><RestoreJob><Tier>Expedited</Tier>"
                               "</RestoreJob></RestoreRequest>"
                             : "<RestoreRequest><Days>2</Days><GlacierJobParameters><Tier>"
                               "Expedited</Tier></GlacierJobParameters></RestoreRequest>");
    EXPECT_EQ(sent.Header("Content-Length").value_or(""), std::to_string(sent.body.size()));
  }
  StrixClient client = Client();
  EXPECT_EQ(client.SetObjectAcl(nullptr).error().Text(), "SetObjectAclInput is nil");
  EXPECT_EQ(client.GetObjectAcl(nullptr).error().Text(), "GetObjectAclInput is nil");
  EXPECT_EQ(client.RestoreObject(nullptr).error().Text(), "RestoreObjectInput is nil");
  RestoreObjectInput noKey;
  noKey.Bucket = "b";
  EXPECT_EQ(client.RestoreObject(&noKey).error().Text(), "Key is empty");
}

TEST_F(PeripheryFakeTest, MultiDeleteAnswersDecodeOnlyUnderUrl) {
  StrixClient client = Client();
  // The two placeholders are filled in by reply below. The deleted key stays fixed as a+b%2Fc, so
  // a test can tell by its decoded or raw form whether decoding took place.
  const std::string answer =
      "<DeleteResult><EncodingType>%s</EncodingType><Deleted><Key>a+b%2Fc</Key>"
      "<DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>d1</DeleteMarkerVersionId>"
      "</Deleted><Error><Key>%KEY%</Key><Code>AccessDenied</Code><Message>no</Message></Error>"
      "</DeleteResult>";
  auto reply = [&](std::string enc, std::string errKey) {
    std::string d = answer;
    d.replace(d.find("%s"), 2, enc);
    d.replace(d.find("%KEY%"), 5, errKey);
    return os::FakeReply::Status(200, "OK", d);
  };
  DeleteObjectsInput in;
  in.Bucket = "b";
  in.EncodingType = "url";
  // The encoding applies to the request as well: a b/c must appear in the body as a+b%2Fc.
  in.Objects = {{"a b/c", ""}, {"x y", "v1"}};
  fake_->Push(reply("url", "x+y"));
  auto out = client.DeleteObjects(&in);
  ASSERT_TRUE(out) << out.error().Text();
  const auto sent = Last();
  EXPECT_EQ(TargetOf(sent), "POST /b?delete");
  EXPECT_EQ(sent.Header("Content-MD5").value_or(""), Base64Md5(sent.body));
  EXPECT_NE(sent.body.find("<Key>a+b%2Fc</Key>"), std::string::npos) << sent.body;
  ASSERT_EQ(out->Deleteds.size(), 1u);
  EXPECT_EQ(out->Deleteds[0].Key, "a b/c");
  EXPECT_TRUE(out->Deleteds[0].DeleteMarker);
  EXPECT_EQ(out->Deleteds[0].DeleteMarkerVersionId, "d1");
  ASSERT_EQ(out->Errors.size(), 1u);
  EXPECT_EQ(out->Errors[0].Key, "x y");
  EXPECT_EQ(out->Errors[0].Code, "AccessDenied");

  // The encoding type is compared with case: "URL" is not "url", so the key must come back exactly
  // as received.
  fake_->Push(reply("URL", "x+y"));
  out = client.DeleteObjects(&in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Deleteds[0].Key, "a+b%2Fc");

  // The capture has to exist before the failing call, since the line it looks for is logged during
  // that call.
  testutil::LogCapture log;
  // The HTTP status is 200, yet one key that cannot be decoded fails the whole call. The error
  // names just the bad escape, %zz, and not the key around it.
  fake_->Push(reply("url", "bad%zz"));
  out = client.DeleteObjects(&in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "invalid URL escape \"%zz\"");
  EXPECT_NE(log.Text().find("[ERROR]: Failed to get DeleteObjectsOutput with error: invalid URL "
                            "escape \"%zz\"."),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(client.DeleteObjects(nullptr).error().Text(), "DeleteObjectsInput is nil");
}

TEST_F(PeripheryFakeTest, AbortListPartsAndListUploads) {
  StrixClient client = Client();
  AbortMultipartUploadInput abort;
  abort.Bucket = "b";
  abort.Key = "k";
  EXPECT_EQ(client.AbortMultipartUpload(&abort).error().Text(), "UploadId is empty");
  abort.UploadId = " ";  // blanks pass the client's check
  ASSERT_TRUE(client.AbortMultipartUpload(&abort));
  // In a query a blank is escaped as +. The path uses %20 instead, as the ListParts request below
  // shows.
  EXPECT_EQ(TargetOf(Last()), "DELETE /b/k?uploadId=+");

  // EncodingType is the last element here, so keys can be decoded only after the whole answer has
  // been read. Key turns from a+b into "a b", whereas UploadId is an opaque token and must stay
  // u%2F.
  fake_->Push(os::FakeReply::Status(
      200, "OK",
      "<ListPartsResult><Bucket>b</Bucket><Key>a+b</Key><UploadId>u%2F</UploadId>"
      "<PartNumberMarker>1</PartNumberMarker><NextPartNumberMarker>3</NextPartNumberMarker>"
      "<MaxParts>2</MaxParts><IsTruncated>true</IsTruncated><StorageClass>STANDARD</StorageClass>"
      "<Initiator><ID>i1</ID><DisplayName>I</DisplayName></Initiator><Owner><ID>o1</ID></Owner>"
      "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag><Size>5</Size>"
      "<LastModified>2021-03-04T05:06:07Z</LastModified></Part><Part><PartNumber>3</PartNumber>"
      "<ETag>\"e3\"</ETag><Size>6</Size></Part><EncodingType>url</EncodingType></"
      "ListPartsResult>"));
  ListPartsInput lp;
  lp.Bucket = "b";
  lp.Key = "a b";
  lp.UploadId = "u1";
  lp.PartNumberMarker = 1;
  auto parts = client.ListParts(&lp);
  ASSERT_TRUE(parts) << parts.error().Text();
  // Parameters are sent in name order, and the maximum number of parts, which the input leaves
  // unset, is not sent.
  EXPECT_EQ(TargetOf(Last()), "GET /b/a%20b?part-number-marker=1&uploadId=u1");
  EXPECT_EQ(parts->Key, "a b");
  EXPECT_EQ(parts->UploadId, "u%2F");
  EXPECT_EQ(parts->NextPartNumberMarker, 3);
  EXPECT_TRUE(parts->IsTruncated);
  EXPECT_EQ(parts->Initiator.DisplayName, "I");
  ASSERT_EQ(parts->Parts.size(), 2u);
  EXPECT_EQ(parts->Parts[0].ETag, "\"e2\"");
  // The second part has no LastModified, which must not make the answer fail.
  EXPECT_EQ(parts->Parts[1].Size, 6);

  // Template whose prefix and next key marker are set per reply. The remaining fields are escaped
  // on purpose, to show which of them are decoded: key marker, delimiter, keys and common prefixes
  // are, while the upload id marker is not.
  const std::string uploads =
      "<ListMultipartUploadsResult><Bucket>b</Bucket><KeyMarker>k%2F</KeyMarker>"
      "<UploadIdMarker>u%2F</UploadIdMarker><NextKeyMarker>%NEXT%</NextKeyMarker>"
      "<Delimiter>%2F</Delimiter><Prefix>%PREFIX%</Prefix><MaxUploads>10</MaxUploads>"
      "<IsTruncated>false</IsTruncated><Upload><Key>a+b</Key><UploadId>u1</UploadId>"
      "<Initiated>2021-03-04T05:06:07Z</Initiated><StorageClass>STANDARD</StorageClass>"
      "<Owner><ID>o1</ID></Owner><Initiator><ID>i1</ID></Initiator></Upload>"
      "<CommonPrefixes><Prefix>d%2F</Prefix></CommonPrefixes>"
      "<EncodingType>url</EncodingType></ListMultipartUploadsResult>";
  auto with = [&](std::string prefix, std::string next) {
    std::string d = uploads;
    d.replace(d.find("%PREFIX%"), 8, prefix);
    d.replace(d.find("%NEXT%"), 6, next);
    return os::FakeReply::Status(200, "OK", d);
  };
  ListMultipartUploadsInput lu;
  lu.Bucket = "b";
  lu.MaxUploads = 10;
  lu.EncodingType = "url";
  fake_->Push(with("p%2F", "n%2F"));
  auto list = client.ListMultipartUploads(&lu);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(TargetOf(Last()), "GET /b?encoding-type=url&max-uploads=10&uploads");
  EXPECT_EQ(list->Delimiter, "/");
  EXPECT_EQ(list->Prefix, "p/");
  EXPECT_EQ(list->KeyMarker, "k/");
  EXPECT_EQ(list->NextKeyMarker, "n/");
  EXPECT_EQ(list->UploadIdMarker, "u%2F");
  EXPECT_EQ(list->CommonPrefixes, std::vector<std::string>{"d/"});
  ASSERT_EQ(list->Uploads.size(), 1u);
  EXPECT_EQ(list->Uploads[0].Key, "a b");
  EXPECT_EQ(list->Uploads[0].Initiator.ID, "i1");
  // Prefix is decoded before NextKeyMarker: its failure is the one reported.
  fake_->Push(with("%zz", "%yy"));
  list = client.ListMultipartUploads(&lu);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "invalid URL escape \"%zz\"");
  // With a prefix that decodes, the bad NextKeyMarker is reached and its own escape is reported.
  fake_->Push(with("p", "%yy"));
  EXPECT_EQ(client.ListMultipartUploads(&lu).error().Text(), "invalid URL escape \"%yy\"");
  EXPECT_EQ(client.ListMultipartUploads(nullptr).error().Text(),
            "ListMultipartUploadsInput is nil");
  EXPECT_EQ(client.ListParts(nullptr).error().Text(), "ListPartsInput is nil");
}

TEST_F(PeripheryFakeTest, CopyPartRangesAndChecks) {
  StrixClient client = Client();
  CopyPartInput in;
  in.Bucket = "b";
  in.Key = "k";
  in.PartNumber = 4;
  in.CopySourceBucket = "src";
  in.CopySourceKey = "a/b";
  // The source is valid here, so the message can come only from the missing upload id. The blank
  // source bucket is tried next, once the id is set.
  EXPECT_EQ(client.CopyPart(&in).error().Text(), "UploadId is empty");
  in.UploadId = "u1";
  in.CopySourceBucket = " ";
  EXPECT_EQ(client.CopyPart(&in).error().Text(), "Source bucket is empty");
  in.CopySourceBucket = "src";
  EXPECT_EQ(fake_->RequestCount(), 0u);
  struct Case {
    std::int64_t start, end;
    std::optional<std::string> range;
  };
  // A range of 0 to 0 counts as not set and sends no range header, so the whole source is copied.
  // Both ends are inclusive: 5 to 9 becomes bytes=5-9, which is five bytes.
  for (const Case& c : {Case{0, 0, std::nullopt}, Case{5, 9, "bytes=5-9"}}) {
    in.CopySourceRangeStart = c.start;
    in.CopySourceRangeEnd = c.end;
    fake_->Push(os::FakeReply::Status(200, "OK",
                                      "<CopyPartResult><LastModified>2021-03-04T05:06:07Z"
                                      "</LastModified><ETag>\"p4\"</ETag></CopyPartResult>"));
    auto out = client.CopyPart(&in);
    ASSERT_TRUE(out) << out.error().Text();
    const auto sent = Last();
    EXPECT_EQ(TargetOf(sent), "PUT /b/k?partNumber=4&uploadId=u1");
    EXPECT_EQ(sent.Header("x-amz-copy-source"), std::optional<std::string>("src/a%2Fb"));
    EXPECT_EQ(sent.Header("x-amz-copy-source-range"), c.range);
    // The reply holds no part number, so the 4 must be carried over from the input.
    EXPECT_EQ(out->PartNumber, 4);
    EXPECT_EQ(out->ETag, "\"p4\"");
    EXPECT_EQ(out->LastModified, TimePoint(std::chrono::seconds(1614834367)));
  }
}

TEST_F(PeripheryFakeTest, UploadPartDataAndRetries) {
  // Each digit equals its own offset, so an expected body shows directly which bytes were read.
  const std::string file = WriteFile("ten.bin", "0123456789");
  struct Case {
    std::string label;
    std::shared_ptr<Reader> body;
    std::string sourceFile;
    std::int64_t offset, partSize;
    int failures;  // 503 replies before the 200
    // This is the body expected in every request of the case, retries included, and not just in
    // the last one.
    std::string want;
    std::size_t requests;
  };
  // Offset 4 with size 0 sends up to the end of the file. Offset 10 equals the file size and sends
  // nothing, while 12 lies beyond it and is ignored, so the whole file goes out. Blanks around the
  // file name are trimmed. Offset 4 with size 3 gives 456, and a string body takes precedence over
  // the file. File slices and string bodies are sent again after a 503; another kind of stream, or
  // no data at all, is sent once.
  const std::vector<Case> cases = {
      {"file from 4", nullptr, file, 4, 0, 0, "456789", 1},
      {"file offset past the end", nullptr, file, 12, 0, 0, "0123456789", 1},
      {"file offset at the end", nullptr, file, 10, 0, 0, "", 1},
      {"file slice retried", nullptr, " " + file + " ", 4, 3, 1, "456", 2},
      {"string body wins, limited", std::make_shared<StringReader>("abcdef"), file, 0, 3, 1, "abc",
       2},
      {"other stream sent once", std::make_shared<BytesReader>("xyz"), "", 0, 0, 1, "xyz", 1},
      {"string body shorter than the part", std::make_shared<StringReader>("ab"), "", 0, 5, 0, "ab",
       1},
      {"no data sent once", nullptr, "", 0, 0, 1, "", 1},
  };
  // Declared outside the loop because the checks after it use the client from the last case. Two
  // retries are allowed and no case scripts more than one 503, so the limit itself is not what
  // ends a case.
  StrixClient client = Client(false, 2);
  for (const Case& c : cases) {
    SetUp();
    // Has to follow SetUp, which replaces the server and with it the port the client connects to.
    client = Client(false, 2);
    // Replies are used in the order they are pushed, so the failures come before the 200. In a
    // case that is sent only once, that 200 stays unused.
    for (int i = 0; i < c.failures; ++i) {
      fake_->Push(os::FakeReply::Status(503, "Service Unavailable"));
    }
    fake_->Push(os::FakeReply::Status(200, "OK").Header("ETag", "\"pe\""));
    UploadPartInput in;
    in.Bucket = "b";
    in.Key = "k";
    in.UploadId = "u1";
    in.PartNumber = 2;
    in.Body = c.body;
    in.SourceFile = c.sourceFile;
    in.Offset = c.offset;
    in.PartSize = c.partSize;
    auto out = client.UploadPart(&in);
    const auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.label;
    for (const auto& r : reqs) {
      EXPECT_EQ(TargetOf(r), "PUT /b/k?partNumber=2&uploadId=u1") << c.label;
      // A retry has to start again at the slice's first byte. A reader left where the first
      // attempt ended would send a shorter or empty second body.
      EXPECT_EQ(r.body, c.want) << c.label;
      // The length must be known up front even when the body is shorter than PartSize: "ab" with a
      // limit of 5 is sent as two bytes, not as chunks.
      EXPECT_FALSE(r.chunked) << c.label;
    }
    // The 200 was reached only if more requests than failures were made. Two requests with one
    // failure end in success; one request with one failure leaves the 503 as the result.
    if (c.requests > static_cast<std::size_t>(c.failures)) {
      ASSERT_TRUE(out) << c.label << ": " << out.error().Text();
      EXPECT_EQ(out->ETag, "\"pe\"") << c.label;
      EXPECT_EQ(out->PartNumber, 2) << c.label;
      if (!c.sourceFile.empty() && c.body == nullptr) {
        EXPECT_EQ(reqs.back().Header("Content-Length"),
                  std::optional<std::string>(std::to_string(c.want.size())))
            << c.label;
      }
    } else {
      ASSERT_FALSE(out) << c.label;
      EXPECT_EQ(out.error().CodeOr(0), 503) << c.label;
    }
    // The caller's record is left as it was.
    EXPECT_EQ(in.Offset, c.offset) << c.label;
    EXPECT_EQ(in.PartSize, c.partSize) << c.label;
    // Compares the pointers: the caller's input must still hold the same reader, and not a wrapper
    // the client made to limit it.
    EXPECT_EQ(in.Body, c.body) << c.label;
  }
  UploadPartInput missing;
  missing.Bucket = "b";
  missing.Key = "k";
  missing.UploadId = "u1";
  missing.SourceFile = (dir_ / "none").string();
  auto st = client.UploadPart(&missing);
  ASSERT_FALSE(st);
  // The system's reason follows the colon and is not compared, so the check does not depend on the
  // platform's wording.
  EXPECT_NE(st.error().Text().find("open " + missing.SourceFile + ": "), std::string::npos);
  EXPECT_EQ(client.UploadPart(nullptr).error().Text(), "UploadPartInput is nil");
}

TEST_F(PeripheryFakeTest, InitiateAndCompleteUploads) {
  StrixClient client = Client();
  InitiateMultipartUploadInput init;
  init.Bucket = "b";
  // The content type is left unset and must be derived from the extension without regard to case,
  // so .ZIP gives application/zip.
  init.Key = "pkg.ZIP";
  init.Metadata = {{"m", "1"}};
  init.EncodingType = "url";
  fake_->Push(os::FakeReply::Status(200, "OK",
                                    "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>pkg.ZIP"
                                    "</Key><UploadId>u1</UploadId><EncodingType>url</EncodingType>"
                                    "</InitiateMultipartUploadResult>"));
  auto started = client.InitiateMultipartUpload(&init);
  ASSERT_TRUE(started) << started.error().Text();
  auto sent = Last();
  EXPECT_EQ(TargetOf(sent), "POST /b/pkg.ZIP?encoding-type=url&uploads");
  EXPECT_EQ(sent.Header("Content-Type").value_or(""), "application/zip");
  EXPECT_EQ(sent.Header("x-amz-meta-m").value_or(""), "1");
  // The derived type is written back into the caller's input, unlike UploadPart, which leaves the
  // checked fields of its input alone.
  EXPECT_EQ(init.ContentType, "application/zip");
  EXPECT_EQ(started->UploadId, "u1");

  CompleteMultipartUploadInput done;
  done.Bucket = "b";
  done.Key = "pkg.ZIP";
  done.UploadId = "u1";
  // The order 3, 1, 2 must reach the server as 1, 2, 3. The checks on done.Parts further down show
  // that the sort happens in the caller's own list.
  done.Parts = {{3, "\"e3\"", {}, 0}, {1, "\"e1\"", {}, 0}, {2, "\"e2\"", {}, 0}};
  fake_->Push(os::FakeReply::Status(200, "OK",
                                    "<CompleteMultipartUploadResult><Location>http://l/</Location>"
                                    "<Bucket>b</Bucket><Key>a+b%zz</Key><ETag>\"all\"</ETag>"
                                    "<EncodingType>url</EncodingType>"
                                    "</CompleteMultipartUploadResult>")
                  .Header("x-amz-version-id", "v7"));
  auto fin = client.CompleteMultipartUpload(&done);
  ASSERT_FALSE(fin);
  // The server has already accepted the completion, and the error arises only when the returned
  // key is decoded. The request can therefore still be inspected below.
  EXPECT_EQ(fin.error().Text(), "invalid URL escape \"%zz\"");
  sent = Last();
  EXPECT_EQ(TargetOf(sent), "POST /b/pkg.ZIP?uploadId=u1");
  EXPECT_EQ(sent.body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part><Part><PartNumber>3"
            "</PartNumber><ETag>\"e3\"</ETag></Part></CompleteMultipartUpload>");
  EXPECT_FALSE(sent.Header("Content-MD5").has_value());
  EXPECT_EQ(done.Parts[0].PartNumber, 1);
  EXPECT_EQ(done.Parts[2].PartNumber, 3);
  // The same input is sent again with a key that decodes, which shows that the failure above came
  // from the answer and that the list, sorted by now, can be reused.
  fake_->Push(os::FakeReply::Status(200, "OK",
                                    "<CompleteMultipartUploadResult><Key>a+b</Key><ETag>\"all\""
                                    "</ETag><EncodingType>url</EncodingType>"
                                    "</CompleteMultipartUploadResult>")
                  .Header("x-amz-version-id", "v7"));
  fin = client.CompleteMultipartUpload(&done);
  ASSERT_TRUE(fin) << fin.error().Text();
  EXPECT_EQ(fin->Key, "a b");
  EXPECT_EQ(fin->VersionId, "v7");
  EXPECT_EQ(fin->ETag, "\"all\"");
  done.UploadId.clear();
  EXPECT_EQ(client.CompleteMultipartUpload(&done).error().Text(), "UploadId is empty");
  EXPECT_EQ(client.InitiateMultipartUpload(nullptr).error().Text(),
            "InitiateMultipartUploadInput is nil");
}

TEST_F(PeripheryFakeTest, VersioningTaggingPaymentAndCors) {
  StrixClient client = Client();
  SetBucketVersioningInput versioning;
  versioning.Bucket = "b";
  versioning.Status = "Enabled";
  ASSERT_TRUE(client.SetBucketVersioning(&versioning));
  auto sent = Last();
  EXPECT_EQ(TargetOf(sent), "PUT /b?versioning");
  EXPECT_EQ(sent.body,
            "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>");
  fake_->Push(os::FakeReply::Status(
      200, "OK", "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>"));
  auto v = client.GetBucketVersioning("b");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Status, "Suspended");

  SetBucketTaggingInput tagging;
  tagging.Bucket = "b";
  // The ampersand must be written as &amp; in the XML and come back as a plain & when read.
  tagging.Tags = {{"k1", "v&1"}, {"k2", "v2"}};
  ASSERT_TRUE(client.SetBucketTagging(&tagging));
  sent = Last();
  EXPECT_EQ(TargetOf(sent), "PUT /b?tagging");
  EXPECT_EQ(sent.body,
            "<Tagging><TagSet><Tag><Key>k1</Key><Value>v&amp;1</Value></Tag><Tag><Key>k2</Key>"
            "<Value>v2</Value></Tag></TagSet></Tagging>");
  EXPECT_EQ(sent.Header("Content-MD5").value_or(""), Base64Md5(sent.body));
  // The request's own body serves as the reply, so writer and reader are checked against each
  // other. Request payment and CORS below use the same method.
  fake_->Push(os::FakeReply::Status(200, "OK", sent.body));
  auto tags = client.GetBucketTagging("b");
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->Tags.size(), 2u);
  EXPECT_EQ(tags->Tags[0].Value, "v&1");
  ASSERT_TRUE(client.DeleteBucketTagging("b"));
  EXPECT_EQ(TargetOf(Last()), "DELETE /b?tagging");

  SetBucketRequestPaymentInput payment;
  payment.Bucket = "b";
  payment.Payer = "Requester";
  ASSERT_TRUE(client.SetBucketRequestPayment(&payment));
  sent = Last();
  EXPECT_EQ(TargetOf(sent), "PUT /b?requestPayment");
  EXPECT_EQ(sent.body,
            "<RequestPaymentConfiguration><Payer>Requester</Payer></RequestPaymentConfiguration>");
  fake_->Push(os::FakeReply::Status(200, "OK", sent.body));
  auto payer = client.GetBucketRequestPayment("b");
  ASSERT_TRUE(payer);
  EXPECT_EQ(payer->Payer, "Requester");
  SetBucketCorsInput cors;
  cors.Bucket = "b";
  CorsRule rule;
  rule.AllowedOrigin = {"*"};
  rule.AllowedMethod = {"GET"};
  rule.MaxAgeSeconds = 9;
  cors.CorsRules = {rule};
  ASSERT_TRUE(client.SetBucketCors(&cors));
  sent = Last();
  EXPECT_EQ(TargetOf(sent), "PUT /b?cors");
  EXPECT_EQ(sent.Header("Content-MD5").value_or(""), Base64Md5(sent.body));
  fake_->Push(os::FakeReply::Status(200, "OK", sent.body));
  auto rules = client.GetBucketCors("b");
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->CorsRules.size(), 1u);
  EXPECT_EQ(rules->CorsRules[0].MaxAgeSeconds, 9);
  for (auto* err : {&client}) {
    EXPECT_EQ(err->SetBucketVersioning(nullptr).error().Text(), "SetBucketVersioningInput is nil");
    EXPECT_EQ(err->SetBucketTagging(nullptr).error().Text(), "SetBucketTaggingInput is nil");
    EXPECT_EQ(err->SetBucketRequestPayment(nullptr).error().Text(),
              "SetBucketRequestPaymentInput is nil");
    // The calls that take a bare bucket name reject one made only of blanks too.
    EXPECT_EQ(err->GetBucketVersioning(" ").error().Text(), "Bucket is empty");
  }
}

TEST_F(PeripheryFakeTest, FetchJobsAndFetchPolicyPerDialect) {
  for (bool own : {false, true}) {
    SetUp();
    StrixClient client = Client(own);
    // The fetch operations use an /v1/ path and mark each request with this header, whose prefix
    // depends on the dialect.
    const std::string marker = own ? "x-strix-oef-marker" : "x-amz-oef-marker";
    // The own scheme's client names the bucket in the host.
    const std::string bucketPath = own ? "" : "/b";
    SetBucketFetchJobInput job;
    job.Bucket = "b";
    job.URL = "http://src.test/a";
    // "Wait" is capitalised here and "KEY" in the next reply, so member names must be matched
    // without regard to case. The request id stands only in the body, which makes the body the
    // source when no header gives one.
    fake_->Push(
        os::FakeReply::Status(200, "OK", "{\"id\":\"j1\",\"Wait\":3,\"request_id\":\"body-id\"}")
            .Header("Content-Type", "application/json"));
    auto set = client.SetBucketFetchJob(&job);
    ASSERT_TRUE(set) << set.error().Text();
    auto sent = Last();
    EXPECT_EQ(TargetOf(sent), "POST " + bucketPath + "/v1/async-fetch/jobs");
    EXPECT_EQ(sent.body, "{\"bucket\":\"b\",\"url\":\"http://src.test/a\"}");
    EXPECT_EQ(sent.Header(marker).value_or(""), "yes");
    EXPECT_EQ(sent.Header("content-type").value_or(""), "application/json");
    EXPECT_EQ(set->ID, "j1");
    EXPECT_EQ(set->Wait, 3);
    EXPECT_EQ(set->RequestId, "body-id");

    GetBucketFetchJobInput query;
    query.Bucket = "b";
    // The blanks are not trimmed from a job id: they reach the path escaped, as %20j1%20.
    query.JobID = " j1 ";
    fake_->Push(os::FakeReply::Status(200, "OK",
                                      "{\"request_id\":\"body-id\",\"status\":\"running\","
                                      "\"job\":{\"url\":\"http://src.test/a\",\"KEY\":\"k\","
                                      "\"ignore_same_key\":true}}")
                    .Header(own ? "x-strix-request-id" : "x-amz-request-id", "header-id"));
    auto got = client.GetBucketFetchJob(&query);
    ASSERT_TRUE(got) << got.error().Text();
    sent = Last();
    EXPECT_EQ(TargetOf(sent), "GET " + bucketPath + "/v1/async-fetch/jobs/%20j1%20");
    EXPECT_EQ(sent.Header(marker).value_or(""), "yes");
    EXPECT_EQ(got->Status, "running");
    EXPECT_EQ(got->Job.URL, "http://src.test/a");
    EXPECT_EQ(got->Job.Key, "k");
    EXPECT_TRUE(got->Job.IgnoreSameKey);
    // Here the header and the body both hold a request id, and the header's must win.
    EXPECT_EQ(got->RequestId, "header-id");

    SetBucketFetchPolicyInput policy;
    policy.Bucket = "b";
    // Agency is empty as well at this point, so the message shows that the status is checked
    // first.
    policy.Status = "   ";
    EXPECT_EQ(client.SetBucketFetchPolicy(&policy).error().Text(), "Fetch policy status is empty");
    policy.Status = "open";
    EXPECT_EQ(client.SetBucketFetchPolicy(&policy).error().Text(), "Fetch policy agency is empty");
    policy.Agency = "ag";
    ASSERT_TRUE(client.SetBucketFetchPolicy(&policy));
    sent = Last();
    EXPECT_EQ(TargetOf(sent), "PUT " + bucketPath + "/v1/extension_policy");
    // "Bucket" is capitalised inside the fetch object, while the job request above writes
    // "bucket". The names are part of the format and must stay as they are.
    EXPECT_EQ(sent.body, "{\"fetch\":{\"Bucket\":\"b\",\"status\":\"open\",\"agency\":\"ag\"}}");
    EXPECT_EQ(sent.Header(marker).value_or(""), "yes");
    fake_->Push(os::FakeReply::Status(
        200, "OK", "{\"fetch\":{\"status\":\"open\",\"agency\":\"ag\"},\"request_id\":\"r9\"}"));
    GetBucketFetchPolicyInput get;
    get.Bucket = "b";
    auto fp = client.GetBucketFetchPolicy(&get);
    ASSERT_TRUE(fp) << fp.error().Text();
    EXPECT_EQ(fp->FetchResponse.Status, "open");
    EXPECT_EQ(fp->FetchResponse.Agency, "ag");
    EXPECT_EQ(fp->RequestId, "r9");
    DeleteBucketFetchPolicyInput del;
    del.Bucket = "b";
    ASSERT_TRUE(client.DeleteBucketFetchPolicy(&del));
    EXPECT_EQ(TargetOf(Last()), "DELETE " + bucketPath + "/v1/extension_policy");
    EXPECT_EQ(Last().Header(marker).value_or(""), "yes");
    del.Bucket = " ";
    EXPECT_EQ(client.DeleteBucketFetchPolicy(&del).error().Text(), "Bucket is empty");
  }
  // The new server has an empty record, so the count of zero at the end covers each rejected call
  // from here on.
  SetUp();
  StrixClient client = Client();
  SetBucketFetchJobInput blank;
  blank.Bucket = "b";
  blank.URL = "  ";
  EXPECT_EQ(client.SetBucketFetchJob(&blank).error().Text(), "URL is empty");
  blank.URL = "http://u";
  blank.Bucket = "";
  EXPECT_EQ(client.SetBucketFetchJob(&blank).error().Text(), "Bucket is empty");
  GetBucketFetchJobInput noJob;
  noJob.Bucket = "b";
  EXPECT_EQ(client.GetBucketFetchJob(&noJob).error().Text(), "JobID is empty");
  EXPECT_EQ(client.GetBucketFetchJob(nullptr).error().Text(), "GetBucketFetchJobInput is nil");
  EXPECT_EQ(client.SetBucketFetchPolicy(nullptr).error().Text(),
            "SetBucketFetchPolicyInput is nil");
  EXPECT_EQ(client.GetBucketFetchPolicy(nullptr).error().Text(),
            "GetBucketFetchPolicyInput is nil");
  EXPECT_EQ(client.DeleteBucketFetchPolicy(nullptr).error().Text(),
            "DeleteBucketFetchPolicyInput is nil");
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(PeripheryFakeTest, PolicyTextPassesBothWaysUntouched) {
  StrixClient client = Client();
  SetBucketPolicyInput set;
  set.Bucket = "b";
  // The text is neither valid JSON nor valid XML, so it arrives unchanged only if the client
  // neither parses nor escapes it.
  set.Policy = "{not json & <raw>";
  ASSERT_TRUE(client.SetBucketPolicy(&set));
  EXPECT_EQ(TargetOf(Last()), "PUT /b?policy");
  EXPECT_EQ(Last().body, set.Policy);
  // The document has a member called "body" and is sent as JSON, yet the result must be the whole
  // text and not the value "inner".
  const std::string doc = "{\"body\":\"inner\", \"Statement\":[]}";
  fake_->Push(os::FakeReply::Status(200, "OK", doc).Header("Content-Type", "application/json"));
  auto got = client.GetBucketPolicy("b");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Policy, doc);
  // An empty answer is a valid result and gives an empty policy, not an error.
  fake_->Push(os::FakeReply::Status(200, "OK"));
  got = client.GetBucketPolicy("b");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Policy, "");
  ASSERT_TRUE(client.DeleteBucketPolicy("b"));
  EXPECT_EQ(TargetOf(Last()), "DELETE /b?policy");
  EXPECT_EQ(client.SetBucketPolicy(nullptr).error().Text(), "SetBucketPolicy is nil");
}

TEST_F(PeripheryFakeTest, LifecycleLoggingAndNotificationRoundTrips) {
  for (bool own : {false, true}) {
    SetUp();
    StrixClient client = Client(own);
    // The own scheme names the bucket in the host, so the path is just "/"; path style gives "/b".
    const std::string bucketRoot = own ? "/" : "/b";
    SetBucketLifecycleConfigurationInput lifecycle;
    lifecycle.Bucket = "b";
    LifecycleRule rule;
    rule.ID = "r1";
    rule.Prefix = "logs/";
    rule.Status = "Enabled";
    rule.Transitions = {{TimePoint{}, 30, "COLD"}};
    rule.Expiration.Days = 365;
    lifecycle.LifecycleRules = {rule};
    ASSERT_TRUE(client.SetBucketLifecycleConfiguration(&lifecycle));
    auto sent = Last();
    EXPECT_EQ(TargetOf(sent), "PUT " + bucketRoot + "?lifecycle");
    EXPECT_EQ(sent.Header("Content-MD5").value_or(""), Base64Md5(sent.body));
    // Storage classes are translated for V2 only: COLD becomes GLACIER there and stays COLD in the
    // own scheme.
    EXPECT_NE(sent.body.find(own ? "<StorageClass>COLD<" : "<StorageClass>GLACIER<"),
              std::string::npos);
    fake_->Push(os::FakeReply::Status(
        200, "OK",
        "<LifecycleConfiguration><Rule><ID>r1</ID><Prefix>logs/</Prefix><Status>Enabled</Status>"
        "<Transition><Date>2024-03-03T00:00:00Z</Date><StorageClass>GLACIER</StorageClass>"
        "</Transition><Expiration><Days>365</Days></Expiration><NoncurrentVersionExpiration>"
        "<NoncurrentDays>4</NoncurrentDays></NoncurrentVersionExpiration></Rule>"
        "</LifecycleConfiguration>"));
    auto lc = client.GetBucketLifecycleConfiguration("b");
    ASSERT_TRUE(lc) << lc.error().Text();
    ASSERT_EQ(lc->LifecycleRules.size(), 1u);
    const LifecycleRule& r = lc->LifecycleRules[0];
    ASSERT_EQ(r.Transitions.size(), 1u);
    // Reading does not translate back: both dialects return GLACIER just as the reply has it.
    EXPECT_EQ(r.Transitions[0].StorageClass, "GLACIER");
    EXPECT_EQ(r.Transitions[0].Date,
              TimePoint(std::chrono::sys_days(std::chrono::year{2024} / 3 / 3)));
    EXPECT_EQ(r.Expiration.Days, 365);
    EXPECT_EQ(r.NoncurrentVersionExpiration.NoncurrentDays, 4);
    ASSERT_TRUE(client.DeleteBucketLifecycleConfiguration("b"));
    EXPECT_EQ(TargetOf(Last()), "DELETE " + bucketRoot + "?lifecycle");

    SetBucketLoggingConfigurationInput logging;
    logging.Bucket = "b";
    logging.Agency = "ag";
    logging.TargetBucket = "logs";
    ASSERT_TRUE(client.SetBucketLoggingConfiguration(&logging));
    sent = Last();
    EXPECT_EQ(TargetOf(sent), "PUT " + bucketRoot + "?logging");
    EXPECT_EQ(sent.body, ConvertLoggingStatusToXml(logging, false, own).data);
    // The grantee's type comes from the xsi:type attribute and not from an element. The reply also
    // holds a Canned element next to the URI, and the URI must still be read in both dialects.
    fake_->Push(os::FakeReply::Status(
        200, "OK",
        "<BucketLoggingStatus><Agency>ag</Agency><LoggingEnabled><TargetBucket>logs"
        "</TargetBucket><TargetPrefix>p/</TargetPrefix><TargetGrants><Grant><Grantee "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\">"
        "<URI>http://g/AllUsers</URI><Canned>Everyone</Canned></Grantee><Permission>READ"
        "</Permission></Grant></TargetGrants></LoggingEnabled></BucketLoggingStatus>"));
    auto lg = client.GetBucketLoggingConfiguration("b");
    ASSERT_TRUE(lg) << lg.error().Text();
    EXPECT_EQ(lg->Agency, "ag");
    EXPECT_EQ(lg->TargetBucket, "logs");
    EXPECT_EQ(lg->TargetPrefix, "p/");
    ASSERT_EQ(lg->TargetGrants.size(), 1u);
    EXPECT_EQ(lg->TargetGrants[0].Grantee.Type, "Group");
    EXPECT_EQ(lg->TargetGrants[0].Grantee.URI, "http://g/AllUsers");

    SetBucketNotificationInput notification;
    notification.Bucket = "b";
    TopicConfiguration topic;
    topic.Topic = "urn:t";
    topic.Events = {"ObjectCreated:Put"};
    notification.TopicConfigurations = {topic};
    ASSERT_TRUE(client.SetBucketNotification(&notification));
    sent = Last();
    EXPECT_EQ(TargetOf(sent), "PUT " + bucketRoot + "?notification");
    EXPECT_EQ(sent.body, ConvertNotificationToXml(notification, false, own).data);
    // One reply serves both dialects. It has filter rules under S3Key and under Object, of which
    // each dialect must take just one, and events with and without the s3: prefix.
    fake_->Push(
        os::FakeReply::Status(
            200, "OK",
            "<NotificationConfiguration><TopicConfiguration><Id>i1</Id><Topic>urn:t</Topic>"
            "<Event>s3:ObjectRemoved:Delete</Event><Event>ObjectRemoved:Delete</Event>"
            "<Event>s3:Other</Event><Filter><S3Key><FilterRule><Name>prefix</Name><Value>a</Value>"
            "</FilterRule></S3Key><Object><FilterRule><Name>suffix</Name></FilterRule></Object>"
            "</Filter></TopicConfiguration></NotificationConfiguration>")
            .Header(own ? "x-strix-request-id" : "x-amz-request-id", "rq"));
    auto nt = client.GetBucketNotification("b");
    ASSERT_TRUE(nt) << nt.error().Text();
    EXPECT_EQ(nt->RequestId, "rq");
    ASSERT_EQ(nt->TopicConfigurations.size(), 1u);
    const TopicConfiguration& t = nt->TopicConfigurations[0];
    EXPECT_EQ(t.ID, "i1");
    EXPECT_EQ(t.Topic, "urn:t");
    ASSERT_EQ(t.FilterRules.size(), 1u);
    if (own) {
      // Events stay as received; the rules are those under "Object".
      EXPECT_EQ(t.Events, (std::vector<std::string>{"s3:ObjectRemoved:Delete",
                                                    "ObjectRemoved:Delete", "s3:Other"}));
      EXPECT_EQ(t.FilterRules[0].Name, "suffix");
    } else {
      // V2 strips the s3: prefix, so the first two events become equal. The unknown s3:Other turns
      // into an empty string and keeps its place, which leaves the list three long.
      EXPECT_EQ(t.Events,
                (std::vector<std::string>{"ObjectRemoved:Delete", "ObjectRemoved:Delete", ""}));
      EXPECT_EQ(t.FilterRules[0].Name, "prefix");
      EXPECT_EQ(t.FilterRules[0].Value, "a");
    }
  }
  // The null checks return before a request is sent, so the server left over from the last pass is
  // enough.
  StrixClient client = Client();
  EXPECT_EQ(client.SetBucketLifecycleConfiguration(nullptr).error().Text(),
            "SetBucketLifecycleConfigurationInput is nil");
  EXPECT_EQ(client.SetBucketLoggingConfiguration(nullptr).error().Text(),
            "SetBucketLoggingConfigurationInput is nil");
  EXPECT_EQ(client.SetBucketNotification(nullptr).error().Text(),
            "SetBucketNotificationInput is nil");
  EXPECT_EQ(client.SetBucketWebsiteConfiguration(nullptr).error().Text(),
            "SetBucketWebsiteConfigurationInput is nil");
  EXPECT_EQ(client.SetBucketCors(nullptr).error().Text(), "SetBucketCorsInput is nil");
}

TEST_F(PeripheryFakeTest, JsonAndXmlErrorBodies) {
  StrixClient client = Client();
  struct Case {
    os::FakeReply reply;
    std::string text;
  };
  // The operation reads JSON answers, yet an error may arrive as JSON or as XML. Both must end in
  // the same form of text, with status line, code, message and request id, although the member
  // names differ between request_id and RequestId.
  const std::vector<Case> cases = {
      {os::FakeReply::Status(403, "Forbidden",
                             "{\"code\":\"AccessDenied\",\"message\":\"no\",\"request_id\":\"r1\"}")
           .Header("Content-Type", "application/json"),
       "strix: service returned error: Status=403 Forbidden, Code=AccessDenied, Message=no, "
       "RequestId=r1"},
      {os::FakeReply::Status(404, "Not Found",
                             "<Error><Code>NoSuchKey</Code><Message>gone</Message>"
                             "<RequestId>r2</RequestId></Error>")
           .Header("Content-Type", "application/xml"),
       "strix: service returned error: Status=404 Not Found, Code=NoSuchKey, Message=gone, "
       "RequestId=r2"},
  };
  for (const Case& c : cases) {
    fake_->Push(c.reply);
    GetBucketFetchJobInput in;
    in.Bucket = "b";
    in.JobID = "j";
    auto out = client.GetBucketFetchJob(&in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.text);
    // The status must also be available as a number, apart from the text, as callers here use it
    // to recognise a 404.
    EXPECT_EQ(out.error().CodeOr(0), c.reply.status);
  }
}

}  // namespace
}  // namespace taskweave::strix
