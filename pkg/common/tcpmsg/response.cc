/*
 * Writes the reply envelope as JSON and reads it back while keeping the Response member as the
 * bytes it came in. DecodeResponse goes over the body twice with Scanner: the first pass proves
 * the whole text well formed, and the second relies on that to cut out keys and values by
 * position. Failures do not leave through a Result there but land in the Err of the returned
 * message, beside whatever was read. The code table at the end is independent of both.
 */
#include "pkg/common/tcpmsg/response.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "pkg/common/jsoncodec/jsoncodec.h"
#include "pkg/common/utils/ascii.h"

namespace taskweave::common::tcpmsg {
namespace {

namespace jc = taskweave::common::jsoncodec;

// Bounds the recursion of Value, so that deeply nested input fails instead of exhausting the
// stack.
constexpr int kMaxDepth = 10000;

// A validating scanner over one JSON text that reports the extent of values, so that a
// member can be kept as the bytes it arrived in.
class Scanner {
 public:
  // Keeps a view, not a copy: the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  // At the end this gives a zero character, which starts no JSON value, so Value falls through to
  // Number and fails there.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  std::size_t Pos() const { return i_; }

  // On success the position is just past the value, with trailing space unread, and what follows
  // is left for the caller to judge. After a failure the position has no use.
  bool Value(int depth = 0) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    switch (Peek()) {
      case '{': {
        ++i_;
        SkipSpace();
        // The empty object is handled before the loop because inside it a member must follow:
        // after a comma a closing brace is refused, so {"a":1,} fails.
        if (Eat('}')) return true;
        for (;;) {
          SkipSpace();
          if (!String()) return false;
          SkipSpace();
          if (!Eat(':')) return false;
          if (!Value(depth + 1)) return false;
          SkipSpace();
          if (Eat('}')) return true;
          if (!Eat(',')) return false;
        }
      }
      case '[': {
        ++i_;
        SkipSpace();
        if (Eat(']')) return true;
        for (;;) {
          if (!Value(depth + 1)) return false;
          SkipSpace();
          if (Eat(']')) return true;
          if (!Eat(',')) return false;
        }
      }
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool String() {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      // Raw control characters are not allowed inside a JSON string; they have to be escaped.
      // Bytes of 0x80 and above pass without a check of their encoding.
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          ++i_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

 private:
  bool Literal(std::string_view word) {
    // A text that ends early, such as "tru", gives a shorter piece and so compares unequal.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Number() {
    Eat('-');
    // For 01 only the 0 is taken; the 1 left behind is then refused by the caller, which expects a
    // comma, a closing bracket or the end.
    if (Eat('0')) {
      // a leading zero stands alone
    } else if (Peek() >= '1' && Peek() <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      // At most one sign is taken: a minus is tried only when there was no plus.
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Judges by the first character alone, so it needs a value without leading space. A null would
// come out as "number"; the callers deal with null before asking.
std::string_view KindOf(std::string_view value) {
  switch (value.empty() ? '\0' : value.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

Error FieldTypeError(std::string_view kind, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text.append(kind).append(" into Go struct field ResponseMessage.");
  text.append(field).append(" of type ").append(type);
  return Error(std::move(text));
}

// The text of a JSON string value (quotes included in `value`).
std::string StringText(std::string_view value) {
  // Needs both quotes present, which holds for what Scanner::String has accepted.
  std::string_view inner = value.substr(1, value.size() - 2);
  bool plain = true;
  for (char c : inner) {
    // ASCII without a backslash is already its own text, so the common case skips the parser.
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(inner);
  auto parsed = jc::Parse(value);
  // When the parser refuses the string, its undecoded inner text is used, so this step cannot
  // fail.
  if (!parsed || !parsed->is_string()) return std::string(inner);
  return parsed->get<std::string>();
}

}  // namespace

Result<std::string> EncodeResponse(const ResponseMessage& r) {
  std::string out;
  // Only an estimate: the fixed parts take 28 bytes, which leaves 12 for the code and the nulls.
  // Escapes in the error text can make the result longer, and the string then grows.
  out.reserve(40 + r.Response.text.size() + (r.Err ? r.Err->Text().size() : 0));
  out.append("{\"Err\":");
  if (r.Err) {
    jc::AppendString(out, r.Err->Text());
  } else {
    out.append("null");
  }
  out.append(",\"Code\":");
  out.append(std::to_string(r.Code));
  out.append(",\"Response\":");
  if (r.Response.text.empty()) {
    out.append("null");
  } else {
    // Validates and compacts the payload; what has no JSON form fails the reply.
    auto raw = jc::TryMarshal(r.Response);
    if (!raw) return Fail(std::move(raw).error());
    out.append(*raw);
  }
  out.push_back('}');
  return out;
}

ResponseMessage DecodeResponse(std::string_view body) {
  ResponseMessage out;
  {
    Scanner check(body);
    bool valid = check.Value();
    check.SkipSpace();
    if (!valid || !check.AtEnd()) {
      // The scanner only says yes or no, so the parser is run for its error text. The fixed text
      // covers input that the parser accepts but the scanner does not.
      auto parsed = jc::Parse(body);
      out.Err = parsed ? Error("invalid character in JSON input") : std::move(parsed).error();
      return out;
    }
  }
  // The body is known to be valid from here on, which is why the results of String, Value and Eat
  // are ignored below.
  Scanner sc(body);
  sc.SkipSpace();
  if (sc.Peek() != '{') {
    // A body of null is accepted and leaves the envelope at its defaults, without an error.
    if (sc.Peek() != 'n') {
      out.Err = Error("json: cannot unmarshal " + std::string(KindOf(body.substr(sc.Pos()))) +
                      " into Go value of type tcpmsg.ResponseMessage");
    }
    return out;
  }
  sc.Eat('{');
  sc.SkipSpace();
  if (sc.Eat('}')) return out;
  std::optional<Error> firstError;
  for (;;) {
    sc.SkipSpace();
    std::size_t keyStart = sc.Pos();
    sc.String();
    std::string key = StringText(body.substr(keyStart, sc.Pos() - keyStart));
    sc.SkipSpace();
    sc.Eat(':');
    sc.SkipSpace();
    std::size_t valueStart = sc.Pos();
    sc.Value();
    std::string_view value = body.substr(valueStart, sc.Pos() - valueStart);
    const bool isNull = value == "null";
    // Keys match in any ASCII case, so "CODE" sets Code. When a key comes twice the members are
    // applied in order and a later usable value replaces the earlier one.
    auto is = [&](std::string_view name) {
      return key == name || utils::EqualFoldAscii(key, name);
    };
    if (is("Err")) {
      if (isNull) {
        out.Err.reset();
      } else if (value.front() == '"') {
        out.Err = Error(StringText(value));
      } else if (!firstError) {
        firstError = FieldTypeError(KindOf(value), "Err", "string");
      }
    } else if (is("Code")) {
      if (!isNull) {
        long long code = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
        // The number must be used up to its last character: for 1.5 the conversion stops at the
        // point, so it is not an integer, and 1e3 is refused the same way. 3000000000 converts but
        // fails the int range below.
        bool integer = ec == std::errc() && end == value.data() + value.size();
        if (integer && code >= std::numeric_limits<int>::min() &&
            code <= std::numeric_limits<int>::max()) {
          out.Code = static_cast<int>(code);
        } else if (!firstError) {
          std::string kind(KindOf(value));
          if (kind == "number") kind += " " + std::string(value);
          firstError = FieldTypeError(kind, "Code", "int");
        }
      }
    } else if (is("Response")) {
      if (isNull) {
        out.Response.text.clear();
      } else {
        // Copies the bytes, inner spacing included, because value only points into the caller's
        // body.
        out.Response.text.assign(value);
      }
    }
    sc.SkipSpace();
    if (sc.Eat('}')) break;
    sc.Eat(',');
  }
  // Applied last so that a type error wins over an Err text from the reply itself. Only the first
  // such error is kept, while the other members have still been read.
  if (firstError) out.Err = std::move(firstError);
  return out;
}

const std::map<int, std::string>& ErrCodeMessages() {
  // Built once, on the first call; later calls return the same map.
  static const std::map<int, std::string> table = {
      {kTmpDiskExceedCode, "tmp disk usage exceed limit"},
      {kRuntimeExitedCode, "runtime process is exited"},
      {kMountVolumeFailedCode, "failed to mount volumes for function"},
      {kRuntimeMemoryExceedCode, "runtime memory limit exceeded"},
      {kRuntimeManagerExitedCode, "runtime-manager process exited"},
  };
  return table;
}

}  // namespace taskweave::common::tcpmsg
