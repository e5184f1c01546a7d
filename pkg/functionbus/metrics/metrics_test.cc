#include "pkg/functionbus/metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::metrics {
namespace {

using taskweave::test::support::logging::LogCapture;

// Records every call of the bus metrics into the layer.
class RecordingLayer final : public MetricsLayer {
 public:
  Status RegisterCounter(std::string_view name, std::string_view help,
                         const std::vector<std::string>& labels) override {
    std::lock_guard lock(mu);
    registered.push_back({std::string(name), std::string(help), labels});
    return Ok();
  }
  void DeleteSeries(std::string_view family, const std::vector<std::string>& values) override {
    std::lock_guard lock(mu);
    deleted.emplace_back(std::string(family), values);
  }
  Result<FetchedFunctionInfo> FetchFunctionInfo(std::string_view key) override {
    std::lock_guard lock(mu);
    auto it = registry.find(std::string(key));
    if (it == registry.end())
      return Fail("cannot find the stored info of function x in this component");
    return it->second;
  }
  void RemoveFunctionInfo(std::string_view key) override {
    std::lock_guard lock(mu);
    removed.emplace_back(key);
  }
  void ServeMetrics(const std::string& host, const std::string& port,
                    const std::string& path) override {
    std::lock_guard lock(mu);
    served.push_back({host, port, path});
  }
  FunctionInfo FunctionLabels(std::string_view name, std::string_view tenant,
                              std::string_view version) override {
    return FunctionInfo{std::string(name),
                        std::string(tenant),
                        "vqk",
                        std::string(version),
                        "svc",
                        "created-1",
                        "rev-1"};
  }
  void AddToCounter(std::string_view family, const std::vector<std::string>& values,
                    double value) override {
    std::lock_guard lock(mu);
    added.push_back({std::string(family), values, value});
  }

  struct Family {
    std::string name, help;
    std::vector<std::string> labels;
  };
  std::mutex mu;
  std::vector<Family> registered;
  std::vector<std::pair<std::string, std::vector<std::string>>> deleted;
  std::map<std::string, FetchedFunctionInfo> registry;
  std::vector<std::string> removed;
  std::vector<std::vector<std::string>> served;
  struct Added {
    std::string family;
    std::vector<std::string> values;
    double value;
  };
  std::vector<Added> added;
};

struct Fixture {
  explicit Fixture(std::string podIP = "10.0.0.2") {
    common::BusContextOptions o;
    o.env = common::Environment{"10.0.0.1", podIP, "node", "n1"};
    ctx = std::make_unique<common::BusContext>(std::move(o));
  }
  std::shared_ptr<RecordingLayer> layer = std::make_shared<RecordingLayer>();
  BusMetrics metrics{layer};
  std::unique_ptr<common::BusContext> ctx;
};

TEST(BusMetrics, RegistersFamiliesAndServesOnPodIP) {
  Fixture f;
  ASSERT_TRUE(f.metrics.RegisterComponents("", "/cfg.json", true, *f.ctx));
  ASSERT_EQ(f.layer->registered.size(), 2u);
  EXPECT_EQ(f.layer->registered[0].name, "zd_request_duration");
  EXPECT_EQ(f.layer->registered[0].help, "Time cost of a function request");
  EXPECT_EQ(f.layer->registered[0].labels,
            (std::vector<std::string>{"functionName", "tenantId", "revisionID", "createTime",
                                      "serviceId", "functionVersion"}));
  EXPECT_EQ(f.layer->registered[1].name, "zd_request_count");
  EXPECT_EQ(f.layer->registered[1].help, "Counters of function invocation requests");
  EXPECT_EQ(f.layer->registered[1].labels.back(), "successflag");
  ASSERT_EQ(f.layer->served.size(), 1u);
  EXPECT_EQ(f.layer->served[0], (std::vector<std::string>{"10.0.0.2", "9098", "/metrics"}));
  EXPECT_FALSE(f.ctx->MainConfig().Metrics);  // defaults are not stored without a section
  // Once per process: a second call changes nothing.
  ASSERT_TRUE(f.metrics.RegisterComponents("", "/cfg.json", true, *f.ctx));
  EXPECT_EQ(f.layer->registered.size(), 2u);
  EXPECT_EQ(f.layer->served.size(), 1u);
}

TEST(BusMetrics, ListenerSettings) {
  struct Case {
    std::string port, path;
    bool ok;
    std::string log;  // expected log text
  };
  const std::string long64(64, 'p');
  const Case cases[] = {
      {"1023", "/m", false, "metrics port 1023 not in [1024, 65535] "},
      {"65536", "/m", false, "metrics port 65536 not in [1024, 65535] "},
      {"1024", "/m", true, ""},
      {"65535", "/m", true, ""},
      {"9o98", "/m", false, "metrics port 9o98 not right "},
      {"", "", true, ""},
      {"9100", "/" + long64.substr(1), true, "metrics length of path more than 64"},
  };
  for (const auto& c : cases) {
    for (bool enable : {true, false}) {
      Fixture f;
      f.ctx->MainConfig().Metrics = common::MetricsConfig{c.port, c.path};
      LogCapture capture;
      auto st = f.metrics.RegisterComponents("127.0.0.1", "", enable, *f.ctx);
      EXPECT_EQ(static_cast<bool>(st), c.ok) << c.port;
      if (!c.ok) {
        EXPECT_EQ(st.error().Text(), "metrics config error");
      }
      if (!c.log.empty()) {
        EXPECT_EQ(capture.Count(c.log), 1) << c.log;
      }
      // Nothing listens without the switch, but the port is checked all the same; invocations
      // are counted only while the metrics are served.
      EXPECT_EQ(f.layer->served.size(), c.ok && enable ? 1u : 0u) << c.port;
      EXPECT_EQ(f.metrics.Counting(), c.ok && enable) << c.port;
      if (c.ok && enable) {
        EXPECT_EQ(f.layer->served[0][0], "127.0.0.1");
        EXPECT_EQ(f.layer->served[0][1], c.port.empty() ? "9098" : c.port);
        EXPECT_EQ(f.layer->served[0][2], c.path.empty() ? "/metrics" : c.path);
      }
    }
  }
  Fixture defaults;
  defaults.ctx->MainConfig().Metrics = common::MetricsConfig{};
  ASSERT_TRUE(defaults.metrics.RegisterComponents("h", "", false, *defaults.ctx));
  EXPECT_EQ(defaults.ctx->MainConfig().Metrics->MetricsPort, "9098");
  EXPECT_EQ(defaults.ctx->MainConfig().Metrics->MetricsPath, "/metrics");
}

TEST(BusMetrics, BadPodIP) {
  Fixture f("pod-name");
  LogCapture capture;
  auto st = f.metrics.RegisterComponents("", "", true, *f.ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot get the pod IP");
  EXPECT_EQ(capture.Count("failed to get the pod IP"), 1);
  // An explicit host does not need POD_IP.
  Fixture g("pod-name");
  EXPECT_TRUE(g.metrics.RegisterComponents("0.0.0.0", "", true, *g.ctx));
}

TEST(BusMetrics, DeleteFunctionMetrics) {
  Fixture f;
  const std::string key = "/zd/functions/business/vqk/tenant/t1234567/function/fn/version/v1";
  f.layer->registry[key] = {{"fn", "t1234567", "biz", "v1", "svc", "2024", "rev"},
                            "fn-t1234567-v1"};
  LogCapture capture;
  f.metrics.DeleteFunctionMetrics(key);
  using Values = std::vector<std::string>;
  ASSERT_EQ(f.layer->deleted.size(), 3u);
  EXPECT_EQ(f.layer->deleted[0],
            (std::pair<std::string, Values>{"zd_request_duration",
                                            {"fn", "t1234567", "rev", "2024", "svc", "v1"}}));
  EXPECT_EQ(f.layer->deleted[1].first, "zd_request_count");
  EXPECT_EQ(f.layer->deleted[1].second.back(), "1");
  EXPECT_EQ(f.layer->deleted[2].second.back(), "0");
  EXPECT_EQ(f.layer->removed, std::vector<std::string>{"fn-t1234567-v1"});
  EXPECT_EQ(capture.Count("deleted metrics of function fn-t12****567-svc:v1 successfully"), 1);

  f.metrics.DeleteFunctionMetrics("/unknown");
  EXPECT_EQ(capture.Count("failed to fetch function info of /unknown when deleting metrics: "
                          "cannot find the stored info of function x in this component"),
            1);
  EXPECT_EQ(f.layer->deleted.size(), 3u);
}

// Each ended invocation counts once in zd_request_count under its function's labels, its
// outcome in "successflag"; a key that is no function key counts nothing.
TEST(BusMetrics, CountsEndedInvocationsUnderTheFunctionsLabels) {
  Fixture f;
  f.metrics.CountRequest("0/0-svc-fn/1", false);
  f.metrics.CountRequest("0/0-svc-fn/$latest", true);
  f.metrics.CountRequest("no-function-key", false);
  ASSERT_EQ(f.layer->added.size(), 2u);
  EXPECT_EQ(f.layer->added[0].family, "zd_request_count");
  EXPECT_EQ(f.layer->added[0].values,
            (std::vector<std::string>{"0-svc-fn", "0", "rev-1", "created-1", "svc", "1", "0"}));
  EXPECT_EQ(f.layer->added[0].value, 1);
  EXPECT_EQ(
      f.layer->added[1].values,
      (std::vector<std::string>{"0-svc-fn", "0", "rev-1", "created-1", "svc", "$latest", "1"}));
}

}  // namespace
}  // namespace taskweave::functionbus::metrics
