// The key records of the twelve record kinds of the metadata store, in their slot order. Every
// key begins with the request's tenant (TenantInfo, embedded), so its three fields are the
// first three parts of every key. A key whose trailing fields are left empty (empty text,
// integer 0) encodes to the prefix of every key that agrees with its leading fields.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/codec/key_record.h"

namespace taskweave::function_repository::storage {

using server::TenantInfo;

// The slots of the kinds in the store's codec arrays.
enum Slot : int {
  kAliasRoutingIndexSlot = 0,
  kTriggerSlot = 1,
  kTriggerFunctionIndexSlot = 2,
  kFunctionResourceIDIndexSlot = 3,
  kObjectRefIndexSlot = 4,
  kAliasSlot = 5,
  kLayerFunctionIndexSlot = 6,
  kFunctionVersionSlot = 7,
  kLayerCountIndexSlot = 8,
  kLayerSlot = 9,
  kUncontrolledObjectSlot = 10,
  kFunctionStatusSlot = 11,
};
inline constexpr int kKindCount = 12;

// The kind names, by slot: each kind's key prefix is the storage root, "/" and its name.
inline constexpr std::array<std::string_view, kKindCount> kKindNames = {
    "AliasRoutingIndex", "Trigger", "TriggerFunctionIndex", "FunctionResourceIDIndex",
    "ObjectRefIndex",    "Alias",   "LayerFunctionIndex",   "FunctionVersion",
    "LayerCountIndex",   "Layer",   "UncontrolledObject",   "FunctionStatus"};

struct AliasRoutingIndexKey : TenantInfo {
  std::string FunctionName;
  std::string FunctionVersion;
};
TW_KEY_RECORD(AliasRoutingIndexKey, Embedded<TenantInfo>("TenantInfo"),
              Part("FunctionName", &AliasRoutingIndexKey::FunctionName),
              Part("FunctionVersion", &AliasRoutingIndexKey::FunctionVersion))

struct TriggerKey : TenantInfo {
  std::string FunctionName;
  std::string VersionOrAlias;
  std::string TriggerID;
};
TW_KEY_RECORD(TriggerKey, Embedded<TenantInfo>("TenantInfo"),
              Part("FunctionName", &TriggerKey::FunctionName),
              Part("VersionOrAlias", &TriggerKey::VersionOrAlias),
              Part("TriggerID", &TriggerKey::TriggerID))

struct TriggerFunctionIndexKey : TenantInfo {
  std::string TriggerID;
};
TW_KEY_RECORD(TriggerFunctionIndexKey, Embedded<TenantInfo>("TenantInfo"),
              Part("TriggerID", &TriggerFunctionIndexKey::TriggerID))

// ResourceID may hold "/": the key then has more parts, and decodes with the text before the
// first "/" only.
struct FunctionResourceIDIndexKey : TenantInfo {
  std::string FunctionName;
  std::string VersionOrAlias;
  std::string ResourceID;
};
TW_KEY_RECORD(FunctionResourceIDIndexKey, Embedded<TenantInfo>("TenantInfo"),
              Part("FunctionName", &FunctionResourceIDIndexKey::FunctionName),
              Part("VersionOrAlias", &FunctionResourceIDIndexKey::VersionOrAlias),
              Part("ResourceID", &FunctionResourceIDIndexKey::ResourceID))

struct ObjectRefIndexKey : TenantInfo {
  std::string BucketID;
  std::string ObjectID;
};
TW_KEY_RECORD(ObjectRefIndexKey, Embedded<TenantInfo>("TenantInfo"),
              Part("BucketID", &ObjectRefIndexKey::BucketID),
              Part("ObjectID", &ObjectRefIndexKey::ObjectID))

struct AliasKey : TenantInfo {
  std::string FunctionName;
  std::string AliasName;
};
TW_KEY_RECORD(AliasKey, Embedded<TenantInfo>("TenantInfo"),
              Part("FunctionName", &AliasKey::FunctionName),
              Part("AliasName", &AliasKey::AliasName))

struct LayerFunctionIndexKey : TenantInfo {
  std::string LayerName;
  std::int64_t LayerVersion = 0;
  std::string FunctionName;
  std::string FunctionVersion;
};
TW_KEY_RECORD(LayerFunctionIndexKey, Embedded<TenantInfo>("TenantInfo"),
              Part("LayerName", &LayerFunctionIndexKey::LayerName),
              Part("LayerVersion", &LayerFunctionIndexKey::LayerVersion),
              Part("FunctionName", &LayerFunctionIndexKey::FunctionName),
              Part("FunctionVersion", &LayerFunctionIndexKey::FunctionVersion))

struct FunctionVersionKey : TenantInfo {
  std::string FunctionName;
  std::string FunctionVersion;
};
TW_KEY_RECORD(FunctionVersionKey, Embedded<TenantInfo>("TenantInfo"),
              Part("FunctionName", &FunctionVersionKey::FunctionName),
              Part("FunctionVersion", &FunctionVersionKey::FunctionVersion))

struct LayerCountIndexKey : TenantInfo {
  std::string LayerName;
};
TW_KEY_RECORD(LayerCountIndexKey, Embedded<TenantInfo>("TenantInfo"),
              Part("LayerName", &LayerCountIndexKey::LayerName))

// LayerVersion is an integer part, so the newest version is the last key of its layer.
struct LayerKey : TenantInfo {
  std::string LayerName;
  std::int64_t LayerVersion = 0;
};
TW_KEY_RECORD(LayerKey, Embedded<TenantInfo>("TenantInfo"), Part("LayerName", &LayerKey::LayerName),
              Part("LayerVersion", &LayerKey::LayerVersion))

struct UncontrolledObjectKey : TenantInfo {
  std::string BucketID;
  std::string ObjectID;
};
TW_KEY_RECORD(UncontrolledObjectKey, Embedded<TenantInfo>("TenantInfo"),
              Part("BucketID", &UncontrolledObjectKey::BucketID),
              Part("ObjectID", &UncontrolledObjectKey::ObjectID))

struct FunctionStatusKey : FunctionVersionKey {};
TW_KEY_RECORD(FunctionStatusKey, Embedded<FunctionVersionKey>("FunctionVersionKey"))

}  // namespace taskweave::function_repository::storage
