/*
 * Pins down how the shared records turn into JSON, back from it and into log text. The golden test
 * sends each fixture through Fixture, which compacts it, and RoundTrip, which decodes and encodes
 * it again, and demands the same bytes. The other tests use literal texts for what a round trip
 * cannot show: defaults, loose key matching, error messages, printed forms and masking. Changing a
 * key, its place in a record or its omit flag therefore shows up here as a changed text.
 */
#include "pkg/common/types/types.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/types/functiontypes/functiontypes.h"

namespace taskweave::common::types {
namespace {

namespace jc = jsoncodec;

// A hand-written fixture in its compact form (the fixtures are indented for reading).
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/" + name);
  // The function returns a value, so a fatal ASSERT_ macro cannot be used; a missing file is
  // recorded as a failure with its name and the function goes on with empty text.
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string compact;
  // Marshal writes no whitespace between tokens, so the indentation has to go before a byte
  // comparison can hold.
  jc::AppendRaw(compact, ss.str());
  return compact;
}

// Decodes into T and encodes the result. A decoding error is handed back instead of asserted here,
// so that the caller can report it next to the file name.
template <class T>
Result<std::string> RoundTrip(std::string_view text) {
  auto v = jc::Unmarshal<T>(text);
  if (!v) return Fail(v.error());
  return jc::Marshal(*v);
}

// The std::function hides the record type, which lets one array hold instantiations of RoundTrip
// for unrelated records.
struct GoldenCase {
  const char* file;
  std::function<Result<std::string>(std::string_view)> roundTrip;
};

// Equal bytes prove more than a successful read: a fixture key the record lacks would be ignored
// and vanish from the output, and a key without the omit flag that the fixture lacks would be
// added to it.
TEST(SharedRecords, GoldenFixturesRoundTripByteForByte) {
  const GoldenCase cases[] = {
      {"bus_registration.json", RoundTrip<InnerInstanceData>},
      {"instance_registration.json", RoundTrip<InnerInstanceData>},
      {"worker_registration.json", RoundTrip<InnerWorkerData>},
      {"worker_metrics.json", RoundTrip<WorkerMetrics>},
      {"worker_metrics_extremes.json", RoundTrip<WorkerMetrics>},
      {"resource_group.json", RoundTrip<ResourceGroup>},
      {"resource_group_new.json", RoundTrip<ResourceGroup>},
      {"function_message.json", RoundTrip<FunctionMessage>},
      {"terminate_request.json", RoundTrip<TerminateRequest>},
      {"instance_creation_request.json", RoundTrip<InstanceCreationRequest>},
      {"instance_creation_response.json", RoundTrip<InstanceCreationSuccessResponse>},
      {"instance_creation_limit.json", RoundTrip<InstanceCreationSuccessResponse>},
      {"instance_deletion_request.json", RoundTrip<InstanceDeletionRequest>},
      {"instance_deletion_response.json", RoundTrip<InstanceDeletionResponse>},
      {"instance_info.json", RoundTrip<InstanceInfo>},
      {"instance_resource.json", RoundTrip<InstanceResource>},
      {"schedule_config.json", RoundTrip<ScheduleConfig>},
      {"layer_buckets.json", RoundTrip<std::vector<functiontypes::LayerBucket>>},
      {"function_meta_info.json", RoundTrip<functiontypes::FunctionMetaInfo>},
  };
  for (const auto& c : cases) {
    const std::string golden = Fixture(c.file);
    auto out = c.roundTrip(golden);
    // Fatal, since a failed result holds no text to compare; the comparison after it is not, so
    // one differing fixture does not hide the others.
    ASSERT_TRUE(out) << c.file << ": " << out.error().Text();
    EXPECT_EQ(*out, golden) << c.file;
  }
}

TEST(SharedRecords, WorkerMetricsPrintWithTheirFieldNames) {
  WorkerMetrics m;
  // Passing the address gives the leading "&". Unset maps print as map[] here, although the same
  // record writes them as null in JSON.
  EXPECT_EQ(gofmt::Sprintf("%+v", &m), "&{SystemResources:map[] FunctionResources:map[]}");
  m.SystemResources = ResourceMetrics{{"Memory", {512, 128}}, {"CPU", {1000, 250.5f}}};
  // The map sits in an optional and has to exist before the next line dereferences it.
  m.FunctionResources.emplace();
  (*m.FunctionResources)["urn:fn"]["inst-1"] = ResourceMetrics{{"CPU", {0.1f, 0}}};
  // Maps print in key order, so CPU comes before Memory although it was listed second. The 0.1f
  // must be formatted at float width: widened to double it would print as 0.10000000149011612.
  EXPECT_EQ(gofmt::Sprintf("get metrics data: %+v", &m),
            "get metrics data: &{SystemResources:map[CPU:{TotalResource:1000 InUseResource:250.5} "
            "Memory:{TotalResource:512 InUseResource:128}] "
            "FunctionResources:map[urn:fn:map[inst-1:map[CPU:{TotalResource:0.1 "
            "InUseResource:0}]]]}");
  // Without the plus sign the field names are left out and only the values remain, in declaration
  // order.
  EXPECT_EQ(gofmt::Sprintf("%v", m.SystemResources->at("CPU")), "{1000 250.5}");
}

TEST(SharedRecords, DefaultRecordsWriteNullForUnfilledListsAndMaps) {
  // Both sides are texts, the first produced by Marshal from a default record, so a failure shows
  // the two JSON forms side by side.
  const std::pair<std::string, const char*> cases[] = {
      // Every omitempty key of a registration is dropped; the four plain ones stay.
      {jc::Marshal(InnerInstanceData{}), R"({"ip":"","port":"","status":"","p2pPort":""})"},
      // No omitempty on a worker registration: unfilled custom resources are null.
      {jc::Marshal(InnerWorkerData{}),
       R"({"ip":"","port":"","nodeIP":"","p2pPort":"","nodeName":"","nodeID":"",)"
       R"("workerAgentID":"","allocatableCPU":0,"allocatableMemory":0,)"
       R"("allocatableCustomResource":null})"},
      {jc::Marshal(WorkerMetrics{}), R"({"SystemResources":null,"FunctionResources":null})"},
      {jc::Marshal(InstanceResource{}), R"({"cpu":"","memory":"","customresources":null})"},
      {jc::Marshal(ResourceStack{}), R"({"id":"","cpu":0,"mem":0})"},
      {jc::Marshal(InstanceCreationSuccessResponse{}),
       R"({"code":0,"message":"","worker":null,"instance":null})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(SharedRecords, LoadBodyAlwaysCarriesTheTraceBlock) {
  // Nothing is filled in, so the trace block found below comes from the record's layout and not
  // from its values.
  FunctionMessage m;
  const std::string text = MarshalFunctionMessage(m);
  EXPECT_NE(text.find(R"("traceService":{"tracing_ak":"","tracing_sk":"","project_name":""})"),
            std::string::npos);
  EXPECT_EQ(text.find("codeSha256"), std::string::npos);  // left out when empty
}

TEST(SharedRecords, BusRegistrationWithoutResourcesReadsAsZero) {
  // The keys left out on writing come back as the fields' defaults, so dropping a zero number or
  // an empty map loses nothing on the way.
  auto r = jc::Unmarshal<InnerInstanceData>(Fixture("bus_registration.json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CPU, 0);
  EXPECT_EQ(r->Memory, 0);
  EXPECT_EQ(r->NodeIP, "10.0.0.5");
  EXPECT_TRUE(r->CustomResources.empty());
}

TEST(SharedRecords, ReadersMatchKeysWithoutCaseAndIgnoreUnknownKeys) {
  // The admin service's deletion body differs from the record's keys in letter case only.
  auto del = jc::Unmarshal<InstanceDeletionRequest>(
      R"({"instanceId":"i-1","tenantId":"t","businessId":"b","FORCE":true,"extra":[1]})");
  // "tenantId" and "FORCE" land in the keys "tenantID" and "force"; "extra" matches no key, and
  // its array is skipped without an error.
  ASSERT_TRUE(del);
  EXPECT_EQ(del->InstanceID, "i-1");
  EXPECT_EQ(del->TenantID, "t");
  EXPECT_EQ(del->BusinessID, "b");
  EXPECT_TRUE(del->Force);

  // The same holds the other way round: this record declares its keys with capitals, and
  // lower-case input still reaches them.
  auto info = jc::Unmarshal<InstanceInfo>(R"({"instanceid":"x","status":"Running","other":1})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InstanceID, "x");
  EXPECT_EQ(info->Status, "Running");

  // The frontend's view of a full metadata document picks only its two parts.
  auto view = jc::Unmarshal<functiontypes::FunctionMetaInfo>(
      R"({"funcMetaData":{"name":"f"},"ResourceMetaData":{"CPU":400,"memory":512},)"
      R"("extendedMetaData":{"user_type":"u","role":{"xrole":"r"}}})");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ResourceMetaData.CPU, 400);
  EXPECT_EQ(view->ResourceMetaData.Memory, 512);
  EXPECT_EQ(view->ExtendedMetaData.UserType, "u");
}

TEST(SharedRecords, TypeMismatchNamesTheField) {
  // A quoted number is refused, not converted, and the message names the record and the JSON key
  // rather than the C++ member.
  auto r = jc::Unmarshal<InnerInstanceData>(R"({"cpu":"500"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal string into Go struct field InnerInstanceData.cpu of type int");
  // A worker registration's figures are 64-bit, as in the registration message.
  const std::pair<const char*, const char*> workerCases[] = {
      {R"({"allocatableCPU":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field InnerWorkerData.allocatableCPU of "
       "type int64"},
      {R"({"allocatableCustomResource":{"npu":"2"}})",
       "json: cannot unmarshal string into Go struct field "
       "InnerWorkerData.allocatableCustomResource.npu of type int64"},
  };
  // The fraction 1.5 is refused instead of being cut to 1, and for a bad map value the map key
  // "npu" is appended to the field path.
  for (const auto& [input, want] : workerCases) {
    auto w = jc::Unmarshal<InnerWorkerData>(input);
    ASSERT_FALSE(w) << input;
    EXPECT_EQ(w.error().Text(), want);
  }
}

TEST(SharedRecords, LayerListTexts) {
  using functiontypes::EncodeLayerList;
  using functiontypes::LayerBucket;
  EXPECT_EQ(EncodeLayerList(std::vector<LayerBucket>{}), "W10=");  // "[]"
  // An absent list and an empty one encode differently, although both decode to an empty list
  // below.
  EXPECT_EQ(EncodeLayerList(std::nullopt), "bnVsbA==");            // "null"
  const std::string text = EncodeLayerList(std::vector<LayerBucket>{{"a", "b", "o", "u", "s"}});
  auto json = jc::Base64Decode(text);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"([{"appId":"a","bucketId":"b","objectId":"o","bucketUrl":"u","sha256":"s"}])");
  // Three spellings of "no layers" are accepted: an encoded empty array, an encoded null and no
  // text at all.
  for (const char* empty : {"W10=", "bnVsbA==", ""}) {
    auto none = functiontypes::DecodeLayerList(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  auto one = functiontypes::DecodeLayerList(text);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at(0).Sha256, "s");
  // The padding is missing, so the only group of four characters is unfinished; the expected
  // offset 0 is where that group starts, not where the text ends.
  auto badBase64 = functiontypes::DecodeLayerList("W10");
  ASSERT_FALSE(badBase64);
  EXPECT_EQ(badBase64.error().Text(), "illegal base64 data at input byte 0");
  // Valid base64 around the wrong JSON kind: the error then comes from the JSON step and names the
  // list type, since no field has been entered yet.
  auto badJson = functiontypes::DecodeLayerList(jc::Base64Encode("{}"));
  ASSERT_FALSE(badJson);
  EXPECT_EQ(badJson.error().Text(),
            "json: cannot unmarshal object into Go value of type []functiontypes.LayerBucket");
  // Readers accept the keys in any order.
  auto back = jc::Unmarshal<std::vector<LayerBucket>>(
      R"([{"sha256":"s","bucketUrl":"u","objectId":"o","bucketId":"b","appId":"a"}])");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), (LayerBucket{"a", "b", "o", "u", "s"}));
}

TEST(SharedRecords, LogFormsMaskSecrets) {
  auto m = ParseFunctionMessage(Fixture("function_message.json"));
  ASSERT_TRUE(m);
  // Recognisable texts are planted in the record, so finding one of them in the log text proves
  // that its field was not masked.
  m->Function.TraceService.TracingSK = "trace-secret";
  m->Function.EncryptedUserData = "user-secret";
  m->Deployment.Layers = functiontypes::EncodeLayerList(
      std::vector<functiontypes::LayerBucket>{{"app-secret", "b", "", "", ""}});
  const std::string log = LogString(*m);
  // The last two texts are planted above; the first two are not set in this test and so depend on
  // the fixture.
  for (const char* secret : {"lmhw-bpk, value=1234", "value=abcd", "trace-secret", "user-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find(R"("env_key":"****")"), std::string::npos);
  // The instance id has to stay readable, or the log line could not be tied to an instance.
  EXPECT_NE(log.find(R"("logicInstanceID":"inst-1")"), std::string::npos);
  // The log text is itself JSON that reads back into the record, and its layer list is still
  // base64. Undoing both steps shows that appId was replaced while bucketId kept its value.
  auto layers = jc::Base64Decode(jc::Unmarshal<FunctionMessage>(log)->Deployment.Layers);
  ASSERT_TRUE(layers);
  EXPECT_EQ(*layers,
            R"([{"appId":"****","bucketId":"b","objectId":"","bucketUrl":"","sha256":""}])");
  // The record itself is untouched.
  EXPECT_EQ(m->Function.TraceService.TracingSK, "trace-secret");

  // A list that cannot be decoded cannot be masked field by field, so the whole value is replaced.
  m->Deployment.Layers = "not base64!";
  EXPECT_NE(LogString(*m).find(R"("layers":"****")"), std::string::npos);
}

}  // namespace
}  // namespace taskweave::common::types
