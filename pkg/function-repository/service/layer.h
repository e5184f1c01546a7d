// The layer operations behind the REST routes: create the next version of a layer from a
// base64 ZIP archive, update a version's description and licence, delete a layer or one
// version, read one version (0: the latest) and list versions. Each change runs in one store
// transaction; the archive is marked unreferenced before it is stored and until a committed
// record names it (or, on deletion, until the object is gone).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/layer.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::service {

inline constexpr int kLayerVersionNotExist = 4113;
inline constexpr std::int64_t kMaxLayersPerTenant = 1000;
inline constexpr std::int64_t kMaxVersionsPerLayer = 10000;

// A layer name: a letter or digit, then up to 255 letters, digits, "_" or "-" (it becomes a
// key part, a URN part and an object name); 4104 "invalid layer name: %s" otherwise.
Status CheckLayerName(std::string_view name);

Result<model::Layer> CreateLayer(server::Context& ctx, std::string_view layerName,
                                 std::string_view zipFile,
                                 const std::vector<std::string>& compatibleRuntimes,
                                 std::string_view description, std::string_view licenseInfo);
Result<model::Layer> UpdateLayer(server::Context& ctx, std::string_view layerName,
                                 std::string_view description, std::string_view licenseInfo,
                                 common::jsoncodec::Time lastUpdateTime, std::int64_t version);
Status DeleteLayer(server::Context& ctx, std::string_view layerName);
Status DeleteLayerVersion(server::Context& ctx, std::string_view layerName, std::int64_t version);
// With tolerateURL a download URL that cannot be signed is left empty (the signing error is
// logged) instead of failing the read.
Result<model::Layer> GetLayerVersion(server::Context& ctx, std::string_view layerName,
                                     std::int64_t version, bool tolerateURL = false);
Result<model::LayerList> GetLayerList(server::Context& ctx, std::string_view layerName,
                                      std::int64_t layerVersion, std::string_view compatibleRuntime,
                                      std::int64_t ownerFlag, std::int64_t pageIndex,
                                      std::int64_t pageSize);
Result<model::LayerList> GetLayerVersionList(server::Context& ctx, std::string_view layerName,
                                             std::string_view compatibleRuntime,
                                             std::int64_t pageIndex, std::int64_t pageSize);

}  // namespace taskweave::function_repository::service
