// Binary encodings of a few messages against hand-written bytes: a changed field number, wire type
// or scalar type fails here even where the descriptors still look plausible.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus.pb.h"
#include "core_service.pb.h"
#include "domainscheduler_service.pb.h"
#include "globalscheduler_service.pb.h"
#include "inner_service.pb.h"
#include "invoke.pb.h"
#include "rpc.pb.h"
#include "runtime_rpc.pb.h"
#include "scheduler_common.pb.h"
#include "stateful_event.pb.h"

namespace {

// Writes each byte as two lower-case digits with single spaces between, so 0x08 0x01 becomes "08
// 01" and an empty message gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a signed char of 0x80 or more would turn negative and index outside
  // the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One message and its expected bytes. The message is built inside a function so that each row can
// set its own fields, and the hex text must use the exact format of Hex.
struct EncodingCase {
  const char* what;
  std::function<std::string()> encode;
  const char* hex;
};

TEST(Encoding, MessagesEncodeToTheirFixedBytes) {
  // Each field starts with a tag, the field number times 8 plus the wire type: 0 for varint, 2 for
  // length-delimited, 5 for four fixed bytes. Rows with maps hold one entry per map, because
  // protobuf does not fix the order of several.
  const std::vector<EncodingCase> cases = {
      {"Arg with an empty value is empty",
       [] {
         common::Arg a;
         // A scalar field at its default value is not written, so setting the empty string leaves
         // no trace.
         a.set_value("");
         return a.SerializeAsString();
       },
       ""},
      {"Arg with all fields",
       [] {
         common::Arg a;
         a.set_type(common::Arg::OBJECT_REF);
         a.set_value("ab");
         a.add_nested_refs("r");
         return a.SerializeAsString();
       },
       "08 01 12 02 61 62 1a 01 72"},
      {"resources of SchedulingOptions are 32-bit floats",
       [] {
         // The map entry is a nested message of 10 bytes: key "CPU" under 0a, then value under 15,
         // which is field 2 with four fixed bytes. 500.0 is 0x43fa0000, written lowest byte first.
         core_service::SchedulingOptions o;
         (*o.mutable_resources())["CPU"] = 500;
         return o.SerializeAsString();
       },
       "12 0a 0a 03 43 50 55 15 00 00 fa 43"},
      {"KillRequest with a negative signal",
       [] {
         core_service::KillRequest k;
         k.set_instanceid("i");
         // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes.
         k.set_signal(-1);
         k.set_payload("x");
         return k.SerializeAsString();
       },
       "0a 01 69 10 ff ff ff ff ff ff ff ff ff 01 1a 01 78"},
      {"a response with code 0 and no message is empty",
       [] { return core_service::CreateResponse().SerializeAsString(); }, ""},
      {"StreamingMessage with a heartbeat body (field 28)",
       [] {
         runtime_rpc::StreamingMessage m;
         m.set_messageid("m");
         // Calling the mutable accessor is enough to mark the body as present, so its tag and a
         // length of 0 are written. Tag 28 * 8 + 2 = 226 no longer fits in seven bits and becomes
         // e2 01.
         m.mutable_heartbeatreq();
         return m.SerializeAsString();
       },
       "0a 01 6d e2 01 00"},
      {"StreamingMessage with a call result (field 14)",
       [] {
         runtime_rpc::StreamingMessage m;
         // The code is written as d2 0f: 0x52 + 15 * 128 = 2002, so this row also fixes the number
         // behind the enum name.
         m.mutable_callresultreq()->set_code(common::ERR_USER_FUNCTION_EXCEPTION);
         m.mutable_callresultreq()->set_requestid("r");
         return m.SerializeAsString();
       },
       "72 06 08 d2 0f 22 01 72"},
      {"ForwardInvokeRequest nests the InvokeRequest",
       [] {
         inner_service::ForwardInvokeRequest r;
         // The inner message has its own tag and length: 0a 03 wraps 1a 01 69, which is field 3
         // holding "i".
         r.mutable_req()->set_instanceid("i");
         r.set_srcnode("n");
         return r.SerializeAsString();
       },
       "0a 03 1a 01 69 22 01 6e"},
      {"FunctionProperty futureID is field 7",
       [] {
         FunctionProperty p;
         // Tag 3a is 7 * 8 + 2.
         p.set_futureid("f");
         return p.SerializeAsString();
       },
       "3a 01 66"},
      {"envelope kind",
       [] {
         Message m;
         m.set_type(Message::CALL_REQUEST);
         return m.SerializeAsString();
       },
       "08 01"},
      {"RequestPb maps are fields 9 and 10",
       [] {
         // The two maps differ in value type: the first writes 1 as a varint (10 01), the second
         // writes 1.0 as four fixed bytes (15 00 00 80 3f).
         invoke::RequestPb r;
         (*r.mutable_requestattributes())["a"] = 1;
         (*r.mutable_resourcemetadata())["b"] = 1.0f;
         return r.SerializeAsString();
       },
       "4a 05 0a 01 61 10 01 52 08 0a 01 62 15 00 00 80 3f"},
      {"ResourceCapacity is fixed32",
       [] {
         scheduler::ResourceCapacity c;
         // Tag 0d is field 1 with four fixed bytes, and 1.5 is 0x3fc00000. As a double it would
         // take eight bytes under tag 09.
         c.set_total(1.5f);
         return c.SerializeAsString();
       },
       "0d 00 00 c0 3f"},
      {"RegisterWorkerRequest P2pPort and 64-bit CPU",
       [] {
         scheduler::RegisterWorkerRequest r;
         r.set_p2pport("22668");
         // Tag 40 is field 8 as a varint; 500 becomes f4 03, that is 0x74 + 3 * 128.
         r.set_allocatablecpu(500);
         return r.SerializeAsString();
       },
       "22 05 32 32 36 36 38 40 f4 03"},
      {"RegisterLocalSchedulerResponse leaderAddress is field 2",
       [] {
         scheduler::RegisterLocalSchedulerResponse r;
         r.set_leaderaddress("h:1");
         return r.SerializeAsString();
       },
       "12 03 68 3a 31"},
      {"ReBalanceRequest resource is fixed32",
       [] {
         scheduler::ReBalanceRequest r;
         (*r.mutable_resource())["x"] = 2.0f;
         return r.SerializeAsString();
       },
       "12 08 0a 01 78 15 00 00 00 40"},
      {"StatefulEvent property is field 4",
       [] {
         faas::worker::pb::StatefulEvent e;
         e.set_property("p");
         return e.SerializeAsString();
       },
       "22 01 70"},
      {"Metrics duration is a varint",
       [] {
         faas::worker::pb::Metrics m;
         // 300 does not fit in seven bits: ac 02 is 0x2c + 2 * 128.
         m.set_duration(300);
         return m.SerializeAsString();
       },
       "08 ac 02"},
      {"CallRequest increasedConcurrentNum is field 11",
       [] {
         faas::worker::pb::CallRequest c;
         c.set_increasedconcurrentnum(1);
         return c.SerializeAsString();
       },
       "58 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.encode()), c.hex) << c.what;
  }
}

TEST(Encoding, EmptyMessagesEncodeToNothing) {
  const std::vector<std::function<std::string()>> empties = {
      [] { return core_service::ExitRequest().SerializeAsString(); },
      [] { return core_service::ExitResponse().SerializeAsString(); },
      [] { return scheduler::UnregisterWorkerResponse().SerializeAsString(); },
      [] { return scheduler::PullMetricsRequest().SerializeAsString(); },
      [] { return scheduler::NotifySchedulerLineageResponse().SerializeAsString(); },
      [] { return scheduler::GetNodesResourceResponse().SerializeAsString(); },
      [] { return scheduler::ReBalanceResponse().SerializeAsString(); },
  };
  // The index is printed on failure, as these rows have no name.
  for (size_t i = 0; i < empties.size(); ++i) {
    EXPECT_EQ(empties[i]().size(), 0u) << i;
  }
}

TEST(Encoding, DecodingKeepsWhatTheSchemaDoesNotName) {
  // A code outside the table decodes and encodes unchanged.
  const std::string unknownCode("\x08\x92\x21", 3);
  core_service::CreateResponse rsp;
  ASSERT_TRUE(rsp.ParseFromString(unknownCode));
  // The cast is needed because the enum has no name for this number.
  EXPECT_EQ(static_cast<int>(rsp.code()), 4242);
  EXPECT_EQ(rsp.SerializeAsString(), unknownCode);

  // Without operationType a lineage notification means ADD.
  scheduler::NotifySchedulerLineageRequest lineage;
  // Holds field 2 "a" and field 3 "b" only, so operationType is missing from the input.
  ASSERT_TRUE(lineage.ParseFromString(std::string("\x12\x01\x61\x1a\x01\x62", 6)));
  EXPECT_EQ(lineage.operationtype(), scheduler::NotifySchedulerLineageRequest::ADD);
  EXPECT_EQ(lineage.address(), "a");
  EXPECT_EQ(lineage.name(), "b");

  // The envelope's body fields are not a oneof: several may be present, or none.
  Message m;
  m.mutable_registermessage()->set_tenantid("t");
  m.mutable_callresponse()->set_requestid(7);
  Message back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  // The type was not set on the sender's side, so it reads as its default, REGISTER, even though a
  // call response is present as well.
  EXPECT_EQ(back.type(), Message::REGISTER);
  EXPECT_TRUE(back.has_registermessage());
  EXPECT_TRUE(back.has_callresponse());

  // leaderAddress is field 2: bytes under field 1 leave it empty.
  scheduler::RegisterLocalSchedulerResponse local;
  // The same text "h:1" as in the table above, but with tag 0a instead of 12, so only the field
  // number differs. Parsing still succeeds.
  ASSERT_TRUE(local.ParseFromString(std::string("\x0a\x03\x68\x3a\x31", 5)));
  EXPECT_EQ(local.leaderaddress(), "");
}

}  // namespace
