// The delegated credentials (agencies) of tenants, mirrored from etcd: loaded once under
// "/zd/agency/business/vqk/tenant/", then kept current by a watch that is reopened whenever its
// queue closes; a record deleted while no watch was open is dropped at the re-listing. Values
// live in SecretBuffers and are never logged; a lookup hands out a copy that wipes itself.
//
// UserAgencyCache is the object; the free functions use the process-wide one over the shared
// etcd client. The watch task writes while any thread reads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/kept_watch.h"
#include "pkg/common/result/result.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::worker_manager::utils {

inline constexpr std::string_view kAgencyPrefix = "/zd/agency/business/vqk/tenant/";

struct UserAgency {
  common::utils::SecretBuffer AccessKey;
  common::utils::SecretBuffer SecretKey;
  common::utils::SecretBuffer Token;
};

class UserAgencyCache {
 public:
  struct Options {
    std::string prefix{kAgencyPrefix};
    std::chrono::milliseconds listTimeout{5000};
    std::chrono::milliseconds reopenDelay{1000};
  };

  explicit UserAgencyCache(common::etcd3::EtcdClient client) : UserAgencyCache(client, {}) {}
  UserAgencyCache(common::etcd3::EtcdClient client, Options options);
  ~UserAgencyCache() { Stop(); }
  UserAgencyCache(const UserAgencyCache&) = delete;
  UserAgencyCache& operator=(const UserAgencyCache&) = delete;

  // Loads every record and starts the watch task, which runs until stop closes or Stop. A failed
  // load is returned (logged) and starts no watch.
  Status WatcherUserAgency(common::concurrency::StopSignal stop);
  void Stop();

  // The credentials of the agency; three empty buffers when it is not cached.
  UserAgency GetUserAgencyFromCacheMap(std::string_view tenantID, std::string_view domainID,
                                       std::string_view agencyName) const;

  // The key of an agency record.
  std::string Key(std::string_view tenantID, std::string_view domainID,
                  std::string_view agencyName) const;

  // One watch event (put, delete; others are logged and ignored).
  void HandleEvent(const common::etcd3::Event& ev);

 private:
  struct Entry;
  void Update(const std::string& key, std::string_view value);

  common::etcd3::EtcdClient client_;
  Options options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
  // Keys of the load that no listing of the watch has delivered yet: the watch's re-listings
  // only forget keys they delivered, so the first complete listing drops these when absent.
  std::set<std::string> unconfirmed_;
  bool confirmed_ = false;  // watch task only (after the start)
  common::etcd3::Context ctx_;
  std::unique_ptr<common::etcd3::KeptWatch> watch_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// The process-wide cache: a view of the running worker manager's, null when none.
UserAgencyCache* ProcessUserAgencyCache();
void SetProcessUserAgencyCache(UserAgencyCache* cache);
void ClearProcessUserAgencyCache(const UserAgencyCache* cache);
// Through the process-wide cache; an error, or no credentials, when there is none.
Status WatcherUserAgency(common::concurrency::StopSignal stop);
UserAgency GetUserAgencyFromCacheMap(std::string_view tenantID, std::string_view domainID,
                                     std::string_view agencyName);

}  // namespace taskweave::worker_manager::utils
