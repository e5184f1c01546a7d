// The hand-written and generic request documents of the object, multipart and bucket settings
// operations, byte for byte per dialect, and the request headers their inputs build.
#include <gtest/gtest.h>

#include <chrono>

#include "strix/bucket_config.h"
#include "strix/bucket_settings.h"
#include "strix/copy.h"
#include "strix/multipart.h"
#include "strix/object_acl.h"

namespace taskweave::strix {
namespace {

using namespace std::chrono_literals;

std::string Hdr(const Serialized& s, const std::string& name) {
  auto v = HeaderGet(s.headers, name);
  return v ? std::string(*v) : std::string("<none>");
}

// The body text whatever form the input handed it over in.
std::string BodyOf(Serialized& s) {
  if (s.data.kind != BodyData::Kind::kStream) return s.data.bytes;
  auto all = ReadAll(*s.data.stream);
  // A non-fatal check, because ASSERT macros work only in functions returning void. A failed read
  // is recorded here and then yields an empty body, so the caller's comparison normally fails as
  // well.
  EXPECT_TRUE(all);
  return all ? *all : std::string();
}

// 05:00 on 4 March 2024 nine hours east of UTC.
TimePoint FourthOfMarchInTokyo() {
  // Midnight plus five hours minus nine is 20:00 UTC on 3 March. The local and UTC dates differ on
  // purpose: code that cut the time to the local day would print 4 March instead of the expected 3
  // March.
  return TimePoint(std::chrono::sys_days(std::chrono::year{2024} / 3 / 4)) + 5h - 9h;
}

// Checks the delete list as a document and also what trans does to the input. With URL encoding
// the keys in Objects are rewritten in place, so keysAfter records the state the caller is left
// with. A second trans on the same input would start from the already escaped keys.
TEST(DeleteListDocumentTest, KeysQuietAndEncoding) {
  struct Case {
    bool quiet;
    std::string encoding;
    std::vector<ObjectToDelete> objects;
    std::string body;
    std::vector<std::string> keysAfter;
  };
  // Quiet appears only when true. The encoding name is matched without regard to case but written
  // as given, so "URL" still turns "x&y" into "x%26y". Without URL encoding a key is only
  // XML-escaped: "b&c" becomes "b&amp;c" in the body and stays "b&c" in the input.
  const std::vector<Case> cases = {
      {false,
       "",
       {{"a.txt", ""}, {"b&c", "7"}},
       "<Delete><Object><Key>a.txt</Key></Object><Object><Key>b&amp;c</Key>"
       "<VersionId>7</VersionId></Object></Delete>",
       {"a.txt", "b&c"}},
      {true,
       "url",
       {{"a b/c", ""}},
       "<Delete><Quiet>true</Quiet><EncodingType>url</EncodingType><Object><Key>a+b%2Fc</Key>"
       "</Object></Delete>",
       {"a+b%2Fc"}},
      {false,
       "URL",
       {{"x&y", ""}},
       "<Delete><EncodingType>URL</EncodingType><Object><Key>x%26y</Key></Object></Delete>",
       {"x%26y"}},
      {false, "<u>", {}, "<Delete><EncodingType>&lt;u&gt;</EncodingType></Delete>", {}},
      {false, "", {}, "<Delete></Delete>", {}},
  };
  for (const Case& c : cases) {
    // A fresh input per case, since trans may change the keys it is given.
    DeleteObjectsInput in;
    in.Quiet = c.quiet;
    in.EncodingType = c.encoding;
    in.Objects = c.objects;
    auto s = in.trans(false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->params, (ParamMap{{"delete", ""}}));
    EXPECT_EQ(s->data.bytes, c.body);
    // The digest must cover exactly the bytes sent, so it is computed from the expected body
    // rather than from the one produced.
    EXPECT_EQ(Hdr(*s, "Content-MD5"), Base64Md5(c.body)) << c.body;
    std::vector<std::string> keys;
    for (const auto& o : in.Objects) keys.push_back(o.Key);
    EXPECT_EQ(keys, c.keysAfter) << c.body;
  }
}

// The same restore settings take different element names per dialect: the tier sits in RestoreJob
// when own is true and in GlacierJobParameters otherwise.
TEST(RestoreDocumentTest, BothDialects) {
  struct Case {
    bool own;
    std::string tier;
    std::string body;
  };
  // The value that makes the tier block disappear differs too. In the own dialect "Bulk" yields
  // only Days, while in the other one an empty tier does.
  const std::vector<Case> cases = {
      {true, "Bulk", "<RestoreRequest><Days>3</Days></RestoreRequest>"},
      {true, "",
       "<RestoreRequest><Days>3</Days><RestoreJob><Tier></Tier></RestoreJob></RestoreRequest>"},
      {true, "a&b",
       "<RestoreRequest><Days>3</Days><RestoreJob><Tier>a&b</Tier></RestoreJob></RestoreRequest>"},
      {false, "", "<RestoreRequest><Days>3</Days></RestoreRequest>"},
      {false, "Bulk&",
       "<RestoreRequest><Days>3</Days><GlacierJobParameters><Tier>Bulk&amp;</Tier>"
       "</GlacierJobParameters></RestoreRequest>"},
  };
  for (const Case& c : cases) {
    RestoreObjectInput in;
    in.Days = 3;
    in.Tier = c.tier;
    in.VersionId = "v1";
    auto s = in.trans(c.own);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->params, (ParamMap{{"restore", ""}, {"versionId", "v1"}}));
    // Read through BodyOf, so the check holds whether the input delivers its document as bytes or
    // as a stream.
    EXPECT_EQ(BodyOf(*s), c.body) << c.own << " " << c.tier;
  }
}

TEST(CompletionDocumentTest, PartsInListOrderAndDigestOnRequest) {
  CompleteMultipartUploadInput in;
  // Part 3 stands before part 1 on purpose. The converter does not sort, so a caller that needs
  // ascending part numbers must put the list in that order itself.
  in.Parts = {{3, "\"e3\"", {}, 0}, {1, "<e1>", {}, 0}};
  const auto doc = ConvertCompleteMultipartUploadInputToXml(in, true);
  EXPECT_EQ(doc.data,
            "<CompleteMultipartUpload><Part><PartNumber>3</PartNumber><ETag>\"e3\"</ETag></Part>"
            "<Part><PartNumber>1</PartNumber><ETag><e1></ETag></Part></CompleteMultipartUpload>");
  EXPECT_EQ(doc.md5, Base64Md5(doc.data));
  // The second argument asks for the digest; without it md5 stays empty, and the document text is
  // unaffected.
  EXPECT_EQ(ConvertCompleteMultipartUploadInputToXml(in, false).md5, "");
  // An empty part list is not an error at this level and yields just the root element.
  CompleteMultipartUploadInput none;
  EXPECT_EQ(ConvertCompleteMultipartUploadInputToXml(none, false).data,
            "<CompleteMultipartUpload></CompleteMultipartUpload>");
}

TEST(CorsDocumentTest, RulesAndDigest) {
  struct Case {
    std::vector<CorsRule> rules;
    std::string body;
  };
  // The smallest rule shows what is optional: with no ID, allowed header or exposed header those
  // elements vanish, whereas MaxAgeSeconds is written even at 0.
  CorsRule bare;
  bare.AllowedOrigin = {"*"};
  bare.AllowedMethod = {"GET", "PUT"};
  CorsRule full;
  full.ID = "r&1";
  full.AllowedOrigin = {"http://a.test"};
  full.AllowedMethod = {"POST"};
  full.AllowedHeader = {"x-h"};
  full.MaxAgeSeconds = 100;
  // List fields repeat their element once per entry, in list order, and each text is escaped:
  // "x<e>" becomes "x&lt;e&gt;".
  full.ExposeHeader = {"ETag", "x<e>"};
  const std::vector<Case> cases = {
      {{}, "<CORSConfiguration></CORSConfiguration>"},
      {{bare},
       "<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET"
       "</AllowedMethod><AllowedMethod>PUT</AllowedMethod><MaxAgeSeconds>0</MaxAgeSeconds>"
       "</CORSRule></CORSConfiguration>"},
      {{full, bare},
       "<CORSConfiguration><CORSRule><ID>r&amp;1</ID><AllowedOrigin>http://a.test</AllowedOrigin>"
       "<AllowedMethod>POST</AllowedMethod><AllowedHeader>x-h</AllowedHeader>"
       "<MaxAgeSeconds>100</MaxAgeSeconds><ExposeHeader>ETag</ExposeHeader>"
       "<ExposeHeader>x&lt;e&gt;</ExposeHeader></CORSRule><CORSRule><AllowedOrigin>*"
       "</AllowedOrigin><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
       "<MaxAgeSeconds>0</MaxAgeSeconds></CORSRule></CORSConfiguration>"},
  };
  for (const Case& c : cases) {
    SetBucketCorsInput in;
    in.Bucket = "b";
    in.CorsRules = c.rules;
    auto s = in.trans(false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->params, (ParamMap{{"cors", ""}}));
    EXPECT_EQ(BodyOf(*s), c.body);
    EXPECT_EQ(Hdr(*s, "Content-MD5"), Base64Md5(c.body));
  }
}

// Covers the precedence between the parts of a website configuration. A redirect of all requests
// that names a host replaces everything else; without a host the index, error page and routing
// rules are written.
TEST(WebsiteDocumentTest, RedirectAllOverIndexAndRuleShapes) {
  BucketWebsiteConfiguration all;
  all.RedirectAllRequestsTo = {"https", "h&x"};
  all.IndexDocument.Suffix = "index.html";
  // One default rule is enough to show the precedence, as it would otherwise appear as a
  // RoutingRules element next to the index document.
  all.RoutingRules.resize(1);
  BucketWebsiteConfiguration rules;
  rules.RedirectAllRequestsTo.Protocol = "https";  // without a host: dropped
  rules.IndexDocument.Suffix = "a&b.html";
  rules.ErrorDocument.Key = "err.html";
  RoutingRule conditionOnly;
  conditionOnly.Condition = {"docs/&", "404"};
  RoutingRule redirectOnly;
  redirectOnly.Redirect = {"http", "h&", "x&", "y&", "301"};
  // Three shapes of rule: a condition alone, nothing at all, and a redirect alone. The Redirect
  // element is written in each of them, even empty, and comes before Condition; Condition is left
  // out when it has no content.
  rules.RoutingRules = {conditionOnly, RoutingRule{}, redirectOnly};
  const std::vector<std::pair<BucketWebsiteConfiguration, std::string>> cases = {
      {BucketWebsiteConfiguration{}, "<WebsiteConfiguration></WebsiteConfiguration>"},
      {all,
       "<WebsiteConfiguration><RedirectAllRequestsTo><HostName>h&x</HostName>"
       "<Protocol>https</Protocol></RedirectAllRequestsTo></WebsiteConfiguration>"},
      {rules,
       "<WebsiteConfiguration><IndexDocument><Suffix>a&amp;b.html</Suffix></IndexDocument>"
       "<ErrorDocument><Key>err.html</Key></ErrorDocument><RoutingRules>"
       "<RoutingRule><Redirect></Redirect><Condition><KeyPrefixEquals>docs/&amp;</KeyPrefixEquals>"
       "<HttpErrorCodeReturnedEquals>404</HttpErrorCodeReturnedEquals></Condition></RoutingRule>"
       "<RoutingRule><Redirect></Redirect></RoutingRule>"
       "<RoutingRule><Redirect><Protocol>http</Protocol><HostName>h&</HostName>"
       "<ReplaceKeyPrefixWith>x&amp;</ReplaceKeyPrefixWith><ReplaceKeyWith>y&amp;</ReplaceKeyWith>"
       "<HttpRedirectCode>301</HttpRedirectCode></Redirect></RoutingRule>"
       "</RoutingRules></WebsiteConfiguration>"},
  };
  for (const auto& [config, want] : cases) {
    const auto doc = ConvertWebsiteConfigurationToXml(config, true);
    EXPECT_EQ(doc.data, want);
    EXPECT_EQ(doc.md5, Base64Md5(want));
  }
  SetBucketWebsiteConfigurationInput in;
  // The input derives from the configuration, so assigning through the base reference copies the
  // settings and leaves the input's own fields, such as the bucket, as they are.
  static_cast<BucketWebsiteConfiguration&>(in) = all;
  auto s = in.trans(true);
  EXPECT_EQ(s->params, (ParamMap{{"website", ""}}));
  // Entry 1 of the table is the document expected for the same configuration, so the converter and
  // trans are held to one text.
  EXPECT_EQ(s->data.bytes, cases[1].second);
  // The converter can compute a digest, but this input adds no header for it.
  EXPECT_TRUE(s->headers.empty());
}

TEST(LoggingDocumentTest, AgencyAndGrantsPerDialect) {
  Grant user;
  user.Grantee = {"CanonicalUser", "u1", "", ""};
  user.Permission = "WRITE";
  // Set to show that the flag has no effect here: neither expected document that contains this
  // grant has an element for it.
  user.Delivered = true;
  Grant authenticated;
  // A group grantee separates the dialects. In the own dialect the grant is dropped, which can
  // leave an empty TargetGrants element; in the other it is written with the group's full URI.
  authenticated.Grantee = {"Group", "", "", "AuthenticatedUsers"};
  authenticated.Permission = "READ";
  struct Case {
    BucketLoggingStatus status;
    bool own;
    std::string want;
  };
  // The agency is written only in the own dialect, outside LoggingEnabled. LoggingEnabled itself
  // appears once a target bucket, a prefix or a grant is set, so an agency alone gives a status
  // without it, and in the other dialect an empty status.
  const std::vector<Case> cases = {
      {{"a&g", "", "logs/&", {}},
       false,
       "<BucketLoggingStatus><LoggingEnabled><TargetPrefix>logs/&amp;</TargetPrefix>"
       "</LoggingEnabled></BucketLoggingStatus>"},
      {{"a&g", "", "logs/&", {}},
       true,
       "<BucketLoggingStatus><Agency>a&amp;g</Agency><LoggingEnabled><TargetPrefix>logs/&amp;"
       "</TargetPrefix></LoggingEnabled></BucketLoggingStatus>"},
      {{"a&g", "", "", {}},
       true,
       "<BucketLoggingStatus><Agency>a&amp;g</Agency></BucketLoggingStatus>"},
      {{"a&g", "", "", {}}, false, "<BucketLoggingStatus></BucketLoggingStatus>"},
      {{"", "tb&", "", {authenticated}},
       true,
       "<BucketLoggingStatus><LoggingEnabled><TargetBucket>tb&</TargetBucket><TargetGrants>"
       "</TargetGrants></LoggingEnabled></BucketLoggingStatus>"},
      {{"", "", "", {user}},
       true,
       "<BucketLoggingStatus><LoggingEnabled><TargetGrants><Grant><Grantee><ID>u1</ID></Grantee>"
       "<Permission>WRITE</Permission></Grant></TargetGrants></LoggingEnabled>"
       "</BucketLoggingStatus>"},
      {{"", "tb", "", {user, authenticated}},
       false,
       "<BucketLoggingStatus><LoggingEnabled><TargetBucket>tb</TargetBucket><TargetGrants>"
       "<Grant><Grantee xsi:type=\"CanonicalUser\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><ID>u1</ID></Grantee>"
       "<Permission>WRITE</Permission></Grant><Grant><Grantee xsi:type=\"Group\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><URI>"
       "http://acs.amazonaws.com/groups/global/AuthenticatedUsers</URI></Grantee>"
       "<Permission>READ</Permission></Grant></TargetGrants></LoggingEnabled>"
       "</BucketLoggingStatus>"},
  };
  for (const Case& c : cases) {
    // The converter is called directly first and then through trans, so a wrong dialect flag
    // passed on by trans would show up as a difference between the two checks.
    EXPECT_EQ(ConvertLoggingStatusToXml(c.status, false, c.own).data, c.want);
    SetBucketLoggingConfigurationInput in;
    static_cast<BucketLoggingStatus&>(in) = c.status;
    auto s = in.trans(c.own);
    EXPECT_EQ(s->params, (ParamMap{{"logging", ""}}));
    EXPECT_EQ(s->data.bytes, c.want);
  }
}

// One rule gathers the choices the converter makes for each transition, and a second, nearly empty
// rule shows which elements are optional. The two expected documents differ only in the storage
// class names.
TEST(LifecycleDocumentTest, DaysOverDateUtcDayAndClassNames) {
  LifecycleRule rule;
  rule.ID = "r&1";
  rule.Status = "Enabled";
  // A positive day count beats a date, so the first entry gives Days 30. The second has neither
  // and is dropped. The third has -1 days and falls back to its date, cut to the start of the UTC
  // day. Its class "warm" is passed through in both dialects because class names are mapped by
  // exact case.
  rule.Transitions = {{FourthOfMarchInTokyo(), 30, "WARM"},
                      {TimePoint{}, 0, "COLD"},
                      {FourthOfMarchInTokyo(), -1, "warm"}};
  rule.Expiration = {FourthOfMarchInTokyo(), 0};
  // Noncurrent transitions have no date to fall back on, so the entry with 0 days is dropped and
  // only the one with 7 remains.
  rule.NoncurrentVersionTransitions = {{0, "COLD"}, {7, "COLD"}};
  rule.NoncurrentVersionExpiration = {3};
  LifecycleRule minimal;
  minimal.Prefix = "p<";
  minimal.Status = "Disabled";
  minimal.Expiration.Days = 5;
  // Negative days and no date: the entry is dropped, and no Transition element shows up for this
  // rule.
  minimal.Transitions = {{TimePoint{}, -2, "WARM"}};
  BucketLifecyleConfiguration config;
  config.LifecycleRules = {rule, minimal};
  // Both dialects share this ending, because the only class name in the second rule goes away with
  // its dropped transition.
  const std::string tail =
      "<Rule><Prefix>p&lt;</Prefix><Status>Disabled</Status><Expiration><Days>5</Days>"
      "</Expiration></Rule></LifecycleConfiguration>";
  // Here WARM is written as STANDARD_IA and COLD as GLACIER. Prefix is present although empty,
  // while the second rule, having no ID, omits that element.
  const std::string s3 =
      "<LifecycleConfiguration><Rule><ID>r&amp;1</ID><Prefix></Prefix><Status>Enabled</Status>"
      "<Transition><Days>30</Days><StorageClass>STANDARD_IA</StorageClass></Transition>"
      "<Transition><Date>2024-03-03T00:00:00Z</Date><StorageClass>warm</StorageClass>"
      "</Transition><Expiration><Date>2024-03-03T00:00:00Z</Date></Expiration>"
      "<NoncurrentVersionTransition><NoncurrentDays>7</NoncurrentDays><StorageClass>GLACIER"
      "</StorageClass></NoncurrentVersionTransition><NoncurrentVersionExpiration>"
      "<NoncurrentDays>3</NoncurrentDays></NoncurrentVersionExpiration></Rule>" +
      tail;
  const std::string own =
      "<LifecycleConfiguration><Rule><ID>r&amp;1</ID><Prefix></Prefix><Status>Enabled</Status>"
      "<Transition><Days>30</Days><StorageClass>WARM</StorageClass></Transition>"
      "<Transition><Date>2024-03-03T00:00:00Z</Date><StorageClass>warm</StorageClass>"
      "</Transition><Expiration><Date>2024-03-03T00:00:00Z</Date></Expiration>"
      "<NoncurrentVersionTransition><NoncurrentDays>7</NoncurrentDays><StorageClass>COLD"
      "</StorageClass></NoncurrentVersionTransition><NoncurrentVersionExpiration>"
      "<NoncurrentDays>3</NoncurrentDays></NoncurrentVersionExpiration></Rule>" +
      tail;
  for (const auto& [isStrix, want] : {std::pair{false, s3}, std::pair{true, own}}) {
    SetBucketLifecycleConfigurationInput in;
    static_cast<BucketLifecyleConfiguration&>(in) = config;
    auto s = in.trans(isStrix);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->params, (ParamMap{{"lifecycle", ""}}));
    EXPECT_EQ(s->data.bytes, want);
    EXPECT_EQ(Hdr(*s, "Content-MD5"), Base64Md5(want));
  }
  // A configuration without rules still gives a root element, and the digest requested by the
  // second argument is that of this short text.
  const auto empty = ConvertLifecyleConfigurationToXml({}, true, false);
  EXPECT_EQ(empty.data, "<LifecycleConfiguration></LifecycleConfiguration>");
  EXPECT_EQ(empty.md5, Base64Md5(empty.data));
}

// The dialects differ in two places: the event names, which get "s3:" in front in one and are left
// as given in the other, and the element around the filter rules, S3Key or Object.
TEST(NotificationDocumentTest, EventPrefixesAndFilterElements) {
  TopicConfiguration t;
  t.ID = "i&";
  t.Topic = "t&";
  t.Events = {"ObjectCreated:Put", "s3:ObjectCreated:Put", "a&b"};
  // The second rule has neither name nor value. It is kept as an empty FilterRule element, so the
  // number of rules stays the same.
  t.FilterRules = {{"prefix", "a&"}, {"", ""}};
  BucketNotification config;
  // The default topic configuration shows the minimum: Id, events and filter disappear, but Topic
  // is written even when empty.
  config.TopicConfigurations = {t, TopicConfiguration{}};
  const std::string s3 =
      "<NotificationConfiguration><TopicConfiguration><Id>i&amp;</Id><Topic>t&amp;</Topic>"
      "<Event>s3:ObjectCreated:Put</Event><Event>s3:s3:ObjectCreated:Put</Event>"
      "<Event>s3:a&b</Event><Filter><S3Key><FilterRule><Name>prefix</Name><Value>a&amp;</Value>"
      "</FilterRule><FilterRule></FilterRule></S3Key></Filter></TopicConfiguration>"
      "<TopicConfiguration><Topic></Topic></TopicConfiguration></NotificationConfiguration>";
  const std::string own =
      "<NotificationConfiguration><TopicConfiguration><Id>i&amp;</Id><Topic>t&amp;</Topic>"
      "<Event>ObjectCreated:Put</Event><Event>s3:ObjectCreated:Put</Event><Event>a&b</Event>"
      "<Filter><Object><FilterRule><Name>prefix</Name><Value>a&amp;</Value></FilterRule>"
      "<FilterRule></FilterRule></Object></Filter></TopicConfiguration>"
      "<TopicConfiguration><Topic></Topic></TopicConfiguration></NotificationConfiguration>";
  for (const auto& [isStrix, want] : {std::pair{false, s3}, std::pair{true, own}}) {
    SetBucketNotificationInput in;
    static_cast<BucketNotification&>(in) = config;
    auto s = in.trans(isStrix);
    EXPECT_EQ(s->params, (ParamMap{{"notification", ""}}));
    EXPECT_EQ(s->data.bytes, want);
    EXPECT_TRUE(s->headers.empty());
  }
  EXPECT_EQ(ConvertNotificationToXml({}, false, false).data,
            "<NotificationConfiguration></NotificationConfiguration>");
  // The wrapping element is passed as an opening tag, from which the closing one is made. The
  // inner element remains Topic whatever the wrapper is called.
  EXPECT_EQ(converntConfigureToXML(TopicConfiguration{}, "<Queue>", true),
            "<Queue><Topic></Topic></Queue>");
  // Empty lists give empty text, not an empty wrapper, which is why the default topic above has no
  // Filter element.
  EXPECT_EQ(converntEventsToXML({}, false), "");
  EXPECT_EQ(converntFilterRulesToXML({}, true), "");
  // Parsing removes at most one "s3:" and then needs an exact, case-sensitive match.
  // "s3:s3:ObjectCreated:Put" leaves "s3:ObjectCreated:Put", which is not a known name, so the
  // result is empty, as it is for "s3:Other".
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"ObjectRemoved:Delete", "ObjectRemoved:Delete"},
           {"s3:ObjectRemoved:Delete", "ObjectRemoved:Delete"},
           {"s3:ObjectCreated:*", "ObjectCreated:*"},
           {"s3:ObjectRemoved:DeleteMarkerCreated", "ObjectRemoved:DeleteMarkerCreated"},
           {"s3:s3:ObjectCreated:Put", ""},
           {"objectcreated:put", ""},
           {"s3:Other", ""}}) {
    EXPECT_EQ(ParseStringToEventType(in), want) << in;
  }
}

TEST(FetchBodiesTest, JobHeadersAndJsonEscapes) {
  // A recognized name such as "x-strix-acl" is kept. Other names are lower-cased and filed under
  // "x-strix-meta-", including "X-STRIX-Foo", and an entry with an empty value is dropped.
  EXPECT_EQ(normalizeFetchJobHeaders({{"Content-Language", "en"},
                                      {"x-strix-acl", "private"},
                                      {"X-STRIX-Foo", "1"},
                                      {"empty", ""}}),
            (std::map<std::string, std::string>{{"x-strix-acl", "private"},
                                                {"x-strix-meta-content-language", "en"},
                                                {"x-strix-meta-x-strix-foo", "1"}}));
  SetBucketFetchJobInput only;
  only.Bucket = "b";
  only.URL = "http://src.test/a?x=1&y=<2>";
  for (bool own : {false, true}) {
    auto s = only.trans(own);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data.bytes,
              "{\"bucket\":\"b\",\"url\":\"http://src.test/a?x=1\\u0026y=\\u003c2\\u003e\"}");
    EXPECT_EQ(Hdr(*s, "content-type"), "application/json");
    EXPECT_EQ(Hdr(*s, own ? "x-strix-oef-marker" : "x-amz-oef-marker"), "yes");
    EXPECT_TRUE(s->params.empty());
  }
  SetBucketFetchJobInput full = only;
  full.Key = "k";
  full.IgnoreSameKey = true;
  full.ObjectHeaders = {{"Cache-Control", "no-cache"}, {"x-strix-acl", "private"}};
  full.TrustName = "t";
  // The metadata prefix inside the body stays "x-strix-meta-" even though this call uses the other
  // dialect. The header entries come out in sorted order, so the acl precedes the cache-control
  // entry.
  EXPECT_EQ(full.trans(false)->data.bytes,
            "{\"bucket\":\"b\",\"url\":\"http://src.test/a?x=1\\u0026y=\\u003c2\\u003e\","
            "\"key\":\"k\",\"ignore_same_key\":true,\"objectheaders\":{\"x-strix-acl\":\"private\","
            "\"x-strix-meta-cache-control\":\"no-cache\"},\"trustname\":\"t\"}");
  // The header names are normalized in a copy: the input still holds its original name, unlike the
  // delete list, whose keys are changed in place.
  EXPECT_EQ(full.ObjectHeaders.count("Cache-Control"), 1u);

  auto policy = convertFetchPolicyToJSON("b", "open", "a&<");
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy,
            "{\"fetch\":{\"Bucket\":\"b\",\"status\":\"open\",\"agency\":\"a\\u0026\\u003c\"}}");
  SetBucketFetchPolicyInput set;
  set.Bucket = "b";
  set.Status = "open";
  set.Agency = "a&<";
  auto s = set.trans(true);
  // The converter's text was checked literally above, so it can serve here as the expected body of
  // the request.
  EXPECT_EQ(s->data.bytes, *policy);
  EXPECT_EQ(Hdr(*s, "x-strix-oef-marker"), "yes");
  EXPECT_TRUE(s->params.empty());
}

// One input goes through trans three times with a few fields changed in between. Fields not
// touched keep their values, so a header missing in a later round is due to the changed field and
// not to an empty input.
TEST(CopyRequestTest, SourceDirectiveAndEncryptionHeaders) {
  CopyObjectInput in;
  in.Bucket = "dst";
  in.Key = "k";
  in.CopySourceBucket = "src";
  in.CopySourceKey = "dir/a b.txt";
  in.MetadataDirective = "REPLACE";
  in.ContentType = "text/plain";
  in.CacheControl = "no-cache";
  in.CopySourceIfModifiedSince = TimePoint(std::chrono::seconds(1614834367));
  in.SourceSseHeader = std::make_shared<SseKmsHeader>("", "kid");
  in.SuccessActionRedirect = "http://r.test/";
  auto s = in.trans(false);
  ASSERT_TRUE(s);
  EXPECT_EQ(Hdr(*s, "x-amz-copy-source"), "src/dir%2Fa+b.txt");
  EXPECT_EQ(Hdr(*s, "x-amz-metadata-directive"), "REPLACE");
  EXPECT_EQ(Hdr(*s, "content-type"), "text/plain");
  EXPECT_EQ(Hdr(*s, "cache-control"), "no-cache");
  EXPECT_EQ(Hdr(*s, "x-amz-copy-source-if-modified-since"), "Thu, 04 Mar 2021 05:06:07 GMT");
  EXPECT_EQ(Hdr(*s, "x-amz-copy-source-if-unmodified-since"), "<none>");
  EXPECT_EQ(Hdr(*s, "success_action_redirect"), "http://r.test/");
  EXPECT_EQ(Hdr(*s, "x-amz-copy-source-server-side-encryption-customer-key"), "<none>");
  // Past the header filter of a PUT, the redirect is a metadata entry.
  EXPECT_EQ(
      HeaderFirst(prepareHeaders(s->headers, true, false), "x-amz-meta-success_action_redirect"),
      "http://r.test/");

  in.CopySourceVersionId = "0042";
  // ContentType is still "text/plain" from the first round. The lower-case directive is sent as it
  // is but does not count as "REPLACE", so the content type is held back.
  in.MetadataDirective = "replace";
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  // The algorithm is left empty, and the header is expected to carry "AES256" as the default.
  in.SourceSseHeader = std::make_shared<SseCHeader>("", key);
  s = in.trans(true);
  EXPECT_EQ(Hdr(*s, "x-strix-copy-source"), "src/dir%2Fa+b.txt?versionId=0042");
  EXPECT_EQ(Hdr(*s, "x-strix-metadata-directive"), "replace");
  EXPECT_EQ(Hdr(*s, "content-type"), "<none>");
  EXPECT_EQ(Hdr(*s, "x-strix-copy-source-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_EQ(Hdr(*s, "x-strix-copy-source-server-side-encryption-customer-key"), key);
  // The digest covers the raw 32-character key, not the Base64 text sent in the key header.
  EXPECT_EQ(Hdr(*s, "x-strix-copy-source-server-side-encryption-customer-key-MD5"),
            Base64Md5("0123456789abcdef0123456789abcdef"));

  // For a copy, an empty directive means that no directive header is sent; the metadata change
  // below fills in its own default instead.
  in.MetadataDirective.clear();
  s = in.trans(false);
  EXPECT_EQ(Hdr(*s, "x-amz-metadata-directive"), "<none>");

  SetObjectMetadataInput meta;
  meta.VersionId = "v9";
  meta.StorageClass = "WARM";
  meta.ContentType = "text/x";
  // The spaces around the key are meant to be trimmed before it becomes part of a header name.
  meta.Metadata = {{" owner ", "alice"}};
  auto m = meta.trans(false);
  EXPECT_EQ(m->params, (ParamMap{{"metadata", ""}, {"versionId", "v9"}}));
  EXPECT_EQ(Hdr(*m, "x-amz-metadata-directive"), "REPLACE_NEW");
  EXPECT_EQ(Hdr(*m, "x-amz-storage-class"), "STANDARD_IA");
  EXPECT_EQ(Hdr(*m, "Content-Type"), "text/x");
  EXPECT_EQ(Hdr(*m, "x-amz-meta-owner"), "alice");
  // An explicit directive replaces the default. The same input is then built for the other
  // dialect, where the storage class keeps its name "WARM".
  meta.MetadataDirective = "REPLACE";
  m = meta.trans(true);
  EXPECT_EQ(Hdr(*m, "x-strix-metadata-directive"), "REPLACE");
  EXPECT_EQ(Hdr(*m, "x-strix-storage-class"), "WARM");
}

TEST(MultipartRequestTest, QueriesAndCopyRanges) {
  ListPartsInput lp;
  lp.UploadId = "u";
  // Limits and markers left at zero stay out of the query, so a fresh input sends just the upload
  // id.
  EXPECT_EQ(lp.trans(false)->params, (ParamMap{{"uploadId", "u"}}));
  lp.MaxParts = 5;
  lp.PartNumberMarker = 2;
  lp.EncodingType = "url";
  EXPECT_EQ(lp.trans(false)->params, (ParamMap{{"encoding-type", "url"},
                                               {"max-parts", "5"},
                                               {"part-number-marker", "2"},
                                               {"uploadId", "u"}}));
  struct Range {
    std::int64_t start, end;
    std::string header;
  };
  // Start and end are both inclusive, so 5 and 9 ask for five bytes. The unset pair 0 and 0, a
  // negative start and an end before the start each leave the range header out, and trans still
  // succeeds.
  for (const Range& r : {Range{0, 0, "<none>"}, Range{5, 9, "bytes=5-9"}, Range{-1, 9, "<none>"},
                         Range{9, 5, "<none>"}}) {
    CopyPartInput cp;
    cp.UploadId = "u";
    cp.PartNumber = 2;
    cp.CopySourceBucket = "src";
    cp.CopySourceKey = "a/b";
    cp.CopySourceRangeStart = r.start;
    cp.CopySourceRangeEnd = r.end;
    auto s = cp.trans(false);
    EXPECT_EQ(Hdr(*s, "x-amz-copy-source-range"), r.header) << r.start << "-" << r.end;
    EXPECT_EQ(Hdr(*s, "x-amz-copy-source"), "src/a%2Fb");
    EXPECT_EQ(s->params, (ParamMap{{"partNumber", "2"}, {"uploadId", "u"}}));
  }
  ListMultipartUploadsInput lu;
  // Zero means no limit was given, so "max-uploads" is not sent; the "uploads" key is there with
  // an empty value.
  lu.MaxUploads = 0;
  lu.Prefix = "p";
  EXPECT_EQ(lu.trans(false)->params, (ParamMap{{"prefix", "p"}, {"uploads", ""}}));
}

}  // namespace
}  // namespace taskweave::strix
