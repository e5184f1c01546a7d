/*
 * Checks how function metadata records enter the registry, how lookups read them and how they
 * leave. Key and Value build a well-formed metadata key and JSON value, which most tests pass to
 * CreateFunctionMetrics before looking the record up under its registry key. The tests use local
 * FunctionRegistry objects, so no entry carries over between them. The name separator is
 * process-wide instead, and the test that changes it sets it back. The last test runs readers
 * against a writer that keeps replacing a record.
 */
#include "pkg/common/metrics/function_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/urnutils/urnutils.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::common::metrics {
namespace {

// Splits at "/" into 11 parts, the first one empty because of the leading slash; the parser
// refuses other lengths.
std::string Key(std::string_view name, std::string_view version = "1") {
  return "/zd/functions/business/b1/tenant/tenant12345/function/" + std::string(name) +
         "/version/" + std::string(version);
}

// The extra "name" and "other" members show that fields the registry does not use are no reason to
// refuse a record.
std::string Value(std::string_view revision, std::string_view created) {
  return R"({"funcMetaData":{"revisionId":")" + std::string(revision) + R"(","created":")" +
         std::string(created) + R"(","name":"x"},"other":1})";
}

TEST(FunctionRegistry, CreateStoresTheLabelsAndLaterRecordsReplaceThem) {
  FunctionRegistry r;
  test::support::logging::LogCapture logs;
  ASSERT_TRUE(r.CreateFunctionMetrics(Key("0-svc-hello"), Value("rev1", "2024-01-01")));
  // The registry key is name, tenant id and version joined by "-"; the business id is not part of
  // it.
  auto info = r.LoadFuncInfo("0-svc-hello-tenant12345-1");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info,
            (FunctionInfo{"0-svc-hello", "tenant12345", "b1", "1", "svc", "2024-01-01", "rev1"}));
  // A name that is not composite has no service id.
  ASSERT_TRUE(r.CreateFunctionMetrics(Key("plain"), Value("r", "c")));
  EXPECT_EQ(r.LoadFuncInfo("plain-tenant12345-1")->ServiceID, "");

  // Same name, tenant and version as the first record, so this replaces it and the size below
  // counts two entries, not three.
  ASSERT_TRUE(r.CreateFunctionMetrics(Key("0-svc-hello"), Value("rev2", "2024-02-02")));
  EXPECT_EQ(r.LoadFuncInfo("0-svc-hello-tenant12345-1")->RevisionID, "rev2");
  EXPECT_EQ(info->RevisionID, "rev1");  // a record once handed out never changes
  EXPECT_EQ(r.Size(), 2u);
  EXPECT_EQ(r.LoadFuncInfo("missing-t-1"), nullptr);
}

// Each malformed key or value must yield its exact error text and leave the registry empty.
TEST(FunctionRegistry, RefusedRecordsStoreNothing) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string error;
  };
  // The two key cases sit just below and just above the 11 parts of a valid key. A missing
  // funcMetaData and one of the wrong type share an error text, and so do a missing revisionId and
  // a non-string created.
  const Case cases[] = {
      {"10 parts", "/zd/functions/business/b/tenant/t/function/f/version", Value("r", "c"),
       "incorrect etcdKey length"},
      {"12 parts", Key("f") + "/x", Value("r", "c"), "incorrect etcdKey length"},
      {"not JSON", Key("f"), "{", "unexpected end of JSON input"},
      {"not an object", Key("f"), "[1]",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"no funcMetaData", Key("f"), R"({"x":{}})", "cannot change the type of funcMetaData"},
      {"funcMetaData not an object", Key("f"), R"({"funcMetaData":"x"})",
       "cannot change the type of funcMetaData"},
      {"numeric created", Key("f"), R"({"funcMetaData":{"revisionId":"r","created":5}})",
       "cannot change the type of revisionID or createTime"},
      {"no revisionId", Key("f"), R"({"funcMetaData":{"created":"c"}})",
       "cannot change the type of revisionID or createTime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per case, so that a size of 0 shows this very record was not stored.
    FunctionRegistry r;
    test::support::logging::LogCapture logs;
    Status st = r.CreateFunctionMetrics(c.key, c.value);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(r.Size(), 0u);
  }
}

TEST(FunctionRegistry, FetchKeepsTheEntryAndNamesTheKey) {
  FunctionRegistry r;
  test::support::logging::LogCapture logs;
  ASSERT_TRUE(r.CreateFunctionMetrics(Key("0-svc-f", "2"), Value("r", "c")));
  FetchResult found = r.FetchFunctionInfo(Key("0-svc-f", "2"));
  ASSERT_TRUE(found.status);
  ASSERT_NE(found.info, nullptr);
  EXPECT_EQ(found.registryKey, "0-svc-f-tenant12345-2");
  EXPECT_EQ(r.Size(), 1u);

  // A miss still fills in the registry key, since the metadata key itself could be parsed.
  FetchResult missing = r.FetchFunctionInfo(Key("other"));
  EXPECT_EQ(missing.info, nullptr);
  EXPECT_EQ(missing.registryKey, "other-tenant12345-1");
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Text(),
            "cannot find the stored info of function other-tenant12345-1 in this component");
  // The error carries the tenant id in full while the log masks its middle: tenant12345 becomes
  // ten****345.
  EXPECT_EQ(logs.Count("cannot find the stored info of function other-ten****345-1"), 1);

  // Three parts only, so parsing fails and there is no registry key to report.
  FetchResult bad = r.FetchFunctionInfo("/zd/functions");
  EXPECT_EQ(bad.registryKey, "");
  EXPECT_EQ(bad.status.error().Text(), "incorrect etcdKey length");
  // The first Delete finds the entry that the fetches left in place; the second finds nothing and
  // says so.
  EXPECT_TRUE(r.Delete("0-svc-f-tenant12345-2"));
  EXPECT_FALSE(r.Delete("0-svc-f-tenant12345-2"));
}

TEST(FunctionRegistry, ProcessFallsBackToNotAvailable) {
  FunctionRegistry r;
  test::support::logging::LogCapture logs;
  // The service id is left empty here; the fallback record below has "svc", taken from the
  // composite name.
  FunctionInfo given{"0-svc-f", "t", "b", "1", "", "", ""};
  FunctionInfo got = r.FunctionInfoProcess(given);
  EXPECT_EQ(got, (FunctionInfo{"0-svc-f", "t", "b", "1", "svc", "N/A", "N/A"}));
  EXPECT_EQ(r.Size(), 0u);
  // A tenant id as short as "t" is masked whole, leaving just the asterisks.
  EXPECT_EQ(logs.Count("failed to load function info of 0-svc-f-****-1"), 1);
  // Once a record is stored under the same key, its own revision id comes back instead of "N/A".
  r.Store(FunctionInfo{"0-svc-f", "t", "b", "1", "svc", "c", "r"});
  EXPECT_EQ(r.FunctionInfoProcess(given).RevisionID, "r");
}

TEST(FunctionNames, ServiceIdAndRealNameUnderEitherSeparator) {
  test::support::logging::LogCapture logs;
  EXPECT_EQ(GetServiceIDFromFuncName("0-svc-hello"), "svc");
  EXPECT_EQ(GetServiceIDFromFuncName("hello"), "");
  EXPECT_EQ(logs.Count("funcName hello doesn't contain a serviceID"), 1);
  EXPECT_EQ(GetRealFunctionName("0-svc-hello"), "hello");
  // The name is what follows the second separator, so later separators stay part of it.
  EXPECT_EQ(GetRealFunctionName("0-svc-hello-world"), "hello-world");
  EXPECT_EQ(GetRealFunctionName("hello"), "hello");
  // Three parts are not enough: the name must also start with "0" to be cut.
  EXPECT_EQ(GetRealFunctionName("1-svc-hello"), "1-svc-hello");

  // Changes the separator for the whole process, so it has to be restored before other tests use
  // names with "-".
  urnutils::SetSeparator("_");
  FunctionRegistry r;
  ASSERT_TRUE(r.CreateFunctionMetrics("/zd/functions/business/b/tenant/t/function/0_s_f/version/1",
                                      Value("r", "c")));
  // The separator affects only the composite name; the registry key is still joined by "-", giving
  // 0_s_f-t-1.
  auto info = r.LoadFuncInfo("0_s_f-t-1");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ServiceID, "s");
  EXPECT_EQ(GetRealFunctionName("0_s_f"), "f");
  urnutils::SetSeparator("-");
}

TEST(FunctionRegistry, ReadersSeeWholeRecordsWhileWritersReplaceThem) {
  FunctionRegistry r;
  // Stored before the readers start, so a null result in their loop counts as an error.
  r.Store(FunctionInfo{"f", "t", "b", "1", "", "c0", "r0"});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, stale{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto info = r.LoadFuncInfo("f-t-1");
        // Create time and revision id are written with the same number, such as "c17" and "r17".
        // Without the first letter both must read "17"; a difference would mean a mix of two
        // records.
        if (!info || info->CreateTime.substr(1) != info->RevisionID.substr(1)) ++torn;
        (void)r.LoadFuncInfo("absent-t-1");
      }
      // Once the writer is done every reader sees its last records, misses included.
      if (r.LoadFuncInfo("f-t-1")->RevisionID != "r1999") ++stale;
      if (r.LoadFuncInfo("g1999-t-1") == nullptr) ++stale;
    });
  }
  // Runs 1999 rounds, each replacing f and adding a new g key, which makes 1 + 1999 = 2000 entries
  // at the end.
  for (int i = 1; i < 2000; ++i) {
    std::string n = std::to_string(i);
    r.Store(FunctionInfo{"f", "t", "b", "1", "", "c" + n, "r" + n});
    r.Store(FunctionInfo{"g" + n, "t", "b", "1", "", "c", "r"});
  }
  // Set after the last Store, so a reader that sees it and leaves its loop must find the final
  // records.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(r.Size(), 2000u);
  EXPECT_TRUE(r.Delete("f-t-1"));
  // A new thread starts with no cached copies, so its null result has to come from the registry
  // itself.
  std::thread([&] { EXPECT_EQ(r.LoadFuncInfo("f-t-1"), nullptr); }).join();
}

}  // namespace
}  // namespace taskweave::common::metrics
