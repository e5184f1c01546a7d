/*
 * Label selectors are parsed into a list of requirements that must all hold, and the same parser
 * serves both matching and validation, so a selector that fails validation also matches nothing.
 * Field selectors take a simpler path: each part is split at its operator and compared with the
 * text found at a dotted path, without checks on keys or values. Label validation of objects uses
 * the same key and value rules as the parser. The functions keep no state, and the string views
 * passed between the helpers point into the caller's selector.
 */
#include "test/support/kube/selectors.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace taskweave::test::support::kube {
namespace {

using nlohmann::json;

// Strips spaces only; tabs and line breaks stay and later fail the character checks of label keys
// and values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits at commas outside parentheses.
std::vector<std::string_view> SplitTop(std::string_view s) {
  std::vector<std::string_view> out;
  // Keeps "e in (x,y)" in one piece: the comma inside is met at depth 1, so "a=b,e in (x,y)" gives
  // two parts, not three.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')') --depth;
    if (s[i] == ',' && depth == 0) {
      out.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last part is added even when it is empty. "a=b," thus yields an empty second part, which
  // Parse rejects, and an empty input yields one empty part, which is why callers test for a blank
  // selector first.
  out.push_back(Trim(s.substr(start)));
  return out;
}

enum class Op { kEq, kNe, kIn, kNotIn, kExists, kNotExists };

// values holds exactly one entry for kEq and kNe, at least one for kIn and kNotIn, and none for
// kExists and kNotExists.
struct Requirement {
  std::string key;
  Op op;
  std::vector<std::string> values;
};

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}
bool AlnumChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A label value: at most 63 characters of [A-Za-z0-9_.-], alphanumeric at both ends.
bool ValidValue(std::string_view v) {
  // An empty value is allowed, and front() and back() below need a non-empty view.
  if (v.empty()) return true;
  if (v.size() > 63 || !AlnumChar(v.front()) || !AlnumChar(v.back())) return false;
  for (char c : v) {
    if (!NameChar(c)) return false;
  }
  return true;
}

// A label key: an optional DNS-subdomain prefix and '/', then a non-empty name as a value.
bool ValidKey(std::string_view k) {
  auto slash = k.find('/');
  if (slash != std::string_view::npos) {
    std::string_view prefix = k.substr(0, slash);
    if (prefix.empty() || prefix.size() > 253) return false;
    for (char c : prefix) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    }
    // Only the first slash separates the prefix. In "a/b/c" the name would be "b/c", which fails
    // because a slash is not a name character.
    k = k.substr(slash + 1);
  }
  // The emptiness test is needed here because ValidValue accepts an empty string.
  return !k.empty() && ValidValue(k);
}

// A blank selector gives an empty list, which matches everything, whereas nullopt means a syntax
// error, described in *error when error is not null. The operators are tried in a fixed order, and
// the first one found decides how the part is split.
std::optional<std::vector<Requirement>> Parse(std::string_view selector, std::string* error) {
  std::vector<Requirement> out;
  if (Trim(selector).empty()) return out;
  for (std::string_view part : SplitTop(selector)) {
    Requirement r;
    auto fail = [&](const std::string& why) {
      if (error != nullptr) *error = why;
      return std::nullopt;
    };
    if (part.empty()) return fail("empty requirement");
    std::size_t p;
    if (part.front() == '!') {
      r.key = std::string(Trim(part.substr(1)));
      r.op = Op::kNotExists;
    } else if ((p = part.find(" notin ")) != std::string_view::npos ||
               (p = part.find(" in ")) != std::string_view::npos) {
      // Either search may have set p, so the text at p tells which one did. The operators are 7
      // and 4 characters long with their spaces, which is how far the set starts behind p.
      bool notin = part.substr(p, 7) == " notin ";
      r.key = std::string(Trim(part.substr(0, p)));
      r.op = notin ? Op::kNotIn : Op::kIn;
      std::string_view set = Trim(part.substr(p + (notin ? 7 : 4)));
      if (set.size() < 2 || set.front() != '(' || set.back() != ')') {
        return fail("found '" + std::string(set) + "', expected: '('");
      }
      std::string_view inner = set.substr(1, set.size() - 2);
      std::size_t s = 0;
      // The bound includes inner.size() so that an empty last element is still read: "(x,)" gives
      // "x" and "", and "()" gives one empty value, which matches a label that is present but
      // empty.
      while (s <= inner.size()) {
        std::size_t c = inner.find(',', s);
        std::string_view v =
            Trim(inner.substr(s, c == std::string_view::npos ? inner.size() - s : c - s));
        if (!ValidValue(v)) return fail("invalid label value: \"" + std::string(v) + "\"");
        r.values.emplace_back(v);
        if (c == std::string_view::npos) break;
        s = c + 1;
      }
    } else if ((p = part.find("!=")) != std::string_view::npos) {
      // "!=" has to be tried before "=", or "c!=d" would be split into the key "c!" and the value
      // "d".
      r.key = std::string(Trim(part.substr(0, p)));
      r.op = Op::kNe;
      r.values.emplace_back(Trim(part.substr(p + 2)));
    } else if ((p = part.find("==")) != std::string_view::npos) {
      // Likewise "==" comes before "=", which would leave "a==b" with the value "=b".
      r.key = std::string(Trim(part.substr(0, p)));
      r.op = Op::kEq;
      r.values.emplace_back(Trim(part.substr(p + 2)));
    } else if ((p = part.find('=')) != std::string_view::npos) {
      r.key = std::string(Trim(part.substr(0, p)));
      r.op = Op::kEq;
      r.values.emplace_back(Trim(part.substr(p + 1)));
    } else {
      // Whatever has no operator is taken as a key that must exist; the key check below turns away
      // leftovers such as "g h".
      r.key = std::string(part);
      r.op = Op::kExists;
    }
    if (!ValidKey(r.key)) return fail("invalid label key \"" + r.key + "\"");
    if ((r.op == Op::kEq || r.op == Op::kNe) && !ValidValue(r.values[0])) {
      return fail("invalid label value: \"" + r.values[0] + "\"");
    }
    out.push_back(std::move(r));
  }
  return out;
}

// A label that is not a string is treated like an absent one, as are missing or malformed metadata
// and labels.
std::optional<std::string> LabelOf(const json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains("metadata")) return std::nullopt;
  const json& m = obj["metadata"];
  if (!m.is_object() || !m.contains("labels") || !m["labels"].is_object()) return std::nullopt;
  const json& l = m["labels"];
  auto it = l.find(key);
  if (it == l.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Walks one key per dot: "spec.nodeName" looks up "spec", then "nodeName" inside it. A missing
// step, a null, an object or an array reads as "", while numbers and booleans are compared by
// their JSON text.
std::string FieldOf(const json& obj, std::string_view path) {
  const json* cur = &obj;
  std::size_t s = 0;
  while (s <= path.size()) {
    std::size_t d = path.find('.', s);
    std::string part(path.substr(s, d == std::string_view::npos ? path.size() - s : d - s));
    if (!cur->is_object() || !cur->contains(part)) return {};
    cur = &(*cur)[part];
    if (d == std::string_view::npos) break;
    s = d + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_boolean()) return cur->get<bool>() ? "true" : "false";
  if (cur->is_number()) return cur->dump();
  return {};
}

}  // namespace

bool MatchLabels(std::string_view selector, const json& obj) {
  auto reqs = Parse(selector, nullptr);
  if (!reqs) return false;
  for (const auto& r : *reqs) {
    auto v = LabelOf(obj, r.key);
    bool in = v && std::find(r.values.begin(), r.values.end(), *v) != r.values.end();
    switch (r.op) {
      case Op::kEq:
      case Op::kIn:
        if (!in) return false;
        break;
      case Op::kNe:
      case Op::kNotIn:
        // An absent label leaves in false, so "c!=d" and "c notin (d)" also match objects that
        // have no label c.
        if (in) return false;
        break;
      case Op::kExists:
        if (!v) return false;
        break;
      case Op::kNotExists:
        if (v) return false;
        break;
    }
  }
  return true;
}

bool MatchFields(std::string_view selector, const json& obj) {
  if (Trim(selector).empty()) return true;
  for (std::string_view part : SplitTop(selector)) {
    std::size_t p;
    bool negate = false;
    std::size_t skip;
    // As in Parse, the longer operators are tried before the plain "=", and skip is the length of
    // the one found.
    if ((p = part.find("!=")) != std::string_view::npos) {
      negate = true;
      skip = 2;
    } else if ((p = part.find("==")) != std::string_view::npos) {
      skip = 2;
    } else if ((p = part.find('=')) != std::string_view::npos) {
      skip = 1;
    } else {
      return false;
    }
    // Because an absent field reads as "", "spec.nodeName=" selects pods that have no node yet.
    std::string value = FieldOf(obj, Trim(part.substr(0, p)));
    bool equal = value == Trim(part.substr(p + skip));
    // Fails the object when "=" finds a difference (false == false) or "!=" finds equality (true
    // == true).
    if (equal == negate) return false;
  }
  return true;
}

std::string ValidateSelector(std::string_view selector) {
  std::string error;
  // Each failure in Parse sets a non-empty text, so an empty result can only mean that the
  // selector parsed.
  return Parse(selector, &error) ? std::string() : error;
}

std::string ValidateLabels(const json& obj) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return {};
  const json& m = obj["metadata"];
  // Missing or null labels are valid; any other value that is not a map is refused.
  if (!m.contains("labels") || m["labels"].is_null()) return {};
  if (!m["labels"].is_object()) return "metadata.labels: Invalid value: must be a map";
  // Stops at the first bad entry. A value must be a JSON string, so the number 5 is refused and
  // shown in the message by its JSON text.
  for (const auto& [k, v] : m["labels"].items()) {
    if (!ValidKey(k)) return "metadata.labels: Invalid value: \"" + k + "\": invalid label key";
    if (!v.is_string() || !ValidValue(v.get<std::string>())) {
      return "metadata.labels: Invalid value: \"" +
             (v.is_string() ? v.get<std::string>() : v.dump()) +
             "\": a valid label must be an empty string or consist of alphanumeric characters, "
             "'-', '_' or '.', and must start and end with an alphanumeric character";
    }
  }
  return {};
}

}  // namespace taskweave::test::support::kube
