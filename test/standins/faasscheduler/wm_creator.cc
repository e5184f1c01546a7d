#include "test/standins/faasscheduler/wm_creator.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/types/worker_bodies.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::test::standins::faasscheduler {

namespace httpclient = common::httpclient;

std::function<Result<std::string>(std::string_view funcKey)> WorkerManagerCreator(
    WorkerManagerCreatorOptions options) {
  httpclient::Config config;
  config.Timeout = options.timeout;
  std::shared_ptr<httpclient::HTTPClient> client = httpclient::New(config);
  return [client, options](std::string_view funcKey) -> Result<std::string> {
    const std::size_t a = funcKey.find('/');
    const std::size_t b = a == std::string_view::npos ? a : funcKey.find('/', a + 1);
    if (b == std::string_view::npos) return Fail("invalid function key " + std::string(funcKey));
    common::types::InstanceCreationRequest req;
    req.TenantID = std::string(funcKey.substr(0, a));
    req.FunctionName = std::string(funcKey.substr(a + 1, b - a - 1));
    req.Version = std::string(funcKey.substr(b + 1));
    req.Business = options.business;
    req.OwnerIP = options.ownerIP;
    if (options.resources) {
      const Resources sizes = options.resources(funcKey);
      req.CPU = sizes.cpu;
      req.Memory = sizes.memory;
    }
    req.Applier = "faasscheduler";
    req.LogicInstanceID = common::utils::UniqueID();
    req.TraceID = req.LogicInstanceID;
    std::map<std::string, std::string> headers = {{"X-Force-Deploy", "false"},
                                                  {"X-Call-Type", "active"},
                                                  {"X-Trace-ID", req.TraceID},
                                                  {"Content-Type", "application/json"}};
    auto reply = client->Do(
        "POST", "http://" + options.address + "/worker-manager/v1/functions/worker/create",
        {httpclient::WithHeaders(std::move(headers)),
         httpclient::WithBody(common::jsoncodec::Marshal(req)),
         httpclient::WithTimeout(options.timeout)});
    if (!reply) return Fail(reply.error().Wrap("create an instance through the worker manager"));
    const auto body = nlohmann::json::parse(reply->GetBody(), nullptr, false);
    if (reply->GetStatusCode() != 200) {
      const std::string message =
          body.is_object() && body.contains("message") && body["message"].is_string()
              ? body["message"].get<std::string>()
              : reply->GetBody();
      const int code = body.is_object() && body.contains("code") && body["code"].is_number_integer()
                           ? body["code"].get<int>()
                           : reply->GetStatusCode();
      std::string text = "the worker manager refused the instance: " + message;
      if (message == "ErrNoSuchStandard" && !options.poolSizes.empty()) {
        text += "; no pool has its size, cpu " + std::to_string(req.CPU) + " and memory " +
                std::to_string(req.Memory) + " (the pools:";
        for (const Resources& r : options.poolSizes) {
          text += " " + std::to_string(r.cpu) + "/" + std::to_string(r.memory);
        }
        text += ")";
      }
      return Fail(code, std::move(text));
    }
    std::string id;
    if (body.is_object() && body.contains("instance") && body["instance"].is_object() &&
        body["instance"].contains("instanceID") && body["instance"]["instanceID"].is_string()) {
      id = body["instance"]["instanceID"];
    }
    if (id.empty()) return Fail("the worker manager answered no instanceID: " + reply->GetBody());
    const auto at = id.rfind("-#-");
    return at == std::string::npos ? id : id.substr(at + 3);
  };
}

}  // namespace taskweave::test::standins::faasscheduler
