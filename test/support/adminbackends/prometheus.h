// A stand-in for the metrics store's instant query: GET "<prefix>/query" logs the decoded
// "query" parameter and answers the body set for that query text, else the body set for every
// query, else an empty matrix. Safe from any thread while it serves.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "test/support/adminbackends/adminbackends.h"

namespace taskweave::test::support::adminbackends {

inline constexpr char kPrometheusPrefix[] = "/api/v1";

class FakePrometheus {
 public:
  static Result<std::unique_ptr<FakePrometheus>> Start();
  std::string Address() const { return backend_->URL(); }
  std::string BaseURL() const { return backend_->URL() + kPrometheusPrefix; }

  // The answer to every query without one of its own.
  void Answer(Reply reply);
  void AnswerFor(const std::string& query, Reply reply);
  // The query texts received, in order.
  std::vector<std::string> Queries() const;
  std::vector<Seen> Requests() const { return backend_->Requests(); }

 private:
  explicit FakePrometheus(std::unique_ptr<Backend> b) : backend_(std::move(b)) {}
  std::unique_ptr<Backend> backend_;
  struct State;
  std::shared_ptr<State> state_;
};

// A success body of resultType "matrix": one series per list, each sample [time, "value"].
std::string PromMatrix(const std::vector<std::vector<std::pair<double, std::string>>>& series);

}  // namespace taskweave::test::support::adminbackends
