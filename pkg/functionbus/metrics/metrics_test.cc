/*
 * Drives BusMetrics against two in-memory metric layers and checks what it registers, serves,
 * deletes and counts. RecordingLayer stores the arguments it is called with, so a test can compare
 * them as plain values. SeriesLayer hands out counter series that the bus may hold on to, which
 * shows how often labels and series are looked up and whether a deleted series is still written
 * to. A test passes a shared layer to BusMetrics, makes its calls and then reads the layer's
 * fields. For the listener tests a BusContext supplies the pod address and the optional Metrics
 * section.
 */
#include "pkg/functionbus/metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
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
  // Answers from registry, which a test fills beforehand. Any other key gives a fixed error, and
  // the deletion test expects that text at the end of the bus's own log line.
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
  // Echoes its three arguments and fills the rest with constants, so expected label lists can be
  // written out by hand. The field order here ends with service, creation time, revision, while
  // the label values run function, tenant, revision, creation time, service, version.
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
  // Held by each override that touches the fields below. The tests read those fields without it,
  // after the call under test has returned.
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

// A bus over a fresh RecordingLayer with its own context, so no registration or setting carries
// over from one test case to the next.
struct Fixture {
  explicit Fixture(std::string podIP = "10.0.0.2") {
    common::BusContextOptions o;
    // The second field is the address that is served when RegisterComponents gets an empty host;
    // BadPodIP passes a text there that is no address.
    o.env = common::Environment{"10.0.0.1", podIP, "node", "n1"};
    ctx = std::make_unique<common::BusContext>(std::move(o));
  }
  std::shared_ptr<RecordingLayer> layer = std::make_shared<RecordingLayer>();
  // Must stay below layer: members are initialized in declaration order, and this one is built
  // from the layer.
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
  // The outcome is the last label of the counter, so the deletion test can read it with back().
  EXPECT_EQ(f.layer->registered[1].labels.back(), "successflag");
  ASSERT_EQ(f.layer->served.size(), 1u);
  EXPECT_EQ(f.layer->served[0], (std::vector<std::string>{"10.0.0.2", "9098", "/metrics"}));
  EXPECT_FALSE(f.ctx->MainConfig().Metrics);  // defaults are not stored without a section
  // Once per process: a second call changes nothing.
  ASSERT_TRUE(f.metrics.RegisterComponents("", "/cfg.json", true, *f.ctx));
  EXPECT_EQ(f.layer->registered.size(), 2u);
  EXPECT_EQ(f.layer->served.size(), 1u);
}

// Runs each port and path pair with the listener switched on and off. A bad port fails in both
// cases, and an empty port or path is replaced by its default.
TEST(BusMetrics, ListenerSettings) {
  struct Case {
    std::string port, path;
    bool ok;
    std::string log;  // expected log text
  };
  // The last row drops one character of this text and puts a slash in front, which gives a path of
  // 1 + 63 = 64 characters. That path logs a message but is still accepted and served unchanged.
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
      // A new fixture for each run is needed because registration takes effect once per
      // BusMetrics; a reused one would ignore the second setting.
      Fixture f;
      f.ctx->MainConfig().Metrics = common::MetricsConfig{c.port, c.path};
      // Created inside the loop, so the count of 1 below refers to this run alone.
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
  // With a Metrics section present but empty, the defaults are written back into the context's
  // configuration, even though the listener is switched off.
  Fixture defaults;
  defaults.ctx->MainConfig().Metrics = common::MetricsConfig{};
  ASSERT_TRUE(defaults.metrics.RegisterComponents("h", "", false, *defaults.ctx));
  EXPECT_EQ(defaults.ctx->MainConfig().Metrics->MetricsPort, "9098");
  EXPECT_EQ(defaults.ctx->MainConfig().Metrics->MetricsPath, "/metrics");
}

// With an empty host the pod address has to be usable, so a text that is no address makes the
// registration fail with an error and a log line.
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
  // The braces hold the function's labels and then the key under which its stored info is removed.
  // That second text is what RemoveFunctionInfo must receive, not the long path used for the
  // lookup.
  f.layer->registry[key] = {{"fn", "t1234567", "biz", "v1", "svc", "2024", "rev"},
                            "fn-t1234567-v1"};
  LogCapture capture;
  f.metrics.DeleteFunctionMetrics(key);
  using Values = std::vector<std::string>;
  // One deletion for the duration family and two for the counter, since the outcomes "1" and "0"
  // are separate series and each has to be deleted by its full list of label values.
  ASSERT_EQ(f.layer->deleted.size(), 3u);
  EXPECT_EQ(f.layer->deleted[0],
            (std::pair<std::string, Values>{"zd_request_duration",
                                            {"fn", "t1234567", "rev", "2024", "svc", "v1"}}));
  EXPECT_EQ(f.layer->deleted[1].first, "zd_request_count");
  EXPECT_EQ(f.layer->deleted[1].second.back(), "1");
  EXPECT_EQ(f.layer->deleted[2].second.back(), "0");
  EXPECT_EQ(f.layer->removed, std::vector<std::string>{"fn-t1234567-v1"});
  // The tenant is masked in the log: t1234567 keeps its first and last three characters and
  // appears as t12****567.
  EXPECT_EQ(capture.Count("deleted metrics of function fn-t12****567-svc:v1 successfully"), 1);

  // When the info cannot be fetched there are no label values to delete by, so the call only logs
  // the error and the number of deletions stays at 3.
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
  // The key 0/0-svc-fn/1 splits into tenant 0, function 0-svc-fn and version 1. The function comes
  // before the tenant in the values, and the final "0" stands for the false passed as outcome.
  EXPECT_EQ(f.layer->added[0].values,
            (std::vector<std::string>{"0-svc-fn", "0", "rev-1", "created-1", "svc", "1", "0"}));
  EXPECT_EQ(f.layer->added[0].value, 1);
  EXPECT_EQ(
      f.layer->added[1].values,
      (std::vector<std::string>{"0-svc-fn", "0", "rev-1", "created-1", "svc", "$latest", "1"}));
}

// A layer with series of its own: counts what is asked of it; DeleteSeries deletes every series
// (any one the bus may hold), and a deleted series records every later addition as a fault.
class SeriesLayer final : public MetricsLayer {
 public:
  // A counter that can tell when it is used too late. Add takes no lock, so its fields are atomic
  // and may be changed while DeleteSeries marks the series.
  struct Series final : CounterSeries {
    void Add(double value) override {
      // The late addition is recorded and still added to total, so the stress test can tell a lost
      // count from one that went to a deleted series.
      if (deleted.load()) addsAfterDelete.fetch_add(1);
      total.fetch_add(static_cast<long>(value));
    }
    std::atomic<bool> deleted{false};
    std::atomic<long> total{0}, addsAfterDelete{0};
  };

  Status RegisterCounter(std::string_view, std::string_view,
                         const std::vector<std::string>&) override {
    return Ok();
  }
  // Ignores its arguments and retires the whole map. Each series is marked before it moves to
  // gone, and the next FindCounter for the same values creates a new one.
  void DeleteSeries(std::string_view, const std::vector<std::string>&) override {
    std::lock_guard lock(mu);
    for (auto& [values, s] : series) {
      s->deleted = true;
      gone.push_back(std::move(s));
    }
    series.clear();
  }
  // Succeeds for any key, so DeleteFunctionMetrics always gets as far as deleting series.
  Result<FetchedFunctionInfo> FetchFunctionInfo(std::string_view) override {
    return FetchedFunctionInfo{{"0-svc-fn", "0", "vqk", "1", "svc", "created-1", "rev-1"}, "k"};
  }
  void RemoveFunctionInfo(std::string_view) override {}
  void ServeMetrics(const std::string&, const std::string&, const std::string&) override {}
  FunctionInfo FunctionLabels(std::string_view name, std::string_view tenant,
                              std::string_view version) override {
    // Counts the lookups, and puts the generation into the creation time label. Counts made under
    // generation 7 and 8 therefore land in different series and can be checked apart.
    labelLookups.fetch_add(1);
    return FunctionInfo{std::string(name),
                        std::string(tenant),
                        "vqk",
                        std::string(version),
                        "svc",
                        "created-" + std::to_string(generation.load()),
                        "rev-1"};
  }
  // Goes through FunctionLabels, so a lookup is counted once whichever of the two is called. The
  // second value tells the bus whether it may reuse the labels.
  KeptLabels FunctionLabelsToKeep(std::string_view name, std::string_view tenant,
                                  std::string_view version) override {
    return {FunctionLabels(name, tenant, version), keep.load()};
  }
  std::uint64_t LabelsGeneration() override { return generation.load(); }
  void AddToCounter(std::string_view, const std::vector<std::string>& values,
                    double value) override {
    // Reached for counts that do not go through a kept series; they are summed by label values,
    // apart from the series map.
    std::lock_guard lock(mu);
    uncached[values] += static_cast<long>(value);
  }
  std::shared_ptr<CounterSeries> FindCounter(std::string_view,
                                             std::vector<std::string> values) override {
    std::lock_guard lock(mu);
    ++finds;
    // The index creates an empty pointer for new values, which is then filled. Callers with equal
    // values share one Series until it is deleted.
    auto& s = series[values];
    if (!s) s = std::make_shared<Series>();
    return s;
  }

  // The count of a series (live or deleted) under these values.
  long Total(const std::vector<std::string>& values) {
    std::lock_guard lock(mu);
    // Asks contains first, because indexing a missing key would insert an entry into uncached.
    long sum = uncached.contains(values) ? uncached[values] : 0;
    if (auto it = series.find(values); it != series.end()) sum += it->second->total;
    return sum;
  }

  std::atomic<int> labelLookups{0};
  // Tests change this and keep between calls to make the bus drop what it has kept. The start
  // value shows up in labels as created-7.
  std::atomic<std::uint64_t> generation{7};
  std::atomic<bool> keep{true};
  std::mutex mu;
  int finds = 0;
  std::map<std::vector<std::string>, std::shared_ptr<Series>> series;
  // Holds deleted series so that their counts and late additions can still be read; Total does not
  // look here, the stress test adds them itself.
  std::vector<std::shared_ptr<Series>> gone;
  std::map<std::vector<std::string>, long> uncached;
};

// Builds the label values the bus should use for a key. For 0/0-svc-fn/1 the slashes are at 1 and
// 10, which gives tenant 0, function 0-svc-fn (8 characters from position 2) and version 1.
std::vector<std::string> CountValues(const std::string& key, std::uint64_t generation,
                                     const char* flag) {
  // key is "tenant/function/version"
  const auto a = key.find('/'), b = key.find('/', a + 1);
  return {key.substr(a + 1, b - a - 1),
          key.substr(0, a),
          "rev-1",
          "created-" + std::to_string(generation),
          "svc",
          key.substr(b + 1),
          flag};
}

// A function's labels and each outcome's series are found once and reused; a change of the
// label generation finds them again under the new labels; labels the layer does not let keep
// (an unknown function's stand-in) are asked for and added on every count.
TEST(BusMetrics, CountSeriesAreFoundOncePerFunctionAndGeneration) {
  auto layer = std::make_shared<SeriesLayer>();
  BusMetrics m{layer};
  for (int i = 0; i < 50; ++i) {
    m.CountRequest("0/0-svc-fn/1", false);
    // True for i = 0, 5, ... 45, which makes 10 successes and 40 failures out of 50.
    m.CountRequest("0/0-svc-other/1", i % 5 == 0);
  }
  EXPECT_EQ(layer->Total(CountValues("0/0-svc-fn/1", 7, "0")), 50);
  EXPECT_EQ(layer->Total(CountValues("0/0-svc-other/1", 7, "1")), 10);
  EXPECT_EQ(layer->Total(CountValues("0/0-svc-other/1", 7, "0")), 40);
  // fn: one lookup; other: one per outcome's first count.
  EXPECT_EQ(layer->labelLookups.load(), 3);
  EXPECT_EQ(layer->finds, 3);

  // The bus has to notice the new generation by itself on the next count. That costs one more
  // lookup, 3 + 1 = 4, and the nine counts after it reuse the result.
  layer->generation = 8;
  for (int i = 0; i < 10; ++i) m.CountRequest("0/0-svc-fn/1", false);
  EXPECT_EQ(layer->labelLookups.load(), 4);
  // A new generation does not delete the old series; it keeps its 50 while the new one starts from
  // zero.
  EXPECT_EQ(layer->Total(CountValues("0/0-svc-fn/1", 7, "0")), 50);
  EXPECT_EQ(layer->Total(CountValues("0/0-svc-fn/1", 8, "0")), 10);

  // From here each count asks for the labels again, so ten counts bring the lookups from 4 to 14.
  // They arrive through AddToCounter, which is why finds stays at the 4 reached under generation
  // 8.
  layer->keep = false;
  layer->generation = 9;
  for (int i = 0; i < 10; ++i) m.CountRequest("0/0-svc-fn/1", true);
  EXPECT_EQ(layer->labelLookups.load(), 14);
  EXPECT_EQ(layer->Total(CountValues("0/0-svc-fn/1", 9, "1")), 10);
  EXPECT_EQ(layer->finds, 4);
}

// Sixteen threads count over four functions while another deletes a function's series and
// changes the label generation: no count is lost and none adds to a deleted series.
TEST(BusMetricsStress, SixteenThreadsCountWhileSeriesAreDeletedAndLabelsChange) {
  auto layer = std::make_shared<SeriesLayer>();
  BusMetrics m{layer};
  constexpr int kThreads = 16, kCounts = 4000;
  // Each thread starts at a different key and steps through all four, so the threads compete for
  // the same series all the time.
  const std::string keys[] = {"0/0-svc-a/1", "0/0-svc-b/1", "t/0-svc-c/2", "t/0-svc-d/$latest"};
  LogCapture capture;  // the deletions' log lines
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int round = 0; !stop.load(); ++round) {
      // The function named here is not among the keys, but SeriesLayer retires all series on any
      // deletion, so the counting threads are affected in every round.
      m.DeleteFunctionMetrics("/zd/functions/business/vqk/tenant/0/function/0-svc-fn/version/1");
      if (round % 4 == 0) layer->generation.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&, t] {
      for (int i = 0; i < kCounts; ++i) m.CountRequest(keys[(t + i) % 4], i % 3 == 0);
    });
  }
  for (auto& c : counters) c.join();
  // Set after the counting threads have ended, so deletions go on during the whole count. Joining
  // churn then leaves nobody who could still change the layer.
  stop = true;
  churn.join();
  long total = 0, afterDelete = 0;
  {
    std::lock_guard lock(layer->mu);
    // A count may sit in a live series, a deleted one or uncached. The three together must give 16
    // × 4000 = 64000.
    for (auto& [values, s] : layer->series) total += s->total;
    for (auto& s : layer->gone) {
      total += s->total;
      afterDelete += s->addsAfterDelete;
    }
    for (auto& [values, n] : layer->uncached) total += n;
  }
  EXPECT_EQ(total, long{kThreads} * kCounts);
  EXPECT_EQ(afterDelete, 0);
}

}  // namespace
}  // namespace taskweave::functionbus::metrics
