/*
 * Writes and removes the etcd records under "/zd" that publish functions, aliases, triggers and
 * trace chains. The key builders give either a record's full key or, when a trailing part is
 * empty, a prefix ending in "/" for range deletion. A function's record is assembled from its
 * stored version, its layers' records, the bucket configuration and an encrypted environment.
 * Apart from SaveTraceChainInfo, the writes and deletions are buffered in the caller's transaction
 * and take effect with its commit. Some operations take the tenant from the request, others from
 * their arguments.
 */
#include "pkg/function-repository/storage/publish/publish.h"

#include <array>
#include <map>
#include <span>
#include <utility>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/hex.h"
#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/secret.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/pkgstore/chooser.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/storage/layer_records.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::storage::publish {

TW_JSON_DEFINE(AliasEtcd)

namespace {

using common::logger::GetLogger;
namespace md = common::metadata;

constexpr std::string_view kLocal = "local";

// Tenant "t1" with product "p1" gives "t1@p1"; without a product it is plain "t1", with no
// trailing "@".
std::string TenantSegment(std::string_view tenantID, std::string_view productID) {
  std::string t(tenantID);
  if (!productID.empty()) t.append("@").append(productID);
  return t;
}

// An empty part still gets its separator: "a", "b" and "" give "a/b/". The prefixes depend on
// this, because without the final slash a range for function "f" would also cover "f2".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += '/';
    out.append(p);
    first = false;
  }
  return out;
}

// One entry of the runtime path table: the variables a runtime name adds, with their values
// from the "env" configuration.
struct RuntimePaths {
  // Searched for inside the function's runtime text, so "python" also covers a name such as
  // "python3".
  std::string_view runtime;
  // Names lack the configured prefix, which is added when the environment is built. The member
  // pointers read the configuration at that moment, so the table itself holds no values.
  std::vector<std::pair<std::string_view, std::string config::EnvConfig::*>> vars;
};

// Visited in this order, so a runtime text naming two entries publishes the same values every
// time.
const std::vector<RuntimePaths>& RuntimePathTable() {
  using E = config::EnvConfig;
  // Built once on first use and never destroyed, so it stays valid during process exit.
  static const auto* const table = new std::vector<RuntimePaths>{
      {"nodejs",
       {{"FAAS_FUNCTION_LD_LIBRARY_PATH", &E::NodejsLdPath},
        {"FAAS_FUNCTION_NODE_PATH", &E::NodejsPath}}},
      {"java",
       {{"FAAS_FUNCTION_LD_LIBRARY_PATH", &E::JavaLdPath},
        {"FAAS_FUNCTION_JAVA_HOME", &E::JavaPath}}},
      {"cpp", {{"FAAS_FUNCTION_LD_LIBRARY_PATH", &E::CppLdPath}}},
      {"python",
       {{"FAAS_FUNCTION_LD_LIBRARY_PATH", &E::PythonLdPath},
        {"FAAS_FUNCTION_PYTHON_PATH", &E::PythonPath}}},
      {"custom",
       {{"FAAS_FUNCTION_PYTHON_PATH", &E::PythonPath},
        {"FAAS_FUNCTION_JAVA_HOME", &E::JavaPath},
        {"FAAS_FUNCTION_NODE_PATH", &E::NodejsPath}}},
  };
  return *table;
}

// Makes a new key on each call: 32 random bytes, returned as 64 hex characters.
Result<common::utils::SecretBuffer> GenerateEnvKey() {
  std::array<std::uint8_t, 32> raw{};
  if (!pkgstore::SecureRandomBytes(raw)) {
    GetLogger().Errorf("failed to generate randomKey by rand.Read(): %s", "random source failed");
    return Fail("failed to generate EnvKey: random source failed");
  }
  common::utils::SecretBuffer key(common::crypto::EncodeHex(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
  // The raw bytes are equivalent to the key, so they are wiped as soon as the hex form exists.
  common::utils::Cleanse(raw.data(), raw.size());
  return key;
}

// The plain environment: system variables, runtime paths, then the user's own.
Result<common::utils::SecretBuffer> GetEnvironmentText(const config::Configs& cfg,
                                                       const FunctionVersion& v) {
  const std::string& p = cfg.Function.Default.EnvPrefix;
  std::map<std::string, std::string> env;
  env[p + "FAAS_FUNCTION_MEMORY"] = std::to_string(v.Memory);
  env[p + "FAAS_FUNCTION_REGION"] = cfg.URN.Zone;
  env[p + "FAAS_FUNCTION_TIMEZONE"] = cfg.Env.TimeZone;
  env[p + "FAAS_FUNCTION_LANGUAGE"] = v.Runtime;
  for (const auto& entry : RuntimePathTable()) {
    // There is no stop at the first match. A text containing both "java" and "python" takes both
    // entries, and the later one, python, sets the library path they share.
    if (v.Runtime.find(entry.runtime) == std::string::npos) continue;
    for (const auto& [name, member] : entry.vars) env[p + std::string(name)] = cfg.Env.*member;
  }
  if (!v.Environment.empty()) {
    auto user = utils::DecodeEnv(v.Environment);
    if (!user) {
      GetLogger().Errorf("failed to decode environment: %s", user.error().Text());
      GetLogger().Errorf("failed to getEnvironmentText: %s", user.error().Text());
      return Fail(std::move(user.error()));
    }
    // Decoding can succeed without yielding a map, hence this second test.
    if (*user) {
      // User names get the same prefix and are assigned last, so a user variable named like a
      // system or runtime one replaces it.
      for (auto& [name, value] : **user) env[p + name] = std::move(value);
    }
  }
  // The map is sorted by name, so equal environments give equal text.
  common::utils::SecretBuffer text(common::jsoncodec::Marshal(env));
  // The map still holds the plain values, which may be secret, so they are overwritten before its
  // memory is released.
  for (auto& [name, value] : env) common::utils::Cleanse(value);
  return text;
}

// Encrypts in two layers: the environment text under a fresh key, and that key through
// EncryptETCDValue. A reader must therefore recover EnvKey before it can open Environment.
Result<md::EnvMetaData> BuildEnv(const config::Configs& cfg, const FunctionVersion& v) {
  auto key = GenerateEnvKey();
  if (!key) return Fail(std::move(key.error()));
  md::EnvMetaData env;
  {
    // The enclosing block ends the lifetime of the plain text before the key is processed.
    auto text = GetEnvironmentText(cfg, v);
    if (!text) return Fail(text.error().Wrap("failed to getEnvironment"));
    auto sealed = common::crypto::Encrypt(text->view(), key->view());
    if (!sealed) {
      GetLogger().Errorf("failed to encrypt envText: %s", sealed.error().Text());
      return Fail(sealed.error().Wrap("failed to getEnvironment"));
    }
    env.Environment = std::move(*sealed);
  }
  auto envKey = utils::EncryptETCDValue(key->view());
  if (!envKey) return Fail(envKey.error().Wrap("failed to encryptKey key"));
  env.EnvKey = std::move(*envKey);
  return env;
}

// Fills either the local or the S3 part and leaves the other at its defaults; StorageType tells a
// reader which one applies. Any type other than "local" is handled as object storage. The
// signature is not set here, since BuildValue publishes it as CodeSha256.
Status BuildCodeMetaData(const pkgstore::BucketChooser& chooser, const server::TenantInfo& t,
                         const Package& pkg, md::CodeMetaData& out) {
  out.StorageType = pkg.StorageType;
  if (pkg.StorageType == kLocal) {
    out.LocalMetaData.CodePath = pkg.LocalPackage.CodePath;
    return Ok();
  }
  // The package record names only the bucket, so its URL and AppID come from the configuration for
  // this business.
  auto bucket = chooser.Find(t.BusinessID, pkg.S3Package.BucketID);
  if (!bucket) {
    GetLogger().Errorf("failed to find bucket info: %s", bucket.error().Text());
    GetLogger().Errorf("failed to get bucket layer info: %s", bucket.error().Text());
    return Fail(std::move(bucket.error()));
  }
  out.S3MetaData.AppID = bucket->AppID;
  out.S3MetaData.BucketURL = bucket->URL;
  out.S3MetaData.BucketID = pkg.S3Package.BucketID;
  out.S3MetaData.ObjectID = pkg.S3Package.ObjectID;
  return Ok();
}

// Returns one entry per layer in the order of the function's list. The first layer or bucket that
// cannot be found ends the whole call, so a partial list is never published. Layers are read
// through the transaction, which ties the result to the state the commit checks.
Result<std::vector<md::S3MetaData>> GetLayerBucket(Txn& txn, const server::TenantInfo& t,
                                                   const std::vector<FunctionLayer>& layers) {
  std::vector<md::S3MetaData> out;
  out.reserve(layers.size());
  for (const auto& l : layers) {
    auto layer = GetLayerVersionTx(txn, l.Name, l.Version);
    if (!layer) {
      // The cases differ only in the log line; the caller gets the store's error either way.
      if (errmsg::Is(layer.error(), errmsg::KVNotExist())) {
        GetLogger().Errorf(
            "failed to get layer version, layer name %s, layer version %d does not exist", l.Name,
            l.Version);
      } else {
        GetLogger().Errorf("failed to get layer version: %s", layer.error().Text());
      }
      GetLogger().Errorf("failed to get bucket layer info: %s", layer.error().Text());
      return Fail(std::move(layer.error()));
    }
    const S3Package& s3 = layer->Package.S3Package;
    // No test for local storage is needed, because a layer's package is always an object.
    auto bucket = txn.GetCtx().Repo().Packages().chooser->Find(t.BusinessID, s3.BucketID);
    if (!bucket) {
      GetLogger().Errorf(
          "failed to get bucket, layer name %s, layer version %d, bucketId %s objectID %s", l.Name,
          l.Version, s3.BucketID, s3.ObjectID);
      GetLogger().Errorf("failed to get bucket layer info: %s", bucket.error().Text());
      return Fail(std::move(bucket.error()));
    }
    md::S3MetaData e;
    e.AppID = bucket->AppID;
    e.BucketURL = bucket->URL;
    e.BucketID = s3.BucketID;
    e.ObjectID = s3.ObjectID;
    // A layer carries its hash in its own entry, unlike the function's code.
    e.Sha256 = s3.Signature;
    out.push_back(std::move(e));
  }
  return out;
}

// Assembles the published record and only reads from the transaction, so a failure here leaves no
// write behind.
Result<md::Function> BuildValue(Txn& txn, const server::TenantInfo& t,
                                const FunctionVersionValue& value) {
  const Function& f = value.Function;
  const FunctionVersion& v = value.FunctionVersion;
  const server::Parts& parts = txn.GetCtx().Repo();
  const config::URNConfig& urn = parts.Config().URN;
  md::Function out;
  auto env = BuildEnv(parts.Config(), v);
  if (!env) {
    GetLogger().Errorf("failed to build environment: %s", env.error().Text());
    return Fail(std::move(env.error()));
  }
  out.EnvMetaData = std::move(*env);

  // A reference into the result, so the layers assigned at the end also land in the returned
  // record.
  md::FuncMetaData& fm = out.FuncMetaData;
  fm.Name = f.Name;
  fm.Description = f.Description;
  // This URN names the function without a version; FunctionVersionURN below adds it.
  fm.FunctionURN = utils::BuildFunctionURN(urn, t.BusinessID, t.TenantID, t.ProductID, f.Name);
  fm.ReversedConcurrency = f.ReversedConcurrency;
  fm.Tags = f.Tag;
  fm.FunctionVersionURN =
      utils::BuildFunctionVersionURN(urn, t.BusinessID, t.TenantID, t.ProductID, f.Name, v.Version);
  fm.CodeSize = v.Package.S3Package.Size;
  fm.CodeSha256 = v.Package.S3Package.Signature;
  fm.Handler = v.Handler;
  fm.Runtime = v.Runtime;
  fm.Timeout = v.Timeout;
  fm.Version = v.Version;
  fm.VersionDescription = v.Description;
  fm.BusinessID = t.BusinessID;
  fm.TenantID = t.TenantID;
  fm.RevisionID = v.RevisionID;
  // The creation time of the function, not of this version.
  fm.Created = f.CreateTime;
  // Stored as a number; any value other than 0 publishes as true.
  fm.StatefulFlag = v.StatefulFlag != 0;
  fm.HookHandler = v.HookHandler;

  out.ResourceMetaData.CPU = v.CPU;
  out.ResourceMetaData.Memory = v.Memory;
  out.ResourceMetaData.CustomResources = v.CustomResources;
  // Filled by position: maximum, minimum, then concurrency. The order must match the fields of
  // InstanceMetaData, as a swap of these numbers could go unnoticed.
  out.ExtendedMetaData.InstanceMetaData = {v.MaxInstance, v.MinInstance, v.ConcurrentNum};
  out.ExtendedMetaData.ExtendedHandler = v.ExtendedHandler;
  // An absent setting stays absent in the record, while a present but empty one is published as
  // empty.
  if (v.ExtendedTimeout) {
    out.ExtendedMetaData.ExtendedTimeout.emplace(v.ExtendedTimeout->begin(),
                                                 v.ExtendedTimeout->end());
  }

  if (auto st = BuildCodeMetaData(*parts.Packages().chooser, t, v.Package, out.CodeMetaData); !st) {
    return Fail(std::move(st.error()));
  }
  auto layers = GetLayerBucket(txn, t, value.FunctionLayer);
  if (!layers) return Fail(std::move(layers.error()));
  fm.Layers = std::move(*layers);
  return out;
}

// The request's tenant, logged with the caller's line when absent.
Result<server::TenantInfo> Tenant(Txn& txn, std::string_view line) {
  auto t = txn.GetCtx().GetTenantInfo();
  // The caller's line needs exactly one "%s", which receives the error text.
  if (!t) GetLogger().Errorf(line, t.error().Text());
  return t;
}
constexpr std::string_view kTenantLine = "failed to get tenant info, error: %s";

}  // namespace

// For "b1", "t1", no product, "f" and "1" the key is
// "/zd/functions/business/b1/tenant/t1/function/f/version/1". An empty version ends it at
// "version/", covering all versions of "f"; an empty function ends it at "function/" and the
// version is ignored.
std::string BuildFunctionRegisterKey(std::string_view b, std::string_view t, std::string_view p,
                                     std::string_view fn, std::string_view version) {
  const std::string tenant = TenantSegment(t, p);
  if (fn.empty()) return Join({"/zd/functions", "business", b, "tenant", tenant, "function", fn});
  return Join(
      {"/zd/functions", "business", b, "tenant", tenant, "function", fn, "version", version});
}

// The alias follows the function directly, with no word between them: ".../function/f/a". An empty
// alias leaves ".../function/f/", the prefix of all aliases of "f".
std::string BuildAliasRegisterKey(std::string_view b, std::string_view t, std::string_view p,
                                  std::string_view fn, std::string_view alias) {
  const std::string tenant = TenantSegment(t, p);
  if (fn.empty()) return Join({"/zd/aliases", "business", b, "tenant", tenant, "function", fn});
  return Join({"/zd/aliases", "business", b, "tenant", tenant, "function", fn, alias});
}

// Stops at the first empty part among type, function and version or alias, and ignores whatever
// follows it. With all of these set, an empty trigger ID gives the prefix of the triggers under
// that version or alias.
std::string BuildTriggerRegisterKey(std::string_view b, std::string_view t, std::string_view p,
                                    std::string_view fn, std::string_view type,
                                    std::string_view versionOrAlias, std::string_view triggerID) {
  if (type.empty()) return Join({"/zd/triggers", "triggerType", type});
  const std::string tenant = TenantSegment(t, p);
  if (fn.empty()) {
    return Join(
        {"/zd/triggers", "triggerType", type, "business", b, "tenant", tenant, "function", fn});
  }
  if (versionOrAlias.empty()) {
    return Join({"/zd/triggers", "triggerType", type, "business", b, "tenant", tenant, "function",
                 fn, "version", versionOrAlias});
  }
  return Join({"/zd/triggers", "triggerType", type, "business", b, "tenant", tenant, "function", fn,
               "version", versionOrAlias, triggerID});
}

// The function comes first here, before business, tenant and product, unlike in the other
// builders. All arguments have the same type, so a wrong order compiles and yields a wrong key.
std::string BuildTraceChainRegisterKey(std::string_view fn, std::string_view b, std::string_view t,
                                       std::string_view p) {
  return Join({"/zd/functionchains", "business", b, "tenant", TenantSegment(t, p), "function", fn});
}

// Builds the record without writing it. Each call generates a new environment key, so two results
// for the same version are not equal.
Result<md::Function> BuildFunctionVersionValue(Txn& txn, const FunctionVersionValue& value) {
  auto t = Tenant(txn, "failed to get tenantInfo error: %s");
  if (!t) return Fail(std::move(t.error()));
  return BuildValue(txn, *t, value);
}

Status SavePublishFuncVersion(Txn& txn, const FunctionVersionValue& value) {
  auto t = Tenant(txn, "failed to get tenantInfo error: %s");
  if (!t) return Fail(std::move(t.error()));
  const std::string key = BuildFunctionRegisterKey(
      t->BusinessID, t->TenantID, t->ProductID, value.Function.Name, value.FunctionVersion.Version);
  auto record = BuildValue(txn, *t, value);
  if (!record) {
    GetLogger().Errorf("failed to buildFunctionVersionValue: %s", record.error().Text());
    return Fail(std::move(record.error()));
  }
  // Reached only with a complete record, so a failed build adds no write to the transaction.
  txn.Put(key, md::MarshalFunction(*record));
  return Ok();
}

// Removes one exact key, so the version must be given; the prefix made from an empty one would
// match no published version.
void DeletePublishFunction(Txn& txn, std::string_view fn, std::string_view b, std::string_view t,
                           std::string_view p, std::string_view version) {
  txn.Delete(BuildFunctionRegisterKey(b, t, p, fn, version));
}

// The prefix ends in "/version/", so deleting "f" leaves "f2" alone. The function name must not be
// empty, or the range would cover every function of the tenant.
void DeleteAllPublishFunction(Txn& txn, std::string_view fn, std::string_view b, std::string_view t,
                              std::string_view p) {
  txn.DeleteRange(BuildFunctionRegisterKey(b, t, p, fn, ""));
}

Status CreateAliasEtcd(Txn& txn, std::string_view fn, std::string_view aliasURN,
                       std::string_view functionURN, std::string_view functionVersionURN,
                       std::string_view aliasName, std::string_view functionVersion,
                       std::string_view revisionID, std::string_view description,
                       std::vector<AliasRoutingEtcd> routing) {
  auto t = Tenant(txn, kTenantLine);
  if (!t) return Fail(std::move(t.error()));
  // Initialised by position. The first seven fields are all strings, so their order must follow
  // AliasEtcd exactly; a swap would compile.
  AliasEtcd a{std::string(aliasURN),           std::string(functionURN),
              std::string(functionVersionURN), std::string(aliasName),
              std::string(functionVersion),    std::string(revisionID),
              std::string(description),        std::move(routing)};
  txn.Put(BuildAliasRegisterKey(t->BusinessID, t->TenantID, t->ProductID, fn, aliasName),
          common::jsoncodec::Marshal(a));
  return Ok();
}

// The name must not be empty, since the range would then take in the aliases of all the tenant's
// functions.
Status DeleteAliasByFuncNameEtcd(Txn& txn, std::string_view fn) {
  auto t = Tenant(txn, kTenantLine);
  if (!t) return Fail(std::move(t.error()));
  txn.DeleteRange(BuildAliasRegisterKey(t->BusinessID, t->TenantID, t->ProductID, fn, ""));
  return Ok();
}

// The trigger supplies only the type and ID for the key; the stored value is the separate
// published specification.
Status AddTrigger(Txn& txn, std::string_view fn, std::string_view versionOrAlias,
                  const TriggerValue& trigger, const model::HTTPTriggerSpec& publishedSpec) {
  auto t = Tenant(txn, kTenantLine);
  if (!t) return Fail(std::move(t.error()));
  txn.Put(BuildTriggerRegisterKey(t->BusinessID, t->TenantID, t->ProductID, fn, trigger.TriggerType,
                                  versionOrAlias, trigger.TriggerID),
          common::jsoncodec::Marshal(publishedSpec));
  return Ok();
}

// Rebuilds the key that AddTrigger wrote, so it needs the same version or alias and the same type
// and ID; any difference addresses another key.
Status DeleteTrigger(Txn& txn, std::string_view fn, std::string_view versionOrAlias,
                     const TriggerValue& trigger) {
  auto t = Tenant(txn, kTenantLine);
  if (!t) return Fail(std::move(t.error()));
  txn.Delete(BuildTriggerRegisterKey(t->BusinessID, t->TenantID, t->ProductID, fn,
                                     trigger.TriggerType, versionOrAlias, trigger.TriggerID));
  return Ok();
}

// The type stands before the function in the key, so one range can cover only one type. This one
// removes the HTTP triggers under all versions and aliases; triggers of another type would need a
// range of their own.
Status DeleteTriggerByFuncName(Txn& txn, std::string_view fn) {
  auto t = Tenant(txn, kTenantLine);
  if (!t) return Fail(std::move(t.error()));
  txn.DeleteRange(BuildTriggerRegisterKey(t->BusinessID, t->TenantID, t->ProductID, fn,
                                          kTriggerTypeHTTP, "", ""));
  return Ok();
}

// Writes straight to the store under a background context, so the record appears at once and does
// not depend on a transaction's commit or on the request's lifetime.
Status SaveTraceChainInfo(const GeneratedKV* kv, std::string_view b, std::string_view t,
                          std::string_view p, std::string_view fn, std::string_view chain) {
  auto st = storage::Put(kv, common::etcd3::Context::Background(),
                         BuildTraceChainRegisterKey(fn, b, t, p), chain);
  if (!st)
    GetLogger().Errorf("failed to save trace chain info to etcd, error: %s", st.error().Text());
  return st;
}

// Unlike the save, this is buffered and happens only if the caller's transaction commits.
void DeleteTraceChainInfo(Txn& txn, std::string_view fn, std::string_view b, std::string_view t,
                          std::string_view p) {
  txn.Delete(BuildTraceChainRegisterKey(fn, b, t, p));
}

}  // namespace taskweave::function_repository::storage::publish
