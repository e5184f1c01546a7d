/*
 * Pins down the JSON codec's behaviour as tables of exact expected texts, for encoding, decoding,
 * DOM parsing and base64. The records declared near the top are shared by the tests. A write case
 * runs a small function and compares its output, while a read case decodes into a fresh record and
 * compares either the re-encoded record or the error message. Because read results are checked
 * through the writer, a fault in the writer can also fail read tests. Later tests start from
 * filled records to check merging and resetting, and two types with hand-written codecs show how
 * custom forms take part.
 */
#include "pkg/common/jsoncodec/jsoncodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

namespace taskweave::common::jsoncodec {
namespace {

struct Inner {
  Int a = 0;
};
// The name given here reaches error messages, as in "Go struct field Inner.inner.a", so renaming
// the type changes expected texts.
TW_JSON_RECORD(Inner, Field("a", &Inner::a))

struct Base {
  std::string id;
  Int code = 0;
};
TW_JSON_RECORD(Base, Field("id", &Base::id), Field("code", &Base::code))

enum class Color : int { kRed = 0, kBlue = 2 };

// One record with a member of every kind the codec handles.
struct Rec {
  std::string name;
  // Mismatches on Int members are reported as Go's "int", whereas sized members use names such as
  // int8 and uint32.
  Int count = 0;
  std::int8_t small = 0;
  std::uint32_t unsignedValue = 0;
  double ratio = 0;
  float share = 0;
  bool flag = false;
  Inner inner;
  std::vector<std::string> list;
  // The optional separates an absent list, written as null, from a present empty one, written as
  // []. The plain list above has only the second form.
  std::optional<std::vector<std::string>> maybeList;
  std::map<std::string, Int> dict;
  std::optional<std::map<std::string, std::string>> maybeDict;
  std::optional<Int> ptr;
  // Null clears this pointer, while an object is decoded into the existing pointee if there is
  // one.
  std::shared_ptr<Inner> shared;
  Bytes bytes;
  nlohmann::json any;
  // Declared with kString, so the number travels inside quotes: 12 is written as "12", and a bare
  // 12 is refused on input.
  Int quotedInt = 0;
  std::map<Int, std::string> byNumber;
  Color color = Color::kRed;
};
// The order of the fields here is the order of the output, so kEmptyRec has to list the same keys
// in the same order. A new member needs an entry in both places. The key may differ from the
// member's name, as "unsigned" does for unsignedValue.
TW_JSON_RECORD(Rec, Field("name", &Rec::name), Field("count", &Rec::count),
               Field("small", &Rec::small), Field("unsigned", &Rec::unsignedValue),
               Field("ratio", &Rec::ratio), Field("share", &Rec::share), Field("flag", &Rec::flag),
               Field("inner", &Rec::inner), Field("list", &Rec::list),
               Field("maybeList", &Rec::maybeList), Field("dict", &Rec::dict),
               Field("maybeDict", &Rec::maybeDict), Field("ptr", &Rec::ptr),
               Field("shared", &Rec::shared), Field("bytes", &Rec::bytes), Field("any", &Rec::any),
               Field("quotedInt", &Rec::quotedInt, kString), Field("byNumber", &Rec::byNumber),
               Field("color", &Rec::color))

constexpr const char* kEmptyRec =
    R"({"name":"","count":0,"small":0,"unsigned":0,"ratio":0,"share":0,"flag":false,)"
    R"("inner":{"a":0},"list":[],"maybeList":null,"dict":{},"maybeDict":null,"ptr":null,)"
    R"("shared":null,"bytes":"","any":null,"quotedInt":"0","byNumber":{},"color":0})";

// Every member is registered with kOmitEmpty, so a default value shows which kinds count as empty.
// Only rec survives, because a record is written even when its own members are all zero.
struct OmitRec {
  bool b = false;
  Int i = 0;
  double d = 0;
  std::string s;
  std::vector<Int> v;
  std::map<std::string, Int> m;
  std::optional<std::vector<Int>> ov;
  std::optional<Int> op;
  Inner rec;
  // A null DOM value is omitted, but a DOM number 0 is kept, unlike the plain Int above.
  nlohmann::json any;
};
TW_JSON_RECORD(OmitRec, Field("b", &OmitRec::b, kOmitEmpty), Field("i", &OmitRec::i, kOmitEmpty),
               Field("d", &OmitRec::d, kOmitEmpty), Field("s", &OmitRec::s, kOmitEmpty),
               Field("v", &OmitRec::v, kOmitEmpty), Field("m", &OmitRec::m, kOmitEmpty),
               Field("ov", &OmitRec::ov, kOmitEmpty), Field("op", &OmitRec::op, kOmitEmpty),
               Field("rec", &OmitRec::rec, kOmitEmpty), Field("any", &OmitRec::any, kOmitEmpty))

struct Derived {
  std::string before;
  Base base;
  std::string after;
};
// Embed takes no key: the members of base appear directly in the parent object, at this position
// between "before" and "after".
TW_JSON_RECORD(Derived, Field("before", &Derived::before), Embed(&Derived::base),
               Field("after", &Derived::after))

struct WriteCase {
  const char* name;
  // Wrapping each call in a function lets one table hold values of unrelated types, and delays the
  // encoding until the loop reaches the case.
  std::function<std::string()> write;
  const char* want;
};

TEST(JsonWrite, Rules) {
  const WriteCase cases[] = {
      {"record in declaration order with defaults", [] { return Marshal(Rec{}); }, kEmptyRec},
      {"map keys sorted",
       [] {
         // Order is by byte value, so "B" (0x42) comes before "a" (0x61).
         return Marshal(std::map<std::string, Int>{{"b", 1}, {"a", 2}, {"B", 3}});
       },
       R"({"B":3,"a":2,"b":1})"},
      {"unordered map keys sorted",
       [] {
         // The container has no useful iteration order, so the writer has to sort the keys itself
         // for the text to be stable.
         return Marshal(std::unordered_map<std::string, Int>{{"z", 1}, {"m", 2}, {"a", 3}});
       },
       R"({"a":3,"m":2,"z":1})"},
      {"integer keys sorted as text",
       [] {
         // The map iterates as -1, 9, 10, but keys are ordered by their text. There '-' sorts
         // before '1' and '1' before '9', which gives "-1", "10", "9".
         return Marshal(std::map<Int, Int>{{9, 1}, {10, 2}, {-1, 3}});
       },
       R"({"-1":3,"10":2,"9":1})"},
      {"absent list is null", [] { return Marshal(std::optional<std::vector<Int>>()); }, "null"},
      {"present empty list",
       [] { return Marshal(std::optional<std::vector<Int>>(std::vector<Int>{})); }, "[]"},
      {"plain empty list", [] { return Marshal(std::vector<Int>{}); }, "[]"},
      {"absent map is null", [] { return Marshal(std::optional<std::map<std::string, Int>>()); },
       "null"},
      {"present empty map",
       [] {
         return Marshal(std::optional<std::map<std::string, Int>>(std::map<std::string, Int>{}));
       },
       "{}"},
      {"null pointer", [] { return Marshal(std::shared_ptr<Inner>()); }, "null"},
      {"pointer to record", [] { return Marshal(std::make_shared<Inner>(Inner{7})); },
       R"({"a":7})"},
      {"omitempty drops Go's empty values", [] { return Marshal(OmitRec{}); },
       R"({"rec":{"a":0}})"},
      {"omitempty keeps a pointer to zero and non-empty values",
       [] {
         OmitRec r;
         // The optional is present, so it is kept although the number inside is zero. The plain
         // member i, also zero, is dropped.
         r.op = 0;
         r.ov = std::vector<Int>{};  // empty slice: still omitted
         r.b = true;
         r.d = 0.5;
         r.any = 0;
         return Marshal(r);
       },
       R"({"b":true,"d":0.5,"op":0,"rec":{"a":0},"any":0})"},
      {"HTML and line separators escaped",
       [] { return Marshal(std::string("<a href=\"x\">&</a>\xE2\x80\xA8\xE2\x80\xA9")); },
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029")"},
      {"control characters", [] { return Marshal(std::string("a\nb\rc\td\x01\b\f\\\x1f\x7f")); },
       "\"a\\nb\\rc\\td\\u0001\\u0008\\u000c\\\\\\u001f\x7f\""},
      {"invalid UTF-8 replaced",
       [] {
         // Each byte that can't be part of a valid sequence becomes its own U+FFFD: one for the
         // stray ff, two for the cut-off E2 82, three for the encoded surrogate ED A0 80 and two
         // for the overlong C0 80. The literal is split because b, c and d are hex digits and
         // would otherwise be read as part of the preceding \x escape.
         return Marshal(
             std::string("a\xff"
                         "b\xE2\x82"
                         "c\xED\xA0\x80"
                         "d\xC0\x80"));
       },
       R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd\ufffd\ufffd")"},
      {"valid multibyte text kept",
       [] { return Marshal(std::string("h\xC3\xA9llo \xF0\x9F\x98\x80")); },
       "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      {"bytes as padded base64",
       [] {
         // The lengths 0 to 4 cover each padding case, and the last value yields '+' and '/',
         // which tells the standard alphabet from the URL-safe one.
         return Marshal(
             std::vector<Bytes>{{}, {0xff}, {1, 2}, {1, 2, 3}, {0xfb, 0xff, 0xbf, 0x01}});
       },
       R"(["","/w==","AQI=","AQID","+/+/AQ=="])"},
      {"absent bytes are null", [] { return Marshal(std::optional<Bytes>()); }, "null"},
      {"float64 forms",
       [] {
         // The values sit on both sides of the switch to exponent form: 1e20 and 1e-6 are written
         // out, 1e21 and 1e-7 are not. Digits are the shortest that read back to the same double,
         // so 123456789012345678901 ends in 80000. Negative zero keeps its sign.
         return Marshal(std::vector<double>{1.0, 0.1, 1e20, 1e21, 1e-6, 1e-7, -0.0, 123456789.125,
                                            1.5e-10, 2.5e300, 5e-324, 123456789012345678901.0,
                                            -0.00012, 42});
       },
       "[1,0.1,100000000000000000000,1e+21,0.000001,1e-7,-0,123456789.125,1.5e-10,2.5e+300,"
       "5e-324,123456789012345680000,-0.00012,42]"},
      {"float32 at 32 bits",
       [] {
         // Shortest digits must be chosen at float precision. Widened to double first, 0.1f would
         // come out as 0.10000000149011612.
         return Marshal(std::vector<float>{0.1f, 3.4e38f, 1e-7f, 16777216.0f, 0.3f});
       },
       "[0.1,3.4e+38,1e-7,16777216,0.3]"},
      {"integer extremes",
       [] {
         std::string out = Marshal(std::numeric_limits<std::int64_t>::min());
         out += " " + Marshal(std::numeric_limits<std::uint64_t>::max());
         // An int8_t is a character type in C++, so this also checks that it is written as a
         // number.
         return out + " " + Marshal(std::int8_t{-128});
       },
       "-9223372036854775808 18446744073709551615 -128"},
      {"DOM values pass through with sorted keys and Go escapes",
       [] {
         return Marshal(nlohmann::json::parse(R"({"b":1,"a":[true,null,"<"],"c":1.5,"d":{}})"));
       },
       R"({"a":[true,null,"\u003c"],"b":1,"c":1.5,"d":{}})"},
      {"string option",
       [] {
         Rec r;
         r.quotedInt = -5;
         std::string out = Marshal(r);
         // Seventeen characters cover the key (11), the colon, the quoted "-5" (4) and the comma
         // that follows because byNumber comes next.
         return out.substr(out.find("\"quotedInt\""), 17);
       },
       R"("quotedInt":"-5",)"},
      {"raw message compacted with escapes",
       [] {
         // Whitespace goes only outside strings, so "x y" keeps its space. The number stays 2.50
         // because the text is copied rather than parsed into a value, and an empty message is
         // written as null.
         return Marshal(
             std::vector<RawMessage>{{" { \"a\" : [1, 2.50] ,\"b\":\"<x y>\" } "}, {""}});
       },
       R"([{"a":[1,2.50],"b":"\u003cx y\u003e"},null])"},
      {"embedded record flattened",
       [] {
         return Marshal(Derived{"x", {"id1", 3}, "y"});
       },
       R"({"before":"x","id":"id1","code":3,"after":"y"})"},
      {"enum as number", [] { return Marshal(Color::kBlue); }, "2"},
      {"duration as nanoseconds", [] { return Marshal(std::chrono::milliseconds(3)); }, "3000000"},
      {"NaN has no form and is written as null",
       [] { return Marshal(std::numeric_limits<double>::quiet_NaN()); }, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

// Marshal turns NaN into null, whereas TryMarshal reports it as an error, with the infinities
// named by sign.
TEST(JsonWrite, TryMarshalRejectsValuesWithoutForm) {
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, want] : cases) {
    // The bad value comes second, so the failure happens after part of the output has been
    // produced.
    auto r = TryMarshal(std::vector<double>{1, v});
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
  // A failure does not leak into the next call.
  auto ok = TryMarshal(1.5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "1.5");
}

// Decodes input over a default Rec and compares the re-encoded record, or the error text.
struct ReadCase {
  const char* name;
  std::string input;
  std::string wantJson;   // "" when an error is expected
  std::string wantError;  // "" when success is expected
};

// Builds an expected text by swapping one member's value in kEmptyRec. For "name" the value starts
// at offset 8 and the scan stops at the comma at 10, so the two quotes are replaced. The key must
// occur in kEmptyRec. Offset 9 lies between those quotes, which is why some cases use replace(9,
// 0, "x") to set the name as well.
std::string RecWith(std::string_view key, std::string_view valueJson) {
  std::string out = kEmptyRec;
  const std::string k = "\"" + std::string(key) + "\":";
  const auto at = out.find(k) + k.size();
  std::size_t end = at;
  int depth = 0;
  // Finds the end of the old value by counting brackets, so commas inside {"a":0} are passed over.
  // Quotes are not tracked, which is enough because no default string in kEmptyRec holds a bracket
  // or comma.
  for (; end < out.size(); ++end) {
    const char c = out[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A closing bracket at depth zero belongs to the outer object. This ends the scan for the
      // last member, color, which has no comma after it.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return out.replace(at, end - at, valueJson);
}

TEST(JsonRead, Rules) {
  // In the error texts the struct name is that of the innermost record and the path runs from the
  // root, hence Inner.inner.a, while a map adds its key but keeps the record's name, as in
  // Rec.dict.k. Integers are judged by their spelling: 1e2 and 100.0 are refused although both are
  // whole numbers.
  const ReadCase cases[] = {
      {"exact key", R"({"name":"x"})", RecWith("name", R"("x")"), ""},
      {"case-insensitive key", R"({"NaMe":"x","COUNT":3})",
       RecWith("count", "3").replace(9, 0, "x"), ""},
      {"exact key wins over a case variant", R"({"Name":"a","name":"b","NAME":"c"})",
       RecWith("name", R"("b")"), ""},
      {"last duplicate wins", R"({"name":"a","name":"b"})", RecWith("name", R"("b")"), ""},
      {"unknown keys ignored", R"({"nope":{"deep":[1,2]},"name":"x"})", RecWith("name", R"("x")"),
       ""},
      {"all members",
       R"({"small":-128,"unsigned":4294967295,"ratio":0.25,"share":0.1,"flag":true,)"
       R"("inner":{"a":9},"list":["p"],"maybeList":[],"dict":{"k":1},)"
       R"("maybeDict":{},"ptr":0,"shared":{"a":1},"bytes":"AQID",)"
       R"("any":{"z":[1,"<"],"a":null},"quotedInt":"12","byNumber":{"10":"x","9":"y"},)"
       R"("color":2})",
       R"({"name":"","count":0,"small":-128,"unsigned":4294967295,"ratio":0.25,"share":0.1,)"
       R"("flag":true,"inner":{"a":9},"list":["p"],"maybeList":[],"dict":{"k":1},"maybeDict":{},)"
       R"("ptr":0,"shared":{"a":1},"bytes":"AQID","any":{"a":null,"z":[1,"\u003c"]},)"
       R"("quotedInt":"12","byNumber":{"10":"x","9":"y"},"color":2})",
       ""},
      {"null leaves plain members unchanged", R"({"name":null,"count":null,"inner":null})",
       kEmptyRec, ""},
      {"invalid UTF-8 and lone surrogates read as U+FFFD",
       "{\"name\":\"a\xff\\ud800b\\udc00\\ud83d\\ude00\"}",
       RecWith("name",
               "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
               "b\xEF\xBF\xBD\xF0\x9F\x98\x80\""),
       ""},
      {"fraction into integer", R"({"count":1.5})", "",
       "json: cannot unmarshal number 1.5 into Go struct field Rec.count of type int"},
      {"exponent into integer", R"({"count":1e2})", "",
       "json: cannot unmarshal number 1e2 into Go struct field Rec.count of type int"},
      {"whole fraction into integer", R"({"count":100.0})", "",
       "json: cannot unmarshal number 100.0 into Go struct field Rec.count of type int"},
      {"out of range for int8", R"({"small":300})", "",
       "json: cannot unmarshal number 300 into Go struct field Rec.small of type int8"},
      {"negative into unsigned", R"({"unsigned":-1})", "",
       "json: cannot unmarshal number -1 into Go struct field Rec.unsigned of type uint32"},
      {"integer beyond 64 bits", R"({"count":18446744073709551616})", "",
       "json: cannot unmarshal number 18446744073709551616 into Go struct field Rec.count of "
       "type int"},
      {"float32 overflow", R"({"share":1e40})", "",
       "json: cannot unmarshal number 1e40 into Go struct field Rec.share of type float32"},
      {"string into integer", R"({"count":"3"})", "",
       "json: cannot unmarshal string into Go struct field Rec.count of type int"},
      {"number into string", R"({"name":3})", "",
       "json: cannot unmarshal number into Go struct field Rec.name of type string"},
      {"object into list", R"({"list":{}})", "",
       "json: cannot unmarshal object into Go struct field Rec.list of type []string"},
      {"nested path", R"({"inner":{"a":true}})", "",
       "json: cannot unmarshal bool into Go struct field Inner.inner.a of type int"},
      {"map value path", R"({"dict":{"k":"v"}})", "",
       "json: cannot unmarshal string into Go struct field Rec.dict.k of type int"},
      {"bad integer map key", R"({"byNumber":{"x":"v"}})", "",
       "json: cannot unmarshal number x into Go struct field Rec.byNumber of type int"},
      {"unquoted value for string option", R"({"quotedInt":12})", "",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int"},
      {"bad quoted value for string option", R"({"quotedInt":"x"})", "",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "x" into int)"},
      {"bad base64", R"({"bytes":"AQI*"})", "", "illegal base64 data at input byte 3"},
      {"short base64 padding", R"({"bytes":"AQ="})", "", "illegal base64 data at input byte 3"},
      {"base64 without padding", R"({"bytes":"AQI"})", "", "illegal base64 data at input byte 0"},
      {"record from array", R"([])", "", "json: cannot unmarshal array into Go value of type Rec"},
      {"empty input", "", "", "unexpected end of JSON input"},
      {"truncated object", R"({"name":"x")", "", "unexpected end of JSON input"},
      {"not JSON", "xyz", "", "invalid character 'x' looking for beginning of value"},
      {"missing colon", R"({"a" 1})", "", "invalid character '1' after object key"},
      {"missing comma in array", R"({"list":[1 2]})", "",
       "invalid character '2' after array element"},
      {"missing comma in object", R"({"a":1 "b":2})", "",
       "invalid character '\"' after object key:value pair"},
      {"trailing comma", R"({"a":1,})", "",
       "invalid character '}' looking for beginning of object key string"},
      {"trailing data", R"({} x)", "", "invalid character 'x' after top-level value"},
      {"bad literal", R"({"flag":trux})", "",
       "invalid character 'x' in literal true (expecting 'e')"},
      {"bad number", R"({"count":-})", "", "invalid character '}' in numeric literal"},
      {"newline in string", "{\"name\":\"a\nb\"}", "", "invalid character '\\n' in string literal"},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps values from one input out of the next.
    Rec r;
    auto st = UnmarshalInto(c.input, r);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      // Comparing the whole record also shows that members the input did not name kept their
      // defaults.
      EXPECT_EQ(Marshal(r), c.wantJson) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    }
  }
}

// Keys are visited as the document lists them (none of these inputs has its keys in sorted
// order): the last of several case variants wins and the first error is the first in the text.
TEST(JsonRead, KeysAreVisitedInDocumentOrder) {
  // None of these case variants is the exact key, so they are applied in turn and the later one
  // counts. An exact match would win wherever it stood, as the previous test shows.
  const ReadCase cases[] = {
      {"last case variant wins", R"({"Name":"first","NAME":"second"})",
       RecWith("name", R"("second")"), ""},
      {"null after a value resets it", R"({"Shared":{"a":1},"SHARED":null})", kEmptyRec, ""},
      {"value after null sets it", R"({"SHARED":null,"Shared":{"a":1}})",
       RecWith("shared", R"({"a":1})"), ""},
      {"first bad key in the text", R"({"small":1000,"count":"x"})", "",
       "json: cannot unmarshal number 1000 into Go struct field Rec.small of type int8"},
      {"first bad nested key", R"({"inner":{"a":"x"},"count":"y"})", "",
       "json: cannot unmarshal string into Go struct field Inner.inner.a of type int"},
      {"first bad map value", R"({"dict":{"b":"x","a":true}})", "",
       "json: cannot unmarshal string into Go struct field Rec.dict.b of type int"},
      {"escaped key", R"({"n\u0061me":"x","\u0063ount":2})",
       RecWith("count", "2").replace(9, 0, "x"), ""},
      {"float64 overflow", R"({"ratio":1e400})", "",
       "json: cannot unmarshal number 1e400 into Go struct field Rec.ratio of type float64"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = UnmarshalInto(c.input, r);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(Marshal(r), c.wantJson) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    }
  }
  // Embedded members take part in the same order.
  auto d = Unmarshal<Derived>(R"({"code":"x","ID":5})");
  // Both values have the wrong type. "code" is reported because it comes first in the text,
  // although id is declared first, and the message names Derived rather than Base since embedded
  // members belong to the parent.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(),
            "json: cannot unmarshal string into Go struct field Derived.code of type int");
}

struct WithRaw {
  RawMessage raw;
  Int n = 0;
};
TW_JSON_RECORD(WithRaw, Field("raw", &WithRaw::raw), Field("n", &WithRaw::n))

TEST(JsonRead, RawMessageKeepsTheTextAsWritten) {
  auto r = Unmarshal<WithRaw>(R"({"raw": {"b":1, "a":[2,"\u003c"]} ,"n":3})");
  ASSERT_TRUE(r) << r.error().Text();
  // The spaces around the value are not part of it, but the one after the inner comma is kept.
  EXPECT_EQ(r->raw.text, R"({"b":1, "a":[2,"\u003c"]})");
  EXPECT_EQ(r->n, 3);
  // Writing compacts the text without sorting it: "b" stays before "a", unlike in a DOM member,
  // and the existing escape is left as it is.
  EXPECT_EQ(Marshal(*r), R"({"raw":{"b":1,"a":[2,"\u003c"]},"n":3})");
  auto null = Unmarshal<WithRaw>(R"({"raw":null})");
  ASSERT_TRUE(null);
  // Null is stored as its four characters, not turned into an empty message.
  EXPECT_EQ(null->raw.text, "null");
}

// Starts from non-default values so that "unchanged" and "reset" can be told apart. Strings,
// numbers and the like ignore null, while lists and maps are emptied even when they are not
// optional.
TEST(JsonRead, NullResetsPointerLikeMembersOnly) {
  Rec r;
  r.name = "keep";
  r.count = 4;
  r.list = {"a"};
  r.maybeList = std::vector<std::string>{"b"};
  r.dict = {{"k", 1}};
  r.ptr = 3;
  r.shared = std::make_shared<Inner>(Inner{1});
  r.any = 5;
  ASSERT_TRUE(UnmarshalInto(R"({"name":null,"count":null,"list":null,"maybeList":null,)"
                            R"("dict":null,"ptr":null,"shared":null,"any":null})",
                            r));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.count, 4);
  EXPECT_TRUE(r.list.empty());
  EXPECT_FALSE(r.maybeList.has_value());
  EXPECT_TRUE(r.dict.empty());
  EXPECT_FALSE(r.ptr.has_value());
  EXPECT_EQ(r.shared, nullptr);
  EXPECT_TRUE(r.any.is_null());
}

TEST(JsonRead, ExistingValuesMergeAsGoDoes) {
  Rec r;
  r.dict = {{"old", 1}};
  r.shared = std::make_shared<Inner>(Inner{5});
  // Kept to prove below that decoding filled the same object instead of allocating another.
  Inner* before = r.shared.get();
  r.list = {"x", "y", "z"};
  ASSERT_TRUE(UnmarshalInto(R"({"dict":{"new":2},"shared":{},"list":["q"]})", r));
  EXPECT_EQ(r.dict, (std::map<std::string, Int>{{"new", 2}, {"old", 1}}));  // maps merge
  EXPECT_EQ(r.shared.get(), before);                                        // pointee reused
  // The input object was empty, so the pointee keeps its old member value.
  EXPECT_EQ(r.shared->a, 5);
  EXPECT_EQ(r.list, std::vector<std::string>{"q"});  // lists are replaced
}

TEST(JsonRead, TypeErrorKeepsDecodingAndReportsTheFirst) {
  Rec r;
  // Two members are wrong: the string for count, and 1000, which exceeds int8's limit of 127. Only
  // the first is reported, and name between them is still filled in.
  auto st = UnmarshalInto(R"({"count":"x","name":"after","small":1000})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "json: cannot unmarshal string into Go struct field Rec.count of type int");
  EXPECT_EQ(r.name, "after");
}

TEST(JsonRead, EmbeddedFieldsReadFromTheParentObject) {
  // "ID" shows that case-insensitive matching reaches embedded members too.
  auto r = Unmarshal<Derived>(R"({"ID":"i","code":4,"before":"b"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->base.id, "i");
  EXPECT_EQ(r->base.code, 4);
  EXPECT_EQ(r->before, "b");
}

TEST(JsonRead, NestingDepthIsBounded) {
  // Ten thousand nested arrays are accepted, and the re-encoding below shows that the writer
  // handles the same depth.
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto fine = Unmarshal<nlohmann::json>(ok);
  ASSERT_TRUE(fine);
  EXPECT_EQ(Marshal(*fine), ok);
  // The arrays sit inside an object here, so the limit also holds for a DOM member of a record.
  const std::string deep = "{\"any\":" + std::string(10001, '[') + std::string(10001, ']') + "}";
  auto r = Unmarshal<Rec>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid character '[' exceeded max depth");
}

// The DOM parse reads its whole input, and a number beyond float64 fails as Go's decoder
// reports it, in a document of its own or in a record's member.
TEST(JsonParse, ConsumesAllInputAndBoundsNumbers) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string with an explicit length is needed because some inputs contain NUL bytes, at
    // which a plain C string would end.
    std::string input;
    const char* wantError;  // empty: parses
  };
  // The s suffix makes the literal keep its NUL bytes, so "1\0x"s has three characters. A syntax
  // error outranks an overflow even when it comes later: [1e400,] reports the bracket.
  const Case cases[] = {
      {"NUL after a value", "1\0x"s, "invalid character '\\x00' after top-level value"},
      {"NUL alone after a value", "{}\0"s, "invalid character '\\x00' after top-level value"},
      {"NUL inside a string", "\"a\0b\""s, "invalid character '\\x00' in string literal"},
      {"NUL before a value", "\0 1"s, "invalid character '\\x00' looking for beginning of value"},
      {"float64 overflow", "1e400",
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"negative overflow inside", R"({"a":[1,-2.5e999]})",
       "json: cannot unmarshal number -2.5e999 into Go value of type float64"},
      {"syntax error comes first", R"([1e400,])",
       "invalid character ']' looking for beginning of value"},
      {"underflow reads as zero", "1e-400", ""},
      {"largest float64", "1.7976931348623157e308", ""},
      {"exponent signs", "[1e-0,2E-0,-0e-0,3e-01]", ""},
  };
  for (const auto& c : cases) {
    // Both entry points must give the same value or the same message for each input.
    auto parsed = Parse(c.input);
    auto decoded = Unmarshal<nlohmann::json>(c.input);
    if (*c.wantError == 0) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Text();
      ASSERT_TRUE(decoded) << c.name;
      EXPECT_EQ(*parsed, *decoded) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().Text(), c.wantError) << c.name;
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().Text(), c.wantError) << c.name;
    }
  }
  // Go reads "-0" as the float -0 and writes it back so.
  auto zeros = Parse("[-0,0,-0.0,-0e1,\"-0\"]");
  ASSERT_TRUE(zeros);
  std::string zerosText;
  // An integer zero would lose the sign, so -0 has to be held as a float. The plain 0 stays 0, and
  // the quoted "-0" is an ordinary string.
  AppendJsonValue(zerosText, *zeros);
  EXPECT_EQ(zerosText, "[-0,0,-0,-0,\"-0\"]");
  auto member = Unmarshal<Rec>(R"({"any":{"x":1e400}})");
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().Text(),
            "json: cannot unmarshal number 1e400 into Go struct field Rec.any of type float64");
}

TEST(JsonRoundTrip, BytesAndFloatsSurvive) {
  Rec r;
  // Covers each byte value once; 256 is one more than a multiple of three, so the base64 text also
  // ends in padding.
  for (int i = 0; i < 256; ++i) r.bytes.push_back(static_cast<std::uint8_t>(i));
  // The sum is 0.30000000000000004, which needs 17 digits. The exact comparisons below fail if the
  // writer drops even the last one.
  r.ratio = 0.1 + 0.2;
  r.share = 1.0f / 3.0f;
  auto back = Unmarshal<Rec>(Marshal(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, r.bytes);
  EXPECT_EQ(back->ratio, r.ratio);
  EXPECT_EQ(back->share, r.share);
}

TEST(JsonRead, Float32RangeEndsWhereRoundingReachesInfinity) {
  const float largest = std::numeric_limits<float>::max();
  struct Case {
    std::string text;
    bool ok;
    // Used only when ok is true; the failing cases hold a placeholder.
    float want;
  };
  // The limit is not the largest float itself, about 3.40282347e38, but the midpoint to the next
  // step, about 3.40282357e38. Text below the midpoint rounds down to the largest float and text
  // above it becomes infinity, so comparing the parsed number with max() would wrongly refuse the
  // first three cases.
  const Case cases[] = {
      {Marshal(largest), true, largest},  // "3.4028235e+38", just above the exact value
      {"-3.4028235e38", true, -largest},
      {"3.40282356e38", true, largest},  // still rounds down
      {"3.4028236e38", false, 0},        // rounds to infinity
      {"-1e39", false, 0},
      {"1e-46", true, 0},  // underflow reads as zero, as Go does
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<float>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().Text(),
                "json: cannot unmarshal number " + c.text + " into Go value of type float32");
    }
  }
}

// Types with their own forms: one read from a DOM value, one straight from the text.
struct Celsius {
  double degrees = 0;
};
struct Tag {
  std::string text;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialization must be declared in a
// namespace that encloses the primary template. It also has to come before the Reading record,
// whose codec uses it.
template <>
struct Codec<Celsius> {
  // The number is formatted into a temporary first so that AppendString can quote the whole form:
  // 21.5 becomes "21.5C".
  static void Write(std::string& out, const Celsius& v) {
    std::string text;
    AppendFloat64(text, v.degrees);
    AppendString(out, text + "C");
  }
  // Taking a DOM value selects the first of the two reading styles; the codec for Tag takes a
  // Reader instead.
  static void Read(const nlohmann::json& j, Celsius& v, ReadContext& ctx) {
    // The check for an empty string also protects the size() - 1 below from wrapping around.
    if (!j.is_string() || j.get_ref<const std::string&>().empty()) {
      return ctx.TypeError(KindText(j), "main.Celsius");
    }
    const std::string& s = j.get_ref<const std::string&>();
    // Drops the last character, the unit, so "-4C" gives -4.
    v.degrees = std::stod(s.substr(0, s.size() - 1));
  }
  // Decides whether kOmitEmpty drops the member, as for peak in Reading. The codec for Tag has no
  // such method, and its field does not use the option.
  static bool IsEmpty(const Celsius& v) { return v.degrees == 0; }
};

template <>
struct Codec<Tag> {
  static void Write(std::string& out, const Tag& v) { AppendString(out, v.text); }
  static void Read(Reader& r, Tag& v, ReadContext& ctx) {
    if (r.Peek() != Reader::Kind::kString) {
      ctx.TypeError(KindText(r.Peek()), "main.Tag");
      // The mismatched value still has to be consumed, nested parts included, so that the reader
      // stands at the next key and decoding can go on.
      return r.Skip();
    }
    // The added '#' is not written back or removed by Write, so its presence in a result proves
    // that this method produced it.
    v.text = "#" + std::string(r.String());
  }
};

namespace {

struct Reading {
  Celsius temp;
  Tag tag;
  std::vector<Celsius> history;
  Celsius peak;
};
TW_JSON_RECORD(Reading, Field("temp", &Reading::temp), Field("tag", &Reading::tag),
               Field("history", &Reading::history), Field("peak", &Reading::peak, kOmitEmpty))

TEST(JsonCodec, HandWrittenFormsNestInRecords) {
  // The last initializer leaves peak at zero degrees, so the expected text has no "peak" key.
  Reading in{{21.5}, {"x"}, {{1}, {-2.25}}, {}};
  EXPECT_EQ(Marshal(in), R"({"temp":"21.5C","tag":"x","history":["1C","-2.25C"]})");

  auto out = Unmarshal<Reading>(R"({"tag":"t","history":["3C"],"temp":"-4C","peak":"9C"})");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->temp.degrees, -4);
  EXPECT_EQ(out->tag.text, "#t");
  ASSERT_EQ(out->history.size(), 1u);
  EXPECT_EQ(out->history[0].degrees, 3);
  EXPECT_EQ(out->peak.degrees, 9);

  // Both kinds report mismatches with the record's path; decoding goes on after them.
  auto bad = Unmarshal<Reading>(R"({"tag":[1,{"a":2}],"temp":5,"history":["7C"]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "json: cannot unmarshal array into Go struct field Reading.tag of type main.Tag");
  Reading partial;
  EXPECT_FALSE(UnmarshalInto(R"({"temp":5,"history":["7C"]})", partial));
  // The list after the failed temp was still decoded.
  EXPECT_EQ(partial.history.at(0).degrees, 7);

  // A DOM value decodes and encodes through the same rules.
  Reading fromDom;
  // Tag can only read from a Reader, yet it also works when the source is a DOM value.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"TEMP":"1.5C","tag":"d"})"), fromDom));
  EXPECT_EQ(fromDom.temp.degrees, 1.5);
  EXPECT_EQ(fromDom.tag.text, "#d");
  EXPECT_EQ(ToJson(in)["history"][1], "-2.25C");
}

TEST(JsonBase64, GoDecoderRules) {
  // Line breaks inside or after the data are skipped, as the last entry shows.
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YW\nJj\r\n", "abc"},
  };
  for (const auto& [in, want] : good) {
    auto r = Base64Decode(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want);
  }
  // The offset depends on the fault. An incomplete group without padding reports the start of the
  // group (0), padding that comes too early reports the '=' itself (1), and data after complete
  // padding reports where it begins (4). The '-' belongs to the URL-safe alphabet and is refused.
  const std::pair<const char*, const char*> bad[] = {
      {"Y", "illegal base64 data at input byte 0"},
      {"YQ", "illegal base64 data at input byte 0"},
      {"Y===", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "illegal base64 data at input byte 4"},
      {"YQ=x", "illegal base64 data at input byte 2"},
      {"YW-j", "illegal base64 data at input byte 2"},
  };
  for (const auto& [in, want] : bad) {
    auto r = Base64Decode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
  EXPECT_EQ(Base64Encode("abcd"), "YWJjZA==");
}

}  // namespace
}  // namespace taskweave::common::jsoncodec
