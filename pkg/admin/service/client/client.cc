/*
 * Builds the HTTP settings for a back-end client and sorts its replies into raw JSON bodies or
 * coded errors. CodedError is meant for replies already known to have failed, so it returns an
 * error whatever the body holds.
 */
#include "pkg/admin/service/client/client.h"

#include <chrono>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::admin::service::client {
namespace {

// A missing code keeps the default 0, which CodedError treats like an explicit 0.
struct Coded {
  common::jsoncodec::Int Code = 0;
  std::string Message;
};
TW_JSON_RECORD(Coded, Field("code", &Coded::Code), Field("message", &Coded::Message))

}  // namespace

common::httpclient::Config HTTPConfig(const config::Config& cfg,
                                      const config::BaseAPIService& section) {
  common::httpclient::Config hc;
  hc.Timeout = std::chrono::seconds(section.Timeout);
  if (cfg.TLSEnable()) {
    hc.TLS = common::tls::NewTLSConfig(common::tls::BuildClientTLSConfOpts(*cfg.MutualTLS));
  }
  return hc;
}

Error CodedError(std::string_view body) {
  auto coded = common::jsoncodec::Unmarshal<Coded>(body);
  if (!coded) return Error(innererr::kInternalError, coded.error().Text());
  if (coded->Code == 0) return Error(innererr::kInternalError, coded->Message);
  return Error(static_cast<int>(coded->Code), coded->Message);
}

Result<model::RawResponse> RawBody(const common::httpclient::Response& reply) {
  // The document is only checked, not decoded into fields, so the caller receives the reply's text
  // unchanged, including fields the admin does not know.
  if (auto st = common::jsoncodec::detail::CheckDocument(reply.GetBody()); !st) {
    return Fail(Error(innererr::kInternalError, st.error().Text()));
  }
  return model::RawResponse{common::jsoncodec::RawMessage{reply.GetBody()}};
}

}  // namespace taskweave::admin::service::client
