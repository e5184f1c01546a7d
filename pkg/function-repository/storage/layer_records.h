// The record logic of layers: version records, the tenant's per-layer marker (written with
// version 1, removed with the last version or the layer) and the reads of the layer-function
// index that tell whether a layer or a version is in use. Every operation takes the tenant from
// the request context; the transaction forms read inside the caller's transaction, so its
// commit guard catches a concurrent writer (two creations of the next version never both
// commit).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/layer.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::storage {

// Outside a transaction, on the process's store.
// The highest version's value and number; 122001 without a marker or a version.
Result<std::pair<LayerValue, std::int64_t>> GetLayerLatestVersion(server::Context& c,
                                                                  std::string_view layerName);
Result<LayerValue> GetLayerVersion(server::Context& c, std::string_view layerName,
                                   std::int64_t version);
// The versions of one layer (empty name: of every layer), most recently modified first; not
// yet run.
Result<LayerPrepareStmt> GetLayerStream(server::Context& c, std::string_view layerName);

// Inside the transaction.
// The number of versions and the highest version; 122001 for a layer without versions.
Result<std::pair<std::int64_t, std::int64_t>> GetLayerSizeAndLatestVersion(
    Txn& txn, std::string_view layerName);
Result<std::int64_t> CountLayerTx(Txn& txn);
Result<LayerValue> GetLayerVersionTx(Txn& txn, std::string_view layerName, std::int64_t version);
// Every version of the layer; 4119 when it has none.
Result<std::vector<LayerTuple>> GetLayerTx(Txn& txn, std::string_view layerName);
Status CreateLayer(Txn& txn, std::string_view layerName, std::int64_t version,
                   const LayerValue& value);
Status UpdateLayer(Txn& txn, std::string_view layerName, std::int64_t version,
                   const LayerValue& value);
Status DeleteLayer(Txn& txn, std::string_view layerName);
Status DeleteLayerVersion(Txn& txn, std::string_view layerName, std::int64_t version);
// The lowest layer version a function version uses, 0 when none is used.
Result<std::int64_t> IsLayerUsed(Txn& txn, std::string_view layerName);
Result<bool> IsLayerVersionUsed(Txn& txn, std::string_view layerName, std::int64_t version);

}  // namespace taskweave::function_repository::storage
