// WorkerInstanceKey: the layout of the etcd keys of instance and bus registrations
// ("/zd/<type>/business/<b>/tenant/<t>/function/<f>/version/<v>/<zone>/<instance>"), and the
// masking of tenant ids inside etcd keys for logs.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::etcdkey {

struct WorkerInstanceKey {
  std::string TypeKey;
  std::string BusinessID;
  std::string TenantID;
  std::string Function;
  std::string Version;
  std::string Zone;
  std::string Instance;

  std::string String() const;
  // Fills the record from a 13-part key; any other key is an error and changes nothing.
  Status ParseFrom(std::string_view key);
};

// The key with its tenant id (part 6) masked; keys of fewer than 7 parts are unchanged.
std::string AnonymizeTenantCommonEtcdKey(std::string_view key);
// The repository's status key with its tenant id (part 4) masked; fewer than 5 parts unchanged.
std::string AnonymizeTenantFunctionMetadataEtcdKey(std::string_view key);

// One id as logs show it: first 3 bytes, "****", last 3 bytes; "****" for 6 bytes or fewer.
std::string Anonymize(std::string_view part);

}  // namespace taskweave::common::etcdkey
