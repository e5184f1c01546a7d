/*
 * Checks the tracer end to end over a loopback UDP socket, and how InitJaeger picks and installs a
 * tracer. FakeAgent receives the packets, DecodeEmitBatch parses them with Decoder into TValue
 * trees, and the tests look values up by field number. AgentSettings points the tracer at the
 * agent and puts the timed flush an hour away, so a test finishes its spans, calls Flush and then
 * reads the packets. Context propagation is tested without packets, through an in-memory carrier.
 */
#include "pkg/common/logger/tracing/tracing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opentracing/noop.h>
#include <opentracing/propagation.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/common/logger/tracing/compact.h"
#include "pkg/common/logger/tracing/tracer.h"

namespace taskweave::common::logger::tracing {
namespace {

namespace fs = std::filesystem;

// A decoded compact value: a struct (fields by id), a list, or a scalar.
struct TValue {
  // For a value built by Decoder::Value, type tells which member is filled: i for integers, s for
  // binary, fields for a struct, list for a list.
  CompactType type = CompactType::kStop;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::map<int16_t, TValue> fields;
  std::vector<TValue> list;
  const TValue& operator[](int16_t id) const {
    // A missing id gives a shared empty value instead of adding an entry, so a chain such as
    // batch[1][1] works on absent fields too; the test then compares against 0 or an empty string.
    static const TValue missing;
    auto it = fields.find(id);
    return it == fields.end() ? missing : it->second;
  }
  bool Has(int16_t id) const { return fields.count(id) != 0; }
};

// Reads the compact protocol; any malformed input fails the test through `ok`.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  // Once false it stays false, and the open-ended loops stop on it, so a test can decode a whole
  // packet and check ok once at the end.
  bool ok = true;

  uint8_t Byte() {
    if (pos_ >= in_.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(in_[pos_++]);
  }
  uint64_t Varint() {
    // Each byte carries seven bits, lowest group first, with the top bit set while more follow:
    // 0xac 0x02 gives 0x2c + (2 << 7) = 300. A tenth byte that still asks for more is a failure.
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && ok; shift += 7) {
      uint8_t b = Byte();
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  int64_t ZigZag() {
    // The low bit carries the sign, so small negative numbers stay short: 1 decodes to -1, 2 to 1
    // and 3 to -2.
    uint64_t v = Varint();
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  std::string String() {
    uint64_t n = Varint();
    if (pos_ + n > in_.size()) {
      ok = false;
      return {};
    }
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  TValue Value(CompactType t) {
    TValue v;
    v.type = t;
    switch (t) {
      case CompactType::kBoolTrue:
        // In a struct field the type code itself is the boolean, so no byte is read.
        v.b = true;
        break;
      case CompactType::kBoolFalse:
        v.b = false;
        break;
      case CompactType::kByte:
        v.i = Byte();
        break;
      case CompactType::kI16:
      case CompactType::kI32:
      case CompactType::kI64:
        v.i = ZigZag();
        break;
      case CompactType::kDouble: {
        uint64_t bits = 0;
        // The eight bytes are reassembled lowest first, then copied bit for bit into the double.
        for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(Byte()) << (8 * k);
        std::memcpy(&v.d, &bits, 8);
        break;
      }
      case CompactType::kBinary:
        v.s = String();
        break;
      case CompactType::kList: {
        uint8_t h = Byte();
        uint64_t n = h >> 4;
        // The high four bits hold the length; 15 means that a varint with the real length follows.
        if (n == 15) n = Varint();
        auto elem = static_cast<CompactType>(h & 0x0f);
        for (uint64_t k = 0; k < n && ok; ++k) {
          // Booleans inside lists are one byte each.
          if (elem == CompactType::kBoolTrue || elem == CompactType::kBoolFalse) {
            TValue e;
            e.b = Byte() == 1;
            v.list.push_back(e);
          } else {
            v.list.push_back(Value(elem));
          }
        }
        break;
      }
      case CompactType::kStruct: {
        int16_t last = 0;
        while (ok) {
          uint8_t h = Byte();
          if (h == 0) break;
          auto ft = static_cast<CompactType>(h & 0x0f);
          // The high four bits are the step from the previous field id: after field 1, the byte
          // 0x26 means field 3 with type code 6. A step of 0 means that the id follows as a zigzag
          // number.
          int16_t id = (h >> 4) != 0 ? static_cast<int16_t>(last + (h >> 4))
                                     : static_cast<int16_t>(ZigZag());
          last = id;
          v.fields[id] = Value(ft);
        }
        break;
      }
      default:
        ok = false;
    }
    return v;
  }
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

struct EmitBatch {
  std::string name;
  int type = 0;
  TValue batch;
};

EmitBatch DecodeEmitBatch(const std::string& packet) {
  Decoder d(packet);
  EmitBatch out;
  EXPECT_EQ(d.Byte(), 0x82);
  uint8_t vt = d.Byte();
  EXPECT_EQ(vt & 0x1f, 1);
  // The low five bits hold the version and the top three the message type, so 0x81 gives type 4.
  out.type = vt >> 5;
  d.Varint();  // sequence id
  out.name = d.String();
  TValue args = d.Value(CompactType::kStruct);
  out.batch = args[1];
  EXPECT_TRUE(d.ok);
  // Leftover bytes would mean that the encoder and this decoder disagree on a length.
  EXPECT_TRUE(d.AtEnd());
  return out;
}

// The agent: a UDP socket on 127.0.0.1 with a free port.
class FakeAgent {
 public:
  FakeAgent() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is 0, so bind picks a free one, and getsockname below reads it back.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeAgent() { close(fd_); }
  uint16_t Port() const { return port_; }
  // The next datagram, or empty after the timeout.
  std::string Receive(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return {};
    // Larger than a UDP datagram can be, so recv does not cut a packet short.
    std::string buf(70000, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TracingSettings AgentSettings(const FakeAgent& agent) {
  TracingSettings s;
  s.agentHost = "127.0.0.1";
  s.agentPort = agent.Port();
  s.reporter.flushInterval = std::chrono::hours(1);  // tests flush explicitly
  return s;
}

// Returns null when no tag has the key. The result points into tags, which must outlive it.
const TValue* FindTag(const TValue& tags, const std::string& key) {
  for (const TValue& t : tags.list) {
    if (t[1].s == key) return &t;
  }
  return nullptr;
}

TEST(AgentTracer, ReportsFinishedSpansAsOneEmitBatch) {
  FakeAgent agent;
  auto tracer = NewAgentTracer("RPC[abstract]", AgentSettings(agent));
  ASSERT_TRUE(tracer.has_value()) << tracer.error().Text();
  auto before = std::chrono::system_clock::now();
  {
    auto parent = (*tracer)->StartSpan("invoke");
    parent->SetTag("function", "hello");
    parent->SetTag("attempt", 3);
    parent->SetTag("ratio", 0.5);
    parent->SetTag("error", true);
    parent->Log({{"event", "sent"}});
    auto child = (*tracer)->StartSpan("call", {opentracing::ChildOf(&parent->context())});
    // The child is finished before the parent, so it comes first in the batch.
    child->Finish();
    parent->Finish();
  }
  // Flush is not part of the OpenTracing interface, hence the cast. Without the call, these few
  // spans would wait for the hourly flush and Receive would time out.
  static_cast<AgentTracer&>(**tracer).Flush();

  EmitBatch eb = DecodeEmitBatch(agent.Receive());
  EXPECT_EQ(eb.name, "emitBatch");
  EXPECT_EQ(eb.type, kMessageOneway);
  EXPECT_EQ(eb.batch[1][1].s, "RPC[abstract]");  // process.serviceName
  ASSERT_EQ(eb.batch[2].list.size(), 2u);
  const TValue& child = eb.batch[2].list[0];
  const TValue& parent = eb.batch[2].list[1];
  EXPECT_EQ(child[5].s, "call");
  EXPECT_EQ(parent[5].s, "invoke");
  EXPECT_EQ(child[1].i, parent[1].i);  // same trace
  EXPECT_EQ(child[2].i, parent[2].i);
  EXPECT_EQ(child[4].i, parent[3].i);  // parent span id
  EXPECT_EQ(parent[4].i, 0);
  EXPECT_NE(child[3].i, parent[3].i);
  EXPECT_EQ(parent[7].i, 1);  // sampled
  EXPECT_EQ(child[7].i, 1);
  int64_t startMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
  EXPECT_GE(parent[8].i, startMicros);
  EXPECT_GE(parent[9].i, 0);

  struct TagCase {
    const char* key;
    // The number of a TagRecord::Type; it decides which value field the switch below compares.
    int type;
    std::string str;
    int64_t lng;
    double dbl;
    bool boolean;
  };
  const TagCase tags[] = {
      {"function", 0, "hello", 0, 0, false},     {"attempt", 3, "", 3, 0, false},
      {"ratio", 1, "", 0, 0.5, false},           {"error", 2, "", 0, 0, true},
      {"sampler.type", 0, "const", 0, 0, false}, {"sampler.param", 2, "", 0, 0, true},
  };
  for (const TagCase& c : tags) {
    SCOPED_TRACE(c.key);
    const TValue* t = FindTag(parent[10], c.key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((*t)[2].i, c.type);
    switch (c.type) {
      case 0:
        EXPECT_EQ((*t)[3].s, c.str);
        break;
      case 1:
        EXPECT_EQ((*t)[4].d, c.dbl);
        break;
      case 2:
        EXPECT_EQ((*t)[5].b, c.boolean);
        break;
      case 3:
        EXPECT_EQ((*t)[6].i, c.lng);
        break;
    }
  }
  EXPECT_EQ(FindTag(child[10], "sampler.type"), nullptr);  // only the root span
  ASSERT_EQ(parent[11].list.size(), 1u);
  // Field 2 of the log holds its logged fields, and field 3 of the first one is its text value.
  EXPECT_EQ(parent[11].list[0][2].list[0][3].s, "sent");
}

TEST(AgentTracer, SplitsBatchesAtThePacketSize) {
  FakeAgent agent;
  TracingSettings settings = AgentSettings(agent);
  // Ten names of 101 bytes are 1010 bytes, so the spans cannot fit in one 600-byte packet.
  settings.reporter.maxPacketSize = 600;
  auto tracer = NewAgentTracer("svc", settings);
  ASSERT_TRUE(tracer.has_value());
  const std::string name(100, 'n');
  for (int i = 0; i < 10; ++i) (*tracer)->StartSpan(name + std::to_string(i))->Finish();
  static_cast<AgentTracer&>(**tracer).Flush();

  std::vector<std::string> names;
  int64_t lastSeq = 0;
  // The number of packets is not fixed, so they are read until ten names have arrived; the
  // assertion on an empty packet ends the test if one goes missing.
  while (names.size() < 10) {
    std::string packet = agent.Receive();
    ASSERT_FALSE(packet.empty()) << "got " << names.size() << " spans";
    EXPECT_LE(packet.size(), 600u);
    EmitBatch eb = DecodeEmitBatch(packet);
    EXPECT_GT(eb.batch[3].i, lastSeq);
    lastSeq = eb.batch[3].i;
    for (const TValue& s : eb.batch[2].list) names.push_back(s[5].s);
  }
  EXPECT_GT(lastSeq, 1);  // more than one packet
  for (int i = 0; i < 10; ++i) EXPECT_EQ(names[i], name + std::to_string(i));
}

struct MapCarrier : opentracing::TextMapWriter, opentracing::TextMapReader {
  std::map<std::string, std::string> m;
  opentracing::expected<void> Set(opentracing::string_view k,
                                  opentracing::string_view v) const override {
    // The interface declares Set const, so the cast is needed to store; it is valid because the
    // carriers in these tests are not const objects.
    const_cast<MapCarrier*>(this)->m[std::string(k)] = std::string(v);
    return {};
  }
  opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view, opentracing::string_view)>
          f) const override {
    for (const auto& [k, v] : m) {
      auto st = f(k, v);
      if (!st) return st;
    }
    return {};
  }
};

TEST(AgentTracer, InjectAndExtractKeepTraceAndBaggage) {
  FakeAgent agent;
  auto tracer = NewAgentTracer("svc", AgentSettings(agent));
  ASSERT_TRUE(tracer.has_value());
  auto span = (*tracer)->StartSpan("op");
  span->SetBaggageItem("tenant", "t1");
  MapCarrier carrier;
  ASSERT_TRUE((*tracer)->Inject(span->context(), carrier));
  EXPECT_EQ(carrier.m.count(kTraceContextKey), 1u);
  auto extracted = (*tracer)->Extract(carrier);
  ASSERT_TRUE(extracted && *extracted);
  EXPECT_EQ((*extracted)->ToTraceID(), span->context().ToTraceID());
  EXPECT_EQ((*extracted)->ToSpanID(), span->context().ToSpanID());
  std::string tenant;
  (*extracted)->ForeachBaggageItem([&](const std::string& k, const std::string& v) {
    if (k == "tenant") tenant = v;
    return true;
  });
  EXPECT_EQ(tenant, "t1");

  MapCarrier empty;
  auto none = (*tracer)->Extract(empty);
  ASSERT_TRUE(none);
  // An empty carrier is a success with no context, unlike the error expected for a malformed key
  // below.
  EXPECT_EQ(*none, nullptr);
  MapCarrier bad;
  // Not hexadecimal, so Decode converts none of the four parts.
  bad.m[kTraceContextKey] = "zz";
  EXPECT_FALSE((*tracer)->Extract(bad));
}

TEST(InitJaeger, ConfigurationDecidesTracerAndInstallation) {
  // The process id keeps the directories of simultaneous runs apart.
  fs::path dir = fs::temp_directory_path() / ("tracing_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& json) {
    std::ofstream(dir / name) << json;
    return (dir / name).string();
  };
  const std::string logs = (dir / "logs").string();
  FakeAgent agent;
  struct Case {
    const char* name;
    std::string path;
    bool reporting;  // an agent tracer rather than a no-op one
    bool installed;
  };
  const Case cases[] = {
      {"missing file", (dir / "absent.json").string(), false, true},
      {"tracing off", write("off.json", R"({"filepath":")" + logs + R"(","level":"INFO"})"), false,
       true},
      {"invalid", write("bad.json", R"({"filepath":"relative/x","level":"INFO","tracing":true})"),
       false, false},
      {"tracing on",
       write("on.json", R"({"filepath":")" + logs + R"(","level":"INFO","tracing":true})"), true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh no-op tracer is installed before each case, so finding the returned tracer as the
    // global one proves that InitJaeger installed it.
    auto previous = opentracing::MakeNoopTracer();
    opentracing::Tracer::InitGlobal(previous);
    testing::internal::CaptureStdout();
    auto tracer = InitJaeger(c.path, "svc", AgentSettings(agent));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(tracer, nullptr);
    EXPECT_EQ(dynamic_cast<AgentTracer*>(tracer.get()) != nullptr, c.reporting);
    EXPECT_EQ(opentracing::Tracer::Global() == tracer, c.installed);
    if (c.reporting) {
      tracer->StartSpan("x")->Finish();
      static_cast<AgentTracer&>(*tracer).Flush();
      EXPECT_EQ(DecodeEmitBatch(agent.Receive()).batch[2].list.size(), 1u);
    } else {
      tracer->StartSpan("x")->Finish();  // records nothing
    }
  }
  // The last case leaves its agent tracer installed as the global one; replacing it keeps it out
  // of later tests.
  opentracing::Tracer::InitGlobal(opentracing::MakeNoopTracer());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::common::logger::tracing
