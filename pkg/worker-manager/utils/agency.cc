/*
 * Keeps credential records in memory, in a map keyed by their etcd key. WatcherUserAgency lists
 * the prefix and passes each record to Update, then starts a watch whose events reach HandleEvent
 * and end in the same Update or in an erase. GetUserAgencyFromCacheMap rebuilds the key and copies
 * the buffers out. mu_ guards entries_ alone: unconfirmed_ and confirmed_ go without it, because
 * the load fills the set before the watch starts and afterwards only HandleEvent touches them. The
 * free functions forward to the cache given to SetProcessUserAgencyCache, which therefore has to
 * be called first.
 */
#include "pkg/worker-manager/utils/agency.h"

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/utils/view.h"

namespace taskweave::worker_manager::utils {

namespace {

using common::logger::GetLogger;
using common::utils::Cleanse;
using common::utils::SecretBuffer;
namespace etcd3 = common::etcd3;

// The record's JSON form; decoded only to be moved into SecretBuffers at once.
struct AgencyRecord {
  std::string AccessKey;
  std::string SecretKey;
  std::string Token;
};
TW_JSON_RECORD(AgencyRecord, Field("accessKey", &AgencyRecord::AccessKey),
               Field("secretKey", &AgencyRecord::SecretKey), Field("token", &AgencyRecord::Token))

}  // namespace

struct UserAgencyCache::Entry {
  SecretBuffer accessKey;
  SecretBuffer secretKey;
  SecretBuffer token;
};

UserAgencyCache::UserAgencyCache(etcd3::EtcdClient client, Options options)
    : client_(std::move(client)),
      options_(std::move(options)),
      ctx_(etcd3::Context::WithCancel(etcd3::Context::Background())) {}

std::string UserAgencyCache::Key(std::string_view tenantID, std::string_view domainID,
                                 std::string_view agencyName) const {
  // Nothing is put between the prefix and the tenant, so the prefix must end in a slash:
  // "/x/tenant/" with t1, d1 and a1 gives "/x/tenant/t1/domain/d1/agency/a1".
  std::string k = options_.prefix;
  k.append(tenantID).append("/domain/").append(domainID).append("/agency/").append(agencyName);
  return k;
}

// Decoding and wrapping happen before mu_ is taken, so readers wait only for the pointer swap. A
// value that does not decode leaves the entry already cached in place.
void UserAgencyCache::Update(const std::string& key, std::string_view value) {
  AgencyRecord r;
  if (auto st = common::jsoncodec::UnmarshalInto(value, r); !st) {
    GetLogger().Errorf("failed to unmarshal the json, error: %s", st.error().Text());
    // Decoding may have filled some fields before it failed, so each is wiped before the strings
    // are freed.
    Cleanse(r.AccessKey);
    Cleanse(r.SecretKey);
    Cleanse(r.Token);
    return;
  }
  auto e = std::make_shared<Entry>(Entry{SecretBuffer(std::move(r.AccessKey)),
                                         SecretBuffer(std::move(r.SecretKey)),
                                         SecretBuffer(std::move(r.Token))});
  std::unique_lock lock(mu_);
  entries_[key] = std::move(e);
}

// Until the first SYNCED, a put or delete takes its key off unconfirmed_. If the load found k1 and
// k2 but the watch's listing delivers only k1, k2 is still in the set at SYNCED and its entry is
// erased.
void UserAgencyCache::HandleEvent(const etcd3::Event& ev) {
  if (!confirmed_ && (ev.Type == etcd3::Event::PUT || ev.Type == etcd3::Event::DELETE)) {
    unconfirmed_.erase(ev.Key);
  }
  switch (ev.Type) {
    case etcd3::Event::PUT:
      Update(ev.Key, ev.Value);
      return;
    case etcd3::Event::DELETE: {
      std::unique_lock lock(mu_);
      entries_.erase(ev.Key);
      return;
    }
    case etcd3::Event::SYNCED:
      if (!confirmed_) {
        confirmed_ = true;
        std::unique_lock lock(mu_);
        for (const auto& key : unconfirmed_) entries_.erase(key);
        unconfirmed_.clear();
      }
      [[fallthrough]];
    default:
      GetLogger().Infof("unknown event type: %d", ev.Type);
  }
}

Status UserAgencyCache::WatcherUserAgency(common::concurrency::StopSignal stop) {
  auto listed = client_.GetResponse(CallContext(options_.listTimeout), options_.prefix,
                                    {etcd3::WithPrefix()});
  if (!listed) {
    GetLogger().Errorf("list path(%s) error: %s", options_.prefix, listed.error().Text());
    GetLogger().Errorf("init userAgencyCacheMap with error %s", listed.error().Text());
    return Fail(listed.error());
  }
  for (const auto& kv : listed->kvs) {
    Update(kv.key, kv.value);
    unconfirmed_.insert(kv.key);
  }
  // Registered before the watch starts: if stop was already requested, std::stop_callback runs the
  // function in its constructor and the watch begins on a cancelled context. The lambda holds its
  // own copy of ctx_, not this.
  onStop_.emplace(stop.Token(), std::function<void()>([ctx = ctx_] { ctx.Cancel(); }));
  etcd3::KeptWatch::Options wo;
  wo.reopenDelay = options_.reopenDelay;
  watch_ = etcd3::KeptWatch::Start(
      client_, ctx_, options_.prefix, true, [this](const etcd3::Event& ev) { HandleEvent(ev); },
      std::move(wo));
  return Ok();
}

void UserAgencyCache::Stop() {
  // ctx_ is made only in the constructor, so a cancelled cache cannot be started again; a new one
  // is needed. After a failed load there is no watch and just the context is cancelled.
  ctx_.Cancel();
  if (watch_) watch_->Stop();
  onStop_.reset();
}

UserAgency UserAgencyCache::GetUserAgencyFromCacheMap(std::string_view tenantID,
                                                      std::string_view domainID,
                                                      std::string_view agencyName) const {
  const std::string key = Key(tenantID, domainID, agencyName);
  std::shared_ptr<const Entry> e;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    // Only the pointer is copied under the lock. The entry is const, so a concurrent Update
    // replaces it in the map without changing it, and this reference keeps it alive while the
    // buffers are copied.
    if (it != entries_.end()) e = it->second;
  }
  if (!e) return {};
  return UserAgency{SecretBuffer(e->accessKey.view()), SecretBuffer(e->secretKey.view()),
                    SecretBuffer(e->token.view())};
}

namespace {
constinit ProcessView<UserAgencyCache> processView;
}  // namespace

UserAgencyCache* ProcessUserAgencyCache() { return processView.Get(); }
void SetProcessUserAgencyCache(UserAgencyCache* cache) { processView.Set(cache); }
void ClearProcessUserAgencyCache(const UserAgencyCache* cache) { processView.Clear(cache); }

Status WatcherUserAgency(common::concurrency::StopSignal stop) {
  UserAgencyCache* c = ProcessUserAgencyCache();
  if (c == nullptr) return Fail("etcd client is not available");
  return c->WatcherUserAgency(std::move(stop));
}

UserAgency GetUserAgencyFromCacheMap(std::string_view tenantID, std::string_view domainID,
                                     std::string_view agencyName) {
  UserAgencyCache* c = ProcessUserAgencyCache();
  // A caller cannot tell a missing cache from an agency that is not cached; both give empty
  // buffers.
  return c == nullptr ? UserAgency{} : c->GetUserAgencyFromCacheMap(tenantID, domainID, agencyName);
}

}  // namespace taskweave::worker_manager::utils
