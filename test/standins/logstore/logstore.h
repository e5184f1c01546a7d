// The stand-in of the log store that the admin service's log search queries: the range query
// over log files that the platform writes on this machine. Each configured source names a job, a
// directory and a pattern that the files' paths must match; every such file is a stream labelled
// with its job and its path ("filename"), and each line an entry, stamped with the time its line
// begins with (2006-01-02T15:04:05.000Z) or else with the file's modification time.
//
// The query language is the subset the admin service sends: a stream selector of label matchers
// (`=` and the anchored regular expression `=~`, values in grave accents or double quotes) and
// line filters after it (`|=` contains, `|~` regular expression). Stateless: every query reads
// the files anew, keeping at most `limit` lines; safe from any thread.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::standins::logstore {

struct Source {
  std::string job;
  std::string root;     // searched recursively
  std::string pattern;  // a regular expression the whole path of a file must match
};

struct Matcher {
  std::string label;
  bool regex = false;  // =~ (anchored) rather than =
  std::string value;
};

struct LineFilter {
  bool regex = false;  // |~ rather than |=
  std::string text;
};

struct Query {
  std::vector<Matcher> selector;
  std::vector<LineFilter> filters;
};

// Parses a query; the error says where it stops making sense.
Result<Query> ParseQuery(std::string_view text);

struct RangeRequest {
  std::string query;
  int64_t start = 0;  // nanoseconds since the epoch, inclusive
  int64_t end = 0;    // exclusive
  int64_t limit = 100;
  bool forward = false;  // "FORWARD": oldest first; else newest first
};

// The query's reply body: {"status":"success","data":{"resultType":"streams","result":[{"stream":
// {"filename":...,"job":...},"values":[["NANOS","LINE"],...]},...]},"stats":{"ingester":
// {"totalLinesSent":N}}}: the `limit` first lines in the direction asked, the streams in the
// order of their first line answered.
Result<std::string> QueryRange(const std::vector<Source>& sources, const RangeRequest& request);

}  // namespace taskweave::test::standins::logstore
