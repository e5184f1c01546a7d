// Small blocks shared by the function metadata record and the worker load body: role names,
// mounts and the initializer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/types/json_package.h"

namespace taskweave::common::types {

using jsoncodec::Int;

// Two role names, carried as plain strings under the keys "xrole" and "app_xrole"; both start
// empty.
struct Role {
  std::string XRole;
  std::string AppXRole;

  friend bool operator==(const Role&, const Role&) = default;
};
TW_JSON_RECORD(Role, Field("xrole", &Role::XRole), Field("app_xrole", &Role::AppXRole))
TW_JSON_EXTERN(Role)

struct FuncMountUser {
  // Both ids start at 0, so a user block that was never filled compares equal to one set
  // explicitly to 0 and 0.
  Int UserID = 0;
  Int GroupID = 0;

  friend bool operator==(const FuncMountUser&, const FuncMountUser&) = default;
};
// The JSON key of GroupID is "user_group_id", not a spelling of the member name; a rename of the
// member must leave the key alone.
TW_JSON_RECORD(FuncMountUser, Field("user_id", &FuncMountUser::UserID),
               Field("user_group_id", &FuncMountUser::GroupID))
TW_JSON_EXTERN(FuncMountUser)

struct FuncMount {
  std::string MountType;
  std::string MountResource;
  std::string MountSharePath;
  std::string LocalMountPath;
  std::string Status;

  friend bool operator==(const FuncMount&, const FuncMount&) = default;
};
TW_JSON_RECORD(FuncMount, Field("mount_type", &FuncMount::MountType),
               Field("mount_resource", &FuncMount::MountResource),
               Field("mount_share_path", &FuncMount::MountSharePath),
               Field("local_mount_path", &FuncMount::LocalMountPath),
               Field("status", &FuncMount::Status))
TW_JSON_EXTERN(FuncMount)

struct FuncMountConfig {
  FuncMountUser MountUser;
  // An absent list and a present empty one are different values: operator== reports them unequal,
  // so assigning an empty vector to a fresh config changes the result of a comparison.
  std::optional<std::vector<FuncMount>> FuncMounts;  // null when never filled

  // Compares the mounts in list order, so the same two mounts swapped make two configs unequal.
  friend bool operator==(const FuncMountConfig&, const FuncMountConfig&) = default;
};
TW_JSON_RECORD(FuncMountConfig, Field("mount_user", &FuncMountConfig::MountUser),
               Field("func_mounts", &FuncMountConfig::FuncMounts))
TW_JSON_EXTERN(FuncMountConfig)

struct Initializer {
  std::string Handler;
  Int Timeout = 0;

  friend bool operator==(const Initializer&, const Initializer&) = default;
};
// Both keys carry the prefix "initializer_", which the members lack.
TW_JSON_RECORD(Initializer, Field("initializer_handler", &Initializer::Handler),
               Field("initializer_timeout", &Initializer::Timeout))
TW_JSON_EXTERN(Initializer)

}  // namespace taskweave::common::types
