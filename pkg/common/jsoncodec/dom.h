// nlohmann::json values inside the codec: DOM members of records (written with sorted keys, Go's
// escapes and floats; read as the text holds them), Go-style parsing into a DOM, and the DOM
// forms of records. Includes all of <nlohmann/json.hpp>: include it only where a DOM is used.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::jsoncodec {

// A DOM value in Go's form (sorted keys, Go escapes and floats).
void AppendJsonValue(std::string& out, const nlohmann::json& j);

// Parses text with Go's input rules (invalid UTF-8 and lone surrogates in strings become
// U+FFFD) and Go's syntax error texts ("unexpected end of JSON input", "invalid character ...").
Result<nlohmann::json> Parse(std::string_view text);

namespace detail {
Result<nlohmann::json> ParseKeepingLiterals(std::string_view text, FloatLiterals* literals);
// Parse, also giving the literal of a number beyond float64's range when that was the error.
Result<nlohmann::json> ParseDom(std::string_view text, FloatLiterals* literals,
                                std::string* overflow);
}  // namespace detail

// The kind text of a value for a type error ("string", "number", ...).
std::string_view KindText(const nlohmann::json& j);

// A nlohmann::json member: Go's interface{}.
template <>
struct Codec<nlohmann::json> {
  static void Write(std::string& out, const nlohmann::json& j) { AppendJsonValue(out, j); }
  static void Read(Reader& r, nlohmann::json& j, ReadContext& ctx);
  static bool IsEmpty(const nlohmann::json& j) { return j.is_null(); }
  static std::string_view TypeName() { return "interface {}"; }
};

// Decodes a DOM value into v (for nesting inside hand-written codecs that read a DOM).
template <class T>
void ReadValue(const nlohmann::json& j, T& v, ReadContext& ctx, unsigned options = kNone,
               std::string_view typeName = {}) {
  std::string text;
  AppendJsonValue(text, j);
  Reader r(text);
  ReadValue(r, v, ctx, options, typeName);
}

template <class T>
Status FromJson(const nlohmann::json& j, T& v) {
  ReadContext ctx;
  ReadValue(j, v, ctx);
  return ctx.TakeStatus();
}

// The DOM form of v (parsed from its JSON text; not for hot paths).
template <class T>
nlohmann::json ToJson(const T& v) {
  return nlohmann::json::parse(Marshal(v), nullptr, /*allow_exceptions=*/false);
}

}  // namespace taskweave::common::jsoncodec
