#include "strix/xml.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <pugixml.hpp>

#include "pkg/common/gofmt/forms.h"
#include "strix/text.h"

namespace taskweave::strix::xml {
namespace {

pugi::xml_node Node(void* p) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(p)); }
pugi::xml_attribute Attr(void* p) {
  return pugi::xml_attribute(static_cast<pugi::xml_attribute_struct*>(p));
}

pugi::xml_node NextElement(pugi::xml_node n) {
  while (n && n.type() != pugi::node_element) n = n.next_sibling();
  return n;
}

bool InCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// The number parsers' error texts: `strconv.ParseInt: parsing "x": invalid syntax`.
Error NumError(const char* fn, std::string_view text, const char* what) {
  return Error(std::string("strconv.") + fn + ": parsing " + common::gofmt::Quote(text) + ": " +
               what);
}

}  // namespace

// --- document ---------------------------------------------------------------------------------

struct Document::Impl {
  pugi::xml_document doc;
};

Document::Document() : impl_(new Impl) {}
Document::~Document() { delete impl_; }

Status Document::Parse(std::string_view data) {
  // White space is character data like any other text.
  pugi::xml_parse_result r = impl_->doc.load_buffer(
      data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (r) return Ok();
  if (r.status == pugi::status_no_document_element) return Fail("EOF");
  const auto offset = static_cast<std::size_t>(r.offset < 0 ? 0 : r.offset);
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < data.size(); ++i) {
    if (data[i] == '\n') ++line;
  }
  std::string why = offset >= data.size() || r.status == pugi::status_end_element_mismatch
                        ? std::string(offset >= data.size() ? "unexpected EOF" : r.description())
                        : std::string(r.description());
  return Fail("XML syntax error on line " + std::to_string(line) + ": " + why);
}

Element Document::Root() const {
  return Element(NextElement(impl_->doc.first_child()).internal_object());
}

std::string_view Element::Name() const { return LocalName(Node(n_).name()); }

std::string Element::Text() const {
  std::string out;
  for (pugi::xml_node c = Node(n_).first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

Element Element::FirstChild() const {
  return Element(NextElement(Node(n_).first_child()).internal_object());
}

Element Element::Next() const {
  return Element(NextElement(Node(n_).next_sibling()).internal_object());
}

Attribute Element::FirstAttribute() const {
  return Attribute(Node(n_).first_attribute().internal_object());
}

std::string_view Attribute::Name() const { return LocalName(Attr(a_).name()); }
std::string_view Attribute::Value() const { return Attr(a_).value(); }
Attribute Attribute::Next() const { return Attribute(Attr(a_).next_attribute().internal_object()); }

// --- text helpers -----------------------------------------------------------------------------

void AppendEscaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      case '"':
        out += "&#34;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '\t':
        out += "&#x9;";
        ++i;
        continue;
      case '\n':
        out += "&#xA;";
        ++i;
        continue;
      case '\r':
        out += "&#xD;";
        ++i;
        continue;
      default:
        break;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (!InCharacterRange(r.value) || (r.value == 0xFFFD && r.width == 1)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
}

std::string_view LocalName(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Status ParseBool(std::string_view text, bool& out) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) {
    out = false;
    return Ok();
  }
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    out = true;
    return Ok();
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    out = false;
    return Ok();
  }
  return Fail(NumError("ParseBool", t, "invalid syntax"));
}

Status ParseInt(std::string_view text, std::int64_t& out, int bits) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) {
    out = 0;
    return Ok();
  }
  std::string_view digits = t;
  if (digits[0] == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (digits[0] == '-' && digits.size() == 1) ||
      p != digits.data() + digits.size()) {
    if (ec == std::errc::result_out_of_range)
      return Fail(NumError("ParseInt", t, "value out of range"));
    return Fail(NumError("ParseInt", t, "invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range)
    return Fail(NumError("ParseInt", t, "value out of range"));
  if (bits < 64) {
    const std::int64_t max = (std::int64_t{1} << (bits - 1)) - 1;
    if (v > max || v < -max - 1) return Fail(NumError("ParseInt", t, "value out of range"));
  }
  out = v;
  return Ok();
}

Status ParseUint(std::string_view text, std::uint64_t& out, int bits) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) {
    out = 0;
    return Ok();
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (p != t.data() + t.size() && ec != std::errc::result_out_of_range) {
    return Fail(NumError("ParseUint", t, "invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range)
    return Fail(NumError("ParseUint", t, "value out of range"));
  if (ec != std::errc()) return Fail(NumError("ParseUint", t, "invalid syntax"));
  if (bits < 64 && v > ((std::uint64_t{1} << bits) - 1)) {
    return Fail(NumError("ParseUint", t, "value out of range"));
  }
  out = v;
  return Ok();
}

Status ParseFloat(std::string_view text, double& out, int bits) {
  std::string t(TrimSpace(text));
  if (t.empty()) {
    out = 0;
    return Ok();
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return Fail(NumError("ParseFloat", t, "invalid syntax"));
  if (errno == ERANGE ||
      (bits == 32 && (v > 3.4028234663852886e38 || v < -3.4028234663852886e38))) {
    return Fail(NumError("ParseFloat", t, "value out of range"));
  }
  out = v;
  return Ok();
}

void AppendFloat(std::string& out, double v, int bits) {
  common::gofmt::AppendFloat(out, v, 'g', -1, bits);
}

namespace detail {

void ParentStack::Set(const std::vector<std::string_view>& parents, bool open) {
  std::size_t split = 0;
  while (split < parents.size() && split < stack_.size() && parents[split] == stack_[split]) {
    ++split;
  }
  while (stack_.size() > split) {
    out_.append("</");
    out_.append(stack_.back());
    out_.push_back('>');
    stack_.pop_back();
  }
  if (!open) return;
  for (std::size_t i = stack_.size(); i < parents.size(); ++i) {
    out_.push_back('<');
    out_.append(parents[i]);
    out_.push_back('>');
    stack_.push_back(parents[i]);
  }
}

void ParentStack::CloseAll() { Set({}, false); }

std::string_view SplitPath(std::string_view path, std::vector<std::string_view>& parents) {
  parents.clear();
  for (;;) {
    const auto gt = path.find('>');
    if (gt == std::string_view::npos) return path;
    parents.push_back(path.substr(0, gt));
    path.remove_prefix(gt + 1);
  }
}

Status RootMismatch(std::string_view want, std::string_view have) {
  return Fail("expected element type <" + std::string(want) + "> but have <" + std::string(have) +
              ">");
}

}  // namespace detail
}  // namespace taskweave::strix::xml
