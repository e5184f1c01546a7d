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
  // "numeric": digits only.
  void Numeric(std::string_view key, std::string_view value);
  // "in(a|b|...)": one of the allowed texts.
  void In(std::string_view key, std::string_view value,
          std::initializer_list<std::string_view> allowed);
  // "maxstringlength(max)".
  void MaxStringLength(std::string_view key, std::string_view value, std::size_t max);
  // "range(min|max)" over a number given as its text.
  void Range(std::string_view key, std::string_view value, double min, double max);
  // "matches(pattern)": an ECMAScript match of the whole text.
  void Matches(std::string_view key, std::string_view value, std::string_view pattern);
  // A rule checked by the caller (a custom rule such as "functionName"): ok false adds
  // "<key>: <value> does not validate as <rule>", or the message alone when one is given (the
  // rule's "~message").
  void Custom(std::string_view key, std::string_view value, bool ok, std::string_view rule,
              std::string_view message = {});
  // "range(min|max)" of a number (zero included: a present zero must be in range too).
  void Range(std::string_view key, long long value, long long min, long long max);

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
