// The JSON codec: decoding into a record, the DOM parse, and the round trip between them.
//   json_record     a decoded record writes a text that decodes to the same record.
//   json_dom        the DOM parse fails exactly when the syntax check does (or a number is
//                   beyond float64), the DOM's text parses back to the same DOM, and a DOM
//                   member of a record reads the same value.
//   json_roundtrip  a record built from the input's bytes (any string bytes, any float bits)
//                   is written and read back unchanged (strings of valid UTF-8, finite floats).
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "pkg/common/jsoncodec/jsoncodec.h"
#include "pkg/common/jsoncodec/scanner.h"
#include "pkg/common/utils/utf8.h"

namespace taskweave::fuzz {

namespace {

namespace jc = common::jsoncodec;

struct Leaf {
  jc::Int n = 0;
  std::string s;
};
TW_JSON_RECORD(Leaf, jc::Field("n", &Leaf::n), jc::Field("s", &Leaf::s, jc::kOmitEmpty))

// A member of every kind the codec reads.
struct Doc {
  std::string name;
  jc::Int count = 0;
  std::int8_t small = 0;
  std::uint32_t unsignedValue = 0;
  double ratio = 0;
  float share = 0;
  bool flag = false;
  Leaf leaf;
  std::vector<std::string> list;
  std::optional<std::vector<Leaf>> leaves;
  std::map<std::string, jc::Int> dict;
  std::map<jc::Int, std::string> byNumber;
  std::optional<jc::Int> ptr;
  std::shared_ptr<Leaf> shared;
  jc::Bytes bytes;
  nlohmann::json any;
  jc::Int quoted = 0;
  jc::RawMessage raw;
};
TW_JSON_RECORD(Doc, jc::Field("name", &Doc::name), jc::Field("count", &Doc::count),
               jc::Field("small", &Doc::small), jc::Field("unsigned", &Doc::unsignedValue),
               jc::Field("ratio", &Doc::ratio), jc::Field("share", &Doc::share),
               jc::Field("flag", &Doc::flag), jc::Field("leaf", &Doc::leaf),
               jc::Field("list", &Doc::list), jc::Field("leaves", &Doc::leaves),
               jc::Field("dict", &Doc::dict), jc::Field("byNumber", &Doc::byNumber),
               jc::Field("ptr", &Doc::ptr), jc::Field("shared", &Doc::shared),
               jc::Field("bytes", &Doc::bytes), jc::Field("any", &Doc::any),
               jc::Field("quoted", &Doc::quoted, jc::kString), jc::Field("raw", &Doc::raw))

std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Values drawn from the input's bytes, in order; zeros once they run out.
class Source {
 public:
  Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <class T>
  T Number() {
    T v{};
    unsigned char raw[sizeof(T)] = {};
    const std::size_t n = std::min(sizeof(T), size_);
    std::memcpy(raw, data_, n);
    Advance(n);
    std::memcpy(&v, raw, sizeof(T));
    return v;
  }
  // Up to 31 bytes of anything.
  std::string String() {
    const std::size_t want = Number<std::uint8_t>() % 32;
    const std::size_t n = std::min(want, size_);
    std::string s(reinterpret_cast<const char*>(data_), n);
    Advance(n);
    return s;
  }

 private:
  void Advance(std::size_t n) {
    data_ += n;
    size_ -= n;
  }
  const std::uint8_t* data_;
  std::size_t size_;
};

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [rune, n] = common::utils::DecodeRune(s, i);
    if (rune < 0) return false;
    i += n;
  }
  return true;
}

// A record's text is a fixed point of decode and encode.
void CheckRecordText(const std::string& text) {
  auto again = jc::Unmarshal<Doc>(text);
  TW_FUZZ_CHECK(again.has_value());
  TW_FUZZ_CHECK(jc::Marshal(*again) == text);
}

}  // namespace

int JsonRecord(const std::uint8_t* data, std::size_t size) {
  auto doc = jc::Unmarshal<Doc>(Text(data, size));
  if (!doc) {
    TW_FUZZ_CHECK(!doc.error().Text().empty());
    return 0;
  }
  CheckRecordText(jc::Marshal(*doc));
  return 0;
}

int JsonDom(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = Text(data, size);
  const std::string syntax = jc::detail::CheckSyntax(input);
  auto dom = jc::Parse(input);
  if (!syntax.empty()) {
    TW_FUZZ_CHECK(!dom.has_value());
    TW_FUZZ_CHECK(dom.error().Text() == syntax);
    return 0;
  }
  if (!dom) {
    // Valid syntax fails only for a number beyond float64's range.
    TW_FUZZ_CHECK(dom.error().Text().starts_with("json: cannot unmarshal number "));
    TW_FUZZ_CHECK(dom.error().Text().ends_with(" into Go value of type float64"));
    return 0;
  }
  std::string text;
  jc::AppendJsonValue(text, *dom);
  auto back = jc::Parse(text);
  TW_FUZZ_CHECK(back.has_value());
  TW_FUZZ_CHECK(*back == *dom);
  std::string again;
  jc::AppendJsonValue(again, *back);
  TW_FUZZ_CHECK(again == text);
  auto member = jc::Unmarshal<Doc>("{\"any\":" + text + "}");
  TW_FUZZ_CHECK(member.has_value());
  TW_FUZZ_CHECK(member->any == *dom);
  return 0;
}

int JsonRoundTrip(const std::uint8_t* data, std::size_t size) {
  Source in(data, size);
  Doc doc;
  doc.name = in.String();
  doc.count = in.Number<jc::Int>();
  doc.small = in.Number<std::int8_t>();
  doc.unsignedValue = in.Number<std::uint32_t>();
  doc.ratio = in.Number<double>();
  doc.share = in.Number<float>();
  doc.flag = in.Number<std::uint8_t>() & 1;
  doc.leaf.n = in.Number<jc::Int>();
  doc.leaf.s = in.String();
  for (std::size_t n = in.Number<std::uint8_t>() % 4; n > 0; --n) doc.list.push_back(in.String());
  if (in.Number<std::uint8_t>() & 1)
    doc.leaves.emplace().push_back(Leaf{in.Number<jc::Int>(), in.String()});
  for (std::size_t n = in.Number<std::uint8_t>() % 4; n > 0; --n) {
    // Keys of invalid UTF-8 could meet as one key once written: valid ones only.
    std::string key = in.String();
    if (ValidUtf8(key)) doc.dict[key] = in.Number<jc::Int>();
    doc.byNumber[in.Number<jc::Int>()] = in.String();
  }
  if (in.Number<std::uint8_t>() & 1) doc.ptr = in.Number<jc::Int>();
  if (in.Number<std::uint8_t>() & 1) doc.shared = std::make_shared<Leaf>(Leaf{0, in.String()});
  const std::string bytes = in.String();
  doc.bytes.assign(bytes.begin(), bytes.end());
  doc.any = in.String();
  doc.quoted = in.Number<jc::Int>();

  auto text = jc::TryMarshal(doc);
  if (!text) {
    TW_FUZZ_CHECK(!std::isfinite(doc.ratio) || !std::isfinite(doc.share));
    return 0;
  }
  auto back = jc::Unmarshal<Doc>(*text);
  TW_FUZZ_CHECK(back.has_value());
  // Invalid UTF-8 is written as "\ufffd" and read as U+FFFD, which is then written as it is:
  // from the second text on, writing and reading is a fixed point.
  CheckRecordText(jc::Marshal(*back));
  TW_FUZZ_CHECK(back->count == doc.count && back->small == doc.small &&
                back->unsignedValue == doc.unsignedValue && back->flag == doc.flag &&
                back->leaf.n == doc.leaf.n && back->quoted == doc.quoted && back->ptr == doc.ptr &&
                back->bytes == doc.bytes && back->list.size() == doc.list.size() &&
                back->dict.size() == doc.dict.size() &&
                back->byNumber.size() == doc.byNumber.size());
  // Floats come back bit for bit (a negative zero as zero of either sign).
  TW_FUZZ_CHECK(back->ratio == doc.ratio && back->share == doc.share);
  if (ValidUtf8(doc.name)) TW_FUZZ_CHECK(back->name == doc.name);
  if (ValidUtf8(doc.leaf.s)) TW_FUZZ_CHECK(back->leaf.s == doc.leaf.s);
  const std::string& anyText = doc.any.get_ref<const std::string&>();
  if (ValidUtf8(anyText)) TW_FUZZ_CHECK(back->any == doc.any);
  return 0;
}

}  // namespace taskweave::fuzz
