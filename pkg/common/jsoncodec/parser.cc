/*
 * Turns JSON text into an nlohmann DOM with the readings Go would give, and writes a DOM back out
 * as text. ParseDom does the work behind Parse, ParseKeepingLiterals and the nlohmann::json codec:
 * a first pass over the bytes decides whether the text is too deep or must be rewritten, then a
 * SAX handler builds the DOM and records float literals. If that fails, the caller's original text
 * is checked again to find the error wording, so a syntax error outranks a number overflow.
 * Writing walks the tree with its own stack instead of recursion.
 */
#include <cstring>

#include "pkg/common/jsoncodec/dom.h"
#include "pkg/common/jsoncodec/scanner.h"
#include "pkg/common/jsoncodec/utf8.h"

namespace taskweave::common::jsoncodec {

namespace {

using detail::DecodeRune;
using detail::ReadU4;

struct PreScan {
  bool needsSanitizing = false;
  int maxDepth = 0;
};

// Whether s[i] begins the integer literal "-0", which nlohmann reads as the integer 0: Go reads
// it as the float -0, whose sign the DOM keeps.
bool IsNegativeZero(std::string_view s, std::size_t i) {
  if (s[i] != '-' || i + 1 >= s.size() || s[i + 1] != '0') return false;
  if (i > 0) {  // the sign of a value, not of an exponent ("1e-0")
    const char before = s[i - 1];
    if (!(before == ' ' || before == '\t' || before == '\r' || before == '\n' || before == ':' ||
          before == ',' || before == '[')) {
      return false;
    }
  }
  // The byte after the 0 decides: "-0" at the end or before a comma matches, while "-0.5" and
  // "-0e1" already read as floats and "-01" is left for the parser to reject.
  if (i + 2 == s.size()) return true;
  const char next = s[i + 2];
  return !((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E');
}

// One pass over the input: does any string (or a "-0") need rewriting, and how deep does it
// nest.
PreScan Inspect(std::string_view s) {
  PreScan r;
  bool inString = false;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '-' && !inString && IsNegativeZero(s, i)) {
      r.needsSanitizing = true;
    } else if (c >= 0x80) {
      // Valid UTF-8 also asks for the rewrite; telling good bytes from bad is left to Sanitize,
      // which copies the good ones unchanged.
      r.needsSanitizing = true;
    } else if (inString) {
      if (c == '\\') {
        if (i + 2 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
          r.needsSanitizing = true;
        }
        // Steps over the escaped byte, so that \" does not end the string and the second backslash
        // of a pair does not start a new escape.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > r.maxDepth) r.maxDepth = depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return r;
}

// Rewrites string contents as Go reads them: invalid UTF-8 bytes and unpaired surrogate
// escapes become U+FFFD. A "-0" becomes "-0.0", a float.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (c == '"') inString = true;
      if (c == '-' && IsNegativeZero(s, i)) {
        out.append("-0.0");
        i += 2;
        continue;
      }
      // Such bytes are not JSON outside a string; they are carried over so that the parser still
      // fails on them.
      if (c >= 0x80) {
        auto [r, n] = DecodeRune(s, i);
        if (r < 0) {
          out.append("\xEF\xBF\xBD");
          i += 1;
          continue;
        }
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back('"');
      ++i;
    } else if (c == '\\') {
      const int u = ReadU4(s, i);
      if (u >= 0xD800 && u <= 0xDFFF) {
        const int low = u < 0xDC00 ? ReadU4(s, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
      } else if (i + 1 < s.size()) {
        out.append(s.substr(i, 2));
        i += 2;
      } else {
        out.push_back('\\');
        ++i;
      }
    } else if (c >= 0x80) {
      auto [r, n] = DecodeRune(s, i);
      if (r < 0) {
        out.append("\xEF\xBF\xBD");
        i += 1;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

void AppendScalar(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      out.append(j.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      detail::AppendInteger(out, j.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      detail::AppendInteger(out, j.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloat64(out, j.get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, j.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      AppendBase64(out, b.data(), b.size());
      return;
    }
    default:
      // Null and discarded values end here; arrays and objects do not, since AppendJsonValue opens
      // those itself.
      out.append("null");
  }
}

}  // namespace

void AppendJsonValue(std::string& out, const nlohmann::json& root) {
  // Iterative walk: documents may nest 10000 deep.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  // A non-null next is a value still to be written; null means carry on with the container on top
  // of the stack. {"a":[1,2]} comes out as { then "a": then [ then 1 then ,2 then ] then }.
  const nlohmann::json* next = &root;
  for (;;) {
    if (next != nullptr) {
      const nlohmann::json& j = *next;
      next = nullptr;
      if (j.is_array() || j.is_object()) {
        out.push_back(j.is_array() ? '[' : '{');
        stack.push_back({&j, j.begin()});
      } else {
        AppendScalar(out, j);
      }
    }
    if (stack.empty()) return;
    // This reference must not be used after a push, which may move the frames; each turn takes it
    // afresh.
    Frame& f = stack.back();
    if (f.it == f.node->end()) {
      out.push_back(f.node->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.it != f.node->begin()) out.push_back(',');
    if (f.node->is_object()) {  // std::map: keys in byte order
      AppendString(out, f.it.key());
      out.push_back(':');
    }
    next = &*f.it;
    // Moves on before the child is written, so the frame already points at the next sibling when
    // the walk returns to it.
    ++f.it;
  }
}

namespace {

// nlohmann's DOM builder that also keeps the literal text of each non-integer number.
class LiteralKeepingParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  LiteralKeepingParser(nlohmann::json& root, FloatLiterals* literals)
      : json_sax_dom_parser(root, /*allow_exceptions_=*/false), literals_(literals) {}

  // Hides the base method rather than overriding it: sax_parse is a template on the handler's
  // type, so it calls this one. Integers too large for 64 bits also arrive here, because nlohmann
  // falls back to a double for them.
  bool number_float(double value, const std::string& literal) {
    if (literals_) literals_->emplace_back(value, literal);
    return json_sax_dom_parser::number_float(value, literal);
  }

  // nlohmann stops at a number beyond float64's range; Go reports it as a type error.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // Syntax errors come through the same callback with another exception type, so only an
    // out_of_range with the overflow id records its token.
    if constexpr (std::is_same_v<Exception, nlohmann::detail::out_of_range>) {
      if (ex.id == kNumberOverflow) overflow_ = token;
    }
    return json_sax_dom_parser::parse_error(position, token, ex);
  }

  const std::string& Overflow() const { return overflow_; }

 private:
  static constexpr int kNumberOverflow = 406;
  FloatLiterals* literals_;
  std::string overflow_;
};

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  return detail::ParseKeepingLiterals(text, nullptr);
}

Result<nlohmann::json> detail::ParseKeepingLiterals(std::string_view text,
                                                    FloatLiterals* literals) {
  return ParseDom(text, literals, nullptr);
}

// Both pointers may be null. On failure, literals may already hold the numbers read before the
// error, and overflow is set only when the text is valid JSON apart from the number's size.
Result<nlohmann::json> detail::ParseDom(std::string_view text, FloatLiterals* literals,
                                        std::string* overflow) {
  const PreScan scan = Inspect(text);
  // nlohmann ends its input at a NUL byte, which is never valid JSON: the rest would go unread.
  if (scan.maxDepth > detail::kMaxDepth || std::memchr(text.data(), 0, text.size()) != nullptr) {
    return Fail(detail::CheckSyntax(text));
  }
  // Declared outside the if because input may become a view of it and must stay valid through the
  // parse.
  std::string sanitized;
  std::string_view input = text;
  if (scan.needsSanitizing) {
    sanitized = Sanitize(text);
    input = sanitized;
  }
  nlohmann::json j;
  LiteralKeepingParser sax(j, literals);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(input, &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sax.is_errored()) {
    // Checks text, not input, so that the error speaks of the bytes the caller passed and not of
    // the rewritten copy.
    std::string err = detail::CheckSyntax(text);
    if (err.empty() && !sax.Overflow().empty()) {
      if (overflow) *overflow = sax.Overflow();
      err = "json: cannot unmarshal number " + sax.Overflow() + " into Go value of type float64";
    }
    if (err.empty()) err = "invalid JSON input";
    return Fail(std::move(err));
  }
  return j;
}

std::string_view KindText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    // Covers the signed, unsigned and float number types.
    default:
      return "number";
  }
}

std::string ReadContext::NumberText(const nlohmann::json& j) const {
  std::string out = "number ";
  if (literals_ && j.is_number_float()) {
    const double v = j.get<double>();
    for (const auto& [value, literal] : *literals_) {
      // Compares bits, not values, so 0.0 and -0.0 stay apart, which == would treat as equal.
      if (std::memcmp(&value, &v, sizeof v) == 0) return out + literal;
    }
  }
  AppendJsonValue(out, j);
  return out;
}

void Codec<nlohmann::json>::Read(Reader& r, nlohmann::json& j, ReadContext& ctx) {
  std::string overflow;
  // Raw has moved the reader past the value before parsing starts, so decoding can go on with the
  // next member whatever the outcome. On an error j keeps its old value.
  auto parsed = detail::ParseDom(r.Raw(), nullptr, &overflow);
  // Tested before the general error so that an overflow is reported through TypeError, which adds
  // the field path.
  if (!overflow.empty()) return ctx.TypeError("number " + overflow, "float64");
  if (!parsed) return ctx.Note(std::move(parsed.error()));
  j = std::move(*parsed);
}

namespace detail {

// Defined here, where nlohmann::json is complete; reader.h only has its forward declaration.
void DomDeleter::operator()(nlohmann::json* j) const { delete j; }

DomPtr ReadDom(Reader& r) {
  auto parsed = Parse(r.Raw());
  return DomPtr(new nlohmann::json(parsed ? std::move(*parsed) : nlohmann::json()));
}

}  // namespace detail

}  // namespace taskweave::common::jsoncodec
