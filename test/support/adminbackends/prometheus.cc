/*
 * Answers metrics queries with prepared replies and does not evaluate the query text. Answer and
 * AnswerFor fill the shared state, and the one script installed by Start reads it under the same
 * mutex, so answers can change between requests. The Backend does the logging, and Queries picks
 * the query texts out of that log.
 */
#include "test/support/adminbackends/prometheus.h"

#include <mutex>
#include <optional>

#include "pkg/common/jsoncodec/writer.h"

namespace taskweave::test::support::adminbackends {

struct FakePrometheus::State {
  std::mutex mu;
  std::optional<Reply> all;
  std::map<std::string, Reply> byQuery;
};

Result<std::unique_ptr<FakePrometheus>> FakePrometheus::Start() {
  auto backend = Backend::Start();
  if (!backend) return Fail(backend.error());
  std::unique_ptr<FakePrometheus> p(new FakePrometheus(std::move(*backend)));
  p->state_ = std::make_shared<State>();
  p->backend_->SetScript(
      "GET", std::string(kPrometheusPrefix) + "/query", [state = p->state_](const Seen& s) {
        auto q = s.params.find("query");
        std::lock_guard lock(state->mu);
        if (q != s.params.end()) {
          // Matched on the exact decoded text, so a query that differs by one blank falls through
          // to the general answer.
          if (auto it = state->byQuery.find(q->second); it != state->byQuery.end()) {
            return it->second;
          }
        }
        if (state->all) return *state->all;
        return Reply{200, PromMatrix({}), {}};
      });
  return p;
}

void FakePrometheus::Answer(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->all = std::move(reply);
}

void FakePrometheus::AnswerFor(const std::string& query, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->byQuery[query] = std::move(reply);
}

std::vector<std::string> FakePrometheus::Queries() const {
  std::vector<std::string> out;
  for (const auto& s : backend_->Requests()) {
    auto q = s.params.find("query");
    // A request without the parameter still adds an entry, so indexes line up with Requests().
    out.push_back(q == s.params.end() ? std::string() : q->second);
  }
  return out;
}

std::string PromMatrix(const std::vector<std::vector<std::pair<double, std::string>>>& series) {
  namespace json = common::jsoncodec;
  std::string body = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (i > 0) body += ',';
    // The index serves as a label that tells the series apart: the first gets "0", the second "1".
    body += R"({"metric":{"series":")" + std::to_string(i) + R"("},"values":[)";
    for (std::size_t j = 0; j < series[i].size(); ++j) {
      if (j > 0) body += ',';
      // The time is written as a number and the value as a quoted string.
      body +=
          "[" + json::Marshal(series[i][j].first) + "," + json::Marshal(series[i][j].second) + "]";
    }
    body += "]}";
  }
  body += "]}}";
  return body;
}

}  // namespace taskweave::test::support::adminbackends
