// A stand-in for the log store's range query: GET "<prefix>/query_range" evaluates a small
// LogQL subset over lines kept in memory and answers as the store does. The subset: a stream
// selector of label matchers with "=" and "=~" (values in grave accents or double quotes; "=~"
// matches the whole value), followed by line filters "|=" (contains) and "|~" (regular
// expression found in the line). Lines are taken from [start, end) newest first ("BACKWARD"),
// at most "limit" of them, grouped by stream; "stats.ingester.totalLinesSent" counts them.
// A query outside the subset answers 400 with the parse error. Every request is logged with
// its parameters and raw body. Safe from any thread while it serves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
#include "test/support/adminbackends/adminbackends.h"

namespace taskweave::test::support::adminbackends {

inline constexpr char kLokiPrefix[] = "/loki/api/v1";

struct LogLine {
  std::map<std::string, std::string> labels;  // the stream
  std::int64_t timeNanos = 0;
  std::string line;
};

class FakeLoki {
 public:
  static Result<std::unique_ptr<FakeLoki>> Start();
  // "http://127.0.0.1:port" and the API prefix the client appends.
  std::string Address() const { return backend_->URL(); }
  std::string BaseURL() const { return backend_->URL() + kLokiPrefix; }

  void Push(LogLine line);
  // Every later query answers this status and body instead (status 0: evaluate again).
  void FailWith(int status, std::string body);
  // Every later query answers this body as it is (empty: evaluate again).
  void AnswerRaw(std::string body);
  // The queries received, in order.
  std::vector<Seen> Queries() const { return backend_->Requests(); }

  // The lines the query selects (newest first, at most limit), or the parse error.
  Result<std::vector<LogLine>> Evaluate(const std::string& query, std::int64_t start,
                                        std::int64_t end, std::int64_t limit) const;

 private:
  explicit FakeLoki(std::unique_ptr<Backend> b) : backend_(std::move(b)) {}
  Reply Serve(const Seen& s) const;

  std::unique_ptr<Backend> backend_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace taskweave::test::support::adminbackends
