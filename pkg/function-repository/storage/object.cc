/*
 * Defines the codecs and table functions for object reference counts and clean-up marks, and
 * builds their keys from tenant, bucket and object.
 */
#include "pkg/function-repository/storage/object.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::function_repository::storage {

TW_JSON_DEFINE(ObjectRefIndexValue)
TW_JSON_DEFINE(UncontrolledObjectValue)
TW_REPO_KIND_DEFINE(ObjectRefIndex)
TW_REPO_KIND_DEFINE(UncontrolledObject)

ObjectRefIndexKey ObjectRefIndexKeyOf(const TenantInfo& t, std::string_view bucketID,
                                      std::string_view objectID) {
  return ObjectRefIndexKey{t, std::string(bucketID), std::string(objectID)};
}

UncontrolledObjectKey UncontrolledObjectKeyOf(const TenantInfo& t, std::string_view bucketID,
                                              std::string_view objectID) {
  return UncontrolledObjectKey{t, std::string(bucketID), std::string(objectID)};
}

// Even the tenant stays empty here, so a scan crosses tenants; the key of each mark found tells
// whose object it is.
UncontrolledObjectKey AllUncontrolledObjects() { return UncontrolledObjectKey{}; }

}  // namespace taskweave::function_repository::storage
