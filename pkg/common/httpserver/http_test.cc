/*
 * Exercises requests, replies and header helpers directly, without opening a socket or starting a
 * server. Requests point at header fields that the test itself owns, in the place of a
 * connection's parsed storage, so a test can edit headers and then check that the original fields
 * did not change. Responders are built over a function that records the final reply, which makes
 * ordering, interception and the answer for a dropped Responder visible as plain values. Most
 * checks are tables of inputs with the wanted results, and one test also counts allocations over
 * repeated use of one request.
 */
#include "pkg/common/httpserver/http.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/memory/alloc_probe.h"

namespace taskweave::common::httpserver {
namespace {

using namespace std::string_view_literals;

TEST(Request, QueryValueHeadersAndRewrites) {
  HeaderField fields[] = {{"Content-Type", "application/json"}, {"X-Trace", "a"}, {"x-trace", "b"}};
  Request r;
  // The first of two equal keys wins, so name gives "f one" and not "second". A key without '=' is
  // present with an empty value, unlike a missing key, and an escape that cannot be decoded comes
  // back as written.
  r.query = "name=f%20one&flag&plus=a+b&bad=%zz&name=second&e=";
  r.headers = fields;
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"name", "f one"}, {"flag", ""}, {"plus", "a b"},
      {"bad", "%zz"},    {"e", ""},    {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.QueryValue(c.key), c.want) << c.key;
  }
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("X-TRACE"), "a");
  EXPECT_EQ(r.Header("Accept"), std::nullopt);

  // A middleware replaces an identity header: every earlier value goes.
  r.SetHeader("X-Trace", "c");
  r.SetHeader("X-New", std::string(100, 'n'));
  EXPECT_EQ(r.Header("x-trace"), "c");
  EXPECT_EQ(r.Header("X-New"), std::string(100, 'n'));
  // Three fields came in; setting X-Trace removes both of its spellings and adds one, and X-New
  // adds another: 3 - 2 + 1 + 1 = 3.
  EXPECT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(fields[1].value, "a");  // the connection's storage is left alone

  r.SetValue("tenant", 7);
  r.SetValue("tenant", 8);
  ASSERT_NE(r.ValueAs<int>("tenant"), nullptr);
  EXPECT_EQ(*r.ValueAs<int>("tenant"), 8);
  // A value asked for as a type other than the stored one gives null, just as an unknown key does,
  // so callers must check the pointer before using it.
  EXPECT_EQ(r.ValueAs<std::string>("tenant"), nullptr);
  EXPECT_EQ(r.Value("other"), nullptr);
  // Outside a server nobody goes away.
  EXPECT_FALSE(r.ClientGone().stop_possible());

  Response resp;
  resp.AddHeader("X-A", "1");
  resp.AddHeader("x-a", "2");
  // One set replaces both added values, although all three names differ in case.
  resp.SetHeader("X-a", "3");
  ASSERT_EQ(resp.headers.size(), 1u);
  EXPECT_EQ(resp.Header("x-A"), "3");
}

// SetHeader over a connection's fields: each case sets headers in order and expects the final
// list (names as set, order of first appearance kept for the untouched ones).
TEST(Request, SetHeaderKeepsEveryViewAcrossReplacementsGrowthAndReuse) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Fields received;
    Fields sets;
    Fields want;
  };
  // Value lengths run from 0 to 39, so empty values are covered too. Entry 7 is erased and its
  // replacement appended, because a replaced header moves to the end of the list.
  Fields many, manyWant;
  for (int i = 0; i < 300; ++i) {
    many.emplace_back("X-H" + std::to_string(i), std::string(i % 40, 'a' + i % 26));
  }
  manyWant = many;
  manyWant.erase(manyWant.begin() + 7);
  manyWant.emplace_back("x-h7", "again");
  const std::string big(10000, 'b');
  const Case cases[] = {
      {"new header", {{"A", "1"}}, {{"B", "2"}}, {{"A", "1"}, {"B", "2"}}},
      {"replaced in another case",
       {{"X-Trace", "a"}, {"C", "3"}},
       {{"x-TRACE", "z"}},
       {{"C", "3"}, {"x-TRACE", "z"}}},
      {"repeated names all go",
       {{"V", "1"}, {"A", "x"}, {"v", "2"}, {"V", "3"}},
       {{"V", "9"}},
       {{"A", "x"}, {"V", "9"}}},
      {"set twice", {}, {{"K", "1"}, {"k", "2"}}, {{"k", "2"}}},
      {"empty value", {{"E", "full"}}, {{"E", ""}, {"F", ""}}, {{"E", ""}, {"F", ""}}},
      {"value larger than a block", {{"A", "1"}}, {{"Big", big}}, {{"A", "1"}, {"Big", big}}},
      {"many headers", {}, many, many},
      {"many received, one replaced", many, {{"x-h7", "again"}}, manyWant},
  };
  Request reused;  // as a connection's request: reset between requests
  for (const Case& c : cases) {
    std::vector<HeaderField> fields;
    for (const auto& [n, v] : c.received) fields.push_back({n, v});
    // A null pointer selects a new request. Each case thus runs once without earlier state and
    // once on storage that previous cases have used.
    for (Request* r : {static_cast<Request*>(nullptr), &reused}) {
      Request fresh;
      Request& req = r == nullptr ? fresh : *r;
      req.Reset();
      req.headers = fields;
      for (const auto& [n, v] : c.sets) req.SetHeader(n, v);
      // A move keeps every view.
      Request moved = std::move(req);
      Fields got;
      for (const HeaderField& h : moved.headers) got.emplace_back(h.name, h.value);
      EXPECT_EQ(got, c.want) << c.name << (r == nullptr ? " (fresh)" : " (reused)");
      for (const auto& [n, v] : c.want) {
        EXPECT_EQ(moved.Header(n), v) << c.name << " " << n;
      }
      // The connection's fields are left alone.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(fields[i].value, c.received[i].second) << c.name;
      }
      // Moved back so that the next case meets a request with a history; otherwise reused would
      // stay in its moved-from state.
      if (r != nullptr) reused = std::move(moved);
    }
  }
  // Stored texts, short and long, stay with the request.
  Request r;
  std::string_view shortText = r.Store("short");
  // The argument is a temporary that dies with this statement, so the later check holds only if
  // the request keeps the text itself. The 3000-byte header set next must not disturb either view.
  std::string_view longText = r.Store(std::string(5000, 'L'));
  r.SetHeader("X", std::string(3000, 'x'));
  EXPECT_EQ(shortText, "short");
  EXPECT_EQ(longText, std::string(5000, 'L'));
  EXPECT_EQ(r.Store(""), "");
}

// A connection's request, reset between requests, keeps its header storage: after the first
// request, the identity headers a middleware sets (long values included) take no allocation.
TEST(Request, AReusedRequestSetsHeadersWithoutAllocating) {
  std::vector<std::pair<std::string, std::string>> received;
  for (int i = 0; i < 16; ++i) received.emplace_back("X-Received-" + std::to_string(i), "value");
  std::vector<HeaderField> fields;
  for (const auto& [n, v] : received) fields.push_back({n, v});
  // Six names are new and X-Received-3 replaces a received one. The 36-character values are too
  // long for the usual small-string buffer, so copying one into a new string would show in the
  // count.
  const std::pair<const char*, std::string> sets[] = {
      {"X-Trace-ID", std::string(36, 't')},
      {"X-Tag-VersionUrn", "urn:zd:cn:businessid:tenant12345678:function:0-svc-fn:$latest"},
      {"X-Log-Type", "None"},
      {"X-Future-ID", std::string(36, 'f')},
      {"X-Instance-CPU", "500"},
      {"X-Instance-Memory", "500"},
      {"X-Received-3", "replaced"},
  };
  namespace memory = test::support::memory;
  Request r;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> values;  // the callers' strings, made before the count
    for (const auto& [n, v] : sets) values.push_back(v);
    const auto before = memory::ThreadAllocations();
    r.Reset();
    r.headers = fields;
    // The strings are moved in, which keeps the caller's copying out of the measured span. The
    // values are checked against sets afterwards, since these strings have been given away.
    for (std::size_t i = 0; i < values.size(); ++i)
      r.SetHeader(sets[i].first, std::move(values[i]));
    const auto made = memory::ThreadAllocations() - before;
    // Round 0 may allocate while the storage grows; the later rounds must manage with what it left
    // behind.
    if (round > 0) EXPECT_EQ(made, 0u) << "round " << round;
    ASSERT_EQ(r.headers.size(), 16u + 6u);
    for (const auto& [n, v] : sets) EXPECT_EQ(r.Header(n), v) << n;
  }
}

TEST(Responder, SendsOnceAnswers500WhenDroppedAndInterceptsSeeTheFinalReply) {
  // Declared outside the blocks because Responders also append to it from their destructors, which
  // run as each block ends.
  std::vector<int> sent;
  {
    Responder r([&](Response&& resp) { sent.push_back(resp.status); });
    Response ok;
    ok.status = 204;
    r.Send(std::move(ok));
    r.Send(Response{});  // ignored
    EXPECT_TRUE(r.Sent());
  }
  {
    Responder dropped([&](Response&& resp) { sent.push_back(resp.status); });
  }
  {
    Responder inner([&](Response&& resp) { sent.push_back(resp.status); });
    // Intercept consumes inner, so only outer still owes an answer. The interceptor runs before
    // the function: it records -201, changes the status, and the function then sees 299.
    Responder outer = std::move(inner).Intercept([&](Response& resp) {
      sent.push_back(-resp.status);
      resp.status = 299;
    });
    outer.Reply().status = 201;
    outer.Send();
  }
  {
    Responder moved([&](Response&& resp) { sent.push_back(resp.status); });
    // The added 1000 shows which function answered: the overwritten target gives 1500, and the
    // reply sent through the moved one gives 200.
    Responder target([&](Response&& resp) { sent.push_back(1000 + resp.status); });
    target = std::move(moved);  // the overwritten one answers 500
    target.Send(Response{});
  }
  EXPECT_EQ(sent, (std::vector<int>{204, 500, -201, 299, 1500, 200}));
}

TEST(HeaderText, CanonicalKeysAndTokens) {
  // Letters at the start and after a hyphen become upper case and the others lower case. A space
  // is not valid in a header name, so "a b" is returned unchanged.
  const std::pair<const char*, const char*> keys[] = {
      {"content-type", "Content-Type"},
      {"X-TENANT-ID", "X-Tenant-Id"},
      {"x", "X"},
      {"www-authenticate", "Www-Authenticate"},
      {"a b", "a b"},
      {"", ""},
      {"-x-", "-X-"},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  EXPECT_TRUE(HeaderHasToken("Upgrade, HTTP2-Settings", "http2-settings"));
  EXPECT_TRUE(HeaderHasToken(" close ", "close"));
  EXPECT_FALSE(HeaderHasToken("closed", "close"));
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(999), "");
}

TEST(HeaderText, DetectContentTypeAsGoDoes) {
  // The sv suffix keeps bytes after a NUL, where a plain literal would end. The MP4 literal is
  // split because the 'f' of "ftyp" would otherwise be read as another hex digit of \x18.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"ok", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x00\x01\x02"sv, "application/octet-stream"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"sv,
       "video/mp4"},
      {"\x00\x61\x73\x6D\x01"sv, "application/wasm"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(DetectContentType(body), want) << body;
}

// A Responder that answers through a function gathers a streamed reply into one answer: the
// pieces in order at End, a 500 at Abort (or when the stream is dropped unended).
TEST(Responder, StreamedReplyThroughAFunctionIsGathered) {
  for (bool abort : {false, true}) {
    std::mutex mu;
    std::optional<Response> got;
    Responder r([&](Response&& resp) {
      std::lock_guard lock(mu);
      got = std::move(resp);
    });
    Response head;
    head.status = 201;
    ReplyStream stream = r.Stream(std::move(head), 16);
    // Opening the stream already counts as sending, before any piece is written.
    EXPECT_TRUE(r.Sent());
    std::thread writer([&] {
      // A failed ASSERT here leaves only the lambda, so the stream would then be neither ended nor
      // aborted by the writer.
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(stream.Write(std::to_string(i) + ";"));
      if (abort) {
        stream.Abort();
      } else {
        stream.End();
      }
    });
    writer.join();
    // Taken only after the join, since the reply function locks the same mutex on whichever thread
    // delivers the answer. It is released before stream and r are destroyed, as they were declared
    // earlier.
    std::lock_guard lock(mu);
    ASSERT_TRUE(got);
    std::string want;
    for (int i = 0; i < 100; ++i) want += std::to_string(i) + ";";
    // An abort discards both the 201 head and the pieces already gathered, leaving a 500 with an
    // empty body.
    EXPECT_EQ(got->status, abort ? 500 : 201);
    EXPECT_EQ(got->body, abort ? "" : want);
    EXPECT_TRUE(stream.Ended());
  }
}

}  // namespace
}  // namespace taskweave::common::httpserver
