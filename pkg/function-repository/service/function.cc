/*
 * Creates and updates function version records and turns stored records into the reply model. Both
 * operations follow one path: open a transaction, read the current record, check the layers, build
 * the new value in memory, write it, publish it when the storage type is "local", and commit. A
 * failure returns before the commit, so record, status, publication and package mark are stored
 * together or not at all. The reply is built from the value just written.
 * BuildFunctionVersionModel stands apart and works on a key and value the caller has already read.
 */
#include "pkg/function-repository/service/function.h"

#include <set>
#include <tuple>
#include <utility>

#include "pkg/common/jsoncodec/jsoncodec.h"
#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/service/layer_reference.h"
#include "pkg/function-repository/service/txn.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/layer_records.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "pkg/function-repository/storage/uncontrolled.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;

// Logs the error and hands back a copy of it that converts to whichever Result or Status the
// caller returns. It reads failed.error(), so it may be called only on a failure; line needs one
// "%s" for the error text.
template <class R>
tl::unexpected<Error> Logged(const R& failed, std::string_view line) {
  GetLogger().Errorf(line, failed.error().Text());
  return tl::unexpected<Error>(failed.error());
}

Error ParseError(std::string_view text) {
  // The text goes in as an argument and not as the format, so a percent sign in user input is not
  // taken for a placeholder.
  return errmsg::NewParamError("%s", std::string(text)).AsError();
}

// A parse failure is a parameter error.
Result<std::int64_t> ParseInt64(std::string_view text, std::string_view fn) {
  auto v = utils::ParseDecimal(text, fn);
  if (!v) return Fail(ParseError(v.error().Text()));
  return v;
}

// Turns layer URNs into stored layer references, keeping the order of the request. One version
// that is not a number fails the whole list; an empty list gives an empty result.
Result<std::vector<storage::FunctionLayer>> BuildLayers(const std::vector<std::string>& urns) {
  std::vector<storage::FunctionLayer> out;
  for (std::size_t i = 0; i < urns.size(); ++i) {
    auto [name, version] = utils::InterceptNameAndVersionFromLayerURN(urns[i]);
    auto v = ParseInt64(version, "Atoi");
    if (!v) {
      GetLogger().Errorf("failed to conversion str version %s ", v.error().Text());
      return Fail(std::move(v.error()));
    }
    // The position in the request becomes the stored order: of two URNs the first gets 0 and the
    // second 1.
    out.push_back({std::move(name), *v, static_cast<std::int64_t>(i)});
  }
  return out;
}

Result<std::string> CustomResourcesText(
    const std::optional<std::map<std::string, double>>& resources) {
  // Absent resources become empty text, which BuildUpdateFunctionVersion takes as "keep what is
  // stored".
  if (!resources) return std::string();
  return common::jsoncodec::Marshal(*resources);
}

// Fills in the version URN and the revision ID and nothing else; the other fields of the model
// keep their defaults. The caller needs the new revision ID for its next update.
model::FunctionVersion BuildFuncResult(const config::URNConfig& urn, const server::TenantInfo& t,
                                       const storage::FunctionVersionValue& v) {
  model::FunctionVersion out;
  out.FunctionVersionURN = utils::BuildFunctionVersionURN(
      urn, t.BusinessID, t.TenantID, t.ProductID, v.Function.Name, v.FunctionVersion.Version);
  out.RevisionID = v.FunctionVersion.RevisionID;
  return out;
}

Result<model::FunctionVersion> Reply(server::Context& ctx, const storage::FunctionVersionValue& v,
                                     std::string_view line) {
  auto t = ctx.GetTenantInfo();
  if (!t) return Logged(t, line);
  return BuildFuncResult(ctx.Repo().Config().URN, *t, v);
}

// Builds the first record of a new function. The steps that can fail (layers, environment,
// resources, numbers) come first, and the record is filled in only after they have passed. It
// touches no storage.
Result<storage::FunctionVersionValue> BuildFunctionVersion(const model::FunctionCreateRequest& r) {
  auto layers = BuildLayers(r.Layers);
  if (!layers) return Fail(std::move(layers.error()));
  // Stays empty when the request has no environment; BuildFunctionVersionModel then skips the
  // decryption.
  std::string env;
  if (r.Environment) {
    auto encoded = utils::EncodeEnv(r.Environment);
    if (!encoded) return Logged(encoded, "failed to encode env %s ");
    env = std::move(*encoded);
  }
  auto resources = CustomResourcesText(r.CustomResources);
  if (!resources) return Fail(std::move(resources.error()));
  // Indexed in the order of the table below: 0 is minInstance, 1 maxInstance, 2 concurrentNum. The
  // texts "1", "10" and "100" give {1, 10, 100}; reordering the table means changing the three
  // assignments further down as well.
  std::int64_t params[3];
  const std::pair<const char*, const std::string*> named[] = {{"minInstance", &r.MinInstance},
                                                              {"maxInstance", &r.MaxInstance},
                                                              {"concurrentNum", &r.ConcurrentNum}};
  for (int i = 0; i < 3; ++i) {
    // Empty text is not skipped here as it is in an update; it goes to the parser like any other
    // value.
    auto v = ParseInt64(*named[i].second, i < 2 ? "ParseInt" : "Atoi");
    if (!v) {
      GetLogger().Errorf("failed to convert str %s :%s ", named[i].first, *named[i].second);
      GetLogger().Errorf("failed to tran worker params :%s", v.error().Text());
      return Fail(std::move(v.error()));
    }
    params[i] = *v;
  }
  storage::FunctionVersionValue v;
  v.Function.Name = r.Name;
  v.Function.Description = r.Description;
  v.Function.Tag = r.Tags;
  v.Function.CreateTime = utils::NowTimeF();
  auto& fv = v.FunctionVersion;
  // An update must send this ID back, or UpdateFunctionInfo refuses it.
  fv.RevisionID = utils::GetUTCRevisionID();
  fv.PublishTime = utils::NowTimeF();
  fv.Package.StorageType = r.StorageType;
  fv.Package.LocalPackage.CodePath = r.CodePath;
  fv.Handler = r.Handler;
  fv.CPU = r.CPU;
  fv.Memory = r.Memory;
  fv.Runtime = r.Runtime;
  fv.Timeout = r.Timeout;
  // A new function always starts as the latest version, the same name CreateFunctionInfo looks up
  // to detect a duplicate.
  fv.Version = std::string(storage::kLatestVersion);
  fv.Environment = std::move(env);
  fv.CustomResources = std::move(*resources);
  // The description from the request is kept on the function above; the version's own description
  // gets the latest-version name.
  fv.Description = std::string(storage::kLatestVersion);
  fv.MinInstance = params[0];
  fv.MaxInstance = params[1];
  fv.ConcurrentNum = params[2];
  fv.HookHandler = r.HookHandler;
  fv.ExtendedHandler = r.ExtendedHandler;
  fv.ExtendedTimeout = r.ExtendedTimeout;
  v.FunctionLayer = std::move(*layers);
  return v;
}

// The package stays when the storage type is unchanged; a change drops it and marks the old
// object, so nothing is left that no record frees.
Status UpdatePackage(storage::Txn& txn, storage::Package& p,
                     const model::FunctionUpdateRequest& r) {
  // Taken from the request in either case, before the storage types are compared.
  p.LocalPackage.CodePath = r.CodePath;
  if (p.StorageType == r.StorageType) return Ok();
  p.StorageType = r.StorageType;
  // Empties the reference in the record and keeps a copy, since the mark below still needs the old
  // bucket and object.
  const storage::S3Package old = std::exchange(p.S3Package, {});
  // Without both names there is no stored object to free, as for a package that was never
  // uploaded.
  if (old.BucketID.empty() || old.ObjectID.empty()) return Ok();
  // Marked in the caller's transaction, so the mark appears only if the record that dropped the
  // object is committed too.
  return storage::AddUncontrolledTx(txn, old.BucketID, old.ObjectID);
}

// Merges the request into the stored value. Zero, empty text or an absent option means "keep", so
// a CPU of 0 leaves a stored 500 as it is, and an update cannot set such a field back to zero.
// Layers are the exception and are replaced as a whole. A failure may leave v half changed, so the
// caller must then drop both v and the transaction.
Status BuildUpdateFunctionVersion(storage::Txn& txn, storage::FunctionVersionValue& v,
                                  const model::FunctionUpdateRequest& r) {
  auto& fv = v.FunctionVersion;
  if (!r.Handler.empty()) fv.Handler = r.Handler;
  if (r.CPU != 0) fv.CPU = r.CPU;
  if (r.Memory != 0) fv.Memory = r.Memory;
  if (r.Timeout != 0) fv.Timeout = r.Timeout;
  if (!r.Description.empty()) v.Function.Description = r.Description;
  if (r.HookHandler) fv.HookHandler = r.HookHandler;
  if (r.ExtendedHandler) fv.ExtendedHandler = r.ExtendedHandler;
  if (r.ExtendedTimeout) fv.ExtendedTimeout = r.ExtendedTimeout;
  if (auto st = UpdatePackage(txn, fv.Package, r); !st) return st;
  auto resources = CustomResourcesText(r.CustomResources);
  if (!resources) return Logged(resources, "failed to get marshl customResources :%s");
  // Empty text means the request had no resources, so the stored ones stay.
  if (!resources->empty()) fv.CustomResources = std::move(*resources);
  if (r.Environment) {
    auto env = utils::EncodeEnv(r.Environment);
    if (!env) return Logged(env, "failed to get encode env info :%s");
    if (!env->empty()) fv.Environment = std::move(*env);
  }
  // Each row ties a request text to the field it sets and to the log line for a failure, whose two
  // placeholders take the text and the error.
  const std::tuple<const char*, const std::string*, std::int64_t*, const char*> params[] = {
      {"failed to get conversion str concurrentNum %s :%s", &r.ConcurrentNum, &fv.ConcurrentNum,
       "Atoi"},
      {"failed to get conversion str minInstance %s :%s", &r.MinInstance, &fv.MinInstance,
       "ParseInt"},
      {"failed to get conversion str maxInstance %s :%s", &r.MaxInstance, &fv.MaxInstance,
       "ParseInt"}};
  for (const auto& [line, text, field, fn] : params) {
    // Empty keeps the stored number: minInstance "" with maxInstance "5" changes the maximum
    // alone.
    if (text->empty()) continue;
    auto n = ParseInt64(*text, fn);
    if (!n) {
      GetLogger().Errorf(line, *text, n.error().Text());
      return Fail(std::move(n.error()));
    }
    *field = *n;
  }
  auto layers = BuildLayers(r.Layers);
  if (!layers) {
    GetLogger().Errorf("failed to get layers %s :%s", common::jsoncodec::Marshal(r.Layers),
                       layers.error().Text());
    return Fail(std::move(layers.error()));
  }
  // Replaces the old list even when the request names no layers, which removes them all from the
  // function.
  v.FunctionLayer = std::move(*layers);
  // Replaces the ID the request was checked against, so another update still holding the old one
  // is turned away.
  fv.RevisionID = utils::GetUTCRevisionID();
  v.Function.UpdateTime = utils::NowTimeF();
  return Ok();
}

}  // namespace

// Checks that each layer version exists, supports the runtime and is listed once. The layers are
// read through the caller's transaction, together with the function record. The first failing URN
// ends the check, and an empty list passes.
Status CheckFunctionLayerList(storage::Txn& txn, const std::vector<std::string>& layers,
                              std::string_view runtime) {
  // Views into the caller's strings, valid because layers outlives this call.
  std::set<std::string_view> seen;
  for (const auto& urn : layers) {
    auto ref = ParseLayerInfo(txn.GetCtx(), urn);
    if (!ref) return Logged(ref, "failed to get layer query info :%s");
    auto layer = storage::GetLayerVersionTx(txn, ref->LayerName, ref->LayerVersion);
    if (!layer) return Logged(layer, "failed to get layer version :%s");
    bool compatible = false;
    std::string list = "[";
    if (layer->CompatibleRuntimes) {
      // Does not stop at a match, because the list of runtimes is collected for the error message
      // too. Two runtimes "a" and "b" give "[a b]"; a layer without any gives "[]" and counts as
      // incompatible.
      for (const auto& r : *layer->CompatibleRuntimes) {
        compatible = compatible || r == runtime;
        list += (list.size() > 1 ? " " : "") + r;
      }
    }
    list += "]";
    if (!compatible) {
      return Fail(errmsg::NewParamError(
                      "runtime %s of layer [%s] is not compatible with function's runtime [%s]",
                      list, ref->LayerName, runtime)
                      .AsError());
    }
    // Compares whole URN texts, so two versions of one layer pass while the same URN given twice
    // fails.
    if (!seen.insert(urn).second) {
      return Fail(
          errmsg::NewParamError("the URN list of layer's version is not unique, layer name is [%s]",
                                ref->LayerName)
              .AsError());
    }
  }
  return Ok();
}

// Creates the latest version of a function whose name is still free, with its status record.
Result<model::FunctionVersion> CreateFunctionInfo(server::Context& ctx,
                                                  const model::FunctionCreateRequest& req) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  auto existing = storage::GetFunctionVersion(*txn, req.Name, storage::kLatestVersion);
  // A successful read is the failure here: the name is taken.
  if (existing) {
    GetLogger().Errorf("function name %s is exist", existing->Function.Name);
    return Fail(errmsg::New(errmsg::kFunctionNameExist).AsError());
  }
  // Only "does not exist" lets the creation go on. Any other read error leaves it open whether the
  // name is free, so it is returned.
  if (!errmsg::Is(existing.error(), errmsg::KVNotExist())) return Fail(std::move(existing.error()));
  if (auto st = CheckFunctionLayerList(*txn, req.Layers, req.Runtime); !st) {
    return Logged(st, "failed to check layer :%s");
  }
  auto value = BuildFunctionVersion(req);
  if (!value) return Logged(value, "failed to build function version when creating :%s");
  if (auto st = storage::CreateFunctionVersion(*txn, *value); !st) {
    return Logged(st, "failed to create function when saving function: %s");
  }
  if (auto st = storage::CreateFunctionStatus(*txn, req.Name, storage::kLatestVersion); !st) {
    return Logged(st, "failed to create function status when saving function: %s");
  }
  // For other storage types nothing is published here; the record and its status are still
  // created.
  if (req.StorageType == "local") {
    if (auto st = storage::publish::SavePublishFuncVersion(*txn, *value); !st) {
      return Logged(st, "failed to create function mete data when saving function: %s");
    }
  }
  // Nothing written above takes effect before this point.
  if (auto st = txn->Commit(); !st) {
    return Logged(st, "failed to create function when committing: %s");
  }
  return Reply(ctx, *value, "failed to create function can not get tenant info: %s");
}

// Changes an existing version, provided the caller's revision ID is still the stored one. It reads
// the record twice, takes the status fields from one read and everything else from the other, and
// writes the merged value back.
Result<model::FunctionVersion> UpdateFunctionInfo(server::Context& ctx,
                                                  const model::FunctionQueryInfo& ref,
                                                  const model::FunctionUpdateRequest& req) {
  auto txn = OpenTxn(ctx);
  if (!txn) return Fail(std::move(txn.error()));
  // The live status comes from the read outside; the revision check uses the read inside the
  // transaction, so a concurrent update cannot be overwritten unseen.
  auto live =
      storage::GetFunctionByFunctionNameAndVersion(ctx, ref.FunctionName, ref.FunctionVersion);
  if (!live) return Logged(live, "failed to get function by function name and version :%s");
  auto value = storage::GetFunctionVersion(*txn, ref.FunctionName, ref.FunctionVersion);
  if (!value) {
    // A missing record gets its own error, with the name passed through RemoveServiceID for the
    // message; other read errors are logged and returned as they are.
    if (errmsg::Is(value.error(), errmsg::KVNotExist())) {
      return Fail(errmsg::New(errmsg::kFunctionNotFound, utils::RemoveServiceID(ref.FunctionName))
                      .AsError());
    }
    return Logged(value, "failed to get function by function name and version :%s");
  }
  // Copied before the merge, so the record written back carries the live status and instance
  // count.
  value->FunctionVersion.Status = live->FunctionVersion.Status;
  value->FunctionVersion.InstanceNum = live->FunctionVersion.InstanceNum;
  // With stored ID "r2", a request made from "r1" was based on an older state and is refused
  // before anything is changed.
  if (value->FunctionVersion.RevisionID != req.RevisionID) {
    GetLogger().Errorf("revisionId is not the same as latest versions %s ,%s",
                       value->FunctionVersion.RevisionID, req.RevisionID);
    return Fail(errmsg::New(errmsg::kRevisionIDError).AsError());
  }
  // The runtime comes from the stored record, as the update does not change it.
  if (auto st = CheckFunctionLayerList(*txn, req.Layers, value->FunctionVersion.Runtime); !st) {
    return Logged(st, "failed to check layer :%s");
  }
  if (auto st = BuildUpdateFunctionVersion(*txn, *value, req); !st) {
    return Logged(st, "failed to build update function version :%s");
  }
  if (auto st = storage::UpdateFunctionVersion(*txn, *value); !st) {
    return Logged(st, "failed to update function version :%s");
  }
  // The merge has already put this storage type into the record, so the request and the stored
  // value agree here.
  if (req.StorageType == "local") {
    if (auto st = storage::publish::SavePublishFuncVersion(*txn, *value); !st) {
      return Logged(st, "failed to create function mete data when saving function: %s");
    }
  }
  if (auto st = txn->Commit(); !st) return Logged(st, "failed to commit when update :%s");
  return Reply(ctx, *value, "failed to get tenant info: %s");
}

// Turns a stored record into the full reply model. The tenant, business and product IDs come from
// the key, the rest from the value. It cannot fail: an environment that cannot be read is logged
// and left empty.
model::FunctionVersion BuildFunctionVersionModel(const config::URNConfig& urn,
                                                 const storage::FunctionVersionKey& key,
                                                 const storage::FunctionVersionValue& value) {
  const auto& f = value.Function;
  const auto& fv = value.FunctionVersion;
  model::FunctionVersion out;
  out.CreateTime = f.CreateTime;
  out.UpdateTime = f.UpdateTime;
  out.FunctionURN =
      utils::BuildFunctionURN(urn, key.BusinessID, key.TenantID, key.ProductID, f.Name);
  out.Name = f.Name;
  out.TenantID = key.TenantID;
  out.BusinessID = key.BusinessID;
  out.ProductID = key.ProductID;
  out.ReversedConcurrency = f.ReversedConcurrency;
  out.Description = f.Description;
  out.Tag = f.Tag;
  out.FunctionVersionURN = utils::BuildFunctionVersionURN(urn, key.BusinessID, key.TenantID,
                                                          key.ProductID, f.Name, fv.Version);
  out.RevisionID = fv.RevisionID;
  out.CodeSize = fv.Package.S3Package.Size;
  out.CodeSha256 = fv.Package.S3Package.Signature;
  out.BucketID = fv.Package.S3Package.BucketID;
  out.ObjectID = fv.Package.S3Package.ObjectID;
  out.Handler = fv.Handler;
  out.CPU = fv.CPU;
  out.Memory = fv.Memory;
  out.Runtime = fv.Runtime;
  out.Timeout = fv.Timeout;
  out.VersionNumber = fv.Version;
  out.VersionDesc = fv.Description;
  // Set even when there is nothing to show, so the reply holds an empty map and not an absent one.
  out.Environment.emplace();
  if (!fv.Environment.empty()) {
    auto plain = utils::DecryptETCDValue(fv.Environment);
    if (!plain) {
      GetLogger().Warnf("failed to decrypt ETCD value :%s", plain.error().Text());
    } else if (*plain != "{}") {
      // Parsed into a local map first, so a text that fails halfway leaves no partial environment
      // in the reply.
      std::map<std::string, std::string> env;
      if (auto st = common::jsoncodec::UnmarshalInto(*plain, env); !st) {
        GetLogger().Warnf("failed to unmarshal env when Convert2Model :%s", st.error().Text());
      } else {
        out.Environment = std::move(env);
      }
    }
  }
  out.StatefulFlag = fv.StatefulFlag;
  out.Published = fv.PublishTime;
  out.MinInstance = fv.MinInstance;
  out.MaxInstance = fv.MaxInstance;
  out.ConcurrentNum = fv.ConcurrentNum;
  // Present even without layers, as with the environment; the stored order number goes along with
  // each layer.
  out.FuncLayer.emplace();
  for (const auto& l : value.FunctionLayer) out.FuncLayer->push_back({l.Name, l.Version, l.Order});
  return out;
}

}  // namespace taskweave::function_repository::service
