/*
 * Checks the key codec and the JSON codec against literal texts, without a store. The small
 * records declared first cover nesting of one and two levels, a trailing number and the scalar
 * kinds; the tests encode them, compare the order of the resulting keys, decode them back and
 * check the exact error texts. A ReflectCodec holds only its prefix, so the record type passed to
 * a call decides how the parts are read, and one codec can serve several records.
 */
#include "pkg/function-repository/storage/codec/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::function_repository::storage::codec {
namespace {

struct Tenant {
  std::string BusinessID;
  std::string TenantID;
  std::string ProductID;
};
// The order listed here, not the order of the struct's members, fixes the order of the parts in
// the key.
TW_KEY_RECORD(Tenant, Part("BusinessID", &Tenant::BusinessID), Part("TenantID", &Tenant::TenantID),
              Part("ProductID", &Tenant::ProductID))

struct VersionKey {
  Tenant T;
  std::string FunctionName;
  std::string FunctionVersion;
};
TW_KEY_RECORD(VersionKey, Nested("TenantInfo", &VersionKey::T),
              Part("FunctionName", &VersionKey::FunctionName),
              Part("FunctionVersion", &VersionKey::FunctionVersion))

struct StatusKey {
  // Nested inside a nested record: the tenant parts are reached through two levels and still come
  // first in the key.
  VersionKey V;
};
TW_KEY_RECORD(StatusKey, Nested("FunctionVersionKey", &StatusKey::V))

struct LayerKey {
  Tenant T;
  std::string LayerName;
  // Last in the key, so that a 0 here drops out and leaves the prefix of the layer's versions.
  std::int64_t LayerVersion = 0;
};
TW_KEY_RECORD(LayerKey, Nested("TenantInfo", &LayerKey::T), Part("LayerName", &LayerKey::LayerName),
              Part("LayerVersion", &LayerKey::LayerVersion))

// One part of every scalar kind.
struct Mixed {
  // A bool never gives an empty part, so the key of a default Mixed still has one part.
  bool Flag = false;
  int Small = 0;
  std::int8_t Tiny = 0;
  std::uint64_t Big = 0;
  std::uint16_t Port = 0;
  std::string Tail;
};
TW_KEY_RECORD(Mixed, Part("Flag", &Mixed::Flag), Part("Small", &Mixed::Small),
              Part("Tiny", &Mixed::Tiny), Part("Big", &Mixed::Big), Part("Port", &Mixed::Port),
              Part("Tail", &Mixed::Tail))

TEST(KeyCodec, EncodesPartsInKeyOrder) {
  const ReflectCodec fv("/repo/FunctionVersion");
  const ReflectCodec status("/repo/FunctionStatus");
  const ReflectCodec layer("/repo/Layer");
  const ReflectCodec mixed("/m");
  struct Case {
    std::string got;
    const char* want;
  };
  // In the Mixed rows, four zero numbers between the flag and "x" stay as four empty parts to keep
  // "x" in its position. The length letter counts the sign: -128 is four characters, giving ']',
  // while 8080 is four digits, giving 'e'.
  const Case cases[] = {
      // The empty middle part stays, the empty last one goes.
      {fv.Encode(VersionKey{{"b1", "t1", ""}, "fn", ""}), "/repo/FunctionVersion/b1/t1//fn/"},
      {fv.Encode(VersionKey{{"b1", "t1", "p1"}, "fn", "1"}),
       "/repo/FunctionVersion/b1/t1/p1/fn/1/"},
      {fv.Encode(VersionKey{}), "/repo/FunctionVersion/"},
      {fv.Encode(VersionKey{{"b1", "t1", ""}, "", ""}), "/repo/FunctionVersion/b1/t1/"},
      {status.Encode(StatusKey{{{"b", "t", ""}, "0-s-f", "$latest"}}),
       "/repo/FunctionStatus/b/t//0-s-f/$latest/"},
      // Version 0 is the prefix of all versions; lengths make numbers sort.
      {layer.Encode(LayerKey{{"b", "t", "p"}, "L", 0}), "/repo/Layer/b/t/p/L/"},
      {layer.Encode(LayerKey{{"b", "t", "p"}, "L", 9}), "/repo/Layer/b/t/p/L/b9/"},
      {layer.Encode(LayerKey{{"b", "t", "p"}, "L", 10}), "/repo/Layer/b/t/p/L/c10/"},
      {layer.Encode(LayerKey{{"b", "t", "p"}, "L", 1000}), "/repo/Layer/b/t/p/L/e1000/"},
      {layer.Encode(LayerKey{{"b", "t", "p"}, "L", -5}), "/repo/Layer/b/t/p/L/_-5/"},
      {layer.Encode(LayerKey{{"b", "t", "p"}, "L", -42}), "/repo/Layer/b/t/p/L/^-42/"},
      // A "/" in a text is not escaped: it gives two parts.
      {fv.Encode(VersionKey{{"b", "t", "p"}, "a/b", "1"}), "/repo/FunctionVersion/b/t/p/a/b/1/"},
      // false is "0", never dropped; other zeros are empty parts.
      {mixed.Encode(Mixed{}), "/m/0/"},
      {mixed.Encode(Mixed{true, 0, 0, 0, 0, "x"}), "/m/1/////x/"},
      {mixed.Encode(Mixed{false, -1, -128, std::numeric_limits<std::uint64_t>::max(), 8080, ""}),
       "/m/0/_-1/]-128/u18446744073709551615/e8080/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(KeyCodec, NumbersSortInNumericOrder) {
  const ReflectCodec layer("/repo/Layer");
  // Zero, then negatives (longer texts first, equal lengths by their digits), then positives.
  const std::int64_t ordered[] = {0, -100, -41, -42, -1, -9, 1, 9, 10, 99, 100, 12345};
  // Comparing neighbours is enough, since the order is transitive. The key of 0 is a prefix of the
  // others and so sorts first; then come "]-100", "^-41", "^-42", "_-1" and "_-9", whose leading
  // bytes are all below the 'b' of the one-digit positives.
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(layer.Encode(LayerKey{{"b", "t", "p"}, "L", ordered[i - 1]}),
              layer.Encode(LayerKey{{"b", "t", "p"}, "L", ordered[i]}))
        << ordered[i - 1] << " before " << ordered[i];
  }
  // A prefix ends with "/": function "fn" does not select "fn2".
  const ReflectCodec fv("/repo/FunctionVersion");
  const std::string prefix = fv.Encode(VersionKey{{"b", "t", "p"}, "fn", ""});
  // rfind with position 0 can match only at the start, so 0 means "starts with". The key of "fn2"
  // has a "2" where the prefix has its closing slash.
  EXPECT_NE(fv.Encode(VersionKey{{"b", "t", "p"}, "fn2", "1"}).rfind(prefix, 0), 0u);
  EXPECT_EQ(fv.Encode(VersionKey{{"b", "t", "p"}, "fn", "1"}).rfind(prefix, 0), 0u);
}

TEST(KeyCodec, DecodesAndRoundTrips) {
  const ReflectCodec layer("/repo/Layer");
  LayerKey k;
  ASSERT_TRUE(layer.Decode("/repo/Layer/b/t/p/L/c12/", k));
  EXPECT_EQ(k.T.BusinessID, "b");
  EXPECT_EQ(k.T.ProductID, "p");
  EXPECT_EQ(k.LayerName, "L");
  EXPECT_EQ(k.LayerVersion, 12);

  LayerKey shortKey;
  // The parts run out before LayerVersion, which keeps the 0 it was initialised with. Decoding
  // into a reused record would leave its old value there.
  ASSERT_TRUE(layer.Decode("/repo/Layer/b/t/p/L/", shortKey));
  EXPECT_EQ(shortKey.LayerVersion, 0);
  LayerKey negative;
  // The surplus part "extra" is ignored without an error.
  ASSERT_TRUE(layer.Decode("/repo/Layer/b/t/p/L/^-42/extra/", negative));
  EXPECT_EQ(negative.LayerVersion, -42);

  // A "/" inside a text moves every later field along.
  const ReflectCodec fv("/repo/FunctionVersion");
  VersionKey moved;
  // The parts read are b, t, p, a, b, 1: the name takes "a", the version takes "b", and "1" is
  // surplus. Decode still reports success.
  ASSERT_TRUE(fv.Decode(fv.Encode(VersionKey{{"b", "t", "p"}, "a/b", "1"}), moved));
  EXPECT_EQ(moved.FunctionName, "a");
  EXPECT_EQ(moved.FunctionVersion, "b");

  const ReflectCodec mixed("/m");
  // Each field has a non-empty part, so none can pass merely by keeping its default.
  const Mixed full{true, -7, 5, std::numeric_limits<std::uint64_t>::max(), 443, "end"};
  Mixed back;
  ASSERT_TRUE(mixed.Decode(mixed.Encode(full), back));
  EXPECT_EQ(back.Flag, true);
  EXPECT_EQ(back.Small, -7);
  EXPECT_EQ(back.Tiny, 5);
  EXPECT_EQ(back.Big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(back.Port, 443);
  EXPECT_EQ(back.Tail, "end");
  // Narrowed to the field's width, as a reflective setter does.
  Mixed narrow;
  // "b0" is accepted although Encode writes 0 as an empty part. 300 is 256 + 44, so the 8-bit
  // field ends up as 44.
  ASSERT_TRUE(mixed.Decode("/m/1/b0/d300/", narrow));
  EXPECT_EQ(narrow.Tiny, static_cast<std::int8_t>(300));
}

TEST(KeyCodec, DecodeErrors) {
  const ReflectCodec layer("/repo/Layer");
  const ReflectCodec mixed("/m");
  struct Case {
    const ReflectCodec* codec;
    const char* text;
    const char* error;
  };
  // The first four texts fail before a part is read: no final slash, nothing after the prefix, a
  // longer kind name that merely begins with the prefix, and another prefix. Number errors quote
  // the part without its letter, so "c1x" reports "1x". An empty part is an error for a bool,
  // whereas an integer field would accept it and keep its value.
  const Case cases[] = {
      {&layer, "/repo/Layer/b/t/p/L/c12", "data /repo/Layer/b/t/p/L/c12 is invalid"},
      {&layer, "/repo/Layer", "data /repo/Layer is invalid"},
      {&layer, "/repo/LayerCountIndex/b/", "data /repo/LayerCountIndex/b/ is invalid"},
      {&layer, "/other/Layer/b/", "data /other/Layer/b/ is invalid"},
      {&layer, "/repo/Layer/b/t/p/L/c1x/",
       "failed to parse field int64 to int, strconv.ParseInt: parsing \"1x\": invalid syntax"},
      {&layer, "/repo/Layer/b/t/p/L/c/",
       "failed to parse field int64 to int, strconv.ParseInt: parsing \"\": invalid syntax"},
      {&layer, "/repo/Layer/b/t/p/L/z99999999999999999999/",
       "failed to parse field int64 to int, strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
      {&mixed, "/m//", "failed to parse field bool to bool, expect 0 or 1, got "},
      {&mixed, "/m/yes/", "failed to parse field bool to bool, expect 0 or 1, got yes"},
      {&mixed, "/m/1/b1/b1/b-1/",
       "failed to parse field uint64 to uint, strconv.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Decode needs the record type at compile time, so the codec's address selects which record to
    // fill.
    if (c.codec == &layer) {
      LayerKey k;
      auto st = c.codec->Decode(c.text, k);
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Text(), c.error);
    } else {
      Mixed k;
      auto st = c.codec->Decode(c.text, k);
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(KeyCodec, PrintsWithFieldNames) {
  const StatusKey k{{{"b", "t", ""}, "fn", "1"}};
  // The printed names are the strings given to TW_KEY_RECORD, hence TenantInfo and not the member
  // name T. Unlike in the key, an empty field is still shown.
  EXPECT_EQ(common::gofmt::Sprintf("%+v", PrintKey(k)),
            "{FunctionVersionKey:{TenantInfo:{BusinessID:b TenantID:t ProductID:} "
            "FunctionName:fn FunctionVersion:1}}");
}

struct Empty {};
TW_JSON_RECORD(Empty)

struct Counted {
  std::uint64_t RefCnt = 0;
};
TW_JSON_RECORD(Counted, Field("RefCnt", &Counted::RefCnt))

TEST(ValueCodec, EmptyRecordsAndWideCounts) {
  const JsonCodec json;
  EXPECT_EQ(*json.Encode(Empty{}), "{}");
  Empty e;
  // null is accepted like an empty object, and an unknown member is skipped together with its
  // nested value.
  for (const char* ok : {"{}", "null", R"({"any":[1,2]})"}) EXPECT_TRUE(json.Decode(ok, e)) << ok;
  // An empty text, an unfinished object and values of other JSON kinds are refused.
  for (const char* bad : {"", "[]", "1", "\"x\"", "{"}) EXPECT_FALSE(json.Decode(bad, e)) << bad;

  // 2^64 - 1 has more digits than a double can hold exactly, so it survives only if the number is
  // handled as an integer both ways.
  const Counted max{std::numeric_limits<std::uint64_t>::max()};
  const std::string text = *json.Encode(max);
  EXPECT_EQ(text, R"({"RefCnt":18446744073709551615})");
  Counted back;
  ASSERT_TRUE(json.Decode(text, back));
  EXPECT_EQ(back.RefCnt, max.RefCnt);
  // One above the maximum is an error; it does not wrap to 0.
  EXPECT_FALSE(json.Decode(R"({"RefCnt":18446744073709551616})", back));
}

}  // namespace
}  // namespace taskweave::function_repository::storage::codec
