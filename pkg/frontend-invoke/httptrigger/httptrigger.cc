/*
 * Keeps a live table of HTTP triggers and turns a request that hits one into an invocation of its
 * function. Watch events go into two sharded maps: one leads from trigger id to route key, the
 * other from route key to the shared record, and the first lets a move or a delete find the route
 * to take down. On the request side, lookup, signature check, event building and rewriting are
 * separate calls. The rewrite has to come last, because it wipes the headers and query that the
 * signature check and the event read.
 */
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/timeutil/timeutil.h"
#include "pkg/common/utils/secret.h"
#include "pkg/common/utils/utf8.h"
#include "pkg/common/utils/utils.h"
#include "pkg/frontend-invoke/constant/config.h"

namespace taskweave::frontend_invoke::httptrigger {

namespace httpserver = common::httpserver;
using common::logger::GetLogger;

namespace {

constexpr std::size_t kTraceIDMax = 128;

std::vector<std::string_view> SplitSlash(std::string_view s) {
  return common::utils::SplitView(s, "/");
}

// The trigger id of a key (its 14th part), or empty.
std::string TriggerIDOf(std::string_view key) {
  // The leading "/" yields an empty part 0, so in
  // "/zd/triggers/triggerType/HTTP/business/vqk/tenant/t1/function/hello/version/1/tr1" the type
  // is part 4 and the id "tr1" is part 13.
  auto parts = SplitSlash(key);
  return parts.size() == 14 ? std::string(parts[13]) : std::string();
}

// The app id of a trigger URL "<scheme>://<host>/service/<app id>/...".
std::string AppIDOf(std::string_view url) {
  const std::size_t at = url.find("://");
  if (at == std::string_view::npos) {
    GetLogger().Errorf("the URL is invalid, URL:%s", url);
    return {};
  }
  auto parts = SplitSlash(url.substr(at + 3));
  if (parts.size() <= 3) {
    GetLogger().Errorf("the URL path is invalid, URLPath:%s", url.substr(at + 3));
    return {};
  }
  return std::string(parts[2]);
}

// The record for logs: everything but the secret.
std::string Masked(const TriggerInfo& t) {
  // Works on a copy because the record itself must keep its sealed secret for CheckHMAC. An empty
  // secret stays empty, so the log still tells whether one was set.
  TriggerInfo copy = t;
  if (!copy.AppSecret.empty()) copy.AppSecret = "***";
  return common::jsoncodec::Marshal(copy);
}

// Works by block: where capitals and small letters lie in two runs a fixed offset is added (0xC4
// becomes 0xE4), and where they alternate the capital moves to its neighbour (0x100 becomes
// 0x101). 0xD7 is the multiplication sign and has no lower case. Unlisted code points come back
// unchanged, so lower-casing never expands one letter into several.
uint32_t LowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x137 && r % 2 == 0) return r + 1;
  if (r >= 0x139 && r <= 0x148 && r % 2 == 1) return r + 1;
  if (r >= 0x14A && r <= 0x177 && r % 2 == 0) return r + 1;
  if (r == 0x178) return 0xFF;
  if ((r == 0x179 || r == 0x17B || r == 0x17D)) return r + 1;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x460 && r <= 0x481 && r % 2 == 0) return r + 1;
  if (r >= 0x48A && r <= 0x4BF && r % 2 == 0) return r + 1;
  return r;
}

}  // namespace

std::string LowerResourceID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    auto [r, n] = common::utils::DecodeRune(id, i);
    // A negative rune marks bytes that don't decode; the raw byte is copied so that two different
    // malformed ids don't collapse into one replacement character.
    if (r < 0) {
      out.push_back(id[i]);
    } else {
      common::utils::AppendRune(out, LowerRune(static_cast<uint32_t>(r)));
    }
    i += n;
  }
  return out;
}

bool IsHTTPTrigger(std::string_view key) {
  auto parts = SplitSlash(key);
  if (parts.size() != 14) {
    GetLogger().Errorf("invalid HTTP trigger key: %s", key);
    return false;
  }
  if (parts[4] != "HTTP") {
    GetLogger().Errorf("invalid HTTP trigger type: %s", key);
    return false;
  }
  if (parts[13].empty()) {
    GetLogger().Errorf("HTTP trigger ID is empty");
    return false;
  }
  return true;
}

Status TriggerInfoMgr::ProcessTriggerEvent(const common::etcd3::Event& ev) {
  switch (ev.Type) {
    case common::etcd3::Event::PUT:
      return Put(ev);
    case common::etcd3::Event::DELETE:
      return Delete(ev);
    case common::etcd3::Event::ERROR:
      // Reported as handled: the maps are left alone, so triggers already filed keep serving.
      GetLogger().Warnf("etcd error event: %s", ev.Value);
      return Ok();
    default:
      GetLogger().Infof("unsupported event: %s", ev.Key);
      return Ok();
  }
}

// Parses and validates before touching either map, so a bad record fails without disturbing what
// an earlier PUT filed for the same id. The two maps are then updated one after the other, and no
// two shard locks are held at once, which rules out a deadlock between shards.
Status TriggerInfoMgr::Put(const common::etcd3::Event& ev) {
  const std::string id = TriggerIDOf(ev.Key);
  auto info = std::make_shared<TriggerInfo>();
  if (auto st = common::jsoncodec::UnmarshalInto(ev.Value, *info); !st) {
    GetLogger().Errorf("failed to unmarshal triggerInfo error: %s", st.error().Text());
    return st;
  }
  const std::string appID = AppIDOf(info->TriggerURL);
  if (appID.empty()) {
    GetLogger().Errorf("Invalid appID in URL, funcID:%s", info->FuncID);
    return Fail("invalid appID in URL");
  }
  // The app id keeps its case and the resource id is folded, so "Orders" under "app1" is filed as
  // "app1/orders". Lookups must pass the resource id folded the same way.
  const std::string routeKey = appID + "/" + LowerResourceID(info->ResourceID);
  std::optional<std::string> previous;
  {
    auto& s = triggerInfoKeyMap_[Hash{}(id) % kShards];
    std::unique_lock lock(s.mu);
    auto [it, fresh] = s.map.try_emplace(id, routeKey);
    if (!fresh) {
      // Remembered only when the route really changed; otherwise the cleanup at the end would
      // erase the record that was just filed.
      if (it->second != routeKey) previous = it->second;
      it->second = routeKey;
    }
  }
  // Has to run before the record is moved into the map below, since it still dereferences info.
  GetLogger().Infof("put key %s value %s into map", routeKey, Masked(*info));
  {
    auto& s = triggerInfoMap_[Hash{}(routeKey) % kShards];
    std::unique_lock lock(s.mu);
    // Replaces whatever is filed at this route, even another trigger's record, so the last PUT
    // wins. Readers holding the replaced record keep it alive through their own pointer.
    s.map[routeKey] = Filed{id, std::move(info)};
  }
  // A trigger that moved to another route is no longer reachable under the old one (unless
  // another trigger has been filed there since).
  if (previous) {
    // The old route goes after the new one is in place, so during a move a reader may find the
    // trigger under both routes but not under neither.
    auto& s = triggerInfoMap_[Hash{}(*previous) % kShards];
    std::unique_lock lock(s.mu);
    auto it = s.map.find(*previous);
    if (it != s.map.end() && it->second.id == id) s.map.erase(it);
  }
  return Ok();
}

// The event's value isn't used: the route comes from the id map, which is why an id that was never
// filed is an error.
Status TriggerInfoMgr::Delete(const common::etcd3::Event& ev) {
  const std::string id = TriggerIDOf(ev.Key);
  std::string routeKey;
  {
    auto& s = triggerInfoKeyMap_[Hash{}(id) % kShards];
    std::unique_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) {
      GetLogger().Errorf("triggerID %s doesn't exist in map", id);
      return Fail("triggerID doesn't exist when deleting");
    }
    routeKey = std::move(it->second);
    s.map.erase(it);
  }
  auto& s = triggerInfoMap_[Hash{}(routeKey) % kShards];
  std::unique_lock lock(s.mu);
  // The id is compared because another trigger may have taken over this route since; its record
  // must survive the delete.
  if (auto it = s.map.find(routeKey); it != s.map.end() && it->second.id == id) s.map.erase(it);
  GetLogger().Infof("delete key %s in map", routeKey);
  return Ok();
}

// Returns a shared pointer copied under the shared lock, so the record stays valid after a
// concurrent PUT or DELETE drops it from the map. The transparent hash lets a string_view be
// looked up without building a string.
TriggerPtr TriggerInfoMgr::Find(std::string_view routeKey) const {
  const auto& s = triggerInfoMap_[Hash{}(routeKey) % kShards];
  std::shared_lock lock(s.mu);
  auto it = s.map.find(routeKey);
  return it == s.map.end() ? nullptr : it->second.info;
}

TriggerPtr TriggerInfoMgr::GetTriggerInfo(std::string_view method, std::string_view appID,
                                          std::string_view resourceID) const {
  std::string key;
  key.reserve(appID.size() + 1 + resourceID.size());
  key.append(appID).append("/").append(resourceID);
  auto names = [method](const TriggerInfo& t) {
    // A substring test: "GET/POST" names both "GET" and "POST". The empty method is ruled out
    // first because find would report it in every string.
    return !method.empty() && t.HTTPMethod.find(method) != std::string::npos;
  };
  // An exact route settles the lookup even when its method doesn't match; shorter prefixes are not
  // tried then.
  if (auto t = Find(key)) return names(*t) ? t : nullptr;
  // Longest prefix at a "/" boundary, down to "<app id>/<first segment>".
  const std::size_t floor = appID.size() + 1;
  // For "app1/a/b/c" this tries "app1/a/b" and then "app1/a". The slash after the app id sits at 4
  // and floor is 5, so the loop ends before "app1" alone; a slash at floor itself would leave the
  // empty resource "app1/" and is skipped too.
  for (std::size_t end = key.rfind('/'); end != std::string::npos && end > floor;
       end = key.rfind('/', end - 1)) {
    if (auto t = Find(std::string_view(key).substr(0, end))) {
      if (names(*t)) return t;
      break;  // the longest filed prefix decides
    }
  }
  GetLogger().Infof("key %s doesn't exist", key);
  return nullptr;
}

std::size_t TriggerInfoMgr::Size() const {
  std::size_t n = 0;
  for (const auto& s : triggerInfoMap_) {
    // Shards are locked one at a time, so under concurrent writes the sum need not match a single
    // moment. It counts routes, not trigger ids.
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

TriggerInfoMgr& GetTriggerInfoMgr() {
  // Allocated once and never deleted, so threads still running at process exit don't meet a
  // destroyed registry.
  static TriggerInfoMgr* mgr = new TriggerInfoMgr();
  return *mgr;
}

Status ProcessTriggerEvent(const common::etcd3::Event& event) {
  return GetTriggerInfoMgr().ProcessTriggerEvent(event);
}

TriggerPtr GetTriggerInfo(std::string_view method, std::string_view appID,
                          std::string_view resourceID) {
  return GetTriggerInfoMgr().GetTriggerInfo(method, appID, resourceID);
}

namespace {

Status AuthFailure(std::string_view reason, const httpserver::Request& req) {
  GetLogger().Errorf("failed to authorize using hmacSha256 algorithm, err:%s, triggerURL:%s",
                     reason, req.path);
  return Fail(std::string(reason));
}

// Checks run from cheap to costly: header shape, app id and time window come first, and the secret
// is opened only for a request that passes them.
Status CheckHMAC(const httpserver::Request& req, const TriggerInfo& trigger,
                 const AuthOptions& options) {
  auto header = req.Header("Authorization");
  if (!header) return Fail("authorization header not exist");
  if (trigger.AuthAlgorithm != kHMACSHA256) return Fail("unsupported algorithm");
  const std::size_t blank = header->find(' ');
  if (blank == std::string_view::npos) return Fail("authorization header is invalid");
  if (header->substr(0, blank) != kHMACSHA256)
    return Fail("authorization algorithm mismatched with trigger's");
  std::string params;
  // Blanks are dropped everywhere, so "appid = app1 ," reads as "appid=app1,". The signed text
  // below uses these stripped parts, and clients must sign that form.
  for (char c : header->substr(blank + 1))
    if (c != ' ') params.push_back(c);
  auto parts = common::utils::SplitView(params, ",");
  if (parts.size() != 3) return Fail("hmacSha256 authorization param num is invalid");
  static constexpr std::string_view kKeys[] = {"appid", "timestamp", "signature"};
  std::string_view values[3];
  for (int i = 0; i < 3; ++i) {
    // Splits at the first "=", which leaves the "=" padding of a base64 signature inside the
    // value.
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos)
      return Fail("hmacSha256 authorization param format isn't key=value");
    if (parts[i].substr(0, eq) != kKeys[i])
      return Fail("key in the request authorization header is invalid");
    values[i] = parts[i].substr(eq + 1);
  }
  if (values[0] != trigger.AppID)
    return Fail("appid in the authorization header not same with trigger's appid");
  std::string_view ts = values[1];
  // from_chars doesn't accept a leading "+", so it is removed here.
  if (!ts.empty() && ts.front() == '+') ts.remove_prefix(1);
  int64_t stamp = 0;
  auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), stamp);
  if (ts.empty() || ec != std::errc() || end != ts.data() + ts.size())
    return Fail("value of timestamp in the request authorization header is invalid");
  const int64_t now = options.nowMs.value_or(common::timeutil::NowUnixMillisecond());
  const int64_t minutes =
      options.windowMinutes ? *options.windowMinutes : constant::GetConfig().UsrReqAuthTimeout;
  // 128-bit arithmetic, because an extreme timestamp or window could overflow 64 bits in the
  // product or the difference.
  const __int128 window = static_cast<__int128>(minutes) * 60000;
  // Both sides: a stamp from the future is as invalid as a stale one.
  __int128 skew = static_cast<__int128>(now) - stamp;
  if (skew < 0) skew = -skew;
  // Strictly less: with 5 minutes the window is 300000 ms, so a skew of 299999 passes and 300000
  // fails. A window of 0 refuses every request.
  if (!(skew < window)) return Fail("the request is timeout");

  // The order and the "&" separators are a contract with the signing client, and empty parts keep
  // their separator. Since the timestamp is signed as well, it can't be renewed without a new
  // signature.
  std::string toSign;
  toSign.reserve(req.method.size() + req.path.size() + req.query.size() + req.body.size() + 64);
  toSign.append(req.method).append("&");
  toSign.append(common::adminhttputil::NormalizePath(req.path)).append("&");
  toSign.append(req.query).append("&");
  toSign.append(req.body).append("&");
  toSign.append(parts[0]).append("&").append(parts[1]);

  const std::string workKey = options.workKey
                                  ? *options.workKey
                                  : common::crypto::GetWorkKey(common::crypto::kStoredValueWorkKey);
  auto opened = common::crypto::Decrypt(trigger.AppSecret, workKey);
  if (!opened) return Fail("appSecret decrypt failed");
  common::utils::SecretBuffer key(std::move(*opened));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac,
           &macLen) == nullptr)
    return Fail("create signature failed with hmacSha256");
  // The plaintext secret is needed for the one HMAC call, so it is cleared at once instead of
  // living through the comparison.
  key.Clear();
  // The header carries the signature inside double quotes, so they are part of the compared text:
  // 32 bytes give 44 base64 characters, 46 with the quotes.
  std::string expected = "\"";
  expected +=
      common::jsoncodec::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
  expected += '"';
  OPENSSL_cleanse(mac, sizeof mac);
  const std::string_view got = values[2];
  // The length test comes first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time doesn't depend on where the first difference lies.
  const bool same = got.size() == expected.size() &&
                    CRYPTO_memcmp(got.data(), expected.data(), expected.size()) == 0;
  common::utils::ClearByteMemory(expected);
  if (!same)
    return Fail("signature in the request header mismatched with it created by hmacSha256");
  return Ok();
}

}  // namespace

Status CheckAuth(const httpserver::Request& req, const TriggerInfo& trigger,
                 const AuthOptions& options) {
  if (!trigger.AuthFlag) return Ok();
  Status st = CheckHMAC(req, trigger, options);
  if (!st) return AuthFailure(st.error().Text(), req);
  return st;
}

std::string GetTraceID(const httpserver::Request& req) {
  // A header that is present but empty counts as missing.
  if (auto id = req.Header("x-request-id"); id && !id->empty())
    return std::string(id->substr(0, kTraceIDMax));
  return common::utils::TimeUUID();
}

namespace {

struct RunTimeEvent {
  std::string Path;
  std::string Method;
  // The raw query string, not a parsed map, despite its JSON name.
  std::string QueryString;
  std::string Body;
  std::map<std::string, std::string> Headers;
};
TW_JSON_RECORD(RunTimeEvent, Field("path", &RunTimeEvent::Path),
               Field("httpMethod", &RunTimeEvent::Method),
               Field("queryStringParameters", &RunTimeEvent::QueryString),
               Field("body", &RunTimeEvent::Body), Field("headers", &RunTimeEvent::Headers))

}  // namespace

std::optional<std::string> MakeReqForRuntimeEvent(const httpserver::Request& req,
                                                  std::string_view path) {
  RunTimeEvent ev;
  ev.Path = std::string(path);
  ev.Method = std::string(req.method);
  ev.QueryString = std::string(req.query);
  ev.Body = std::string(req.body);
  // Keys are canonicalized, so names that differ in case share one entry and the last value wins.
  for (const auto& h : req.headers)
    ev.Headers[httpserver::CanonicalHeaderKey(h.name)] = std::string(h.value);
  auto json = common::jsoncodec::TryMarshal(ev);
  if (!json) {
    GetLogger().Errorf("failed to marshal event");
    return std::nullopt;
  }
  return std::move(*json);
}

void MakePostReqToFrontend(httpserver::Request& req, std::string_view event,
                           std::string_view traceID, std::string_view nodeLabel) {
  // Everything still needed is copied before the headers are reset, as the arguments may also
  // point into the request being rewritten.
  std::string stateKey(req.Header("x-state-key").value_or(""));
  std::string priority(req.Header("priority").value_or(""));
  std::string label(nodeLabel);
  std::string body(event);
  std::string trace(traceID);
  // The new request: only the headers below.
  req.headers = {};
  req.query = {};
  // The target becomes the bare path, in step with the query cleared above.
  req.target = req.path;
  req.method = "POST";
  req.body = req.Store(std::move(body));
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("x-trace-id", std::move(trace));
  req.SetHeader("x-node-label", std::move(label));
  req.SetHeader("x-event-source-id", "accessservice");
  req.SetHeader("x-trigger-flag", "trigger");
  // Forwarded only when non-empty, whereas the node label above is set even when it is empty.
  if (!stateKey.empty()) req.SetHeader("x-state-key", std::move(stateKey));
  if (!priority.empty()) req.SetHeader("priority", std::move(priority));
}

}  // namespace taskweave::frontend_invoke::httptrigger
