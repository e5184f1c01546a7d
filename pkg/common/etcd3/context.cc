#include "pkg/common/etcd3/context.h"

#include <utility>

namespace taskweave::common::etcd3 {

struct Context::State {
  State() = default;
  explicit State(std::nostopstate_t) : source(std::nostopstate) {}

  // Without a stop state for the background context: nothing can register on it, so the
  // children of a context that is never cancelled share no lock.
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's stop source alive
  // Forwards the parent's cancellation; registered only when the parent can be cancelled.
  struct Forward {
    std::stop_source child;
    void operator()() noexcept { child.request_stop(); }
  };
  std::optional<std::stop_callback<Forward>> link;
};

Context Context::Background() {
  static const Context background(std::make_shared<State>(std::nostopstate));
  return background;
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.s_->deadline;
  if (parent.s_->source.stop_possible()) {
    s->parent = parent.s_;
    s->link.emplace(parent.s_->source.get_token(), State::Forward{s->source});
  }
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

void Context::Cancel() const { s_->source.request_stop(); }

bool Context::Done() const {
  return s_->source.stop_requested() || (s_->deadline && Clock::now() >= *s_->deadline);
}

std::string Context::Err() const {
  if (s_->source.stop_requested()) return "context canceled";
  if (s_->deadline && Clock::now() >= *s_->deadline) return "context deadline exceeded";
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::Token() const { return s_->source.get_token(); }

}  // namespace taskweave::common::etcd3
