/*
 * Reads single headers and one route variable of a request and turns them into plain strings or a
 * boolean. The string readers replace a missing value with a default or an empty string, while the
 * boolean reader reports it as an error.
 */
#include "pkg/worker-manager/utils/requests.h"

#include "pkg/common/httpserver/http.h"

namespace taskweave::worker_manager::utils {

namespace {

std::string HeaderText(const common::httpserver::Request& r, std::string_view name) {
  // A missing header and an empty one look the same to callers.
  auto v = r.Header(name);
  return v ? std::string(*v) : std::string();
}

}  // namespace

std::string GetType(const common::httpserver::Request& r) {
  std::string t = HeaderText(r, "X-Call-Type");
  return t.empty() ? "get" : t;
}

std::string GetTraceID(const common::httpserver::Request& r) { return HeaderText(r, "X-Trace-ID"); }
std::string GetTenantID(const common::httpserver::Request& r) {
  return HeaderText(r, "X-Tenant-ID");
}
std::string GetBusinessID(const common::httpserver::Request& r) {
  return HeaderText(r, "X-Business-ID");
}
std::string GetTriggerFlag(const common::httpserver::Request& r) {
  return HeaderText(r, "X-Trigger-Flag");
}

std::string Tenant2Namespace(const common::httpserver::Request& r) {
  std::string_view t = r.Param("tenant");
  return t.empty() ? "default" : std::string(t);
}

Result<bool> GetForceDeploy(const common::httpserver::Request& r) {
  const std::string v = HeaderText(r, "X-Force-Deploy");
  // Only these exact spellings count: "True" passes, but "tRUE" or "yes" is an error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  // A missing header also ends here, with empty quotes in the message.
  return Fail("strconv.ParseBool: parsing \"" + v + "\": invalid syntax");
}

}  // namespace taskweave::worker_manager::utils
