/*
 * Masks both credentials on a copy of a tracing block and marshals that copy for logs; ProjectName
 * stays readable.
 */
#include "pkg/common/trace/service.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::common::trace {

TW_JSON_DEFINE(Service)

namespace {
void Mask(std::string& s) {
  // An empty credential stays empty, so a log still shows that none was set.
  if (!s.empty()) s = "****";
}
}  // namespace

Service Redacted(const Service& s) {
  Service r = s;
  Mask(r.TracingAK);
  Mask(r.TracingSK);
  return r;
}

std::string LogString(const Service& s) { return jsoncodec::Marshal(Redacted(s)); }

}  // namespace taskweave::common::trace
