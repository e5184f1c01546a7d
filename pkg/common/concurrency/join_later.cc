#include "pkg/common/concurrency/join_later.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"

namespace taskweave::common::concurrency {
namespace {

template <class T>
void Hand(T thread) {
  if (!thread.joinable()) return;
  auto held = std::make_shared<T>(std::move(thread));
  if (ElasticExecutor::Default().Submit([held] { held->join(); })) return;
  // No executor thread could be started: the thread is kept (it ends by itself) rather than left
  // without an owner.
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<T>>();  // lives as long as the process
  std::lock_guard lock(mu);
  kept->push_back(std::move(held));
}

}  // namespace

void JoinLater(std::thread thread) { Hand(std::move(thread)); }
void JoinLater(std::jthread thread) { Hand(std::move(thread)); }

}  // namespace taskweave::common::concurrency
