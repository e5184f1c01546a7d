// The declarative validator of admin records: each field is checked against a tag of rules
// ("required", "omitempty", "min=N", "max=N", "len=N", "gte=N", "lte=N", "gt=N", "lt=N",
// "oneof=a b", and the custom rules registered by name), optionally followed by "~message",
// the text reported instead of the default one when the field fails.
//
// Default failure text (one line per failing field, joined with "\n"):
//   Key: '<Struct>.<Field>' Error:Field validation for '<Field>' failed on the '<rule>' tag
// A field given as a dotted path ("Server.Port") is named by its last element in the text.
// Numbers are compared by value, texts by their length in characters. Rules after "omitempty"
// are skipped for an empty value; custom rules never check an empty value.
//
// Rules are registered before serving starts (InitValidator, on the service's own Validator) and
// only read afterwards, so checks may run from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::admin::validator {

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view>;

// A custom rule: the value and the text after "=" in the tag (empty without one).
using Rule = std::function<bool(const Value& value, std::string_view param)>;

class Validator {
 public:
  void RegisterRule(std::string name, Rule rule);
  // The failure text of the field, or nothing when it passes. A tag that names an unknown rule
  // fails on that rule.
  std::optional<std::string> Check(std::string_view structName, std::string_view field,
                                   const Value& value, std::string_view tag) const;

 private:
  std::map<std::string, Rule, std::less<>> rules_;
};

// The built-in rules only (no custom rule is ever registered here).
Validator& Default();

// Registers "funcVersion" and "timeout" (greater than 0, at most writeTimeoutSeconds).
void InitValidator(Validator& v, std::uint64_t writeTimeoutSeconds);

// The empty text, or 1 to 32 characters of [0-9a-z$-].
bool IsFuncVersion(std::string_view text);

// Collects the failures of one record's fields.
class Validation {
 public:
  explicit Validation(std::string_view structName, const Validator& v = Default())
      : struct_(structName), validator_(v) {}
  Validation& Field(std::string_view name, const Value& value, std::string_view tag);
  // Ok, or every failure text joined with "\n".
  Status Result() const;

 private:
  std::string_view struct_;
  const Validator& validator_;
  std::string failures_;
};

}  // namespace taskweave::admin::validator
