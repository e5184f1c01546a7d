/*
 * Builds the log forms of the load body by masking secrets on copies, so the caller's message is
 * untouched. The message form reuses the spec's masking and adds the layer list.
 */
#include "pkg/common/types/load.h"

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/types/functiontypes/functiontypes.h"

namespace taskweave::common::types {

namespace {
void Mask(std::string& s) {
  if (!s.empty()) s = "****";
}
// The layer list with the buckets' access ids masked; "****" when it does not decode.
std::string MaskLayerList(const std::string& layers) {
  // The access ids sit inside base64 JSON, so the list is unpacked, masked and packed again.
  auto text = jsoncodec::Base64Decode(layers);
  if (!text) return "****";
  auto list = jsoncodec::Unmarshal<std::optional<std::vector<functiontypes::LayerBucket>>>(*text);
  if (!list) return "****";
  // A "null" list has nothing to mask and is encoded as "null" again, which keeps it distinct from
  // "[]" in the log.
  if (*list) {
    for (auto& layer : **list) Mask(layer.AppID);
  }
  return functiontypes::EncodeLayerList(*list);
}

}  // namespace

FunctionSpec Redacted(const FunctionSpec& spec) {
  FunctionSpec r = spec;
  Mask(r.EnvKey);
  Mask(r.Env);
  Mask(r.EncryptedUserData);
  r.TraceService = trace::Redacted(r.TraceService);
  return r;
}

std::string LogString(const FunctionSpec& spec) { return jsoncodec::Marshal(Redacted(spec)); }

std::string LogString(const FunctionMessage& message) {
  FunctionMessage r = message;
  r.Function = Redacted(r.Function);
  // Empty text is left as it is, so the log shows that no layers were given.
  if (!r.Deployment.Layers.empty()) r.Deployment.Layers = MaskLayerList(r.Deployment.Layers);
  return jsoncodec::Marshal(r);
}

}  // namespace taskweave::common::types
