/*
 * Checks a function record against its length, required and URL rules, and makes masked copies of
 * it for logs. Validate gathers the failures in one RuleChecker: each sub-record is checked
 * through a nested checker that is merged back before the final Check. LogString marshals what
 * Redacted returns, so the caller's record stays unchanged.
 */
#include "pkg/common/metadata/function.h"

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/metadata/rules.h"

namespace taskweave::common::metadata {

namespace {

void CheckS3(RuleChecker& c, const S3MetaData& s) {
  c.StringLength("appId", s.AppID, 1, 128);
  c.StringLength("bucketId", s.BucketID, 1, 255);
  c.StringLength("objectId", s.ObjectID, 1, 255);
  c.URL("bucketUrl", s.BucketURL);
}

void CheckFuncMetaData(RuleChecker& c, const FuncMetaData& m) {
  if (m.Layers) {
    for (std::size_t i = 0; i < m.Layers->size(); ++i) {
      // The index is part of the nested name, so a bad id in the first layer is reported under
      // "funcMetaData.layers[0].appId".
      RuleChecker layer = c.Nested("layers[" + std::to_string(i) + "]");
      CheckS3(layer, (*m.Layers)[i]);
      c.Merge(std::move(layer));
    }
  }
  c.StringLength("description", m.Description, 1, 1024);
  c.StringLength("codeSha256", m.CodeSha256, 1, 64);
  c.StringLength("handler", m.Handler, 1, 255);
  c.StringLength("runtime", m.Runtime, 1, 63);
  // Zero counts as missing. An empty record fails on this rule alone, because the length rules let
  // empty strings pass.
  c.Required("timeout", m.Timeout != 0);
  c.StringLength("version", m.Version, 1, 16);
  c.StringLength("versionDescription", m.VersionDescription, 1, 1024);
  c.StringLength("deadLetterConfig", m.DeadLetterConfig, 1, 255);
  c.StringLength("businessId", m.BusinessID, 1, 32);
  c.StringLength("revisionId", m.RevisionID, 1, 20);
}

void Mask(std::string& s) {
  // An empty value stays empty, so a log still tells unset from set; the fixed mask also hides the
  // length.
  if (!s.empty()) s = "****";
}

}  // namespace

Status Validate(const Function& f) {
  RuleChecker c;
  RuleChecker meta = c.Nested("funcMetaData");
  CheckFuncMetaData(meta, f.FuncMetaData);
  c.Merge(std::move(meta));
  RuleChecker code = c.Nested("codeMetaData");
  CheckS3(code, f.CodeMetaData.S3MetaData);
  c.Merge(std::move(code));
  return c.Check();
}

Function Redacted(const Function& f) {
  Function r = f;
  Mask(r.EnvMetaData.EnvKey);
  Mask(r.EnvMetaData.Environment);
  Mask(r.EnvMetaData.EncryptedUserData);
  Mask(r.CodeMetaData.S3MetaData.AppID);
  if (r.FuncMetaData.Layers) {
    for (auto& layer : *r.FuncMetaData.Layers) Mask(layer.AppID);
  }
  r.ExtendedMetaData.TracingConfig = trace::Redacted(r.ExtendedMetaData.TracingConfig);
  return r;
}

std::string LogString(const Function& f) { return jsoncodec::Marshal(Redacted(f)); }

}  // namespace taskweave::common::metadata
