/*
 * Converts YAML text to JSON trees and back. On reading, yaml-cpp builds the nodes, ToJson
 * recurses through them and Scalar picks a leaf's type by matching its text. On writing, Write and
 * WriteObject call each other down the tree and append to one stream, while Inline finishes each
 * line that opens no deeper block. Strings that could read as another type are quoted, so they
 * come back as strings.
 */
#include "test/deploy/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace taskweave::test::deploy {
namespace {

using nlohmann::json;

// The empty last alternative makes a plain scalar without text null.
const std::regex kNull("~|null|Null|NULL|");
const std::regex kBool("true|True|TRUE|false|False|FALSE");
const std::regex kInt("[-+]?[0-9]+");
const std::regex kFloat(
    R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");

json Scalar(const YAML::Node& n) {
  const std::string& v = n.Scalar();
  // Must precede the patterns, or a quoted "8080" would become a number.
  if (n.Tag() == "!") return v;  // quoted
  if (std::regex_match(v, kNull)) return nullptr;
  if (std::regex_match(v, kBool)) return v[0] == 't' || v[0] == 'T';
  // Tested before kFloat, which matches "12" too. A value beyond long long throws here, and
  // ParseYamlDocuments turns that into a Fail.
  if (std::regex_match(v, kInt)) return n.as<long long>();
  if (std::regex_match(v, kFloat)) return n.as<double>();
  return v;
}

json ToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json out = json::object();
      // Keys stay text whatever they look like, and a repeated key keeps its last value.
      for (const auto& kv : n) out[kv.first.Scalar()] = ToJson(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& e : n) out.push_back(ToJson(e));
      return out;
    }
    case YAML::NodeType::Scalar:
      return Scalar(n);
    default:
      return nullptr;
  }
}

// Plain only for texts that cannot read as another type or start a YAML construct; YAML 1.1
// readers take yes/no/on/off for bools too.
bool Plain(const std::string& s) {
  static const std::regex kSafe("[A-Za-z_/][A-Za-z0-9_./=+-]*");
  static const std::regex kReserved("(?:y|n|yes|no|on|off|true|false|null)", std::regex::icase);
  return std::regex_match(s, kSafe) && !std::regex_match(s, kReserved);
}

// A JSON string literal is also a YAML double-quoted scalar, so "no" is written with quotes and
// "node" without.
std::string Text(const std::string& s) { return Plain(s) ? s : json(s).dump(); }

// Callers test Nested first, so an object or array that gets here is empty.
std::string Inline(const json& v) {
  if (v.is_string()) return Text(v.get<std::string>());
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return v.dump();
}

bool Nested(const json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void Write(std::ostringstream& out, const json& v, int indent);

// Entries of an object, each at indent; the first one may continue a "- " line.
void WriteObject(std::ostringstream& out, const json& obj, int indent, bool continueLine) {
  bool first = true;
  for (const auto& [k, v] : obj.items()) {
    if (!(first && continueLine)) out << std::string(indent, ' ');
    first = false;
    out << Text(k) << ':';
    if (Nested(v)) {
      out << '\n';
      // A list's dashes align with its key; a map goes two deeper.
      Write(out, v, v.is_array() ? indent : indent + 2);
    } else {
      out << ' ' << Inline(v) << '\n';
    }
  }
}

void Write(std::ostringstream& out, const json& v, int indent) {
  if (v.is_object()) {
    WriteObject(out, v, indent, false);
    return;
  }
  for (const auto& e : v) {
    out << std::string(indent, ' ') << "- ";
    if (e.is_object() && !e.empty()) {
      // Two more columns match the width of "- ", which lines later keys up under the first.
      WriteObject(out, e, indent + 2, true);
    } else if (Nested(e)) {
      out << '\n';
      Write(out, e, indent + 2);
    } else {
      out << Inline(e) << '\n';
    }
  }
}

}  // namespace

Result<std::vector<json>> ParseYamlDocuments(std::string_view text) {
  std::vector<json> docs;
  try {
    for (const YAML::Node& n : YAML::LoadAll(std::string(text))) {
      // Null documents are dropped, so an index in docs can differ from the document's position in
      // the text.
      if (!n.IsNull()) docs.push_back(ToJson(n));
    }
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return docs;
}

std::string WriteYaml(const json& tree) {
  std::ostringstream out;
  if (Nested(tree)) {
    Write(out, tree, 0);
  } else {
    out << Inline(tree) << '\n';
  }
  return out.str();
}

}  // namespace taskweave::test::deploy
