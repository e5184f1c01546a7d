// The flat JSON form of the runtime configuration, compiled once for the package.
#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/types/function_blocks.h"
#include "pkg/worker/config/config.h"

namespace taskweave::worker::config {

TW_JSON_DEFINE(TLSConfig)
TW_JSON_DEFINE(Configuration)

std::string MarshalConfiguration(const Configuration& c) {
  std::string out;
  TwJsonWrite(out, c);
  return out;
}

Status UnmarshalConfiguration(std::string_view text, Configuration& c) {
  return common::jsoncodec::UnmarshalInto(text, c);
}

}  // namespace taskweave::worker::config
