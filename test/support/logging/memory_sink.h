// A log sink that keeps every line in memory, for tests that check what was logged. All calls
// may run concurrently.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/logger/sink.h"

namespace taskweave::test::support::logging {

class MemorySink : public common::logger::Sink {
 public:
  Status Write(std::string_view line) override;
  Status Sync() override { return Ok(); }

  // The lines written so far, each with its line feed.
  std::vector<std::string> Lines() const;
  // All lines one after the other.
  std::string Text() const;
  // How many lines contain the text.
  int Count(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace taskweave::test::support::logging
