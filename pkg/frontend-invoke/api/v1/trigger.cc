/*
 * Serves HTTP trigger requests by forwarding them to a function and turning its JSON reply into an
 * HTTP response. Prelude checks the request, finds the trigger, verifies authorization and
 * rewrites the request; when something is wrong, it answers by itself and returns no URN. The
 * invocation then fills the response, and Conclude converts that in place, using
 * ConvertFunctionReply for anything but a 500. Handle does this in one blocking call, while
 * HandleRoute runs Conclude from a completion. Both share a Call, which holds the response, the
 * trace ID and the log record that is filled step by step.
 */
#include "pkg/frontend-invoke/api/v1/trigger.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/grace.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"
#include "pkg/frontend-invoke/log/interfacelog.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::frontend_invoke::api::v1 {

namespace httpserver = common::httpserver;
namespace jsoncodec = common::jsoncodec;
using common::logger::GetLogger;

namespace {

// A size equal to one of these limits still passes, because the checks use greater-than.
constexpr std::size_t kMaxURL = 2048;
constexpr std::size_t kMaxHeaderBlock = 2048;
constexpr std::size_t kMaxStateKey = 128;
constexpr std::string_view kInternalError = "internal system error";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// One request's state (the request itself is read only before the invocation).
struct Call {
  // Only a reference, so the reply has to outlive this object.
  httpserver::Response& rsp;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string traceID;
  std::string url;  // without the query: it may carry tokens
  // Turned on once the trace ID is known. Before that, Refuse sends plain text only, without trace
  // headers or a log line.
  bool logging = false;
  log::TriggerInterfaceLogger rec;

  // Writes the record as filled so far, changing only the outcome and the elapsed time. A request
  // that is forwarded therefore writes two lines: one before the invocation and one at the end.
  void Line(std::string_view outcome) {
    rec.RetCodeMsg = std::string(outcome);
    rec.CostTime = common::gofmt::FormatDuration(std::chrono::steady_clock::now() - start);
    log::TriggerInterLogWrite(rec);
  }
  void TraceHeaders() {
    rsp.SetHeader("x-request-id", traceID);
    rsp.SetHeader("x-trace-id", traceID);
  }
  // A refusal as plain text; once the record exists, with the trace headers and a log line.
  void Refuse(int status, std::string_view message) {
    GetLogger().Errorf("%s, triggerURL:%s", message, url);
    // Also reached after the invocation, when the response may hold headers from the frontend;
    // they are dropped here.
    rsp.Clear();
    rsp.status = status;
    rsp.SetHeader("Content-Type", std::string(kPlainText));
    rsp.body = std::string(message);
    if (!logging) return;
    TraceHeaders();
    Line(message);
  }
  // A reply of the function that could not be used: rsp keeps what was taken from it.
  void Unusable(std::string_view message) {
    GetLogger().Errorf("receive error response from frontend, triggerURL:%s", url);
    // Writes no interface log line, so callers add their own with Line.
    rsp.status = 500;
    rsp.body = std::string(message);
    TraceHeaders();
  }
};

// Go's default text of a point in time with its monotonic reading.
std::string StartTimeText(std::chrono::system_clock::time_point t) {
  // Set on the first call, so the reading counts from the first request that gets here.
  static const auto processStart = std::chrono::steady_clock::now();
  std::string s = common::gofmt::FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST", false);
  const double mono =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count();
  char buf[48];
  // Always nine decimals: 1.5 seconds gives " m=+1.500000000".
  std::snprintf(buf, sizeof buf, " m=+%.9f", mono);
  return s + buf;
}

// Compares ASCII ranges, so the locale plays no part. Empty text passes; the caller rules that out
// beforehand.
bool AlphaNumeric(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Accepts the characters that HTTP allows in a header name.
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool HeaderNameOK(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!TokenChar(c)) return false;
  return true;
}

// The length 3 is needed because the literal contains a NUL, which would otherwise end it. Line
// breaks matter because they would end the header early.
bool HeaderValueOK(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Headers that belong to the framing of the reply, not to the function.
bool FramingHeader(std::string_view n) {
  // The body sent is the converted one, so a length or coding given by the function might not
  // match it.
  return httpserver::EqualFold(n, "Content-Length") ||
         httpserver::EqualFold(n, "Transfer-Encoding") || httpserver::EqualFold(n, "Connection");
}

// A JSON value's text without its quotes for a string (escapes as written), else as written.
std::string_view RawValue(jsoncodec::Reader& r) {
  // The kind has to be looked up first, because Raw moves past the value.
  const bool str = r.Peek() == jsoncodec::Reader::Kind::kString;
  std::string_view raw = r.Raw();
  // Only the outer quotes go: "x\ny" gives x, backslash, n, y, with no line break. The object
  // {"a":1} is returned unchanged.
  if (str && raw.size() >= 2) return raw.substr(1, raw.size() - 2);
  return raw;
}

// The whole text has to be a decimal number: "-5" is accepted, while "", "+5", "1.5", "12x" and
// values beyond 64 bits are not. After a failure out may already have changed, as with "12x", so
// callers must not use it.
bool ParseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Fills the log record from the colon-separated URN. Fewer than seven parts are only logged, and
// the request goes on with these fields empty.
void FillFunction(log::TriggerInterfaceLogger& rec, const httptrigger::TriggerInfo& t) {
  auto parts = common::utils::SplitView(t.FuncID, ":");
  if (parts.size() < 7) {
    GetLogger().Errorf("functionURN is invalid!!! please check it, URN:%s, triggerURL:%s", t.FuncID,
                       t.TriggerURL);
    return;
  }
  rec.Region = std::string(parts[1]);
  rec.BusinessID = std::string(parts[2]);
  rec.FunctionName = std::string(parts[5]);
  int64_t n = 0;
  // The seventh part is a version when it is "$latest" or a number, such as "3"; anything else,
  // such as "prod", is an alias.
  if (parts[6] == "$latest" || ParseInt(parts[6], n)) {
    rec.Version = std::string(parts[6]);
  } else {
    rec.Alias = std::string(parts[6]);
  }
}

}  // namespace

// Works in two passes. The first records where each known member's value starts, and the second
// reads the values in a fixed order, whatever their order in the reply. Only statusCode is
// required. After a failure rsp keeps what was set up to that point.
Status ConvertFunctionReply(std::string_view reply, httpserver::Response& rsp) {
  // The error text is the entire reply, so Conclude sends the function's own text back as the
  // body.
  const Error unusable{std::string(reply)};
  if (!jsoncodec::detail::CheckDocument(reply)) return Fail(unusable);
  jsoncodec::Reader r(reply);
  if (r.Peek() != jsoncodec::Reader::Kind::kObject) return Fail(unusable);
  // The first occurrence of each member, as offsets into the reply.
  struct Member {
    bool seen = false;
    std::size_t at = 0;
  } statusCode, contentType, headers, body;
  r.BeginObject();
  std::string_view key;
  while (r.NextKey(key)) {
    // Names are compared exactly, so "StatusCode" is passed over like any unknown member.
    Member* m = key == "statusCode"    ? &statusCode
                : key == "contentType" ? &contentType
                : key == "headers"     ? &headers
                : key == "body"        ? &body
                                       : nullptr;
    if (m != nullptr && !m->seen) {
      m->seen = true;
      // Taken between the key and Skip, when the reader stands at the value.
      m->at = r.Position();
    }
    r.Skip();
  }
  auto at = [&](const Member& m) { return jsoncodec::Reader(reply.substr(m.at)); };

  if (!statusCode.seen) return Fail(unusable);
  int64_t status = 0;
  {
    auto v = at(statusCode);
    auto kind = v.Peek();
    if (kind == jsoncodec::Reader::Kind::kNumber) {
      if (!ParseInt(v.Number(), status)) return Fail(unusable);
    } else if (kind == jsoncodec::Reader::Kind::kString) {
      // The status may also be a string, so 200 and "200" are equal; 200.5 and "ok" make the reply
      // unusable.
      if (!ParseInt(v.String(), status)) return Fail(unusable);
    } else {
      return Fail(unusable);
    }
  }
  // A status outside 200-599 cannot be sent as this request's final answer.
  if (status < 200 || status > 599) return Fail(unusable);
  rsp.status = static_cast<int>(status);

  if (contentType.seen) {
    auto v = at(contentType);
    if (v.Peek() != jsoncodec::Reader::Kind::kString) return Fail(unusable);
    rsp.SetHeader("Content-Type", std::string(v.String()));
  }
  if (headers.seen) {
    auto v = at(headers);
    auto kind = v.Peek();
    if (kind == jsoncodec::Reader::Kind::kObject) {
      v.BeginObject();
      std::string_view name;
      while (v.NextKey(name)) {
        const std::string n(name);
        // A value that is not a string is sent as its JSON text: {"X-N":5} gives the header value
        // 5.
        const std::string value(RawValue(v));
        // One bad header rejects the whole reply. This comes before the framing test, so a bad
        // value fails even under a name that would be dropped.
        if (!HeaderNameOK(n) || !HeaderValueOK(value)) return Fail(unusable);
        if (FramingHeader(n)) continue;
        rsp.SetHeader(n, value);
      }
    } else if (kind != jsoncodec::Reader::Kind::kNull) {
      return Fail(unusable);
    }
  }
  if (body.seen) {
    auto v = at(body);
    // Any kind of value is accepted; an object is sent as its JSON text, and null as the word
    // null.
    rsp.body = std::string(RawValue(v));
  }
  return Ok();
}

namespace {

// Handle's steps before the invocation: the checks, the trigger, and the request rewritten for
// the frontend. The function's URN when the request goes on; none when it has been answered.
std::optional<std::string> Prelude(Call& call, httpserver::Request& req) {
  httpserver::Response& rsp = call.rsp;
  // Taken before any check, so the logged start time is that of the arrival.
  const auto arrival = std::chrono::system_clock::now();
  call.url =
      std::string(req.tls ? "https://" : "http://") + std::string(req.host) + std::string(req.path);
  auto refuse = [&](int status, std::string_view message) -> std::optional<std::string> {
    call.Refuse(status, message);
    return std::nullopt;
  };

  if (frontend::GraceExitFlag()) return refuse(500, "exiting and reject request");
  call.traceID = httptrigger::GetTraceID(req);
  if (call.traceID.empty()) return refuse(500, "get traceID failed");
  // Copied now, because MakePostReqToFrontend rewrites the request further down and needs the
  // label as an argument.
  const std::string nodeLabel(req.Header("x-node-label").value_or(""));
  call.logging = true;
  call.rec.InterfaceName = "/service";
  call.rec.MethodName = std::string(req.method);
  call.rec.TraceID = call.traceID;
  call.rec.StartTime = StartTimeText(arrival);

  const std::size_t fullURL = (req.tls ? 8 : 7) + req.host.size() + req.target.size();
  if (fullURL > kMaxURL) return refuse(414, "request URL size exceeds 2KB");
  if (req.headerBytes > kMaxHeaderBlock) return refuse(400, "request header size exceeds 2KB");
  const int64_t maxBody = frontend::MaxBodyMiB(*frontend::ProcessInvokeDeps().config);
  // A true result means that the body is too large.
  if (util::CheckRequestBodySize(req.body, maxBody)) {
    return refuse(400, "body size exceeds " + std::to_string(maxBody) + "MB");
  }
  // A missing or empty key is allowed. Otherwise 128 characters pass and 129 are refused.
  if (auto key = req.Header("x-state-key"); key && !key->empty()) {
    if (key->size() > kMaxStateKey) return refuse(400, "state key size exceeds 128");
    if (!AlphaNumeric(*key))
      return refuse(400, "state value is invalid and requests to contain num letter or mix");
  }
  const std::string appID(req.Param("appID"));
  const std::string resourceID(req.Param("resourceID"));
  if (appID.empty() || resourceID.empty()) return refuse(400, "url is invalid");
  call.rec.AppID = appID;
  call.rec.ResourceID = resourceID;

  // The lookup uses the converted ID, while the log record and the event get the ID as it came in
  // the URL.
  auto trigger = frontend::ProcessInvokeDeps().triggers->GetTriggerInfo(
      req.method, appID, httptrigger::LowerResourceID(resourceID));
  if (!trigger) return refuse(404, "trigger not found");
  // Done before the authorization check, so the log line of a 401 can name the function too.
  FillFunction(call.rec, *trigger);
  httptrigger::AuthOptions auth;
  auth.windowMinutes = frontend::ProcessInvokeDeps().config->UsrReqAuthTimeout;
  // Has to see the request as the client sent it, so it comes before the rewrite below.
  if (Status st = httptrigger::CheckAuth(req, *trigger, auth); !st)
    return refuse(401, st.error().Text());
  call.Line("start to post frontend");

  // The event is built from the original request, and only then is that request turned into the
  // one for the frontend. The other way round, the client's data would no longer be there to read.
  auto event = httptrigger::MakeReqForRuntimeEvent(req, resourceID);
  if (!event) {
    GetLogger().Errorf("runtime request invalid, triggerURL:%s", call.url);
    return refuse(500, kInternalError);
  }
  httptrigger::MakePostReqToFrontend(req, *event, call.traceID, nodeLabel);
  // The frontend's reply has to start from an empty response.
  rsp.Clear();
  return std::move(trigger->FuncID);
}

// Handle's steps after the invocation, over the frontend's reply in call.rsp.
void Conclude(Call& call) {
  httpserver::Response& rsp = call.rsp;
  // Even a function without output answers with a JSON object, so an empty body means there is
  // nothing to convert.
  if (rsp.body.empty()) {
    GetLogger().Errorf("response from frontend is empty, triggerURL:%s", call.url);
    return call.Refuse(500, kInternalError);
  }
  if (rsp.status == 500) {
    // The frontend's own failure {"code","message"}.
    int64_t code = 0;
    std::string message;
    // Missing members leave code 0 and an empty message. A member of another type is skipped, so
    // {"code":"x"} is accepted with code 0, while {"code":1.5} is a number that fails to parse and
    // makes the reply invalid.
    Status decoded = [&]() -> Status {
      if (auto st = jsoncodec::detail::CheckDocument(rsp.body); !st) return st;
      jsoncodec::Reader r(rsp.body);
      if (r.Peek() != jsoncodec::Reader::Kind::kObject)
        return Fail("json: cannot unmarshal into Go value of type BadResponse");
      r.BeginObject();
      std::string_view key;
      while (r.NextKey(key)) {
        if (key == "code" && r.Peek() == jsoncodec::Reader::Kind::kNumber) {
          if (!ParseInt(r.Number(), code))
            return Fail("json: cannot unmarshal number into Go struct field BadResponse.code");
        } else if (key == "message" && r.Peek() == jsoncodec::Reader::Kind::kString) {
          message = std::string(r.String());
        } else {
          r.Skip();
        }
      }
      return Ok();
    }();
    if (!decoded) {
      call.Line("response from frontend is invalid");
      return call.Unusable(decoded.error().Text());
    }
    // The message was copied out above, so the body it came from can be dropped now.
    rsp.Clear();
    rsp.SetHeader("Content-Type", std::string(kPlainText));
    // Messages of codes above 9999 are not shown to the client: code 4002 sends its own message,
    // and 161900 sends the general text.
    call.Unusable(code > 9999 ? std::string(kInternalError) : message);
    // The line says OK because the frontend's failure was understood and passed on, although the
    // status sent is 500.
    return call.Line("OK");
  }

  // Moved out first, because the conversion reads this text while it writes to rsp.
  std::string reply = std::move(rsp.body);
  rsp.Clear();
  call.TraceHeaders();
  if (Status st = ConvertFunctionReply(reply, rsp); !st) {
    call.Line("response from frontend is invalid");
    return call.Unusable(st.error().Text());
  }
  call.Line("OK");
}

}  // namespace

void Handle(httpserver::Request& req, httpserver::Response& rsp) {
  const bool joined = frontend::JoinHandler();
  // Makes sure that LeaveHandler runs on each way out of the function, with the value that
  // JoinHandler returned.
  struct Leave {
    bool joined;
    ~Leave() { frontend::LeaveHandler(joined); }
  } leave{joined};
  Call call{rsp, std::chrono::steady_clock::now(), {}, {}, false, {}};
  auto urn = Prelude(call, req);
  if (!urn) return;
  // The reply has to be complete in rsp when this returns, because Conclude reads it right away.
  frontend::DirectInvoke(req, rsp, *urn);
  Conclude(call);
}

// The asynchronous counterpart of Handle. A scope guard would leave too early here, since the
// reply may arrive after this function has returned; so LeaveHandler is called by hand, once on
// the refused path and once after Conclude on the other.
void HandleRoute(httpserver::Request& req, httpserver::Responder responder) {
  const bool joined = frontend::JoinHandler();
  // Shared with the completion below, which keeps the Call alive until the reply has been
  // converted.
  auto call = std::make_shared<Call>(
      Call{responder.Reply(), std::chrono::steady_clock::now(), {}, {}, false, {}});
  auto urn = Prelude(*call, req);
  if (!urn) {
    frontend::LeaveHandler(joined);
    // Prelude has already filled in the refusal, so it only has to be sent.
    return responder.Send();
  }
  // The frontend's reply is converted in place just before it is sent.
  frontend::DirectInvokeRoute(req, *urn,
                              std::move(responder).Intercept([call, joined](httpserver::Response&) {
                                Conclude(*call);
                                frontend::LeaveHandler(joined);
                              }));
}

}  // namespace taskweave::frontend_invoke::api::v1
