// The stand-in log store's range query over files in a temporary directory: selectors, line
// filters, the range, the limit and the direction, and the queries it refuses.
#include "test/standins/logstore/logstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace taskweave::test::standins::logstore {
namespace {

namespace fs = std::filesystem;

// RangeRequest takes nanoseconds, so the tests state times as kBase plus a number of kSecond, and
// Entries divides by it again to print small offsets such as "@3".
constexpr int64_t kSecond = 1000000000;
// 2026-12-17T10:00:00Z
constexpr int64_t kBase = 1797501600LL * kSecond;

// Gives each test its own directory with four files whose entries lie 1 to 6 seconds after kBase.
// The seconds of the two pods interleave (pod-a has 1, 2 and 4, pod-b has 3 and 5), so a reply put
// together file by file would differ from one ordered by time.
class LogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array. A fatal
    // failure here makes the test framework skip the test's body.
    char tmpl[] = "/tmp/twlogstore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Write("pod-a/rtlogs/logs/instances/pod-a_0-svc-fn_latest.log",
          "2026-12-17T10:00:01.000Z|pod-a|0-svc-fn|$latest|i1|r1|0|ERROR|trace t-1: one\n"
          "2026-12-17T10:00:02.000Z|pod-a|0-svc-fn|$latest|i1|r1|0|INFO|trace t-2: two\n"
          "2026-12-17T10:00:04.000Z|pod-a|0-svc-fn|$latest|i1|r1|0|WARN|trace t-4: four\n");
    Write("pod-b/rtlogs/logs/instances/pod-b_0-svc-fn_latest.log",
          "2026-12-17T10:00:03.000Z|pod-b|0-svc-fn|$latest|i2|r2|0|ERROR|trace t-3: three\n");
    // Shares trace t-1 with pod-a's file but has another function in its name, so a query for
    // 0-svc-fn must leave it out and one over all jobs must find it.
    Write("pod-b/rtlogs/logs/instances/pod-b_0-svc-other_1.log",
          "2026-12-17T10:00:05.000Z|pod-b|0-svc-other|1|i3|r3|0|INFO|trace t-1: other\n");
    // These lines begin with no time, so both take the file's modification time.
    Write("pod-b/rtlogs/log/out.txt", "first output\nsecond output\n");
    // The second element is the modification time, kBase plus 6 seconds. It is set after the file
    // is written, since writing would move it to the present.
    const timespec times[2] = {{1797501606, 0}, {1797501606, 0}};  // 10:00:06
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/pod-b/rtlogs/log/out.txt").c_str(), times, 0), 0);
    // Both sources search the same root, and only the patterns divide the files:
    // "/logs/instances/" takes the three logs, while "/rtlogs/log/" takes out.txt alone because
    // "/logs/" does not contain "/log/".
    sources_ = {{"posix-log", root_, ".*/logs/instances/[^/]*\\.log"},
                {"user-output-log", root_, ".*/rtlogs/log/.*"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // its time is set or a query reads it.
    std::ofstream(p) << text;
  }

  std::string root_;
  std::vector<Source> sources_;
};

// The reply as "FILE-NAME@SECONDS LINE-END" entries, the streams merged in the direction asked
// (each stream's own values must already be in it), and its count.
std::pair<std::vector<std::string>, int64_t> Entries(const std::string& body, bool forward) {
  const auto doc = nlohmann::json::parse(body);
  std::vector<std::pair<int64_t, std::string>> timed;
  for (const auto& stream : doc["data"]["result"]) {
    // Only the last part of the path is kept, so expectations need not know the temporary
    // directory.
    const std::string file = fs::path(stream["stream"]["filename"].get<std::string>()).filename();
    EXPECT_FALSE(stream["stream"]["job"].get<std::string>().empty());
    std::vector<int64_t> times;
    for (const auto& v : stream["values"]) {
      const std::string line = v[1];
      const int64_t t = std::stoll(v[0].get<std::string>());
      times.push_back(t);
      // Keeps the text after the last '|': pod-a's first line becomes "pod-a_0-svc-fn_latest.log@1
      // trace t-1: one". In a line without '|', rfind gives npos, which plus 1 wraps to 0, so the
      // whole line stays, as in "out.txt@6 first output".
      timed.emplace_back(t, file + "@" + std::to_string((t - kBase) / kSecond) + " " +
                                line.substr(line.rfind('|') + 1));
    }
    // Checked before the merge below, which would hide a stream answered in the wrong order. Equal
    // times pass in either direction.
    EXPECT_TRUE(forward ? std::is_sorted(times.begin(), times.end())
                        : std::is_sorted(times.rbegin(), times.rend()));
  }
  // Stable, so lines with the same time keep the reply's order: both lines of out.txt are at
  // second 6 and must stay first, then second.
  std::stable_sort(timed.begin(), timed.end(), [forward](const auto& x, const auto& y) {
    return forward ? x.first < y.first : x.first > y.first;
  });
  std::vector<std::string> out;
  for (auto& [t, text] : timed) out.push_back(std::move(text));
  EXPECT_EQ(doc["status"], "success");
  EXPECT_EQ(doc["data"]["resultType"], "streams");
  return {out, doc["stats"]["ingester"]["totalLinesSent"].get<int64_t>()};
}

TEST_F(LogStore, AnswersTheLinesASelectorAndItsFiltersChoose) {
  const std::string fn = "{job=`posix-log`, filename=~`.*/.*_0-svc-fn_latest.log`}";
  const std::string a = "pod-a_0-svc-fn_latest.log", b = "pod-b_0-svc-fn_latest.log";
  struct Case {
    const char* name;
    std::string query;
    int64_t start, end, limit;
    bool forward;
    std::vector<std::string> want;
  };
  // One hour covers every entry, so the range decides the outcome only in the case that narrows
  // it.
  const int64_t all = 3600 * kSecond;
  // With entries at 1, 2, 3 and 4, a limit of 2 gives 4 and 3 backward but 1 and 2 forward, and
  // the range from 2 to 4 gives 3 and 2, as its end is exclusive.
  const std::vector<Case> cases = {
      {"a function's structured log, newest first",
       fn,
       kBase,
       kBase + all,
       100,
       false,
       {a + "@4 trace t-4: four", b + "@3 trace t-3: three", a + "@2 trace t-2: two",
        a + "@1 trace t-1: one"}},
      {"a trace id", fn + "|=`t-2`", kBase, kBase + all, 100, false, {a + "@2 trace t-2: two"}},
      {"a tenant and a trace id",
       fn + "|=`|0|`|=`t-3`",
       kBase,
       kBase + all,
       100,
       false,
       {b + "@3 trace t-3: three"}},
      {"a regular expression",
       fn + "|~`(ERROR|WARN)\\|trace`",
       kBase,
       kBase + all,
       100,
       false,
       {a + "@4 trace t-4: four", b + "@3 trace t-3: three", a + "@1 trace t-1: one"}},
      {"the limit keeps the newest",
       fn,
       kBase,
       kBase + all,
       2,
       false,
       {a + "@4 trace t-4: four", b + "@3 trace t-3: three"}},
      {"forward keeps the oldest",
       fn,
       kBase,
       kBase + all,
       2,
       true,
       {a + "@1 trace t-1: one", a + "@2 trace t-2: two"}},
      {"start inclusive, end exclusive",
       fn,
       kBase + 2 * kSecond,
       kBase + 4 * kSecond,
       100,
       false,
       {b + "@3 trace t-3: three", a + "@2 trace t-2: two"}},
      {"every job's trace t-1",
       "{job=~`.+`} |= \"t-1:\"",
       kBase,
       kBase + all,
       100,
       true,
       {a + "@1 trace t-1: one", "pod-b_0-svc-other_1.log@5 trace t-1: other"}},
      {"an output file at its modification time",
       "{job=`user-output-log`,filename=~`.*/out.txt`}",
       kBase,
       kBase + all,
       100,
       true,
       {"out.txt@6 first output", "out.txt@6 second output"}},
      {"an exact file name",
       "{filename=\"" + root_ + "/pod-b/rtlogs/log/out.txt\"}|=`second`",
       kBase,
       kBase + all,
       100,
       false,
       {"out.txt@6 second output"}},
      {"nothing matches", fn + "|=`no such text`", kBase, kBase + all, 100, false, {}},
      {"the label match is anchored", "{job=`posix`}", kBase, kBase + all, 100, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = QueryRange(sources_, {c.query, c.start, c.end, c.limit, c.forward});
    // Fatal, because the next line dereferences the body.
    ASSERT_TRUE(body) << body.error().Text();
    auto [entries, total] = Entries(*body, c.forward);
    EXPECT_EQ(entries, c.want);
    // The total counts the lines answered, not those that matched: under a limit of 2 it is 2,
    // though four lines fit the query.
    EXPECT_EQ(total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(LogStore, RefusesWhatItCannotRead) {
  // In order: no braces, an empty selector, a label without operator, an unclosed brace, an
  // unsupported label operator, a filter without text, an unsupported line filter, and a broken
  // regular expression in a filter and in a matcher.
  for (const std::string query : {"job=`posix-log`", "{}", "{job}", "{job=`posix-log`",
                                  "{job!=`x`}", "{job=`posix-log`} |= ", "{job=`posix-log`} != `x`",
                                  "{job=`posix-log`} |~ `(`", "{job=~`[`}"}) {
    SCOPED_TRACE(query);
    EXPECT_FALSE(QueryRange(sources_, {query, kBase, kBase + kSecond, 10, false}));
  }
  // The query is one that parses, so the limit of 0 is what gets refused.
  EXPECT_FALSE(QueryRange(sources_, {"{job=`posix-log`}", kBase, kBase + kSecond, 0, false}));
}

}  // namespace
}  // namespace taskweave::test::standins::logstore
