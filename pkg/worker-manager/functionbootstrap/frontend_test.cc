// The faas controller's creation request and the client that takes it to the frontend.
#include "pkg/worker-manager/functionbootstrap/frontend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "pkg/common/tls/openssl_context.h"
#include "test/support/keys/environment.h"
#include "test/support/posixfrontend/posixfrontend.h"

namespace taskweave::worker_manager::functionbootstrap {
namespace {

namespace keys = test::support::keys;
using Json = nlohmann::json;

// The tests that need key material go through this one named fixture, so the password sealed in
// WorkerManagerEtcd and the certificate paths compared later belong to the same set.
const keys::Fixture& RequestKeys() { return keys::ProcessFixture("functionbootstrap-frontend"); }

// Reads the whole file byte for byte; binary mode keeps line endings unchanged, so a PEM can be
// compared exactly. A path that cannot be opened yields an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The leaseSpan value is 2^53 + 1, the first integer a double cannot hold: a detour through
// floating point would turn it into 9007199254740992. The etcd block is there to be replaced, so
// its server and password must not turn up in a request.
constexpr char kCustom[] = R"(
  {"faasschedulerConfig": {"slaQuota": 7, "scaleDownTime": 60000, "burstScaleNum": 3,
                           "leaseSpan": 9007199254740993},
   "etcd": {"servers": ["10.9.9.9:2379"], "password": "the-file's-own"},
   "instanceNum": 2}
)";

// Passwd is sealed, as in a real configuration, so the builder has to open it before the plain
// text can appear in a request. Each caller gets its own copy and may change it freely.
common::etcd3::EtcdConfig WorkerManagerEtcd() {
  common::etcd3::EtcdConfig e;
  e.Servers = {"127.0.0.1:2379"};
  e.User = "root";
  e.Passwd = keys::SealWithWorkKey(RequestKeys(), "etcd-pw-plain");
  return e;
}

TEST(FaasControllerRequestTest, KeysAndFunctionComeFromTheIdentities) {
  // The paths are written out in full rather than built from the constants, so that a change to an
  // identity fails here. The two differ only in "functions" against "instance".
  EXPECT_EQ(ControllerFunctionKey(),
            "/zd/functions/business/vqk/tenant/84484117599519693883080472336574/function/"
            "0-system-faascontroller/version/$latest");
  EXPECT_EQ(ControllerInstancePrefix(),
            "/zd/instance/business/vqk/tenant/84484117599519693883080472336574/function/"
            "0-system-faascontroller/version/$latest");
  struct Case {
    std::string urn;
    std::string key;  // empty: "illegal urn"
  } cases[] = {
      {std::string(kControllerURN),
       "84484117599519693883080472336574/0-system-faascontroller/$latest"},
      {"zd:cn:vqk:t:function:f", ""},
      {"zd:cn:vqk:t:function:f:1:extra", ""},
      {"", ""},
  };
  // A URN of six fields and one of eight are both refused, as is the empty string, so neither a
  // missing version nor trailing text is tolerated.
  for (const auto& c : cases) {
    auto key = FunctionKeyFromURN(c.urn);
    if (c.key.empty()) {
      // ASSERT rather than EXPECT: the next line reads the error, which is there only when the
      // call failed.
      ASSERT_FALSE(key) << c.urn;
      EXPECT_EQ(key.error().Text(), "illegal urn");
    } else {
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ(*key, c.key);
    }
  }
}

TEST(FaasControllerRequestTest, CarriesTheWorkerManagersEtcdInClear) {
  const auto etcd = WorkerManagerEtcd();
  auto request = BuildFaasControllerCreateRequestOfFrontend(
      kCustom, {etcd, kControllerURN, "req-1", "trace-1"});
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->function(),
            "84484117599519693883080472336574/0-system-faascontroller/$latest");
  EXPECT_EQ(request->requestid(), "req-1");
  EXPECT_EQ(request->traceid(), "trace-1");
  EXPECT_FALSE(request->has_schedulingops());
  EXPECT_TRUE(request->labels().empty());
  EXPECT_TRUE(request->createoptions().empty());
  // Must hold before args(0) is read below, since an index past the end of a repeated field is not
  // a recoverable error.
  ASSERT_EQ(request->args_size(), 1);
  EXPECT_EQ(request->args(0).type(), ::common::Arg::VALUE);
  const std::string value = request->args(0).value();
  // The scheduler settings and instance count pass through; the 64-bit value keeps its digits.
  EXPECT_NE(value.find(R"("leaseSpan":9007199254740993)"), std::string::npos) << value;
  // Comparing parsed JSON ignores the order of the keys, which the text search above cannot do.
  const Json j = Json::parse(value);
  EXPECT_EQ(j["faasschedulerConfig"],
            Json::parse(R"({"slaQuota":7,"scaleDownTime":60000,"burstScaleNum":3,)"
                        R"("leaseSpan":9007199254740993})"));
  EXPECT_EQ(j["instanceNum"], 2);
  EXPECT_EQ(j["etcd"], Json::parse(R"({"servers":["127.0.0.1:2379"],"user":"root",)"
                                   R"("password":"etcd-pw-plain","CaFile":"","CertFile":"",)"
                                   R"("KeyFile":""})"));
  // Without SSL the three members are still present, as empty strings.
  EXPECT_EQ(j["tlsConfig"], Json::parse(R"({"caContent":"","keyContent":"","certContent":""})"));
}

TEST(FaasControllerRequestTest, WithSslTheEtcdFilesTravelAsContents) {
  auto etcd = WorkerManagerEtcd();
  etcd.Passwd.clear();  // an etcd without a password: nothing to open
  etcd.SslEnable = true;
  etcd.CaFile = RequestKeys().certs.caCert;
  etcd.CertFile = RequestKeys().certs.clientCert;
  // The configured path is clientKeyValue, while keyContent is compared below with the file at
  // clientKey; a change to the fixture has to keep the two paired.
  etcd.KeyFile = RequestKeys().certs.clientKeyValue;
  auto request =
      BuildFaasControllerCreateRequestOfFrontend(kCustom, {etcd, kControllerURN, "r", "t"});
  ASSERT_TRUE(request) << request.error().Text();
  const Json j = Json::parse(request->args(0).value());
  EXPECT_EQ(j["etcd"]["password"], "");
  EXPECT_EQ(j["etcd"]["sslEnable"], true);
  EXPECT_EQ(j["tlsConfig"]["caContent"], Slurp(RequestKeys().certs.caCert));
  EXPECT_EQ(j["tlsConfig"]["certContent"], Slurp(RequestKeys().certs.clientCert));
  EXPECT_EQ(j["tlsConfig"]["keyContent"], Slurp(RequestKeys().certs.clientKey));
}

TEST(FaasControllerRequestTest, BuildFailures) {
  struct Case {
    const char* name;
    std::string custom;
    // Adjusts a fresh configuration for the case; null leaves it as it is.
    std::function<void(common::etcd3::EtcdConfig&)> change;
    std::string urn;
    // An empty text matches any error, so such a case proves only that the build fails.
    std::string error;  // the text's beginning
  };
  const Case cases[] = {
      {"not json", "{\"instanceNum\":", nullptr, std::string(kControllerURN),
       "failed to unmarshal the customConfig to controllerCustomConfig: "},
      {"wrong type", R"({"instanceNum":"two"})", nullptr, std::string(kControllerURN),
       "failed to unmarshal the customConfig to controllerCustomConfig: "},
      {"password not sealed", kCustom, [](auto& e) { e.Passwd = "plain"; },
       std::string(kControllerURN), ""},
      {"no CA file", kCustom,
       [](auto& e) {
         e.SslEnable = true;
         e.CaFile = "/nonexistent/ca.pem";
       },
       std::string(kControllerURN), "open /nonexistent/ca.pem"},
      {"no key file", kCustom,
       [](auto& e) {
         e.SslEnable = true;
         // The CA and the certificate are readable here, which leaves the key file as the only
         // cause of failure.
         e.CaFile = RequestKeys().certs.caCert;
         e.CertFile = RequestKeys().certs.clientCert;
         e.KeyFile = "/nonexistent/key.enc";
       },
       std::string(kControllerURN), ""},
      {"bad urn", kCustom, nullptr, "zd:cn:vqk", "illegal urn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto etcd = WorkerManagerEtcd();
    // Calling an empty std::function would throw, hence the test first.
    if (c.change) c.change(etcd);
    auto request = BuildFaasControllerCreateRequestOfFrontend(c.custom, {etcd, c.urn, "r", "t"});
    ASSERT_FALSE(request);
    // substr cuts the text to the expected length, so only the beginning counts and the varying
    // parser or system detail after it is ignored.
    EXPECT_EQ(request.error().Text().substr(0, c.error.size()), c.error) << request.error().Text();
  }
}

TEST(FrontendClientTest, SecretsGoInClearOnlyToThisMachine) {
  struct Case {
    std::string host;
    std::string rootCA;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "", true},
      {"http://127.9.0.1:8080", "", true},
      {"http://localhost:8080", "", true},
      {"http://[::1]:8080", "", true},
      {"http://10.0.0.1:8080", "", false},
      {"http://frontend.example:8080", "", false},
      {"http://127.0.0.1:1@10.0.0.1:8080", "", false},
      {"http://[::2]:8080", "", false},
      {"https://10.0.0.1:8443", "", false},
      {"https://10.0.0.1:8443", "/nonexistent/ca.pem", false},
      {"https://10.0.0.1:8443", RequestKeys().certs.caCert, true},
      {"ftp://127.0.0.1", "", false},
      {"127.0.0.1:8080", "", false},
  };
  for (const auto& c : cases) {
    FrontendOptions o;
    o.host = c.host;
    o.tls.RootCAFile = c.rootCA;
    auto f = Frontend::Create(o);
    // EXPECT lets the remaining rows run after a mismatch; the conditional reads the error only
    // when creation was refused.
    EXPECT_EQ(bool(f), c.ok) << c.host << " " << c.rootCA << ": "
                             << (f ? std::string("accepted") : f.error().Text());
  }
}

// An HTTPS frontend on 127.0.0.1 with the fixture's server certificate.
std::unique_ptr<test::support::posixfrontend::FakeFrontend> TLSFrontend(
    common::tls::SslCtxPtr& ctx) {
  std::string keyPem = Slurp(RequestKeys().certs.serverKey);
  auto made = common::tls::NewServerContext(common::tls::NewTLSConfig(
      {common::tls::WithCertsContent(Slurp(RequestKeys().certs.serverCert), keyPem)}));
  EXPECT_TRUE(made) << made.error().Text();
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded by EXPECT
  // and reported to the caller as null.
  if (!made) return nullptr;
  // The fake gets only a raw pointer to the context, so the caller keeps the owner and must
  // declare it before the fake, to be destroyed after it.
  ctx = std::move(*made);
  auto f = test::support::posixfrontend::FakeFrontend::Start(ctx.get());
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

TEST(FrontendClientTest, CreatesOverHTTPSOnlyWithACertificateOfTheCA) {
  common::tls::SslCtxPtr ctx;
  auto fake = TLSFrontend(ctx);
  ASSERT_NE(fake, nullptr);
  // Only the first request has a scripted answer; the second gets the fake's default, code 0 with
  // "instance-2".
  fake->Script({{200, 1002, "resource not enough"}});
  core_service::CreateRequest request;
  request.set_function("t/f/$latest");
  request.add_args()->set_value("payload");

  FrontendOptions o;
  o.host = fake->URL();
  o.tls.RootCAFile = RequestKeys().certs.caCert;
  auto frontend = Frontend::Create(o);
  ASSERT_TRUE(frontend) << frontend.error().Text();
  auto first = (*frontend)->Create(request);
  // Code 1002 arrives as a successful call: the result fails only for transport trouble, so
  // callers have to look at code() as well.
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->code(), 1002);
  EXPECT_EQ(first->message(), "resource not enough");
  auto second = (*frontend)->Create(request);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->code(), 0);
  EXPECT_EQ(second->instanceid(), "instance-2");
  ASSERT_EQ(fake->Requests().size(), 2u);
  EXPECT_EQ(fake->Requests()[1].SerializeAsString(), request.SerializeAsString());

  // A frontend whose certificate another CA signed is not trusted: nothing reaches it.
  o.tls.RootCAFile = RequestKeys().certs.otherCaCert;
  auto stranger = Frontend::Create(o);
  // Creation succeeds because the other CA's file is readable; the mismatch shows only when Create
  // connects, and the count stays at the two earlier requests.
  ASSERT_TRUE(stranger) << stranger.error().Text();
  EXPECT_FALSE((*stranger)->Create(request));
  EXPECT_EQ(fake->Count(), 2u);
}

TEST(FrontendClientTest, ATransportFailureIsReturnedAsItIs) {
  FrontendOptions o;
  // Port 1 on loopback is expected to have no listener. Frontend::Create does not connect, so the
  // failure belongs to the request.
  o.host = "http://127.0.0.1:1";
  auto closed = Frontend::Create(o);
  ASSERT_TRUE(closed) << closed.error().Text();
  core_service::CreateRequest request;
  request.set_function("t/f/1");
  auto r = (*closed)->Create(request);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("127.0.0.1:1"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace taskweave::worker_manager::functionbootstrap
