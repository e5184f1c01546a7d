/*
 * Checks a synchronous function call, passes it to the frontend client and turns the result into
 * the HTTP reply. invokeFunction is a chain of early exits over identity, name and qualifier,
 * event body and client; a failure sends its reply and returns, so the frontend is called only
 * once all of them pass. buildInvokeRequest then gathers the parts of the call.
 */
#include "pkg/admin/function/invoke.h"

#include <map>
#include <string_view>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::function {
namespace {

std::string HeaderOf(const hs::Request& request, std::string_view name) {
  auto v = request.Header(name);
  return v ? std::string(*v) : std::string();
}

// The status is set after WriteError so that 400 is what goes out; the event format error below
// has no such line and is answered with 500.
void BadRequest(hs::Responder& responder, std::string_view message) {
  innererr::WriteError(responder.Reply(), innererr::kBadRequest, message);
  responder.Reply().status = 400;
  responder.Send();
}

}  // namespace

model::InvokeRequest buildInvokeRequest(const hs::Request& request, model::Header header,
                                        std::string body) {
  model::InvokeRequest r;
  r.StateKey = HeaderOf(request, "X-State-Key");
  r.NodeLabel = HeaderOf(request, "X-Node-Label");
  r.LogType = "Tail";
  r.Version = request.QueryValue("qualifier").value_or("");
  // Built before the header is moved into the request on the next line. An empty version adds no
  // part: "N" ends the URN as "function:N", and with "v1" as "function:N:v1".
  r.URN = service::accessor::FunctionURN(header, request.Param("urn"), r.Version);
  r.Head = std::move(header);
  r.Body.text = std::move(body);
  return r;
}

void invokeFunction(const router::Services& services, hs::Request& request,
                    hs::Responder responder) {
  auto& log = common::logger::GetLogger();
  auto header = model::BindHeader(request);
  if (!header) {
    log.Errorf("failed to bind request header, err: %s", header.error().Text());
    responder.Reply().status = 400;
    return responder.Send();
  }
  // The name and qualifier enter the frontend's URL as they are: they may not add segments.
  const std::string_view name = request.Param("urn");
  const std::string qualifier = request.QueryValue("qualifier").value_or("");
  if (name.find_first_of(":/") != std::string_view::npos) {
    return BadRequest(responder, "Function URN/name is error!");
  }
  if (!qualifier.empty() && !validator::IsFuncVersion(qualifier)) {
    return BadRequest(responder, "Function URN/name is error!");
  }
  std::string body(request.body);
  if (body.empty()) body = "{}";
  // Decoding into a map accepts an object or null and refuses arrays, strings and cut-off text.
  // The result is dropped, as only the check matters here.
  if (!common::jsoncodec::Unmarshal<std::map<std::string, common::jsoncodec::RawMessage>>(body)) {
    log.Errorf("event of function invoke is invalid json, traceID:%s", header->TraceID);
    innererr::WriteError(responder.Reply(), innererr::kEventJSONFormat,
                         "the json format in the event is incorrect");
    return responder.Send();
  }
  service::accessor::Interface* client = services.Accessor();
  if (client == nullptr) {
    responder.Reply().status = 500;
    return responder.Send();
  }
  // Copied out because the header is moved into the request below, while the failure log still
  // needs the ID.
  const std::string traceID = header->TraceID;
  auto rsp = client->Invoke(buildInvokeRequest(request, std::move(*header), std::move(body)));
  if (!rsp) {
    log.Errorf("failed to invoke, err: %s, traceID: %s", rsp.error().Text(), traceID);
    innererr::WriteError(responder.Reply(), innererr::FromError(rsp.error()));
    return responder.Send();
  }
  hs::Response& reply = responder.Reply();
  reply.status = 200;
  if (!rsp->LogResult.empty()) reply.SetHeader("X-Log-Result", rsp->LogResult);
  // A valid JSON result passes through byte for byte. Anything else, the empty result included,
  // becomes a JSON string, so no output yields "".
  if (!rsp->Body.empty() && common::jsoncodec::detail::CheckDocument(rsp->Body)) {
    reply.SetHeader("Content-Type", "application/json");
    reply.body = std::move(rsp->Body);
  } else {
    reply.SetHeader("Content-Type", "application/json; charset=utf-8");
    common::jsoncodec::AppendString(reply.body, rsp->Body);
  }
  responder.Send();
}

}  // namespace taskweave::admin::function
