/*
 * Tests the JSON form, validation, masking and key texts of the metadata package. Most record
 * tests start from LoadFunction, which parses the function.json fixture, and then compare exact
 * output text or single fields. Fixture compacts the file first, so its text can be compared
 * directly with what MarshalFunction writes. The validation and key tests run tables of cases,
 * each on a freshly built value.
 */
#include "pkg/common/metadata/metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <unordered_map>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/metadata/rules.h"

namespace taskweave::common::metadata {
namespace {

namespace jc = jsoncodec;

// A hand-written fixture in its compact form (the fixtures are indented for reading).
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/" + name);
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string compact;
  // Drops the indentation of the file; without this step the byte comparison with the marshalled
  // text would fail on whitespace.
  jc::AppendRaw(compact, ss.str());
  return compact;
}

Function LoadFunction() {
  auto f = ParseFunction(Fixture("function.json"));
  EXPECT_TRUE(f) << f.error().Text();
  // On a parse failure the test is already marked failed; the empty record only lets the caller go
  // on without dereferencing an error.
  return f ? *f : Function{};
}

TEST(FunctionRecord, GoldenFixturesRoundTripByteForByte) {
  for (const char* file : {"function.json", "function_empty.json"}) {
    const std::string golden = Fixture(file);
    auto f = ParseFunction(golden);
    ASSERT_TRUE(f) << file << ": " << f.error().Text();
    // Comparing text rather than records also pins key order, key spelling and the nulls, which
    // operator== cannot see.
    EXPECT_EQ(MarshalFunction(*f), golden) << file;
  }
  // A record never filled writes the empty fixture: every key but "envKey", nulls for lists
  // and maps.
  EXPECT_EQ(MarshalFunction(Function{}), Fixture("function_empty.json"));
}

TEST(FunctionRecord, DecodedValues) {
  const Function f = LoadFunction();
  EXPECT_EQ(f.FuncMetaData.Timeout, 30);
  EXPECT_TRUE(f.FuncMetaData.StatefulFlag);
  // Must stop here when Layers is null, since the next line dereferences the optional.
  ASSERT_TRUE(f.FuncMetaData.Layers);
  EXPECT_EQ(f.FuncMetaData.Layers->at(0).ObjectID, "layer-object.zip");
  EXPECT_EQ(f.CodeMetaData.StorageType, "s3");
  EXPECT_EQ(f.CodeMetaData.S3MetaData.BucketID, "code-bucket");  // flattened keys
  EXPECT_EQ(f.ExtendedMetaData.FuncMountConfig.MountUser.GroupID, 1001);
  EXPECT_EQ(f.ExtendedMetaData.InstanceMetaData.ConcurrentNum, 1);
  EXPECT_EQ(f.ExtendedMetaData.ExtendedTimeout->at("pre_stop"), 5);
}

TEST(FunctionRecord, ReadersMatchKeysWithoutCaseAndIgnoreUnknownKeys) {
  // Mixes changed letter case with unknown keys at two depths, one of them holding a nested object
  // and array that the reader has to skip whole.
  auto f = ParseFunction(
      R"({"FuncMetaData":{"Timeout":9,"HANDLER":"a.b","unknownKey":{"x":[1]}},)"
      R"("codemetadata":{"BucketId":"bk","Code_Path":"/c"},"envMetaData":{"ENVKEY":"k"},)"
      R"("somethingNew":true})");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->FuncMetaData.Timeout, 9);
  EXPECT_EQ(f->FuncMetaData.Handler, "a.b");
  EXPECT_EQ(f->CodeMetaData.S3MetaData.BucketID, "bk");
  // "Code_Path" sits beside "BucketId" in the same JSON object, yet lands in LocalMetaData,
  // because both sub-records are embedded.
  EXPECT_EQ(f->CodeMetaData.LocalMetaData.CodePath, "/c");
  EXPECT_EQ(f->EnvMetaData.EnvKey, "k");
}

TEST(FunctionRecord, EmptyEnvKeyIsLeftOut) {
  Function f;
  f.EnvMetaData.Environment = "e";
  // The searched text has "environment" directly after the opening brace, so it can match only
  // when "envKey" was not written before it.
  EXPECT_NE(
      MarshalFunction(f).find(R"("envMetaData":{"environment":"e","encrypted_user_data":""})"),
      std::string::npos);
  f.EnvMetaData.EnvKey = "k";
  EXPECT_NE(MarshalFunction(f).find(R"("envMetaData":{"envKey":"k","environment":"e",)"),
            std::string::npos);
}

// One row of the validation table: change edits a freshly loaded fixture, and wantError is the
// complete error text expected.
struct ValidationCase {
  const char* name;
  std::function<void(Function&)> change;
  std::string wantError;  // "" when the record passes
};

TEST(FunctionRecord, Validation) {
  // Named because one case needs it both as input and inside the expected text. That case's lambda
  // captures it by reference, so it must outlive the table.
  const std::string d1025(1025, 'd');
  const ValidationCase cases[] = {
      {"fixture passes", [](Function&) {}, ""},
      {"empty record fails only on the timeout", [](Function& f) { f = Function{}; },
       "funcMetaData.timeout: non zero value required"},
      {"timeout 0", [](Function& f) { f.FuncMetaData.Timeout = 0; },
       "funcMetaData.timeout: non zero value required"},
      {"empty description passes", [](Function& f) { f.FuncMetaData.Description.clear(); }, ""},
      {"description of 1024 characters passes",
       [](Function& f) { f.FuncMetaData.Description = std::string(1024, 'd'); }, ""},
      {"description of 1024 multibyte characters passes",
       [](Function& f) {
         f.FuncMetaData.Description.clear();
         // Each character takes three bytes in UTF-8, making 3072 bytes in all; the case passes
         // only if the limit of 1024 counts characters, not bytes.
         for (int i = 0; i < 1024; ++i) f.FuncMetaData.Description += "\xE4\xB8\xAD";
       },
       ""},
      {"description of 1025 characters", [&](Function& f) { f.FuncMetaData.Description = d1025; },
       "funcMetaData.description: " + d1025 + " does not validate as stringlength(1|1024)"},
      {"version too long", [](Function& f) { f.FuncMetaData.Version = "12345678901234567"; },
       "funcMetaData.version: 12345678901234567 does not validate as stringlength(1|16)"},
      {"bad bucket URL", [](Function& f) { f.CodeMetaData.S3MetaData.BucketURL = "not a url"; },
       "codeMetaData.bucketUrl: not a url does not validate as url"},
      {"layer checked with its own rules",
       [](Function& f) { f.FuncMetaData.Layers->at(0).AppID = std::string(129, 'a'); },
       "funcMetaData.layers[0].appId: " + std::string(129, 'a') +
           " does not validate as stringlength(1|128)"},
      {"several failures sorted and joined",
       [](Function& f) {
         // Set in the order timeout, revision, business, while the expected text runs businessId,
         // revisionId, timeout; this shows that the failures are sorted by key.
         f.FuncMetaData.Timeout = 0;
         f.FuncMetaData.RevisionID = std::string(21, '1');
         f.FuncMetaData.BusinessID = std::string(33, 'b');
       },
       "funcMetaData.businessId: " + std::string(33, 'b') +
           " does not validate as stringlength(1|32);funcMetaData.revisionId: " +
           std::string(21, '1') +
           " does not validate as stringlength(1|20);funcMetaData.timeout: non zero value "
           "required"},
      {"concurrentNum 0 passes", [](Function& f) { f.ExtendedMetaData.InstanceMetaData = {}; }, ""},
  };
  for (const auto& c : cases) {
    // Loaded again for each case, so one case's change cannot leak into the next.
    Function f = LoadFunction();
    c.change(f);
    auto st = Validate(f);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      // A passing status has no error to read, so the test stops before the text comparison.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    }
  }
}

TEST(FunctionRecord, URLRule) {
  // Accepted forms include a bare host without a scheme, a bracketed IPv6 address with a port, a
  // scheme other than http and an underscore in the host.
  for (const char* good :
       {"https://obs.example.com:9000", "http://10.0.0.1:9000/path?x=1", "obs.example.com",
        "http://[::1]:80/", "http://localhost", "s3://bucket_1.store"}) {
    EXPECT_TRUE(IsURL(good)) << good;
  }
  // Rejected forms include a missing host, a port above 65535, a colon with no port, a label that
  // starts or ends with a hyphen, a leading dot and an unclosed bracket.
  for (const char* bad : {"not a url", "http://", "http://host:99999", "http://host:", "://x",
                          "http://-bad-.com", ".example.com", "http://[::1"}) {
    EXPECT_FALSE(IsURL(bad)) << bad;
  }
}

TEST(FunctionRecord, LogStringMasksSecrets) {
  const Function f = LoadFunction();
  const std::string log = LogString(f);
  // Absence proves something only while the fixture contains these values, so change the two
  // together.
  for (const char* secret : {"value=0011", "value=aabb", "SK-secret", "AK123", "app-1"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // The user data is empty in the fixture and must stay empty, while the two filled fields show
  // the mask.
  EXPECT_NE(log.find(R"("envKey":"****","environment":"****","encrypted_user_data":"")"),
            std::string::npos);
  EXPECT_NE(log.find(R"("tracing_sk":"****","project_name":"trace-proj")"), std::string::npos);
  // Fields that are not secret must come through unchanged, so masking too much fails as well.
  EXPECT_NE(log.find(R"("handler":"index.handler")"), std::string::npos);
}

TEST(FunctionKeyTest, Texts) {
  struct Case {
    std::string tenant;
    std::string wantAnonymous;
  };
  // Six and seven characters lie on either side of the masking limit: "abcdef" is hidden entirely,
  // "abcdefg" keeps three at each end.
  const Case cases[] = {
      {"", "****-biz-svc-hello-1"},
      {"abcdef", "****-biz-svc-hello-1"},
      {"abcdefg", "abc****efg-biz-svc-hello-1"},
      {"0123456789abcdef", "012****def-biz-svc-hello-1"},
  };
  for (const auto& c : cases) {
    // The initialiser follows declaration order, business before tenant, whereas the anonymous
    // text puts the tenant first.
    FunctionKey k{"biz", c.tenant, "svc", "hello", "1"};
    EXPECT_EQ(k.ToAnonymousString(), c.wantAnonymous) << c.tenant;
    EXPECT_EQ(k.FullName(), "0-svc-hello");
  }
}

TEST(FunctionKeyTest, JsonFormAndMapKey) {
  const FunctionKey k{"biz", "tenant", "svc", "hello", "1"};
  const std::string text = jc::Marshal(k);
  EXPECT_EQ(text, R"({"businessID":"biz","tenantID":"tenant","serviceID":"svc",)"
                  R"("functionName":"hello","functionVersion":"1"})");
  auto back = jc::Unmarshal<FunctionKey>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);

  // No hasher is named, so this also checks that the std::hash specialisation for FunctionKey is
  // found.
  std::unordered_map<FunctionKey, int> byKey{{k, 1}};
  FunctionKey other = k;
  other.FuncVersion = "2";
  // Differs from k in the version alone, so it must become a second entry and not overwrite the
  // first.
  byKey[other] = 2;
  EXPECT_EQ(byKey.at(k), 1);
  EXPECT_EQ(byKey.at(other), 2);
  // The defaulted ordering compares fields in declaration order; the first four are equal, so "1"
  // against "2" decides.
  EXPECT_LT(k, other);
}

}  // namespace
}  // namespace taskweave::common::metadata
