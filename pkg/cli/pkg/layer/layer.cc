#include "pkg/cli/pkg/layer/layer.h"

#include "pkg/cli/pkg/verify/verify.h"
#include "pkg/cli/utils/utils.h"
#include "pkg/common/jsoncodec/reader.h"

namespace taskweave::cli::pkg::layer {

Result<Response> parseLayerResponse(const common::adminhttputil::SuccessResponse& reply) {
  return common::jsoncodec::Unmarshal<Response>(reply.Body);
}

Result<Response> Query(common::adminhttputil::Client& client, std::string_view adminHost,
                       std::string_view layerName, std::int64_t versionNumber) {
  if (auto st = verify::CheckLayerName(layerName); !st) return Fail(st.error());
  std::string url(adminHost);
  url += "/serverless/v1/layers/";
  url += utils::URLEncode(layerName);
  url += "/versions/";
  url += utils::URLEncode(std::to_string(versionNumber));
  auto reply = client.Get(url, {});
  if (!reply) return Fail(reply.error());
  return parseLayerResponse(*reply);
}

}  // namespace taskweave::cli::pkg::layer
