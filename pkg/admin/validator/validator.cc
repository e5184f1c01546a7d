/*
 * Checks field values against textual rule tags and collects the failures as readable text. A tag
 * is a comma-separated list of rules, optionally followed by ~ and a message that replaces the
 * generated one. Check runs the rules from left to right, tries the built-in ones before the
 * registered ones and stops at the first failure. Validation applies Check to one field after
 * another and joins the failures into a single error. InitValidator has to run before a tag uses
 * funcVersion or timeout, as a rule name that is not found fails the field.
 */
#include "pkg/admin/validator/validator.h"

#include <charconv>

namespace taskweave::admin::validator {
namespace {

// Empty means the type's zero value, so 0 and false count as empty too: required refuses them and
// omitempty skips them.
bool IsEmpty(const Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return x.empty();
        } else {
          return x == T{};
        }
      },
      v);
}

// Characters of UTF-8 text (bytes that do not continue a sequence).
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  // A byte of the form 10xxxxxx continues a character and is not counted, so é, the bytes C3 A9,
  // adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The value as a number for the comparing rules: texts by their length.
double Magnitude(const Value& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return static_cast<double>(CharCount(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else {
          return static_cast<double>(x);
        }
      },
      v);
}

std::optional<double> ParseNumber(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be a number: "10s" parses up to the s and is refused, as is empty text.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::string TextOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          return std::string(buf, r.ptr);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

// A built-in rule's verdict; nothing when the name is not built in.
std::optional<bool> BuiltIn(std::string_view name, std::string_view param, const Value& v) {
  if (name == "required") return !IsEmpty(v);
  if (name == "oneof") {
    // The value is compared as text, so the number 5 matches the second word of "oneof=1 5". Empty
    // words from doubled spaces are skipped, so an empty text matches nothing.
    const std::string text = TextOf(v);
    std::size_t start = 0;
    while (start <= param.size()) {
      std::size_t sp = param.find(' ', start);
      std::string_view word = param.substr(start, sp == std::string_view::npos ? sp : sp - start);
      if (!word.empty() && word == text) return true;
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    return false;
  }
  static constexpr std::string_view kCompare[] = {"min", "max", "len", "gte", "lte", "gt", "lt"};
  for (std::string_view c : kCompare) {
    if (name != c) continue;
    auto limit = ParseNumber(param);
    // A limit that is not a number fails the field whatever its value.
    if (!limit) return false;
    const double m = Magnitude(v);
    if (name == "min" || name == "gte") return m >= *limit;
    if (name == "max" || name == "lte") return m <= *limit;
    if (name == "len") return m == *limit;
    if (name == "gt") return m > *limit;
    return m < *limit;
  }
  return std::nullopt;
}

}  // namespace

void Validator::RegisterRule(std::string name, Rule rule) {
  rules_.insert_or_assign(std::move(name), std::move(rule));
}

std::optional<std::string> Validator::Check(std::string_view structName, std::string_view field,
                                            const Value& value, std::string_view tag) const {
  std::string_view message;
  // The message is cut off first, so it may contain commas and equals signs without being read as
  // rules.
  if (std::size_t tilde = tag.find('~'); tilde != std::string_view::npos) {
    message = tag.substr(tilde + 1);
    tag = tag.substr(0, tilde);
  }
  const bool empty = IsEmpty(value);
  std::size_t start = 0;
  while (start < tag.size()) {
    std::size_t comma = tag.find(',', start);
    std::string_view rule =
        tag.substr(start, comma == std::string_view::npos ? comma : comma - start);
    start = comma == std::string_view::npos ? tag.size() : comma + 1;
    if (rule.empty()) continue;
    if (rule == "omitempty") {
      // Ends the whole check for an empty value, so its place in the tag matters: rules before
      // omitempty have already run, those after it do not.
      if (empty) return std::nullopt;
      continue;
    }
    std::string_view name = rule;
    std::string_view param;
    if (std::size_t eq = rule.find('='); eq != std::string_view::npos) {
      name = rule.substr(0, eq);
      param = rule.substr(eq + 1);
    }
    bool ok = false;
    if (auto builtIn = BuiltIn(name, param, value)) {
      ok = *builtIn;
    } else if (auto it = rules_.find(name); it != rules_.end()) {
      // A registered rule is not asked about an empty value, which passes. The built-in rules do
      // see it, so min=1 fails an empty text unless omitempty comes first.
      ok = empty || it->second(value, param);
    }
    if (ok) continue;
    if (!message.empty()) return std::string(message);
    // A dotted path names the field by its last element.
    const std::size_t dot = field.rfind('.');
    const std::string_view leaf = dot == std::string_view::npos ? field : field.substr(dot + 1);
    std::string text = "Key: '";
    text.append(structName).append(".").append(field).append("' Error:Field validation for '");
    text.append(leaf).append("' failed on the '").append(name).append("' tag");
    return text;
  }
  return std::nullopt;
}

// The validator is never deleted, so it stays usable while other statics are destroyed at exit.
Validator& Default() {
  static Validator* v = new Validator();
  return *v;
}

// Empty text passes; otherwise at most 32 bytes of digits, lower-case letters, $ and - are
// accepted. "$latest" passes, "V1" fails on its capital.
bool IsFuncVersion(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > 32) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '$' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void InitValidator(Validator& v, std::uint64_t writeTimeoutSeconds) {
  v.RegisterRule("funcVersion", [](const Value& value, std::string_view) {
    const auto* s = std::get_if<std::string_view>(&value);
    return s != nullptr && IsFuncVersion(*s);
  });
  // The limit is copied into the rule and is inclusive: with 30, a value of 30 passes and 31
  // fails. Calling InitValidator again replaces the rule and its limit.
  v.RegisterRule("timeout", [writeTimeoutSeconds](const Value& value, std::string_view) {
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
      return *u > 0 && *u <= writeTimeoutSeconds;
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      // The sign is tested before the cast, as a negative number would turn into a huge unsigned
      // one.
      return *i > 0 && static_cast<std::uint64_t>(*i) <= writeTimeoutSeconds;
    }
    return false;
  });
}

Validation& Validation::Field(std::string_view name, const Value& value, std::string_view tag) {
  // A failure does not stop the chain: later fields are still checked, and their failures are
  // added in call order, one to a line.
  if (auto failure = validator_.Check(struct_, name, value, tag)) {
    if (!failures_.empty()) failures_ += '\n';
    failures_ += *failure;
  }
  return *this;
}

Status Validation::Result() const {
  if (failures_.empty()) return Ok();
  return Fail(failures_);
}

}  // namespace taskweave::admin::validator
