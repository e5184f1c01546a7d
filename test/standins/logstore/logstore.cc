/*
 * Answers log range queries straight from files on disk, with no index. The query text is parsed
 * into matchers and filters, then compiled so that regular expressions are built once. QueryRange
 * walks each source's directory, reads the selected files line by line and keeps at most the limit
 * of entries in a heap. What remains is put in order, grouped by file and returned as a JSON
 * string. Nothing is kept between calls.
 */
#include "test/standins/logstore/logstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <tuple>

namespace taskweave::test::standins::logstore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLine = 64 << 10;  // longer lines are cut there

// Reads a selector followed by line filters, such as {job="a"} |= "x", in one pass. The cursor i_
// never moves back or beyond the end of the text, and errors give its position counted from 1. The
// text is only viewed, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Query> Parse() {
    Query q;
    Space();
    if (!Eat('{')) return Fail(Where("a stream selector \"{...}\""));
    for (;;) {
      Space();
      if (Eat('}')) break;
      // A comma is required from the second matcher on. After one, a label must follow, so
      // {job="a",} is an error.
      if (!q.selector.empty() && !Eat(',')) return Fail(Where("\",\" or \"}\""));
      Space();
      Matcher m;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
        m.label.push_back(s_[i_++]);
      if (m.label.empty()) return Fail(Where("a label name"));
      Space();
      // Tried before the single "=", which would otherwise consume the first character and leave
      // "~" where a quoted value is expected.
      if (Eat("=~")) {
        m.regex = true;
      } else if (!Eat('=')) {
        return Fail(Where("\"=\" or \"=~\""));
      }
      Space();
      auto value = Value();
      if (!value) return Fail(value.error());
      m.value = std::move(*value);
      q.selector.push_back(std::move(m));
    }
    if (q.selector.empty()) return Fail(Where("at least one label matcher"));
    for (;;) {
      Space();
      if (i_ == s_.size()) break;
      LineFilter f;
      if (Eat("|=")) {
        f.regex = false;
      } else if (Eat("|~")) {
        f.regex = true;
      } else {
        return Fail(Where("a line filter \"|=\" or \"|~\""));
      }
      Space();
      auto value = Value();
      if (!value) return Fail(value.error());
      f.text = std::move(*value);
      q.filters.push_back(std::move(f));
    }
    return q;
  }

 private:
  std::string Where(std::string_view wanted) const {
    return "parse error at " + std::to_string(i_ + 1) + ": expected " + std::string(wanted);
  }
  void Space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Eat(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // A value in grave accents (as written) or double quotes (with backslash escapes).
  Result<std::string> Value() {
    std::string out;
    if (Eat('`')) {
      const std::size_t close = s_.find('`', i_);
      if (close == std::string_view::npos) return Fail(Where("a closing grave accent"));
      out = std::string(s_.substr(i_, close - i_));
      i_ = close + 1;
      return out;
    }
    if (!Eat('"')) return Fail(Where("a quoted value"));
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      // Apart from \n and \t, an escape yields the character itself. So "\d" becomes plain d, and
      // a regex digit class needs "\\d" or grave accents.
      if (c == '\\' && i_ < s_.size()) {
        c = s_[i_++];
        if (c == 'n') c = '\n';
        if (c == 't') c = '\t';
      }
      out.push_back(c);
    }
    if (!Eat('"')) return Fail(Where("a closing double quote"));
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// A compiled query.
struct Compiled {
  struct Label {
    std::string name;
    std::optional<std::regex> regex;
    std::string value;
  };
  std::vector<Label> labels;
  struct Filter {
    std::optional<std::regex> regex;
    std::string text;
  };
  std::vector<Filter> filters;

  // A label other than job and filename has an empty value, so it matches only an empty text or a
  // regex that accepts one. The regex must cover the whole value, whereas line filters search
  // anywhere in the line.
  bool Selects(const std::string& job, const std::string& filename) const {
    for (const Label& l : labels) {
      std::string value;
      if (l.name == "job") value = job;
      if (l.name == "filename") value = filename;
      if (l.regex ? !std::regex_match(value, *l.regex) : value != l.value) return false;
    }
    return true;
  }
  bool Passes(const std::string& line) const {
    for (const Filter& f : filters) {
      if (f.regex ? !std::regex_search(line, *f.regex) : line.find(f.text) == std::string::npos)
        return false;
    }
    return true;
  }
};

// std::regex throws on a bad pattern; catching it here turns a user's mistake into an ordinary
// error result.
Result<Compiled> Compile(const Query& q) {
  Compiled c;
  try {
    for (const Matcher& m : q.selector) {
      Compiled::Label l{m.label, std::nullopt, m.value};
      if (m.regex) l.regex.emplace(m.value, std::regex::ECMAScript);
      c.labels.push_back(std::move(l));
    }
    for (const LineFilter& f : q.filters) {
      Compiled::Filter cf{std::nullopt, f.text};
      if (f.regex) cf.regex.emplace(f.text, std::regex::ECMAScript);
      c.filters.push_back(std::move(cf));
    }
  } catch (const std::regex_error& e) {
    return Fail(std::string("invalid regular expression: ") + e.what());
  }
  return c;
}

// The time a line begins with, "2006-01-02T15:04:05.000Z" (UTC), in nanoseconds.
std::optional<int64_t> LineTime(const std::string& line) {
  int y, mo, d, h, mi, s, ms;
  char z = 0;
  // All eight conversions must succeed, the last being the Z. "1970-01-01T00:00:01.500Z" gives
  // 1500000000. Text after the Z is ignored.
  if (line.size() < 24 ||
      std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                  &z) != 8 ||
      z != 'Z') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t secs = ::timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(secs) * 1000000000 + static_cast<int64_t>(ms) * 1000000;
}

struct Entry {
  int64_t time;
  std::size_t stream;  // index into the streams found
  std::size_t seq;     // order within the whole read, for equal times
  std::string line;
};

}  // namespace

Result<Query> ParseQuery(std::string_view text) { return Parser(text).Parse(); }

Result<std::string> QueryRange(const std::vector<Source>& sources, const RangeRequest& r) {
  auto query = ParseQuery(r.query);
  if (!query) return Fail(query.error());
  auto compiled = Compile(*query);
  if (!compiled) return Fail(compiled.error());
  // Must come before the heap is used: a negative limit cast to size_t would become huge and keep
  // every entry.
  if (r.limit <= 0) return Fail("limit must be a positive number");

  // Entries kept: the `limit` first in the direction asked, in a heap whose top is the one to
  // drop next.
  const bool forward = r.forward;
  auto later = [forward](const Entry& a, const Entry& b) {
    // true when a is to be answered before b
    return forward ? std::tie(a.time, a.seq) < std::tie(b.time, b.seq)
                   : std::tie(a.time, a.seq) > std::tie(b.time, b.seq);
  };
  // The comparator puts the entry to be answered last on top. Going forward with limit 2, times 1,
  // 2 and 3 leave 3 on top, and it is dropped; going backward, 1 is dropped. Memory thus stays
  // bounded by the limit and not by the size of the logs.
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> kept(later);
  std::vector<std::pair<std::string, std::string>> streams;  // job, filename
  std::size_t seq = 0;
  for (const Source& src : sources) {
    std::regex pattern;
    try {
      pattern = std::regex(src.pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return Fail("the source pattern " + src.pattern + ": " + e.what());
    }
    std::error_code ec;
    std::vector<std::string> files;
    for (fs::recursive_directory_iterator
             it(src.root, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string path = it->path().string();
      if (std::regex_match(path, pattern) && compiled->Selects(src.job, path)) {
        files.push_back(path);
      }
    }
    // Directory order is unspecified. Sorting makes seq, and with it the order of equal times,
    // repeatable.
    std::sort(files.begin(), files.end());
    for (const std::string& path : files) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            static_cast<int64_t>(st.st_mtim.tv_nsec);
      std::ifstream in(path);
      const std::size_t stream = streams.size();
      streams.emplace_back(src.job, path);
      std::string line;
      while (std::getline(in, line)) {
        if (line.size() > kMaxLine) line.resize(kMaxLine);
        // A line without a leading time, such as the continuation of a stack trace, takes the
        // file's modification time and not that of the line before it.
        const int64_t t = LineTime(line).value_or(mtime);
        // The start is inclusive and the end exclusive. Filters see the line after it was cut, so
        // text past kMaxLine can't match.
        if (t < r.start || t >= r.end || !compiled->Passes(line)) continue;
        kept.push(Entry{t, stream, seq++, std::move(line)});
        if (kept.size() > static_cast<std::size_t>(r.limit)) kept.pop();
      }
    }
  }
  std::vector<Entry> entries;
  entries.reserve(kept.size());
  while (!kept.empty()) {
    entries.push_back(kept.top());
    kept.pop();
  }
  // The heap gives up its entries last one first, hence the reversal.
  std::reverse(entries.begin(), entries.end());  // in the direction asked
  // Streams in the order of their first entry; each stream's values in the direction asked.
  std::map<std::size_t, std::size_t> at;  // stream -> index in result
  nlohmann::json result = nlohmann::json::array();
  for (const Entry& e : entries) {
    // result.size() is the index a new stream would get; for a known stream emplace changes
    // nothing and returns the old index. Entries of streams 3, 0, 3 go to result indexes 0, 1, 0.
    auto [it, fresh] = at.emplace(e.stream, result.size());
    if (fresh) {
      result.push_back(
          {{"stream", {{"filename", streams[e.stream].second}, {"job", streams[e.stream].first}}},
           {"values", nlohmann::json::array()}});
    }
    result[it->second]["values"].push_back({std::to_string(e.time), e.line});
  }
  nlohmann::json reply = {
      {"status", "success"},
      {"data", {{"resultType", "streams"}, {"result", result}}},
      {"stats", {{"ingester", {{"totalLinesSent", entries.size()}}}}},
  };
  // Log lines may hold invalid UTF-8, also where a cut splits a character. By default dump would
  // throw on it; here the bad bytes are replaced.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace taskweave::test::standins::logstore
