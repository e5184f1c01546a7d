/*
 * Answers log range queries from lines held in memory. Start installs Serve as the script for the
 * query path; Serve looks first for a set failure, then for a raw body, and only then evaluates.
 * Evaluate has Parser split the query into matchers and filters, compiles their regular
 * expressions, and scans, sorts and cuts the lines; Serve groups the result by label set and
 * writes the JSON. Errors travel back as Result values and end as a 400 with their text. Lines and
 * overrides sit in State under one mutex.
 */
#include "test/support/adminbackends/loki.h"

#include <algorithm>
#include <mutex>
#include <regex>
#include <string_view>

#include "pkg/common/jsoncodec/writer.h"

namespace taskweave::test::support::adminbackends {
namespace {

namespace json = common::jsoncodec;

struct Matcher {
  std::string label;
  bool regex = false;
  std::string value;
};
struct LineFilter {
  bool regex = false;
  std::string text;
};
// A line is selected only if all matchers and all filters hold.
struct Parsed {
  std::vector<Matcher> matchers;
  std::vector<LineFilter> filters;
};

// Reads the query once from left to right, with at_ as the next unread byte. It holds only a view,
// so the query text must outlive it, and a second Parse would go on from where the first ended.
// The query {app="x",id=~"a.*"} |= "err" gives the matchers (app, plain, x) and (id, regex, a.*)
// and one plain filter, err.
class Parser {
 public:
  explicit Parser(std::string_view q) : q_(q) {}

  Result<Parsed> Parse() {
    Parsed p;
    Skip();
    if (!Eat('{')) return Err("expected {");
    for (;;) {
      Skip();
      std::string name;
      while (at_ < q_.size() &&
             (std::isalnum(static_cast<unsigned char>(q_[at_])) || q_[at_] == '_')) {
        name += q_[at_++];
      }
      // At least one matcher is required: {} fails with "parse error at 1: expected a label name".
      // A comma before the closing brace fails here too.
      if (name.empty()) return Err("expected a label name");
      Skip();
      if (!Eat('=')) return Err("expected = or =~");
      // The ~ must follow the = directly, as no blanks are skipped between them.
      const bool regex = Eat('~');
      Skip();
      auto value = Literal();
      if (!value) return Fail(value.error());
      p.matchers.push_back({name, regex, *value});
      Skip();
      if (Eat(',')) continue;
      if (Eat('}')) break;
      return Err("expected , or }");
    }
    for (;;) {
      Skip();
      if (at_ == q_.size()) break;
      if (!Eat('|')) return Err("expected a line filter");
      bool regex;
      if (Eat('=')) {
        regex = false;
      } else if (Eat('~')) {
        regex = true;
      } else {
        return Err("expected |= or |~");
      }
      Skip();
      auto text = Literal();
      if (!text) return Fail(text.error());
      p.filters.push_back({regex, *text});
    }
    return p;
  }

 private:
  // Returns the bare error type so that it converts to both Result<Parsed> and
  // Result<std::string>. The position is a byte offset from 0.
  tl::unexpected<Error> Err(std::string what) const {
    return Fail("parse error at " + std::to_string(at_) + ": " + what);
  }
  void Skip() {
    while (at_ < q_.size() && (q_[at_] == ' ' || q_[at_] == '\t' || q_[at_] == '\n')) ++at_;
  }
  // Moves on only when c matches, so callers can try one alternative after another.
  bool Eat(char c) {
    if (at_ < q_.size() && q_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  Result<std::string> Literal() {
    // Between grave accents backslashes are kept as they are, so a regular expression such as \d+
    // needs no doubling.
    if (Eat('`')) {
      const std::size_t end = q_.find('`', at_);
      if (end == std::string_view::npos) return Err("unterminated raw string");
      std::string out(q_.substr(at_, end - at_));
      at_ = end + 1;
      return out;
    }
    if (!Eat('"')) return Err("expected a string");
    std::string out;
    while (at_ < q_.size() && q_[at_] != '"') {
      char c = q_[at_++];
      // Taking the backslash and the next character together keeps an escaped quote from ending
      // the string. \n becomes a newline; another escaped character stands for itself, so \\d
      // yields \d.
      if (c == '\\' && at_ < q_.size()) {
        c = q_[at_++];
        if (c == 'n') c = '\n';
      }
      out += c;
    }
    if (!Eat('"')) return Err("unterminated string");
    return out;
  }

  std::string_view q_;
  std::size_t at_ = 0;
};

Result<std::regex> Compile(const std::string& text) {
  // The std::regex constructor throws on a bad pattern; turning that into an error lets Serve
  // answer 400.
  try {
    return std::regex(text, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return Fail("invalid regular expression " + text + ": " + e.what());
  }
}

Result<std::int64_t> Int(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return Fail(std::string("missing ") + key);
  try {
    std::size_t used = 0;
    const long long v = std::stoll(it->second, &used);
    // stoll stops at the first character it cannot use: for 12x it returns 12 with used 2, and the
    // length 3 shows the rest. Empty or out-of-range text throws and is reported as invalid too.
    if (used != it->second.size()) return Fail(std::string("invalid ") + key);
    return static_cast<std::int64_t>(v);
  } catch (const std::exception&) {
    return Fail(std::string("invalid ") + key);
  }
}

}  // namespace

struct FakeLoki::State {
  mutable std::mutex mu;
  std::vector<LogLine> lines;
  int failStatus = 0;
  std::string failBody;
  std::string raw;
};

Result<std::unique_ptr<FakeLoki>> FakeLoki::Start() {
  auto backend = Backend::Start();
  if (!backend) return Fail(backend.error());
  std::unique_ptr<FakeLoki> loki(new FakeLoki(std::move(*backend)));
  // Must be set before SetScript, because from then on a request can reach Serve, which reads
  // state_.
  loki->state_ = std::make_shared<State>();
  FakeLoki* self = loki.get();
  loki->backend_->SetScript("GET", std::string(kLokiPrefix) + "/query_range",
                            [self](const Seen& s) { return self->Serve(s); });
  return loki;
}

void FakeLoki::Push(LogLine line) {
  std::lock_guard lock(state_->mu);
  state_->lines.push_back(std::move(line));
}

void FakeLoki::FailWith(int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->failStatus = status;
  state_->failBody = std::move(body);
}

void FakeLoki::AnswerRaw(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->raw = std::move(body);
}

Result<std::vector<LogLine>> FakeLoki::Evaluate(const std::string& query, std::int64_t start,
                                                std::int64_t end, std::int64_t limit) const {
  auto parsed = Parser(query).Parse();
  if (!parsed) return Fail(parsed.error());
  // These hold the regex entries only, in query order. They are compiled before any line is looked
  // at, so a bad pattern fails even when no lines are stored.
  std::vector<std::regex> labelRes, lineRes;
  for (const auto& m : parsed->matchers) {
    if (!m.regex) continue;
    auto re = Compile(m.value);
    if (!re) return Fail(re.error());
    labelRes.push_back(std::move(*re));
  }
  for (const auto& f : parsed->filters) {
    if (!f.regex) continue;
    auto re = Compile(f.text);
    if (!re) return Fail(re.error());
    lineRes.push_back(std::move(*re));
  }
  std::vector<LogLine> out;
  std::lock_guard lock(state_->mu);
  for (const auto& l : state_->lines) {
    // With start 100 and end 200, a line at 100 is taken and one at 200 is not.
    if (l.timeNanos < start || l.timeNanos >= end) continue;
    bool ok = true;
    std::size_t re = 0;
    for (const auto& m : parsed->matchers) {
      auto it = l.labels.find(m.label);
      // A label the line lacks is compared as empty text, so =~".*" accepts it.
      const std::string value = it == l.labels.end() ? std::string() : it->second;
      // re advances only on regex matchers: for plain, regex, regex the last two use labelRes[0]
      // and labelRes[1]. It starts again at 0 for each line.
      ok = m.regex ? std::regex_match(value, labelRes[re++]) : value == m.value;
      if (!ok) break;
    }
    re = 0;
    for (std::size_t i = 0; ok && i < parsed->filters.size(); ++i) {
      const auto& f = parsed->filters[i];
      ok = f.regex ? std::regex_search(l.line, lineRes[re++])
                   : l.line.find(f.text) != std::string::npos;
    }
    if (ok) out.push_back(l);
  }
  // Stable, so lines with equal times keep the order they were pushed in: a at 5, b at 7, c at 5
  // come out as b, a, c.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogLine& a, const LogLine& b) { return a.timeNanos > b.timeNanos; });
  // Cut after sorting, so the newest lines survive. A negative limit cuts nothing, and 0 leaves no
  // lines.
  if (limit >= 0 && out.size() > static_cast<std::size_t>(limit)) out.resize(limit);
  return out;
}

Reply FakeLoki::Serve(const Seen& s) const {
  {
    // Released before Evaluate, which locks the same non-recursive mutex.
    std::lock_guard lock(state_->mu);
    if (state_->failStatus != 0) return Reply{state_->failStatus, state_->failBody, {}};
    if (!state_->raw.empty()) return Reply{200, state_->raw, {}};
  }
  auto start = Int(s.params, "start");
  auto end = Int(s.params, "end");
  auto limit = Int(s.params, "limit");
  auto q = s.params.find("query");
  if (!start || !end || !limit || q == s.params.end()) {
    return Reply{400, "invalid range query parameters", {}};
  }
  // Equal times pass, but select nothing, since end is exclusive.
  if (*end < *start) return Reply{400, "end timestamp must not be before start time", {}};
  auto lines = Evaluate(q->second, *start, *end, *limit);
  if (!lines) return Reply{400, lines.error().Text(), {}};
  // Streams in the order their first (newest) line was found.
  std::vector<std::pair<std::map<std::string, std::string>, std::vector<const LogLine*>>> streams;
  for (const auto& l : *lines) {
    auto it = std::find_if(streams.begin(), streams.end(),
                           [&](const auto& st) { return st.first == l.labels; });
    if (it == streams.end()) {
      streams.push_back({l.labels, {}});
      it = std::prev(streams.end());
    }
    // Points into lines, which outlives streams and is not changed again. Lines of streams A, B, A
    // at 5, 4, 3 become A with 5 and 3, then B with 4.
    it->second.push_back(&l);
  }
  std::string body = R"({"status":"success","data":{"resultType":"streams","result":[)";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"stream":)" + json::Marshal(streams[i].first) + R"(,"values":[)";
    for (std::size_t j = 0; j < streams[i].second.size(); ++j) {
      if (j > 0) body += ',';
      const LogLine& l = *streams[i].second[j];
      // The time goes out as a JSON string, which keeps all digits of a nanosecond value for
      // readers that hold numbers as doubles.
      body += "[" + json::Marshal(std::to_string(l.timeNanos)) + "," + json::Marshal(l.line) + "]";
    }
    body += "]}";
  }
  // Counts the lines left after the limit, over all streams.
  body += R"(]},"stats":{"ingester":{"totalLinesSent":)" + std::to_string(lines->size()) + "}}}";
  return Reply{200, std::move(body), {}};
}

}  // namespace taskweave::test::support::adminbackends
