// Declared-rule checks for records: each failed rule is collected as "key: reason" and the
// list is reported sorted and joined by ";". A rule constrains only a present, non-empty value;
// "required" demands a non-zero one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::common::metadata {

class RuleChecker {
 public:
  // Checks run under prefix (a nested key path, "" at the top).
  explicit RuleChecker(std::string prefix = {}) : prefix_(std::move(prefix)) {}

  RuleChecker Nested(std::string_view key) const;
  // Failures of a nested checker join this one's.
  void Merge(RuleChecker&& nested);

  // "stringlength(min|max)", lengths in characters.
  void StringLength(std::string_view key, std::string_view value, std::size_t min, std::size_t max);
  void Required(std::string_view key, bool present);
  void URL(std::string_view key, std::string_view value);
  // "range(min|max)" of a number (zero included: a present zero must be in range too).
  void Range(std::string_view key, long long value, long long min, long long max);
  // "in(a|b|c)" of a non-empty text.
  void OneOf(std::string_view key, std::string_view value,
             std::initializer_list<std::string_view> accepted);

  Status Check() const;

 private:
  std::string Path(std::string_view key) const;

  std::string prefix_;
  std::vector<std::string> failures_;
};

// Character count of UTF-8 text (an invalid byte counts as one character).
std::size_t CharCount(std::string_view s);
// Whether s is a URL: optional scheme, host (name, IPv4 or [IPv6]), optional port, path.
bool IsURL(std::string_view s);

}  // namespace taskweave::common::metadata
