/*
 * Stores and reads layer versions and keeps the per-layer markers in step with them. Each
 * operation resolves the tenant first, builds a key or prefix from it and passes that to the typed
 * table functions. The Context forms read the store directly, while the Txn forms buffer their
 * writes until the caller commits. A failed operation may leave an earlier write buffered, so the
 * caller must not commit after an error.
 */
#include "pkg/function-repository/storage/layer_records.h"

#include <algorithm>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/record_support.h"

namespace taskweave::function_repository::storage {

using common::logger::GetLogger;
using record::Logged;
using record::TenantOf;

// Reads the marker first, so an unknown layer ends after one point read. The two reads share no
// transaction: if the layer is deleted between them, the range read reports the error.
Result<std::pair<LayerValue, std::int64_t>> GetLayerLatestVersion(server::Context& c,
                                                                  std::string_view name) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  if (auto m = LayerCountIndexGet(**kv, c.Ctx(), LayerCountIndexKeyOf(*t, name)); !m) {
    GetLogger().Debugf("failed to get layer count index, error: %s", m.error().Text());
    return Fail(std::move(m.error()));
  }
  // Key order is numeric in the version, so with 1, 2 and 10 stored this finds 10.
  auto last = LayerLastInRange(**kv, c.Ctx(), LayerVersionsOf(*t, name));
  if (!last) {
    GetLogger().Debugf("failed to check layer last in range, error: %s", last.error().Text());
    return Fail(std::move(last.error()));
  }
  // The number comes from the key, because the value does not hold it.
  return std::pair{std::move(last->Value), last->Key.LayerVersion};
}

Result<LayerValue> GetLayerVersion(server::Context& c, std::string_view name,
                                   std::int64_t version) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto v = LayerGet(**kv, c.Ctx(), LayerKeyOf(*t, name, version));
  if (!v) GetLogger().Debugf("failed to get layer, error: %s", v.error().Text());
  return v;
}

Result<LayerPrepareStmt> GetLayerStream(server::Context& c, std::string_view name) {
  auto t = TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = record::Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  // The order follows modification, not version number: UpdateLayer on version 1 moves it ahead of
  // version 2.
  return LayerStream(**kv, c.Ctx(), LayerVersionsOf(*t, name),
                     {engine::kSortDescend, engine::kSortByMod});
}

// Count and highest version differ once versions have been deleted or skipped: 1, 2 and 10 give
// {3, 10}. A caller derives the next number from the highest, since the count could name a version
// that exists.
Result<std::pair<std::int64_t, std::int64_t>> GetLayerSizeAndLatestVersion(Txn& txn,
                                                                           std::string_view name) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto m = LayerCountIndexGet(txn, LayerCountIndexKeyOf(*t, name)); !m) {
    GetLogger().Debugf("failed to get layer count index, error: %s", m.error().Text());
    return Fail(std::move(m.error()));
  }
  auto versions = LayerGetRange(txn, LayerVersionsOf(*t, name));
  if (!versions) return Logged(versions, "failed to get layers from range, error: %s");
  // A marker without versions gives the same error as a missing marker.
  if (versions->empty()) return Fail(errmsg::KVNotExist().AsError());
  std::int64_t highest = 0;
  // Taking the maximum keeps the result independent of the order in which the range is returned.
  for (const auto& v : *versions) highest = std::max(highest, v.Key.LayerVersion);
  return std::pair{static_cast<std::int64_t>(versions->size()), highest};
}

// Counts markers rather than versions, so a layer with three versions counts once. Reading the
// whole marker range also makes the commit fail when another transaction adds a layer in the
// meantime.
Result<std::int64_t> CountLayerTx(Txn& txn) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto markers = LayerCountIndexGetRange(txn, LayerMarkersOfTenant(*t));
  if (!markers) return Logged(markers, "failed to get layer count indexes from range, error: %s");
  return static_cast<std::int64_t>(markers->size());
}

// The store's error is passed on as it is, so a caller can tell a missing version from a failed
// read by testing for KVNotExist.
Result<LayerValue> GetLayerVersionTx(Txn& txn, std::string_view name, std::int64_t version) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto v = LayerGet(txn, LayerKeyOf(*t, name, version));
  if (!v) GetLogger().Debugf("failed to get layer, error: %s", v.error().Text());
  return v;
}

// Skips the marker and judges by the version records alone; an empty range becomes an error that
// names the layer.
Result<std::vector<LayerTuple>> GetLayerTx(Txn& txn, std::string_view name) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto versions = LayerGetRange(txn, LayerVersionsOf(*t, name));
  if (!versions) return Logged(versions, "failed to get layers from range, error: %s");
  if (versions->empty()) return Fail(errmsg::New(errmsg::kLayerNotFound, name).AsError());
  return versions;
}

Status CreateLayer(Txn& txn, std::string_view name, std::int64_t version, const LayerValue& value) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  // Only version 1 writes the marker, so a layer must start at 1, also when it is created again
  // after deletion. Otherwise CountLayerTx would miss it and GetLayerLatestVersion would not find
  // it.
  if (version == 1) {
    if (auto st = LayerCountIndexPut(txn, LayerCountIndexKeyOf(*t, name), {}); !st) {
      return Logged(st, "failed to put layer count index, error: %s");
    }
  }
  if (auto st = LayerPut(txn, LayerKeyOf(*t, name, version), value); !st) {
    return Logged(st, "failed to put layer, error: %s");
  }
  return Ok();
}

// Replaces the whole value without checking that the version exists. The caller must have read it
// first, or this creates a version without seeing to the marker.
Status UpdateLayer(Txn& txn, std::string_view name, std::int64_t version, const LayerValue& value) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = LayerPut(txn, LayerKeyOf(*t, name, version), value); !st) {
    return Logged(st, "failed to put layer, error: %s");
  }
  return Ok();
}

// Removes versions and marker in one transaction, so no reader sees one without the other after
// the commit. Bindings are not consulted here; IsLayerUsed answers that.
Status DeleteLayer(Txn& txn, std::string_view name) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = LayerDeleteRange(txn, LayerVersionsOf(*t, name)); !st) {
    return Logged(st, "failed to delete layers from range, error: %s");
  }
  if (auto st = LayerCountIndexDelete(txn, LayerCountIndexKeyOf(*t, name)); !st) {
    return Logged(st, "failed to delete layer count index, error: %s");
  }
  return Ok();
}

Status DeleteLayerVersion(Txn& txn, std::string_view name, std::int64_t version) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  if (auto st = LayerDelete(txn, LayerKeyOf(*t, name, version)); !st) {
    return Logged(st, "failed to delete layer, error: %s");
  }
  // The range read shows etcd, not the delete just buffered: leave that version out by number.
  auto versions = LayerGetRange(txn, LayerVersionsOf(*t, name));
  if (!versions) return Logged(versions, "failed to get layers from range, error: %s");
  const bool others = std::any_of(versions->begin(), versions->end(), [&](const LayerTuple& v) {
    return v.Key.LayerVersion != version;
  });
  // Deleting 10 from 1, 2 and 10 leaves others, so the marker stays. Deleting 1 when it is the
  // only one still reads 1 back, but the filter drops it and the marker goes too.
  if (!others) {
    if (auto st = LayerCountIndexDelete(txn, LayerCountIndexKeyOf(*t, name)); !st) {
      return Logged(st, "failed to delete layer count index, error: %s");
    }
  }
  return Ok();
}

Result<std::int64_t> IsLayerUsed(Txn& txn, std::string_view name) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto used = LayerFunctionIndexGetRange(txn, LayerBindingsOf(*t, name));
  if (!used) return Logged(used, "failed to get layer function indexes from range, error: %s");
  // The layer version precedes the function in the key, so the first binding has the lowest
  // version: bindings of 10 and 2 give 2. Zero can mean "unused" because layers start at version
  // 1.
  return used->empty() ? std::int64_t{0} : used->front().Key.LayerVersion;
}

// The version must not be 0, which would widen the prefix to the bindings of every version.
Result<bool> IsLayerVersionUsed(Txn& txn, std::string_view name, std::int64_t version) {
  auto t = TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto used = LayerFunctionIndexGetRange(txn, LayerBindingsOf(*t, name, version));
  if (!used) return Logged(used, "failed to get layer function indexes from range, error: %s");
  return !used->empty();
}

}  // namespace taskweave::function_repository::storage
