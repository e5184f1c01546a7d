/*
 * Turns a function key into the id of a newly created instance by posting one create request to a
 * worker manager on this machine. The returned closure splits the key, fills the request from the
 * options, checks the address, then dials, posts and reads the JSON reply. Each of these steps can
 * end the call with an error, and nothing is retried. Calls share only the captured options, which
 * they read and don't change.
 */
#include "test/standins/faasscheduler/wm_creator.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/types/worker_bodies.h"
#include "pkg/common/utils/utils.h"
#include "test/support/http/client.h"

namespace taskweave::test::standins::faasscheduler {

namespace http = test::support::http;

namespace {

// The port of a worker manager on this machine ("127.0.0.1:port" or "localhost:port").
Result<uint16_t> LocalPort(const std::string& address) {
  // Without a colon the host becomes empty, so the check below rejects the address even when its
  // text is a number.
  const std::size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  unsigned port = 0;
  const char* first = address.data() + (colon == std::string::npos ? 0 : colon + 1);
  const char* last = address.data() + address.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if ((host != "127.0.0.1" && host != "localhost") || ec != std::errc() || end != last ||
      port == 0 || port > 65535) {
    return Fail("the worker manager's address " + address + " is not 127.0.0.1:PORT");
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

std::function<Result<std::string>(std::string_view funcKey)> WorkerManagerCreator(
    WorkerManagerCreatorOptions options) {
  // The options are captured by value, so the creator outlives the caller's copy. The resources
  // hook runs on the calling thread and must itself bear concurrent calls.
  return [options](std::string_view funcKey) -> Result<std::string> {
    // For "0/0-svc-fn/$latest" a is 1 and b is 10, giving "0", "0-svc-fn" and "$latest". Further
    // slashes stay in the version.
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
    const http::Headers headers = {{"Host", options.address},
                                   {"X-Force-Deploy", "false"},
                                   {"X-Call-Type", "active"},
                                   {"X-Trace-ID", req.TraceID},
                                   {"Content-Type", "application/json"}};
    auto port = LocalPort(options.address);
    if (!port) return Fail(port.error());
    // One connection per creation: creations are rare and may run on several threads at once.
    auto client = http::Client::Dial(*port, nullptr, options.timeout);
    if (!client) return Fail(client.error().Wrap("create an instance through the worker manager"));
    auto reply = (*client)->Do("POST", "/worker-manager/v1/functions/worker/create",
                               common::jsoncodec::Marshal(req), headers, false);
    if (!reply) return Fail(reply.error().Wrap("create an instance through the worker manager"));
    // Parsing with exceptions off turns malformed JSON into a value that is not an object, so the
    // lookups below fall back instead of throwing.
    const auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (reply->status != 200) {
      const std::string message =
          body.is_object() && body.contains("message") && body["message"].is_string()
              ? body["message"].get<std::string>()
              : reply->body;
      // The body's own code wins over the HTTP status: a 429 carrying "code":150429 is reported as
      // 150429.
      const int code = body.is_object() && body.contains("code") && body["code"].is_number_integer()
                           ? body["code"].get<int>()
                           : reply->status;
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
    // Stays empty when the field is missing, is no string or is itself empty; one check covers all
    // three.
    std::string id;
    if (body.is_object() && body.contains("instance") && body["instance"].is_object() &&
        body["instance"].contains("instanceID") && body["instance"]["instanceID"].is_string()) {
      id = body["instance"]["instanceID"];
    }
    if (id.empty()) return Fail("the worker manager answered no instanceID: " + reply->body);
    // "zone1-#-pool-a-#-ins-42" has its last separator at 14, so the id starts at 17: "ins-42". An
    // id without a separator is returned whole.
    const auto at = id.rfind("-#-");
    return at == std::string::npos ? id : id.substr(at + 3);
  };
}

}  // namespace taskweave::test::standins::faasscheduler
