/*
 * Reads and writes StartArgs as YAML by way of one table, in which each field has its key, a
 * writer and a reader. Writing walks the table in order and quotes a text whenever a reader could
 * take it for something else. Reading walks the document, looks each key up in the table and
 * gathers the type errors with their line numbers. EncodeYaml reuses the writer and parses its
 * output, so text and node forms agree.
 */
#include "pkg/worker/config/start_args.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pkg/common/flags/strconv.h"

namespace taskweave::worker::config {
namespace {

namespace flags = taskweave::common::flags;

bool IsYamlBool(const std::string& s, bool* value) {
  static const char* const kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                      "True", "TRUE", "on",  "On",  "ON"};
  static const char* const kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                       "False", "FALSE", "off", "Off", "OFF"};
  for (const char* t : kTrue) {
    if (s == t) {
      if (value) *value = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      if (value) *value = false;
      return true;
    }
  }
  return false;
}

bool IsYamlNull(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool LooksNumeric(const std::string& s) {
  // Any outcome but a syntax error counts, so digits too large for int64 are numeric as well. The
  // strtod test below needs the whole text to be used up: "1.5" is numeric, "1.5s" is not.
  if (flags::ParseInt(s, 0, 64).err != flags::NumError::kSyntax) return true;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  if (end != s.c_str() && *end == '\0') return true;
  return s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN" ||
         s == ".INF" || s == ".NAN";
}

// A text is written plain only when a reader takes it back as the same text.
bool NeedsQuotes(const std::string& s) {
  // Must come first: IsYamlNull catches the empty text, on which front() and back() below would be
  // undefined.
  if (IsYamlNull(s) || IsYamlBool(s, nullptr) || LooksNumeric(s)) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return true;
  }
  // Left plain, "a: b" would read as a map, "a #b" would lose its end as a comment, and "a:" would
  // become a key.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':') {
    return true;
  }
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void AppendScalarText(std::string& out, const std::string& s) {
  if (!NeedsQuotes(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the control
  // character test; they are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // Byte 7 becomes \x07, four characters and the terminator, which fits the buffer.
          std::snprintf(buf, sizeof(buf), "\\x%02X", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// One field's YAML key and how it reads and writes.
struct FieldDef {
  const char* key;
  std::function<void(const StartArgs&, std::string&)> write;
  // Returns an error text without the line prefix, or "".
  std::function<std::string(const YAML::Node&, StartArgs&)> read;
};

std::string TagName(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  return "!!str";
}

auto TextField(const char* key, std::string StartArgs::*m) {
  return FieldDef{key, [m](const StartArgs& a, std::string& out) { AppendScalarText(out, a.*m); },
                  [m](const YAML::Node& n, StartArgs& a) -> std::string {
                    if (n.IsNull()) {
                      (a.*m).clear();
                      return "";
                    }
                    if (!n.IsScalar()) return "cannot unmarshal " + TagName(n) + " into string";
                    // Takes any scalar, quoted or not, so a port written as 31501 becomes the text
                    // "31501". On output LooksNumeric puts it in quotes, which keeps it a text.
                    a.*m = n.Scalar();
                    return "";
                  }};
}

auto IntField(const char* key, std::int64_t StartArgs::*m) {
  return FieldDef{key,
                  [m](const StartArgs& a, std::string& out) { out.append(std::to_string(a.*m)); },
                  [m](const YAML::Node& n, StartArgs& a) -> std::string {
                    // An explicit null resets the field to 0, whereas a key that is absent leaves
                    // it untouched.
                    if (n.IsNull()) {
                      a.*m = 0;
                      return "";
                    }
                    if (!n.IsScalar()) return "cannot unmarshal " + TagName(n) + " into int64";
                    // Only a plain scalar can be a number; a quoted one is a text.
                    flags::ParsedInt r = flags::ParseInt(n.Scalar(), 0, 64);
                    // yaml-cpp tags a plain scalar "?" and a quoted one "!". So cpu: 500 is read,
                    // while cpu: "500" gives "cannot unmarshal !!str `500` into int64".
                    if (n.Tag() != "?" || r.err != flags::NumError::kNone) {
                      return "cannot unmarshal !!str `" + n.Scalar() + "` into int64";
                    }
                    a.*m = r.value;
                    return "";
                  }};
}

auto BoolField(const char* key, bool StartArgs::*m) {
  return FieldDef{
      key, [m](const StartArgs& a, std::string& out) { out.append(a.*m ? "true" : "false"); },
      [m](const YAML::Node& n, StartArgs& a) -> std::string {
        if (n.IsNull()) {
          a.*m = false;
          return "";
        }
        bool v = false;
        if (!n.IsScalar()) return "cannot unmarshal " + TagName(n) + " into bool";
        if (n.Tag() != "?" || !IsYamlBool(n.Scalar(), &v)) {
          return "cannot unmarshal !!str `" + n.Scalar() + "` into bool";
        }
        a.*m = v;
        return "";
      }};
}

const std::vector<FieldDef>& Fields() {
  // The order here is the order of the written lines, and keys match with exact case. A new
  // StartArgs field must be added to this table, or it is neither written nor read.
  static const std::vector<FieldDef> fields = {
      TextField("logDir", &StartArgs::LogDir),
      TextField("confFile", &StartArgs::ConfFile),
      TextField("logConfigFile", &StartArgs::LogConfigFile),
      TextField("resource_path", &StartArgs::ResourcePath),
      BoolField("isLoaded", &StartArgs::IsLoaded),
      IntField("cpu", &StartArgs::CPU),
      IntField("memory", &StartArgs::Memory),
      IntField("RuntimeMgrPort", &StartArgs::RuntimeMgrPort),
      IntField("BusServerPort", &StartArgs::BusServerPort),
      TextField("LocalSchedulerPort", &StartArgs::LocalSchedulerPort),
      TextField("WorkerAgentPort", &StartArgs::WorkerAgentPort),
      TextField("DataSystemPort", &StartArgs::DataSystemPort),
  };
  return fields;
}

}  // namespace

Status Validate(const StartArgs&) { return Ok(); }

std::string MarshalYaml(const StartArgs& args) {
  std::string out;
  for (const auto& f : Fields()) {
    out.append(f.key).append(": ");
    f.write(args, out);
    out.push_back('\n');
  }
  return out;
}

void EncodeYaml(const StartArgs& args, YAML::Node& node) {
  // The text is parsed again so that the node gets the same quoting as the text form. Keys already
  // in node that are not in the table stay.
  YAML::Node parsed = YAML::Load(MarshalYaml(args));
  for (const auto& f : Fields()) node[f.key] = parsed[f.key];
}

Status DecodeYaml(const YAML::Node& node, StartArgs& args) {
  // An empty document is no error: args keeps the values it came with.
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) {
    return Fail("yaml: unmarshal errors:\n  line " + std::to_string(node.Mark().line + 1) +
                ": cannot unmarshal " + TagName(node) + " into config.StartArgs");
  }
  // Errors are collected, not returned at the first one, so a single message lists all bad fields.
  // Good fields are stored in args even when the call fails.
  std::string errors;
  // Document order; a later duplicate key overwrites an earlier one.
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    for (const auto& f : Fields()) {
      if (it->first.Scalar() != f.key) continue;
      std::string err = f.read(it->second, args);
      if (!err.empty()) {
        // Mark counts lines from 0, messages from 1.
        errors.append("\n  line ").append(std::to_string(it->second.Mark().line + 1));
        errors.append(": ").append(err);
      }
      break;
    }
  }
  if (!errors.empty()) return Fail("yaml: unmarshal errors:" + errors);
  return Ok();
}

Result<StartArgs> UnmarshalYaml(std::string_view text) {
  YAML::Node node;
  try {
    // yaml-cpp reports syntax errors by throwing; here they become a failed Result like the type
    // errors.
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  StartArgs args;
  // On failure the half-filled args is dropped and only the error goes back.
  if (auto st = DecodeYaml(node, args); !st) return Fail(st.error());
  return args;
}

}  // namespace taskweave::worker::config
