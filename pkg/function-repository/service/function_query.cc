/*
 * Answers the read requests for functions by fetching stored records and turning them into REST
 * replies. Both lists and the single read share BuildFunctionVersionModel for the common fields;
 * the single read then overwrites or adds what only it reports. GetFunction settles on a version,
 * reads its record, asks the package manager for a download URL and leaves the rest to
 * BuildGetResponse. The operations differ in how they treat errors: some fail, others log and
 * answer with less.
 */
#include "pkg/function-repository/service/function_query.h"

#include <string>
#include <utility>

#include "pkg/common/jsoncodec/jsoncodec.h"
#include "pkg/common/logger/log.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/service/function.h"
#include "pkg/function-repository/service/layer.h"
#include "pkg/function-repository/storage/alias_records.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;

// Keeps the order of the page and takes each item's key from its tuple, so no tenant is needed
// from the request.
std::vector<model::FunctionVersion> ListItems(const config::URNConfig& urn,
                                              const storage::FunctionVersionPage& page) {
  std::vector<model::FunctionVersion> items;
  items.reserve(page.Tuples.size());
  for (const auto& t : page.Tuples) {
    items.push_back(BuildFunctionVersionModel(urn, t.Key, t.Value));
  }
  return items;
}

// The single read's reply: the request's tenant, the decoded environment, the layers' URNs.
Result<model::FunctionGetResponse> BuildGetResponse(server::Context& ctx,
                                                    const storage::FunctionVersionValue& value,
                                                    std::string downloadURL) {
  auto t = ctx.GetTenantInfo();
  if (!t) {
    GetLogger().Errorf("failed to get tenant info, error :%s", t.error().Text());
    return Fail(std::move(t.error()));
  }
  const auto& f = value.Function;
  const auto& fv = value.FunctionVersion;
  // Decoded here as well because the shared conversion turns an environment it cannot decipher
  // into an empty object. The single read must report that as an error instead.
  auto env = utils::DecodeEnv(fv.Environment);
  if (!env) {
    GetLogger().Errorf("failed to decode env :%s", env.error().Text());
    return Fail(std::move(env.error()));
  }
  // The list item's form, with the tenant of the request; then what only the single read has.
  model::FunctionGetResponse out;
  model::FunctionVersion& v = out.Version;
  // This assignment replaces the whole of v, so the lines that set single fields have to come
  // after it.
  v = BuildFunctionVersionModel(ctx.Repo().Config().URN,
                                storage::FunctionVersionKeyOf(*t, f.Name, fv.Version), value);
  v.Environment = env->value_or(std::map<std::string, std::string>{});
  // The single read gives its layers as URNs in Layers instead of FuncLayer. Without layers,
  // Layers is not filled in here.
  v.FuncLayer.reset();
  if (!value.FunctionLayer.empty()) {
    v.Layers.emplace();
    for (const auto& layer : value.FunctionLayer) {
      // Only the layer's URN is answered: a layer whose URL cannot be signed does not fail it.
      auto got = GetLayerVersion(ctx, layer.Name, layer.Version, true);
      if (!got) {
        GetLogger().Errorf("failed to get layer info :%s", got.error().Text());
        // A layer that cannot be read fails the whole reply, so a caller never gets a shortened
        // layer list.
        return Fail(std::move(got.error()));
      }
      v.Layers->push_back(std::move(got->LayerVersionURN));
    }
  }
  if (!fv.CustomResources.empty()) {
    // Parsed into a local map so that a partly read one cannot reach the reply. Text that does not
    // parse is only logged, and the field keeps what the shared conversion gave it.
    std::map<std::string, double> resources;
    if (auto st = common::jsoncodec::UnmarshalInto(fv.CustomResources, resources); !st) {
      GetLogger().Warnf("failed to unmarshal customResources :%s", st.error().Text());
    } else {
      v.CustomResources = std::move(resources);
    }
  }
  // The update and creation times come from the function part of the record, the status and
  // instance count from the version part.
  v.LastModified = f.UpdateTime;
  v.Status = fv.Status;
  v.InstanceNum = fv.InstanceNum;
  out.DownloadURL = std::move(downloadURL);
  out.Created = f.CreateTime;
  return out;
}

}  // namespace

Result<model::FunctionGetResponse> GetFunction(server::Context& ctx,
                                               const model::FunctionQueryInfo& query) {
  std::string version = query.FunctionVersion;
  // An alias wins over a version given with it: version "3" with an alias pointing to "2" reads
  // "2". If the alias cannot be read, the version is emptied and the next step picks "$latest",
  // not "3".
  if (!query.AliasName.empty()) {
    auto alias = storage::GetAliasValue(ctx, query.FunctionName, query.AliasName);
    version = alias ? alias->FunctionVersion : std::string();
  }
  if (version.empty()) version = std::string(storage::kLatestVersion);
  auto value = storage::GetFunctionByFunctionNameAndVersion(ctx, query.FunctionName, version);
  if (!value) {
    GetLogger().Errorf("failed to get function by function name and version :%s",
                       value.error().Text());
    return Fail(std::move(value.error()));
  }
  const auto& s3 = value->FunctionVersion.Package.S3Package;
  // A missing URL does not fail the read; the reply then carries an empty download URL.
  auto url = ctx.Repo().Packages().manager->DownloadURL(s3.BucketID, s3.ObjectID);
  if (!url) GetLogger().Errorf("failed to get download URL:%s", url.error().Text());
  return BuildGetResponse(ctx, *value, url ? std::move(*url) : std::string());
}

Result<model::FunctionVersionListGetResponse> GetFunctionVersionList(server::Context& ctx,
                                                                     std::string_view functionName,
                                                                     std::int64_t pageIndex,
                                                                     std::int64_t pageSize) {
  auto page = storage::GetFunctionVersionList(ctx, functionName, pageIndex, pageSize);
  if (!page) {
    GetLogger().Errorf("failed to get function version list :%s", page.error().Text());
    return Fail(std::move(page.error()));
  }
  // Total is the store's own figure, passed on separately from the items, so it must not be
  // replaced by the size of this page.
  return model::FunctionVersionListGetResponse{ListItems(ctx.Repo().Config().URN, *page),
                                               page->Total};
}

model::FunctionListGetResponse GetFunctionList(server::Context& ctx, std::string_view nameFilter,
                                               std::string_view versionFilter,
                                               std::int64_t pageIndex, std::int64_t pageSize) {
  auto page = storage::GetFunctionList(ctx, nameFilter, versionFilter, pageIndex, pageSize);
  if (!page) {
    GetLogger().Errorf("failed to get function version list :%s", page.error().Text());
    // The return type has no room for an error, so a caller cannot tell a failed read from an
    // empty list; only the log shows the difference.
    return {};
  }
  return {ListItems(ctx.Repo().Config().URN, *page), page->Total};
}

Result<model::ServiceGetResponse> GetServiceID(server::Context& ctx, std::string_view serviceID) {
  std::string prefix = "0-";
  // The closing "-" ends the service id: "s1" gives "0-s1-", which matches "0-s1-f1" but not
  // "0-s10-f1".
  if (!serviceID.empty()) prefix.append(serviceID).push_back('-');
  auto names = storage::GetFunctionNamesByServiceID(ctx, prefix);
  if (!names) {
    GetLogger().Errorf("failed to get function name list by service id, error: %s",
                       names.error().Text());
    return Fail(std::move(names.error()));
  }
  model::ServiceGetResponse out;
  // No list at all is a valid answer and leaves the default reply. The size is taken before the
  // names are moved out.
  if (*names) {
    out.Total = static_cast<std::int64_t>((*names)->size());
    out.FunctionNames = std::move(**names);
  }
  return out;
}

}  // namespace taskweave::function_repository::service
