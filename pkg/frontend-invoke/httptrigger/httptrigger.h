// The frontend's HTTP triggers: the registry of the trigger records published under
// "/zd/triggers/triggerType/HTTP/business/" (route key "<app id>/<lower-cased resource id>"),
// the lookup of the trigger a request names, the HMAC-SHA256 check of signed requests, the
// trace id, the event handed to the function and the rewriting of a trigger request into an
// invocation request. One writer (the watch task), any number of readers: records are
// immutable and shared; the maps are sharded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::etcd3 {
struct Event;
}
namespace taskweave::common::httpserver {
class Request;
}

namespace taskweave::frontend_invoke::httptrigger {

inline constexpr std::string_view kTriggerPrefix = "/zd/triggers/triggerType/HTTP/business/";
inline constexpr std::string_view kHMACSHA256 = "HMAC-SHA256";

struct TriggerInfo {
  std::string TriggerID;
  std::string HTTPMethod;
  std::string FuncID;
  std::string ResourceID;
  bool AuthFlag = false;
  std::string AuthAlgorithm;
  std::string AppID;
  std::string AppSecret;  // sealed with the work key "dbai-vae"; opened per signed request
  std::string TriggerURL;
  std::string CreateTime;
  std::string UpdateTime;
};
TW_JSON_RECORD(TriggerInfo, Field("triggerId", &TriggerInfo::TriggerID),
               Field("httpMethod", &TriggerInfo::HTTPMethod), Field("funcId", &TriggerInfo::FuncID),
               Field("resourceId", &TriggerInfo::ResourceID),
               Field("authFlag", &TriggerInfo::AuthFlag),
               Field("authAlgorithm", &TriggerInfo::AuthAlgorithm),
               Field("appId", &TriggerInfo::AppID), Field("appSecret", &TriggerInfo::AppSecret),
               Field("triggerUrl", &TriggerInfo::TriggerURL),
               Field("createTime", &TriggerInfo::CreateTime),
               Field("updateTime", &TriggerInfo::UpdateTime))

using TriggerPtr = std::shared_ptr<const TriggerInfo>;

// Lower-cases a resource id per code point (ASCII and the Latin, Greek and Cyrillic letters
// with simple case mappings); bytes that are not UTF-8 stay as they are.
std::string LowerResourceID(std::string_view id);

class TriggerInfoMgr {
 public:
  // PUT files (or replaces) the trigger; DELETE removes it; ERROR and other events are logged.
  Status ProcessTriggerEvent(const common::etcd3::Event& event);
  // The trigger of "<app id>/<resource id>" (resource id already lower-cased) for the method:
  // an exact key whose "httpMethod" names it, else the longest filed prefix at a "/" boundary
  // that names it.
  TriggerPtr GetTriggerInfo(std::string_view method, std::string_view appID,
                            std::string_view resourceID) const;
  std::size_t Size() const;

 private:
  Status Put(const common::etcd3::Event& event);
  Status Delete(const common::etcd3::Event& event);
  TriggerPtr Find(std::string_view routeKey) const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V, Hash, std::equal_to<>> map;
  };
  // A filed record with the id of the trigger it belongs to.
  struct Filed {
    std::string id;
    TriggerPtr info;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard<Filed>, kShards> triggerInfoMap_;
  std::array<Shard<std::string>, kShards> triggerInfoKeyMap_;
};

// The process's registry.
TriggerInfoMgr& GetTriggerInfoMgr();

// The watch's key filter: 14 parts, type "HTTP", a trigger id.
bool IsHTTPTrigger(std::string_view key);
// The watch's handler over the process's registry.
Status ProcessTriggerEvent(const common::etcd3::Event& event);
TriggerPtr GetTriggerInfo(std::string_view method, std::string_view appID,
                          std::string_view resourceID);

// The check of a trigger request: nothing for a trigger without "authFlag", else the
// "Authorization" header's HMAC-SHA256 signature over the request. `nowMs` and `windowMinutes`
// default to the clock and "usrReqAuthTimeout"; the secret is opened with the work key of the
// process unless `workKey` is given.
struct AuthOptions {
  std::optional<std::int64_t> nowMs;
  std::optional<std::int64_t> windowMinutes;
  std::optional<std::string> workKey;
};
Status CheckAuth(const common::httpserver::Request& req, const TriggerInfo& trigger,
                 const AuthOptions& options = {});

// "x-request-id" (first 128 bytes) or a new time-based UUID.
std::string GetTraceID(const common::httpserver::Request& req);

// The event JSON {"path","httpMethod","queryStringParameters","body","headers"}.
std::optional<std::string> MakeReqForRuntimeEvent(const common::httpserver::Request& req,
                                                  std::string_view path);

// Rewrites the request into the invocation request: POST, the event as body, the trigger's
// headers; "x-state-key" and "priority" are kept. The new strings are kept by the request.
void MakePostReqToFrontend(common::httpserver::Request& req, std::string_view event,
                           std::string_view traceID, std::string_view nodeLabel);

}  // namespace taskweave::frontend_invoke::httptrigger
