// Operation records: the requests they build per dialect and the answers they read, checked on
// the builders directly and, where the reply matters, through a scripted server.
#include <gtest/gtest.h>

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

std::string H(const Serialized& s, const std::string& name) {
  auto v = HeaderGet(s.headers, name);
  return v ? std::string(*v) : std::string("<none>");
}

// Runs setSseHeader over a table of records and compares the whole header map, so an unexpected
// extra header fails a case just as a missing one does.
TEST(EncryptionHeadersTest, RequestHeadersPerRecordAndDialect) {
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
  // The expected digest is over the 32 decoded key bytes, not over the Base64 text that travels in
  // the key header.
  const std::string keyMd5 = Base64Md5("0123456789abcdef0123456789abcdef");
  struct Case {
    SseHeaderPtr sse;
    // When true, a KMS record yields no headers while a customer key is still written.
    bool sseCOnly;
    // Selects the own dialect: the x-strix- prefix, the value "kms" in place of "aws:kms", and a
    // key-id header name without "aws-".
    bool own;
    HeaderMap want;
  };
  // An empty first constructor argument leaves the algorithm to its default, "AES256" for customer
  // keys and the dialect's KMS name otherwise. A customer key that is not valid Base64 is still
  // sent as given, with an empty MD5 value. A null record writes nothing.
  const std::vector<Case> cases = {
      {std::make_shared<SseKmsHeader>(),
       false,
       false,
       {{"x-amz-server-side-encryption", {"aws:kms"}}}},
      {std::make_shared<SseKmsHeader>(),
       false,
       true,
       {{"x-strix-server-side-encryption", {"kms"}}}},
      {std::make_shared<SseKmsHeader>("", "kid"),
       false,
       false,
       {{"x-amz-server-side-encryption", {"aws:kms"}},
        {"x-amz-server-side-encryption-aws-kms-key-id", {"kid"}}}},
      {std::make_shared<SseKmsHeader>("", "kid"),
       false,
       true,
       {{"x-strix-server-side-encryption", {"kms"}},
        {"x-strix-server-side-encryption-kms-key-id", {"kid"}}}},
      {std::make_shared<SseKmsHeader>("", "kid"), true, false, {}},
      {std::make_shared<SseCHeader>("", key),
       true,
       false,
       {{"x-amz-server-side-encryption-customer-algorithm", {"AES256"}},
        {"x-amz-server-side-encryption-customer-key", {key}},
        {"x-amz-server-side-encryption-customer-key-MD5", {keyMd5}}}},
      {std::make_shared<SseCHeader>("", "not base64!"),
       false,
       true,
       {{"x-strix-server-side-encryption-customer-algorithm", {"AES256"}},
        {"x-strix-server-side-encryption-customer-key", {"not base64!"}},
        {"x-strix-server-side-encryption-customer-key-MD5", {""}}}},
      {nullptr, false, false, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    HeaderMap h;
    setSseHeader(h, cases[i].sse.get(), cases[i].sseCOnly, cases[i].own);
    EXPECT_EQ(h, cases[i].want) << "case " << i;
  }
  // Reads send only a customer key.
  GetObjectMetadataInput read;
  read.SseHeader = std::make_shared<SseKmsHeader>("", "kid");
  EXPECT_TRUE(read.trans(false)->headers.empty());
}

// Answers pass through cleanHeaderPrefix first, which is why parseSseHeader can read both dialects
// with one set of names.
TEST(EncryptionHeadersTest, AnswersReadBack) {
  // When a reply carries customer-key and KMS headers together, the customer-key record is the one
  // returned.
  auto both = parseSseHeader(
      cleanHeaderPrefix({{"X-Amz-Server-Side-Encryption-Customer-Algorithm", {"AES256"}},
                         {"X-Amz-Server-Side-Encryption-Customer-Key-Md5", {"md5"}},
                         {"X-Amz-Server-Side-Encryption", {"aws:kms"}}}));
  auto* c = dynamic_cast<const SseCHeader*>(both.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Encryption, "AES256");
  EXPECT_EQ(c->KeyMD5, "md5");
  auto own =
      parseSseHeader(cleanHeaderPrefix({{"X-Strix-Server-Side-Encryption", {"kms"}},
                                        {"X-Strix-Server-Side-Encryption-Kms-Key-Id", {"k1"}}}));
  auto* k = dynamic_cast<const SseKmsHeader*>(own.get());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Encryption, "kms");
  EXPECT_EQ(k->Key, "k1");
  // With no encryption headers the result is null, so callers must test the pointer before using
  // it.
  EXPECT_EQ(parseSseHeader({}), nullptr);
}

TEST(ObjectReadsTest, GetRequestAndMetadataAnswer) {
  GetObjectInput in;
  in.RangeStart = 0;
  in.RangeEnd = 99;
  // 1614834367 is 18690 days and 18367 seconds after the epoch; 18367 seconds are 5 h 6 min 7 s,
  // which gives the date expected in the header below.
  in.IfModifiedSince = TimePoint(std::chrono::seconds(1614834367));  // 2021-03-04 05:06:07
  in.VersionId = "v1";
  in.ResponseContentType = "text/plain";
  auto s = in.trans(false);
  ASSERT_TRUE(s);
  // Both ends are inclusive, so 0 to 99 asks for 100 bytes.
  EXPECT_EQ(H(*s, "Range"), "bytes=0-99");
  EXPECT_EQ(H(*s, "If-Modified-Since"), "Thu, 04 Mar 2021 05:06:07 GMT");
  // IfUnmodifiedSince was left at the epoch, which counts as unset and must not be sent as a 1970
  // date.
  EXPECT_EQ(H(*s, "If-Unmodified-Since"), "<none>");
  EXPECT_EQ(s->params, (ParamMap{{"response-content-type", "text/plain"}, {"versionId", "v1"}}));
  // Each pair breaks one condition for sending a range: 5-5 and the default 0-0 have no end above
  // the start, and -1 to 9 has a negative start.
  for (auto [start, end] : {std::pair{5, 5}, std::pair{0, 0}, std::pair{-1, 9}}) {
    GetObjectInput r;
    r.RangeStart = start;
    r.RangeEnd = end;
    EXPECT_EQ(H(*r.trans(false), "Range"), "<none>") << start << "-" << end;
  }

  GetObjectOutput out;
  // The metadata entry named Content-Type is there to collide with the real header once the
  // "meta-" prefix is removed, and Content-Length is deliberately not a number.
  out.ResponseHeaders = cleanHeaderPrefix({{"X-Amz-Meta-Owner", {"alice"}},
                                           {"X-Amz-Meta-Content-Type", {"a"}},
                                           {"Content-Type", {"text/real"}},
                                           {"Content-Length", {"abc"}},
                                           {"Access-Control-Max-Age", {"3600"}},
                                           {"X-Amz-Storage-Class", {"STANDARD_IA"}},
                                           {"X-Amz-Delete-Marker", {"True"}},
                                           {"Last-Modified", {"Thu, 04 Mar 2021 05:06:07 GMT"}}});
  ParseGetObjectOutput(out);
  EXPECT_EQ(out.Metadata,
            (std::map<std::string, std::string>{{"owner", "alice"}, {"content-type", "a"}}));
  // The renamed metadata header has replaced the real content type in ResponseHeaders. ContentType
  // below still holds "text/real", so the typed fields have to be read before the metadata headers
  // are moved.
  EXPECT_EQ(out.ResponseHeaders.at("content-type"), std::vector<std::string>{"a"});
  EXPECT_EQ(out.ResponseHeaders.count("meta-owner"), 0u);
  EXPECT_EQ(out.ContentType, "text/real");
  // A length that does not parse leaves 0 and does not make the reading fail.
  EXPECT_EQ(out.ContentLength, 0);
  EXPECT_EQ(out.MaxAgeSeconds, 3600);
  EXPECT_EQ(out.StorageClass, "WARM");
  EXPECT_FALSE(out.DeleteMarker);
  EXPECT_EQ(out.LastModified, TimePoint(std::chrono::seconds(1614834367)));
  // S3 names are mapped to the own names (STANDARD_IA to WARM, GLACIER to COLD) and own names pass
  // unchanged. Matching is case-sensitive: "standard" is unknown and gives an empty class.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"STANDARD", "STANDARD"},
                                                                          {"GLACIER", "COLD"},
                                                                          {"COLD", "COLD"},
                                                                          {"standard", ""},
                                                                          {"WARM", "WARM"}}) {
    EXPECT_EQ(ParseStringToStorageClassType(in), want) << in;
  }
}

TEST(AclDocumentTest, DocumentsPerDialect) {
  AccessControlPolicy empty;
  // The owner's ID element is written even when it is empty, while an empty display name is left
  // out.
  EXPECT_EQ(convertBucketACLToXML(empty, false, false).data,
            "<AccessControlPolicy><Owner><ID></ID></Owner><AccessControlList>"
            "</AccessControlList></AccessControlPolicy>");
  AccessControlPolicy p;
  p.Owner = {"o<1>", "Tom & Jerry"};
  // The policy-level flag shows up only in the own dialect's object document further down; the
  // bucket documents do not carry it.
  p.Delivered = "true";
  Grant user;
  // The fields are, in order, type, ID, display name and URI; a group is identified by its URI and
  // leaves the two middle ones empty.
  user.Grantee = {"CanonicalUser", "u&1", "User", ""};
  user.Permission = "READ<";
  Grant all;
  all.Grantee = {"Group", "", "", "AllUsers"};
  all.Permission = "READ";
  Grant auth;
  auth.Grantee = {"Group", "", "", "AuthenticatedUsers"};
  auth.Permission = "WRITE";
  Grant log;
  // LogDelivery expands under "groups/s3/", whereas AllUsers and AuthenticatedUsers expand under
  // "groups/global/". The type text is copied into xsi:type in the caller's spelling.
  log.Grantee = {"canonicaluser", "", "", "LogDelivery"};
  log.Permission = "WRITE";
  Grant full;
  // A URI that is not one of the short group names is written without any prefix.
  full.Grantee = {"Group", "", "", "http://example.test/g<1>"};
  full.Permission = "READ";
  p.Grants = {user, all, auth, log, full};
  const std::string xsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  EXPECT_EQ(
      convertBucketACLToXML(p, false, false).data,
      "<AccessControlPolicy><Owner><ID>o&lt;1&gt;</ID><DisplayName>Tom &amp; Jerry</DisplayName>"
      "</Owner><AccessControlList>"
      "<Grant><Grantee xsi:type=\"CanonicalUser\" " +
          xsi +
          "><ID>u&amp;1</ID>"
          "<DisplayName>User</DisplayName></Grantee><Permission>READ<</Permission></Grant>"
          "<Grant><Grantee xsi:type=\"Group\" " +
          xsi +
          "><URI>http://acs.amazonaws.com/groups/global/"
          "AllUsers</URI></Grantee><Permission>READ</Permission></Grant>"
          "<Grant><Grantee xsi:type=\"Group\" " +
          xsi +
          "><URI>http://acs.amazonaws.com/groups/global/"
          "AuthenticatedUsers</URI></Grantee><Permission>WRITE</Permission></Grant>"
          "<Grant><Grantee xsi:type=\"canonicaluser\" " +
          xsi +
          "><URI>http://acs.amazonaws.com/"
          "groups/s3/LogDelivery</URI></Grantee><Permission>WRITE</Permission></Grant>"
          "<Grant><Grantee xsi:type=\"Group\" " +
          xsi +
          "><URI>http://example.test/g<1></URI>"
          "</Grantee><Permission>READ</Permission></Grant>"
          "</AccessControlList></AccessControlPolicy>");
  // The own dialect can express only an ID or the canned name Everyone, which stands for AllUsers.
  // Of the five grants just the first two remain, the owner's display name is dropped, and each
  // grant carries its own Delivered flag.
  EXPECT_EQ(convertBucketACLToXML(p, false, true).data,
            "<AccessControlPolicy><Owner><ID>o&lt;1&gt;</ID></Owner><AccessControlList>"
            "<Grant><Grantee><ID>u&amp;1</ID></Grantee><Permission>READ<</Permission>"
            "<Delivered>false</Delivered></Grant>"
            "<Grant><Grantee><Canned>Everyone</Canned></Grantee><Permission>READ</Permission>"
            "<Delivered>false</Delivered></Grant>"
            "</AccessControlList></AccessControlPolicy>");
  // For an object, Delivered moves from the single grants to one element after the owner. The
  // second argument asks for the MD5, which is compared below.
  const auto object = ConvertAclToXml(p, true, true);
  EXPECT_EQ(object.data,
            "<AccessControlPolicy><Owner><ID>o&lt;1&gt;</ID></Owner><Delivered>true</Delivered>"
            "<AccessControlList><Grant><Grantee><ID>u&amp;1</ID></Grantee>"
            "<Permission>READ<</Permission></Grant><Grant><Grantee><Canned>Everyone</Canned>"
            "</Grantee><Permission>READ</Permission></Grant></AccessControlList>"
            "</AccessControlPolicy>");
  EXPECT_EQ(object.md5, Base64Md5(object.data));
}

TEST(BucketRequestTest, BuildersPerDialect) {
  CreateBucketInput only;
  only.Bucket = "b";
  // A location of blanks counts as none after trimming, so the request has no body at all rather
  // than an empty configuration.
  only.Location = "   ";
  auto s = only.trans(false);
  EXPECT_TRUE(s->headers.empty());
  EXPECT_EQ(s->data.kind, BodyData::Kind::kNone);

  CreateBucketInput full;
  // The class is given by its own name. The S3 scheme translates it to STANDARD_IA and uses
  // another header name; the own scheme sends WARM as it is.
  full.StorageClass = "WARM";
  full.GrantReadId = "r";
  // This extension has no S3 counterpart, so its header keeps the x-strix- prefix even in the S3
  // scheme; the same holds for the file interface header.
  full.GrantReadDeliveredId = "d";
  full.IsFSFileInterface = true;
  full.Location = " region-1 ";
  auto s3 = full.trans(false);
  EXPECT_EQ(H(*s3, "x-default-storage-class"), "STANDARD_IA");
  EXPECT_EQ(H(*s3, "x-amz-grant-read"), "r");
  EXPECT_EQ(H(*s3, "x-strix-grant-read-delivered"), "d");
  EXPECT_EQ(H(*s3, "x-strix-fs-file-interface"), "Enabled");
  EXPECT_EQ(s3->data.bytes,
            "<CreateBucketConfiguration><LocationConstraint>region-1</LocationConstraint>"
            "</CreateBucketConfiguration>");
  auto own = full.trans(true);
  EXPECT_EQ(H(*own, "x-strix-storage-class"), "WARM");
  EXPECT_EQ(H(*own, "x-strix-grant-read"), "r");
  EXPECT_EQ(own->data.bytes,
            "<CreateBucketConfiguration><Location>region-1</Location></CreateBucketConfiguration>");

  struct Policy {
    std::string in;
    bool own;
    std::string param;
    std::string body;
  };
  // The setter expects own class names. COLD becomes GLACIER for S3 and stays COLD in the own
  // scheme, while GLACIER is not a name it knows and falls back to STANDARD in both. The query
  // parameter and the root element change with the dialect too.
  for (const auto& c : std::vector<Policy>{
           {"GLACIER", false, "storagePolicy",
            "<StoragePolicy><DefaultStorageClass>STANDARD</DefaultStorageClass></StoragePolicy>"},
           {"COLD", false, "storagePolicy",
            "<StoragePolicy><DefaultStorageClass>GLACIER</DefaultStorageClass></StoragePolicy>"},
           {"GLACIER", true, "storageClass", "<StorageClass>STANDARD</StorageClass>"},
           {"COLD", true, "storageClass", "<StorageClass>COLD</StorageClass>"}}) {
    SetBucketStoragePolicyInput in;
    in.StorageClass = c.in;
    auto r = in.trans(c.own);
    EXPECT_EQ(r->params, (ParamMap{{c.param, ""}})) << c.in;
    EXPECT_EQ(r->data.bytes, c.body) << c.in;
  }
  SetBucketQuotaInput quota;
  quota.Quota = 1024;
  auto q = quota.trans(false);
  EXPECT_EQ(q->params, (ParamMap{{"quota", ""}}));
  EXPECT_EQ(q->data.bytes, "<Quota><StorageQuota>1024</StorageQuota></Quota>");

  // A negative MaxKeys and a blank Origin are left out, but Prefix keeps its spaces, since blanks
  // can be part of an object key.
  ListObjectsInput list;
  list.MaxKeys = -1;
  list.Origin = "  ";
  list.Prefix = " p ";
  auto l = list.trans(false);
  EXPECT_EQ(l->params, (ParamMap{{"prefix", " p "}}));
  EXPECT_TRUE(l->headers.empty());
  // QueryLocation becomes a header in the S3 scheme only; the own scheme sends none for it.
  ListBucketsInput lb;
  lb.QueryLocation = true;
  EXPECT_EQ(H(*lb.trans(false), "x-amz-location"), "true");
  EXPECT_TRUE(lb.trans(true)->headers.empty());
}

// Runs a real client against a scripted server on the loopback. A test pushes a reply before the
// call that consumes it, then inspects the recorded request through Requests().
class BucketReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
  }
  // Builds a client for one dialect against the current fake_, so it has to be called after SetUp.
  // The S3 client addresses the server directly, with the bucket in the path; the own one uses a
  // made-up host name that is reached only through the loopback proxy.
  StrixClient Client(bool own) {
    // Without retries each call sends one request, which keeps the pushed replies and the calls in
    // step.
    std::vector<configurer> cs = {WithMaxRetryCount(0)};
    std::string endpoint = fake_->Endpoint();
    if (own) {
      auto p = fake::LoopbackProxy::Start(fake_->Port());
      // EXPECT is used because ASSERT macros return void and cannot stand in a function that
      // returns a value.
      EXPECT_TRUE(p);
      proxy_ = std::move(*p);
      endpoint = "http://strix.example.test";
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
  std::unique_ptr<os::ScriptedFake> fake_;
  // Declared after fake_ and so destroyed before it: the proxy is gone before the server it
  // forwards to.
  std::unique_ptr<fake::LoopbackProxy> proxy_;
};

TEST_F(BucketReplyTest, ListingsDecodeOnlyUrlEncodedAnswers) {
  // The %s is a slot for the EncodingType element, so the same listing can be served with and
  // without it.
  const std::string doc =
      "<ListBucketResult xmlns=\"http://example.test/doc\"><Name>b</Name><Prefix>a%2Bb</Prefix>"
      "<Marker></Marker><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>%s"
      "<Contents><Key>x%2By+z</Key><Size>3</Size><StorageClass>STANDARD</StorageClass>"
      "<LastModified>2021-03-04T05:06:07.250Z</LastModified></Contents>"
      "<CommonPrefixes><Prefix>d%2F</Prefix></CommonPrefixes></ListBucketResult>";
  // Fills the slot and, if a key is given, swaps out the 7 characters of "x%2By+z". The slot must
  // be filled on every use, or the raw %s would stay in the document.
  auto with = [&](std::string enc, std::string key = "") {
    std::string d = doc;
    d.replace(d.find("%s"), 2, enc);
    if (!key.empty()) d.replace(d.find("x%2By+z"), 7, key);
    return d;
  };
  StrixClient client = Client(false);
  ListObjectsInput in;
  in.Bucket = "b";
  fake_->Push(os::FakeReply::Status(200, "OK", with("<EncodingType>url</EncodingType>"))
                  .Header("x-amz-bucket-region", "r1"));
  auto out = client.ListObjects(&in);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Prefix, "a+b");
  ASSERT_EQ(out->Contents.size(), 1u);
  // Decoding follows query rules: %2B becomes a plus and a bare plus becomes a space, so "x%2By+z"
  // reads "x+y z".
  EXPECT_EQ(out->Contents[0].Key, "x+y z");
  EXPECT_EQ(out->Contents[0].Size, 3);
  // The fraction .250 must survive parsing, hence the 250 milliseconds on top of the whole
  // seconds.
  EXPECT_EQ(out->Contents[0].LastModified,
            TimePoint(std::chrono::seconds(1614834367)) + std::chrono::milliseconds(250));
  EXPECT_EQ(out->CommonPrefixes, std::vector<std::string>{"d/"});
  EXPECT_EQ(out->Location, "r1");
  EXPECT_TRUE(out->IsTruncated);

  // Without an EncodingType the same key must come back untouched, percent sign and all.
  fake_->Push(os::FakeReply::Status(200, "OK", with("")));
  out = client.ListObjects(&in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Contents[0].Key, "x%2By+z");

  // A single key ending in a lone "%" fails the whole listing; the caller gets the escape error
  // and no partial result.
  fake_->Push(os::FakeReply::Status(200, "OK", with("<EncodingType>url</EncodingType>", "bad%")));
  out = client.ListObjects(&in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "invalid URL escape \"%\"");
}

TEST_F(BucketReplyTest, VersionListings) {
  StrixClient client = Client(false);
  ListVersionsInput in;
  in.Bucket = "b";
  in.KeyMarker = "k";
  in.MaxKeys = 10;
  fake_->Push(os::FakeReply::Status(
      200, "OK",
      "<ListVersionsResult><EncodingType>url</EncodingType><KeyMarker>k%2F</KeyMarker>"
      "<VersionIdMarker>v%2F</VersionIdMarker>"
      "<Version><Key>a+b</Key><VersionId>1</VersionId><IsLatest>true</IsLatest>"
      "<ETag>e</ETag><Size>5</Size></Version>"
      "<DeleteMarker><Key>c%25</Key><VersionId>2</VersionId></DeleteMarker>"
      "</ListVersionsResult>"));
  auto out = client.ListVersions(&in);
  ASSERT_TRUE(out) << out.error().Text();
  // Parameters appear sorted by name, and the empty-valued "versions" is written without "=". The
  // trailing space in the pattern pins the end of the request target, so nothing may follow it.
  EXPECT_NE(fake_->Requests().back().startLine.find("?key-marker=k&max-keys=10&versions "),
            std::string::npos)
      << fake_->Requests().back().startLine;
  EXPECT_EQ(out->KeyMarker, "k/");
  // Version ids are opaque and stay as received, although KeyMarker in the same answer is decoded
  // from "k%2F" to "k/".
  EXPECT_EQ(out->VersionIdMarker, "v%2F");
  ASSERT_EQ(out->Versions.size(), 1u);
  EXPECT_EQ(out->Versions[0].Key, "a b");
  EXPECT_TRUE(out->Versions[0].IsLatest);
  EXPECT_EQ(out->Versions[0].Size, 5);
  ASSERT_EQ(out->DeleteMarkers.size(), 1u);
  // One pass of decoding turns "c%25" into "c%"; a second pass would fail on the lone percent
  // sign.
  EXPECT_EQ(out->DeleteMarkers[0].Key, "c%");
  EXPECT_EQ(client.ListVersions(nullptr).error().Text(), "ListVersionsInput is nil");
}

TEST_F(BucketReplyTest, BucketMetadataHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string storageClass, location, fs;
  };
  // The region header wins over the location header when both are present. A default storage class
  // that is present but unknown ("odd") gives an empty class and does not fall back to
  // x-amz-storage-class. For the file interface, no header means "Disabled", exactly "Enabled" is
  // kept, and another spelling gives an empty status.
  const std::vector<Case> cases = {
      {{}, "", "", "Disabled"},
      {{{"x-amz-x-default-storage-class", "STANDARD_IA"},
        {"x-amz-bucket-region", "r1"},
        {"x-amz-bucket-location", "l1"},
        {"x-amz-fs-file-interface", "Enabled"}},
       "WARM",
       "r1",
       "Enabled"},
      {{{"x-amz-x-default-storage-class", "odd"},
        {"x-amz-storage-class", "COLD"},
        {"x-amz-bucket-location", "l1"},
        {"x-amz-fs-file-interface", "enabled"}},
       "",
       "l1",
       ""},
      {{{"x-amz-storage-class", "GLACIER"}, {"Access-Control-Allow-Origin", "*"}},
       "COLD",
       "",
       "Disabled"},
  };
  StrixClient client = Client(false);
  for (const auto& c : cases) {
    os::FakeReply r;
    r.headers = c.headers;
    fake_->Push(r);
    GetBucketMetadataInput in;
    in.Bucket = "b";
    in.Origin = " o ";
    auto out = client.GetBucketMetadata(&in);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->StorageClass, c.storageClass);
    EXPECT_EQ(out->Location, c.location);
    EXPECT_EQ(out->FSStatus, c.fs);
  }
  // The origin " o " is trimmed before it is sent.
  EXPECT_EQ(fake_->Requests().back().Header("Origin").value_or(""), "o");
  // A search from the back limited to position 0 is a prefix test; it shows a HEAD request with
  // the bucket in the path.
  EXPECT_EQ(fake_->Requests().back().startLine.rfind("HEAD /b HTTP/1.1", 0), 0u);
}

TEST_F(BucketReplyTest, PolicyQuotaLocationAndAclPerDialect) {
  for (bool own : {false, true}) {
    // Starts a fresh server for each dialect, replacing the one the framework made before the test
    // body. The client reads its endpoint from fake_, so it must be created afterwards.
    SetUp();
    StrixClient client = Client(own);
    fake_->Push(os::FakeReply::Status(
        200, "OK",
        own ? "<StorageClass>WARM</StorageClass>"
            : "<StoragePolicy><DefaultStorageClass>STANDARD_IA</DefaultStorageClass>"
              "</StoragePolicy>"));
    auto policy = client.GetBucketStoragePolicy("b");
    ASSERT_TRUE(policy) << policy.error().Text();
    // The policy answer's class is returned as the server wrote it: STANDARD_IA is not mapped to
    // WARM here, unlike in GetBucketMetadata.
    EXPECT_EQ(policy->StorageClass, own ? "WARM" : "STANDARD_IA");
    EXPECT_NE(fake_->Requests().back().startLine.find(own ? "?storageClass" : "?storagePolicy"),
              std::string::npos);

    fake_->Push(os::FakeReply::Status(200, "OK", "<Quota><StorageQuota>77</StorageQuota></Quota>"));
    auto quota = client.GetBucketQuota("b");
    ASSERT_TRUE(quota) << quota.error().Text();
    EXPECT_EQ(quota->Quota, 77);

    // The own scheme answers with a bare Location element, the S3 scheme with a configuration
    // wrapping LocationConstraint; both end up in the same Location field.
    fake_->Push(os::FakeReply::Status(
        200, "OK",
        own ? "<Location>r2</Location>"
            : "<CreateBucketConfiguration><LocationConstraint>r2</LocationConstraint>"
              "</CreateBucketConfiguration>"));
    auto location = client.GetBucketLocation("b");
    ASSERT_TRUE(location) << location.error().Text();
    EXPECT_EQ(location->Location, "r2");

    // The two S3 grantees carry xsi:type and its namespace declaration in opposite order, so the
    // type must be found whichever comes first.
    const std::string aclDoc =
        own ? "<AccessControlPolicy><Owner><ID>o1</ID></Owner><AccessControlList>"
              "<Grant><Grantee><Canned>Everyone</Canned></Grantee><Permission>READ</Permission>"
              "<Delivered>true</Delivered></Grant>"
              "<Grant><Grantee><ID>u1</ID></Grantee><Permission>WRITE</Permission></Grant>"
              "</AccessControlList></AccessControlPolicy>"
            : "<AccessControlPolicy><Owner><ID>o1</ID></Owner><AccessControlList>"
              "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xsi:type=\"Group\"><URI>http://g/AllUsers</URI></Grantee>"
              "<Permission>READ</Permission></Grant>"
              "<Grant><Grantee xsi:type=\"CanonicalUser\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><ID>u1</ID></Grantee>"
              "<Permission>WRITE</Permission></Grant></AccessControlList></AccessControlPolicy>";
    fake_->Push(os::FakeReply::Status(200, "OK", aclDoc).Header("x-amz-request-id", "rq"));
    auto acl = client.GetBucketAcl("b");
    ASSERT_TRUE(acl) << acl.error().Text();
    EXPECT_EQ(acl->Owner.ID, "o1");
    ASSERT_EQ(acl->Grants.size(), 2u);
    // Canned Everyone is read back as the short name AllUsers, which the builders accept again; an
    // S3 group URI is kept in full.
    EXPECT_EQ(acl->Grants[0].Grantee.URI, own ? "AllUsers" : "http://g/AllUsers");
    EXPECT_EQ(acl->Grants[0].Delivered, own);
    EXPECT_EQ(acl->Grants[1].Grantee.ID, "u1");
    EXPECT_EQ(acl->Grants[1].Grantee.URI, "");
    EXPECT_EQ(acl->Grants[1].Grantee.Type, own ? "" : "CanonicalUser");
    EXPECT_EQ(acl->Grants[1].Permission, "WRITE");
    EXPECT_EQ(acl->RequestId, "rq");

    // A canned ACL wins over grants: a header and no body.
    SetBucketAclInput set;
    set.Bucket = "b";
    set.ACL = "public-read";
    set.Grants = acl->Grants;
    ASSERT_TRUE(client.SetBucketAcl(&set));
    auto sent = fake_->Requests().back();
    EXPECT_EQ(sent.Header(own ? "x-strix-acl" : "x-amz-acl").value_or(""), "public-read");
    EXPECT_TRUE(sent.body.empty());
    // With the canned value cleared, the same input falls back to its grants and sends a document.
    set.ACL.clear();
    ASSERT_TRUE(client.SetBucketAcl(&set));
    sent = fake_->Requests().back();
    // Compared with the builder's own output, whose exact text DocumentsPerDialect pins, so this
    // checks only that the right dialect reached the wire.
    EXPECT_EQ(sent.body, convertBucketACLToXML(set, false, own).data);
    EXPECT_EQ(sent.Header("Content-Length").value_or(""), std::to_string(sent.body.size()));
  }
  // The S3 location answer must carry its own root.
  SetUp();
  StrixClient client = Client(false);
  fake_->Push(os::FakeReply::Status(200, "OK", "<Location>r</Location>"));
  // A document with the own scheme's root is an error for an S3 client, not an empty location.
  EXPECT_FALSE(client.GetBucketLocation("b"));
  // An empty body, by contrast, is accepted and leaves Location empty.
  fake_->Push(os::FakeReply::Status(200, "OK"));
  auto empty = client.GetBucketLocation("b");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Location, "");
}

}  // namespace
}  // namespace taskweave::strix
