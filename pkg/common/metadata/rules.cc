/*
 * Collects rule failures as text and turns them into one Status. Each check appends to failures_
 * when its rule is broken, and Check reports whatever has been gathered so far. Nested makes an
 * independent checker for a sub-record, whose failures reach the parent only through Merge, so
 * Merge has to run before the parent's Check. The text checks other than Custom skip an empty
 * value, so a mandatory field needs Required as well. CharCount and IsURL are free functions that
 * the length and URL checks build on.
 */
#include "pkg/common/metadata/rules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

namespace taskweave::common::metadata {

// Prefix "spec" and key "name" give "spec.name"; without a prefix the key stands alone, with no
// leading dot.
std::string RuleChecker::Path(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return prefix_ + "." + std::string(key);
}

RuleChecker RuleChecker::Nested(std::string_view key) const { return RuleChecker(Path(key)); }

// The moved entries already carry their full path, so no prefix is added here. Clearing the source
// means a second Merge of the same checker adds nothing twice.
void RuleChecker::Merge(RuleChecker&& nested) {
  for (auto& f : nested.failures_) failures_.push_back(std::move(f));
  nested.failures_.clear();
}

void RuleChecker::StringLength(std::string_view key, std::string_view value, std::size_t min,
                               std::size_t max) {
  if (value.empty()) return;
  // Both bounds are inclusive and count characters, so a two-byte "é" uses up one, not two.
  const std::size_t n = CharCount(value);
  if (n >= min && n <= max) return;
  failures_.push_back(Path(key) + ": " + std::string(value) +
                      " does not validate as stringlength(" + std::to_string(min) + "|" +
                      std::to_string(max) + ")");
}

void RuleChecker::Required(std::string_view key, bool present) {
  if (!present) failures_.push_back(Path(key) + ": non zero value required");
}

void RuleChecker::URL(std::string_view key, std::string_view value) {
  if (value.empty() || IsURL(value)) return;
  failures_.push_back(Path(key) + ": " + std::string(value) + " does not validate as url");
}

void RuleChecker::Numeric(std::string_view key, std::string_view value) {
  if (value.empty()) return;
  // Signs, decimal points and spaces fail, so "-1" and "1.5" are rejected. Length is not limited:
  // a caller that converts the text must still handle overflow.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  failures_.push_back(Path(key) + ": " + std::string(value) + " does not validate as numeric");
}

void RuleChecker::In(std::string_view key, std::string_view value,
                     std::initializer_list<std::string_view> allowed) {
  if (value.empty()) return;
  // The rule text grows during the scan and is used only if no entry matches; for "a" and "b" it
  // ends as "in(a|b)".
  std::string rule = "in(";
  bool first = true;
  for (std::string_view a : allowed) {
    if (a == value) return;
    if (!first) rule.push_back('|');
    first = false;
    rule.append(a);
  }
  rule.push_back(')');
  failures_.push_back(Path(key) + ": " + std::string(value) + " does not validate as " + rule);
}

void RuleChecker::MaxStringLength(std::string_view key, std::string_view value, std::size_t max) {
  if (value.empty() || CharCount(value) <= max) return;
  failures_.push_back(Path(key) + ": " + std::string(value) +
                      " does not validate as maxstringlength(" + std::to_string(max) + ")");
}

void RuleChecker::Range(std::string_view key, std::string_view value, double min, double max) {
  if (value.empty()) return;
  char* end = nullptr;
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  const std::string text(value);
  const double v = std::strtod(text.c_str(), &end);
  // The parse must reach the terminator, so "5x" fails even when 5 is in range. A parsed NaN fails
  // too, because its comparisons are false.
  if (end != nullptr && *end == '\0' && v >= min && v <= max) return;
  // Trims the six decimals of std::to_string: 0.5 goes from "0.500000" to "0.5", and 10 from
  // "10.000000" through "10." to "10". The decimal point stops the trim from eating the zeros of
  // 10 itself.
  auto num = [](double d) {
    std::string s = std::to_string(d);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  failures_.push_back(Path(key) + ": " + text + " does not validate as range(" + num(min) + "|" +
                      num(max) + ")");
}

void RuleChecker::Matches(std::string_view key, std::string_view value, std::string_view pattern) {
  if (value.empty()) return;
  // The pattern is compiled on each call with a non-empty value. An ill-formed one throws
  // std::regex_error instead of adding a failure, so callers must pass valid patterns.
  const std::regex re{std::string(pattern)};
  if (std::regex_match(value.begin(), value.end(), re)) return;
  failures_.push_back(Path(key) + ": " + std::string(value) + " does not validate as matches(" +
                      std::string(pattern) + ")");
}

// The caller's verdict is final, so an empty value is not skipped here. A given message is stored
// as is, without key or prefix.
void RuleChecker::Custom(std::string_view key, std::string_view value, bool ok,
                         std::string_view rule, std::string_view message) {
  if (ok) return;
  if (!message.empty()) {
    failures_.emplace_back(message);
    return;
  }
  failures_.push_back(Path(key) + ": " + std::string(value) + " does not validate as " +
                      std::string(rule));
}

void RuleChecker::Range(std::string_view key, long long value, long long min, long long max) {
  if (value >= min && value <= max) return;
  failures_.push_back(Path(key) + ": " + std::to_string(value) + " does not validate as range(" +
                      std::to_string(min) + "|" + std::to_string(max) + ")");
}

Status RuleChecker::Check() const {
  if (failures_.empty()) return Ok();
  // Sorting a copy keeps Check const and repeatable, and makes the text independent of the order
  // in which the checks ran.
  std::vector<std::string> sorted = failures_;
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) text.push_back(';');
    text.append(sorted[i]);
  }
  return Fail(std::move(text));
}

// The lead byte gives the expected length, and the bytes after it must be continuation bytes
// (10xxxxxx). If one is absent or wrong, only the lead byte is consumed: C3 A9 counts as 1, while
// C3 41 counts as 2.
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // The bounds test comes first, so a sequence cut off at the end never reads past s.
    bool ok = i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

namespace {

// Reads up to three digits per part, so v stays below 1000 and cannot overflow. A fourth digit
// fails the dot test. The loop runs with i equal to the size so that the empty part after a
// trailing dot, as in "1.2.3.", is seen and rejected.
bool IsIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = i;
    int v = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && j - i < 3) {
      v = v * 10 + (s[j] - '0');
      ++j;
    }
    if (j == i || v > 255) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// Applies the DNS limits of 253 characters in total and 63 per label. As in IsIPv4, the <= in the
// loop lets a trailing dot show up as an empty label, which fails.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    if (end == s.size()) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Peels the text from the left: scheme, user info, host, port. What follows the authority is only
// held to the length and character checks at the top.
bool IsURL(std::string_view s) {
  if (s.empty() || s.size() > 2083 || s.front() == '.') return false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  std::string_view rest = s;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, p);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    rest.remove_prefix(p + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info must go before the port is split off, since it may hold a colon itself:
  // "u:p@host:80" becomes "host:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address contains colons, so the brackets mark where it ends and only a colon after "]"
  // can start a port. The address is checked for its characters, not its structure.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = host.substr(1, close - 1);
    if (inner.empty() ||
        inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return false;
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
    host = inner;
  } else {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (!IsIPv4(host) && !IsHostName(host)) return false;
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    // At most five digits get here, so the value is 99999 at the most and stoi cannot throw.
    const int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return false;
  }
  return true;
}

}  // namespace taskweave::common::metadata
