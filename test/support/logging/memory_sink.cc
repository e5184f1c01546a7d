/*
 * Stores log lines in a vector behind one mutex; readers get copies, so a result stays valid while
 * other threads go on writing.
 */
#include "test/support/logging/memory_sink.h"

namespace taskweave::test::support::logging {

Status MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return Ok();
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

int MemorySink::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // The comparison adds 0 or 1, so a line that holds the text twice counts once.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace taskweave::test::support::logging
