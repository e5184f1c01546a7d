/*
 * Sends storage API calls over HTTP and turns replies into a Status. The bucket and key wrappers
 * check their arguments and enter doAction, which converts the input, filters headers, calls
 * doHTTP and parses a good reply into the output model. doHTTP owns the signing, the redirects and
 * the retry loop, and asks redirectAllowed before it follows a Location. Calls that bring an
 * already signed URL go through doHTTPWithSignedURL instead, which sends once and signs nothing.
 * The methods are const and read their settings from the shared conf; the state of a retry lives
 * in locals of doHTTP.
 */
#include "strix/pipeline.h"

#include <charconv>
#include <chrono>
#include <random>
#include <thread>

#include "strix/body.h"
#include "strix/client.h"
#include "strix/log.h"
#include "strix/model.h"
#include "strix/tables.h"
#include "strix/text.h"

namespace taskweave::strix {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a duration. The cast
// truncates: 1.9 ms is reported as 1.
std::int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A decimal length, or -1 when the text is not one.
std::int64_t ParseLength(std::string_view text) {
  std::int64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be consumed: "12" gives 12, while "12a" stops early and gives -1. Empty
  // text, a negative number and a value too large for 64 bits also give -1.
  if (ec != std::errc() || p != end || text.empty() || v < 0) return -1;
  return v;
}

// One generator per thread, so concurrent calls need no lock. The result is at least 0 and below
// 1.
double DefaultRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// The header map for the log: no Authorization, the security tokens masked.
HeaderMap HeadersForLog(const HeaderMap& headers) {
  HeaderMap out;
  for (const auto& [name, values] : headers) {
    // Compared in lower case so that no spelling of a secret header slips past the two tests
    // below.
    const std::string lower = ToLower(name);
    if (lower == "authorization") continue;
    if (lower == "x-amz-security-token" || lower == "x-strix-security-token") {
      out[name] = {"******"};
    } else {
      out[name] = values;
    }
  }
  return out;
}

int DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The reply as the error of the call; its body is read and closed.
Error ReplyError(HttpResponse& resp) { return ParseResponseToStrixError(resp).AsError(); }

}  // namespace

// Builds a filtered copy with trimmed names. Names on the allowed list or with a service prefix
// pass through; for the rest, meta decides between storing them as user metadata and dropping
// them. If two raw names end up as the same key, the one visited later replaces the values.
HeaderMap prepareHeaders(const HeaderMap& headers, bool meta, bool isStrix) {
  HeaderMap out;
  const auto& allowed = allowedRequestHeaderNames();
  for (const auto& [rawName, values] : headers) {
    const std::string_view name = TrimSpace(rawName);
    if (name.empty()) continue;
    const std::string lower = ToLower(name);
    if (allowed.count(lower) > 0 || HasPrefix(name, "x-amz-") || HasPrefix(name, "x-strix-")) {
      out[std::string(name)] = values;
    } else if (meta) {
      // With isStrix false, " Color " becomes "x-amz-meta-color". The metadata name is
      // lower-cased, unlike the names passed through above.
      out[(isStrix ? "x-strix-meta-" : "x-amz-meta-") + lower] = values;
    }
  }
  return out;
}

// Expects an XML reply and may be resent. A blank bucket is accepted only when conf->cname is set.
Status StrixClient::doActionWithBucket(std::string_view action, std::string_view method,
                                       std::string_view bucketName, ISerializable& input,
                                       IBaseModel* output, const extensionOptions& ext) const {
  if (!conf->cname && TrimSpace(bucketName).empty()) return Fail("Bucket is empty");
  return doAction(action, method, bucketName, "", input, output, true, true, ext);
}

// Same as doActionWithBucket except that xmlResult is false, which changes how the reply is parsed
// into output.
Status StrixClient::doActionWithBucketV2(std::string_view action, std::string_view method,
                                         std::string_view bucketName, ISerializable& input,
                                         IBaseModel* output, const extensionOptions& ext) const {
  if (!conf->cname && TrimSpace(bucketName).empty()) return Fail("Bucket is empty");
  return doAction(action, method, bucketName, "", input, output, false, true, ext);
}

// Here the caller decides repeatable; pass false when the body cannot be sent a second time, and
// doHTTP will then give up after one attempt. The key is trimmed only for the emptiness test and
// is passed on with its spaces.
Status StrixClient::_doActionWithBucketAndKey(std::string_view action, std::string_view method,
                                              std::string_view bucketName,
                                              std::string_view objectKey, ISerializable& input,
                                              IBaseModel* output, bool repeatable,
                                              const extensionOptions& ext) const {
  if (!conf->cname && TrimSpace(bucketName).empty()) return Fail("Bucket is empty");
  if (TrimSpace(objectKey).empty()) return Fail("Key is empty");
  return doAction(action, method, bucketName, objectKey, input, output, true, repeatable, ext);
}

Status StrixClient::doActionWithBucketAndKeyV2(std::string_view action, std::string_view method,
                                               std::string_view bucketName,
                                               std::string_view objectKey, ISerializable& input,
                                               IBaseModel* output,
                                               const extensionOptions& ext) const {
  if (!conf->cname && TrimSpace(bucketName).empty()) return Fail("Bucket is empty");
  if (TrimSpace(objectKey).empty()) return Fail("Key is empty");
  return doAction(action, method, bucketName, objectKey, input, output, false, true, ext);
}

// Runs one call from typed input to typed output. Failures of input.trans and an unknown method
// return before anything is sent; later ones are logged and returned as the Status. A null output
// means the reply is not parsed.
Status StrixClient::doAction(std::string_view action, std::string_view method,
                             std::string_view bucketName, std::string_view objectKey,
                             ISerializable& input, IBaseModel* output, bool xmlResult,
                             bool repeatable, const extensionOptions& ext) const {
  doLog(Level::kInfo, "Enter method %s...", action);
  const auto start = Clock::now();
  const bool isStrix = conf->IsStrix();
  auto parts = input.trans(isStrix);
  if (!parts) return Fail(std::move(parts).error());
  for (const std::any& option : ext) {
    if (const auto* setter = std::any_cast<extensionHeaders>(&option)) {
      if (*setter) {
        // A failing header option is only logged, and the call goes on with whatever headers are
        // set by then.
        if (Status st = (*setter)(parts->headers, isStrix); !st) {
          doLog(Level::kInfo, "set header with error: %v", st.error());
        }
      }
    } else {
      doLog(Level::kInfo, "Unsupported extensionOptions");
    }
  }
  bool meta = false;
  if (method == HTTP_PUT || method == HTTP_POST) {
    // Only PUT and POST turn unknown headers into metadata; for the other accepted methods
    // prepareHeaders drops them.
    meta = true;
  } else if (method != HTTP_GET && method != HTTP_HEAD && method != HTTP_DELETE &&
             method != HTTP_OPTIONS) {
    return Fail("Unexpect http method error");
  }
  HeaderMap headers = prepareHeaders(parts->headers, meta, isStrix);
  auto resp = doHTTP(method, bucketName, objectKey, parts->params, std::move(headers),
                     std::move(parts->data), repeatable);
  Status result;
  if (!resp) {
    doLog(Level::kWarn, "Do http request with error: %v", resp.error());
    result = Fail(std::move(resp).error());
  } else if (output != nullptr) {
    if (Status st = ParseResponseToBaseModel(*resp, *output, xmlResult); !st) {
      doLog(Level::kWarn, "Parse response to BaseModel with error: %v", st.error());
      result = std::move(st);
    }
  }
  doLog(Level::kDebug, "End method %s, strixclient cost %d ms", action, ElapsedMs(start));
  return result;
}

// Sends the request up to maxRetryCount + 1 times, plus one for each redirect followed. Transport
// errors and 5xx replies are retried, 3xx replies may be followed, and 304 and 4xx end the call at
// once. On success the caller receives the reply with its body unread. The headers are taken by
// value because signing and the loop modify them.
Result<HttpResponse> StrixClient::doHTTP(std::string_view methodIn, std::string_view bucketIn,
                                         std::string_view objectKey, const ParamMap& params,
                                         HeaderMap headers, BodyData data, bool repeatable) const {
  const std::string bucketName(TrimSpace(bucketIn));
  std::string method(methodIn);
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const config& c = *conf;

  // The body, prepared once; a retry rewinds it (or, for a file wrapper, reopens the file).
  std::shared_ptr<Reader> body;
  switch (data.kind) {
    case BodyData::Kind::kNone:
      break;
    case BodyData::Kind::kText:
      // The size must be read before the bytes are moved into the reader. A stream gets no length
      // here, so its length has to come from the caller's headers.
      headers["Content-Length"] = {std::to_string(data.bytes.size())};
      doLog(Level::kDebug, "Do http request with string: %s", data.bytes);
      body = std::make_shared<StringReader>(std::move(data.bytes));
      break;
    case BodyData::Kind::kBytes:
      headers["Content-Length"] = {std::to_string(data.bytes.size())};
      doLog(Level::kDebug, "Do http request with byte array");
      body = std::make_shared<BytesReader>(std::move(data.bytes));
      break;
    case BodyData::Kind::kStream:
      body = std::move(data.stream);
      break;
  }

  // Grows by one with each followed redirect, so redirects do not use up retries. With
  // maxRetryCount 3, a redirect on attempt 3 raises the limit to 4 and the loop continues.
  int limit = c.maxRetryCount;
  int redirects = 0;
  std::string redirectUrl;
  bool followUnsigned = false;
  // The length declared by the first attempt, kept for the later ones.
  std::int64_t declaredLength = -1;
  std::optional<HttpResponse> lastReply;
  std::optional<Error> lastError;

  for (int attempt = 0; attempt <= limit; ++attempt) {
    lastReply.reset();
    lastError.reset();
    // Build the request.
    std::string requestUrl;
    // There are three ways to the URL: sign the original address, sign for the redirect host, or
    // use the redirect address unsigned. Once set, redirectUrl stays, so a retry after a redirect
    // goes to the new address and not back to the first one.
    if (redirectUrl.empty()) {
      auto signedUrl = doAuth(method, bucketName, objectKey, params, headers, "");
      if (!signedUrl) return Fail(std::move(signedUrl).error());
      requestUrl = std::move(*signedUrl);
    } else if (!followUnsigned) {
      auto target = ParseUrl(redirectUrl);
      if (!target) return Fail(std::move(target).error());
      auto signedUrl = doAuth(method, bucketName, objectKey, params, headers, target->host);
      if (!signedUrl) return Fail(std::move(signedUrl).error());
      auto signedParsed = ParseUrl(*signedUrl);
      if (!signedParsed) return Fail(std::move(signedParsed).error());
      requestUrl = redirectUrl;
      // Signing may put its result in the query. It is added only when the Location has no query
      // of its own; otherwise the Location is used exactly as received.
      if (target->rawQuery.empty() && !signedParsed->rawQuery.empty()) {
        requestUrl += "?" + signedParsed->rawQuery;
      }
    } else {
      requestUrl = redirectUrl;
    }
    // The request gets a raw pointer, so body must stay alive until Do returns. Building a new
    // request per attempt also picks up a reader that was replaced by the retry step.
    auto req = HttpRequest::New(method, requestUrl, body.get());
    if (!req) return Fail(std::move(req).error());
    doLog(Level::kDebug, "Do request with url [%s] and method [%s]", requestUrl, method);
    if (LogEnabled(Level::kDebug)) {
      doLog(Level::kDebug, "Request headers: %v", HeadersForLog(headers));
    }

    // Copy the headers onto the request.
    if (auto it = headers.find("Host"); it != headers.end()) {
      // The host travels in its own field of the request, so the entry is taken out before the map
      // is copied.
      if (!it->second.empty()) req->host = it->second.front();
      headers.erase(it);
    }
    if (auto it = headers.find("Content-Length"); it != headers.end()) {
      declaredLength = it->second.empty() ? -1 : ParseLength(it->second.front());
      headers.erase(it);
    }
    // A negative value means no usable length was declared, and the request keeps the length it
    // was created with. Later attempts no longer find the header but still have this variable.
    if (declaredLength >= 0) req->contentLength = declaredLength;
    req->header = headers;
    // Set last and only on the request's copy, so it overrides a caller's User-Agent there and
    // leaves the map used for signing unchanged.
    req->header["User-Agent"] = {c.userAgent.empty() ? std::string(kDefaultUserAgent)
                                                     : c.userAgent};

    const auto sent = Clock::now();
    auto resp = httpClient->Do(*req);
    doLog(Level::kInfo, "Do http request cost %d ms", ElapsedMs(sent));
    std::string reason;
    if (!resp) {
      if (!repeatable) return Fail(std::move(resp).error());
      lastError = std::move(resp).error();
      reason = lastError->Text();
    } else {
      if (LogEnabled(Level::kDebug)) doLog(Level::kDebug, "Response headers: %v", resp->header);
      const int status = resp->statusCode;
      if (status < 300) return std::move(*resp);
      // These replies are final, and their body becomes the error. For a call that is not
      // repeatable, this covers every status from 300 up.
      if (!repeatable || (status >= 400 && status < 500) || status == 304) {
        return Fail(ReplyError(*resp));
      }
      if (status >= 500) {
        reason = resp->status;
      } else {
        const auto location = HeaderGet(resp->header, "Location");
        // With maxRedirectCount 2, two redirects are followed and the third 3xx reply is returned
        // as the error.
        if (!location || location->empty() || redirects >= c.maxRedirectCount) {
          return Fail(ReplyError(*resp));
        }
        auto target = ParseUrl(*location);
        if (!target || !redirectAllowed(*target, bucketName)) {
          doLog(Level::kWarn, "Refuse to redirect request to %s", *location);
          return Fail(ReplyError(*resp));
        }
        doLog(Level::kWarn, "Redirect request to %s", *location);
        redirectUrl.assign(*location);
        // Only a GET answered with 302 is followed without signing; other redirects are signed for
        // the new host. The flag is recomputed at each redirect, so a later 307 switches signing
        // back on.
        followUnsigned = status == 302 && method == HTTP_GET;
        ++limit;
        ++redirects;
        reason = resp->status;
      }
      // Kept beyond this branch because the last attempt still needs the body to build its error.
      lastReply = std::move(*resp);
    }

    if (attempt == limit) {
      doLog(Level::kError, "Failed to send request with reason:%v", reason);
      // A transport error leaves lastReply empty, so the loop is left and lastError is returned
      // below.
      if (lastReply) return Fail(ReplyError(*lastReply));
      break;
    }

    // Prepare the retry.
    if (lastReply) {
      // The reply is dropped before the next attempt, so its body is closed first; a failed close
      // is only logged.
      if (Status st = lastReply->body->Close(); !st) {
        doLog(Level::kWarn, "Failed to close resp body");
      }
      lastReply.reset();
    }
    // Each signing starts without the previous signature, and an unsigned redirect does not carry
    // the old one along.
    headers.erase("Authorization");
    doLog(Level::kWarn, "Failed to send request with reason:%v, will try again", reason);
    // The first matching cast wins, so a file wrapper is reopened and not sought. A null body
    // matches none of them and needs no preparation. If reopening or seeking fails, the call ends,
    // since the body could not be sent again from its start.
    if (auto* bytes = dynamic_cast<BytesReader*>(body.get())) {
      bytes->Seek(0);
    } else if (auto* fileWrapper = dynamic_cast<fileReaderWrapper*>(body.get())) {
      auto fresh = reopenFileReaderWrapper(*fileWrapper);
      if (!fresh) return Fail(std::move(fresh).error());
      body = std::move(*fresh);
    } else if (auto* wrapper = dynamic_cast<readerWrapper*>(body.get())) {
      if (Status st = wrapper->seek(); !st) return Fail(std::move(st).error());
    }
    const double r = c.retryRandom ? c.retryRandom() : DefaultRandom();
    // The random factor spreads out clients that failed together, and its range grows with each
    // attempt. With r = 0.5 the pause is 1 s after attempt 0 and 1.5 s after attempt 1. Followed
    // redirects wait as well.
    const auto pause = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(attempt + 2) * r * 1e9));
    // A configured retrySleep replaces the real sleep and receives the same pause.
    if (c.retrySleep) {
      c.retrySleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  if (lastError) return Fail(std::move(*lastError));
  return Fail("request failed");
}

// Keeps redirects on the configured endpoint: scheme and port must match, and the host must be the
// endpoint itself or the bucket name, a dot and the endpoint. Other subdomains are refused, and
// hosts are compared without regard to case.
bool StrixClient::redirectAllowed(const Url& target, std::string_view bucketName) const {
  const urlHolder& h = *conf->urlHolder;
  if (target.scheme != h.scheme) return false;
  const std::string port = target.Port();
  // An absent port counts as the default of the scheme, so an https target without one matches a
  // configured 443. A port that is not entirely a number, or does not fit an int, refuses the
  // target.
  int targetPort = DefaultPort(target.scheme);
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), targetPort);
    if (ec != std::errc() || p != port.data() + port.size()) return false;
  }
  if (targetPort != h.port) return false;
  const std::string host = ToLower(target.Hostname());
  const std::string own = ToLower(h.host);
  if (host == own) return true;
  return !bucketName.empty() && host == ToLower(bucketName) + "." + own;
}

// Sends a request whose signature the caller already holds, with no retry and no redirect handling
// of its own. It removes the host and length entries from the caller's header map, so that map is
// changed on return.
Status StrixClient::doHTTPWithSignedURL(std::string_view action, std::string_view method,
                                        std::string_view signedUrl,
                                        HeaderMap& actualSignedRequestHeaders,
                                        std::shared_ptr<Reader> data, IBaseModel* output,
                                        bool xmlResult) const {
  const auto start = Clock::now();
  auto req = HttpRequest::New(std::string(method), signedUrl, data.get());
  if (!req) return Fail(std::move(req).error());
  if (LogEnabled(Level::kInfo)) {
    // Mask the token and signature values for the log line.
    std::string shown(signedUrl);
    for (std::string_view name :
         {"x-amz-security-token=", "x-strix-security-token=", "Signature=", "X-Amz-Signature="}) {
      std::size_t pos = 0;
      // Works on a copy, so the URL sent is untouched: "Signature=abc&x=1" is logged as
      // "Signature=******&x=1". Continuing from begin, past the name, keeps the search from
      // finding the same match again. An empty value stays as it is.
      while ((pos = shown.find(name, pos)) != std::string::npos) {
        const std::size_t begin = pos + name.size();
        std::size_t end = shown.find('&', begin);
        if (end == std::string::npos) end = shown.size();
        if (end > begin) shown.replace(begin, end - begin, "******");
        pos = begin;
      }
    }
    doLog(Level::kInfo, "Do %s with signedUrl %s...", action, shown);
  }
  HeaderMap& h = actualSignedRequestHeaders;
  // Both spellings are tried; the first one found is used and the search stops.
  for (std::string_view name : {"Host", "host"}) {
    if (auto it = h.find(name); it != h.end()) {
      if (!it->second.empty()) req->host = it->second.front();
      h.erase(it);
      break;
    }
  }
  for (std::string_view name : {"Content-Length", "content-length"}) {
    if (auto it = h.find(name); it != h.end()) {
      req->contentLength = it->second.empty() ? -1 : ParseLength(it->second.front());
      h.erase(it);
      break;
    }
  }
  req->header = h;
  req->header["User-Agent"] = {conf->userAgent.empty() ? std::string(kDefaultUserAgent)
                                                       : conf->userAgent};
  const auto sent = Clock::now();
  auto resp = httpClient->Do(*req);
  doLog(Level::kInfo, "Do http request cost %d ms", ElapsedMs(sent));
  if (!resp) return Fail(std::move(resp).error());
  Status result;
  // Any status from 300 up, redirects included, becomes an error built from the reply.
  if (resp->statusCode < 300) {
    if (output != nullptr) {
      if (Status st = ParseResponseToBaseModel(*resp, *output, xmlResult); !st) {
        doLog(Level::kWarn, "Parse response to BaseModel with error: %v", st.error());
        result = std::move(st);
      }
    }
  } else {
    doLog(Level::kError, "Failed to send request with reason:%v", resp->status);
    result = Fail(ReplyError(*resp));
  }
  doLog(Level::kDebug, "End method %s, strixclient cost %d ms", action, ElapsedMs(start));
  return result;
}

}  // namespace taskweave::strix
