// The instance route handlers (declared in relay.h).
#include <charconv>
#include <string>
#include <string_view>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/model/relay.h"
#include "pkg/admin/router/answer.h"
#include "pkg/admin/router/formfile.h"
#include "pkg/admin/router/relay.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/instancemanager/instancemanager.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::router {
namespace {

namespace im = service::instancemanager;
using common::logger::GetLogger;

constexpr std::string_view kRequestHeaderLine = "failed to bind request header, err: %s";

// All four handlers below start here and return at once on an empty result, without answering. The
// answer for a request that does not bind is therefore left to BindIdentity, which gets the
// responder by reference for that.
std::optional<model::Header> InstanceIdentity(const hs::Request& req, hs::Responder& r) {
  return BindIdentity(req, r, kRequestHeaderLine);
}

// The identity is bound first, then the path parameters are copied into the record and the
// instance manager is asked. Its body text goes back to the caller as it came, without being
// decoded here.
void queryFunctionInstance(const Services& s, hs::Request& req, hs::Responder r) {
  auto head = InstanceIdentity(req, r);
  if (!head) return;
  model::FunctionInstanceGetRequest rec{*head, std::string(req.Param("service")),
                                        std::string(req.Param("function"))};
  GetLogger().Debugf("get user query request, service: %s, function: %s", rec.ServiceName,
                     rec.FunctionName);
  im::Interface* client = s.Instances();
  // A service without an instance manager still answers with a coded error; the accessor handlers
  // further down send a bare 500 in the same case.
  if (client == nullptr) {
    return AnswerError(r, Error(innererr::kInternalError, "no worker manager client"));
  }
  auto got = client->GetFunctionInstance(rec);
  if (!got) {
    GetLogger().Errorf("failed to get instance, err: %s, traceID: %s", got.error().Text(),
                       head->TraceID);
    return AnswerError(r, got.error());
  }
  AnswerRaw(r, got->Body.text);
}

// Same path as queryFunctionInstance, but the instance is named by the "instanceID" path parameter
// alone.
void killFunctionInstance(const Services& s, hs::Request& req, hs::Responder r) {
  auto head = InstanceIdentity(req, r);
  if (!head) return;
  im::Interface* client = s.Instances();
  if (client == nullptr) {
    return AnswerError(r, Error(innererr::kInternalError, "no worker manager client"));
  }
  // The header is copied into the request rather than moved, because the failure log below still
  // reads its trace ID.
  auto killed = client->KillFunctionInstance({*head, std::string(req.Param("instanceID"))});
  if (!killed) {
    GetLogger().Errorf("failed to kill instance, err: %s, traceID: %s", killed.error().Text(),
                       head->TraceID);
    return AnswerError(r, killed.error());
  }
  AnswerRaw(r, killed->Body.text);
}

// Goes through the accessor, not the instance manager. A missing accessor gives an empty 500,
// while a failed call passes the accessor's own error on to the caller.
void queryInstanceInfo(const Services& s, hs::Request& req, hs::Responder r) {
  auto head = InstanceIdentity(req, r);
  if (!head) return;
  model::QueryInstanceInfoRequest rec{*head, std::string(req.Param("instanceID"))};
  GetLogger().Debugf("get query instance info request, instanceID: %s", rec.InstanceID);
  service::accessor::Interface* client = s.Accessor();
  if (client == nullptr) return AnswerEmpty(r, 500);
  auto got = client->QueryInstanceInfo(rec);
  if (!got) {
    GetLogger().Errorf("failed to get instance, err: %s, traceID: %s", got.error().Text(),
                       head->TraceID);
    return AnswerError(r, got.error());
  }
  AnswerRaw(r, got->Body.text);
}

// The signal request from a JSON body, or from the form fields "Signal" and "InstanceID"
// (a form, or a body without a content type); any other content type is refused.
Status BindSignal(const hs::Request& req, model::FunctionInstanceKillSignalRequest& rec) {
  const std::string_view ct = req.Header("Content-Type").value_or("");
  // Content types are matched by prefix, so "application/json; charset=utf-8" counts as JSON. This
  // branch returns before the empty-body check, which leaves an empty JSON body to the decoder.
  if (ct.starts_with("application/json")) return common::jsoncodec::UnmarshalInto(req.body, rec);
  if (!ct.empty() && !ct.starts_with("multipart/form-data") &&
      !ct.starts_with("application/x-www-form-urlencoded")) {
    return Fail("unsupported content type " + std::string(ct));
  }
  if (req.body.empty()) return Fail("EOF");
  // A body without a content type is read as a URL-encoded form.
  auto fields = ct.empty() ? ParseURLEncodedForm(req.body) : FormFields(req);
  if (!fields) return Fail(fields.error());
  bool haveSignal = false;
  // Repeated fields do not overwrite: the first "Signal" counts, and the first "InstanceID" that
  // is not empty. "Signal=9&Signal=15" gives 9. Other names are skipped, and a form with neither
  // field still returns Ok with rec as it was passed in.
  for (const auto& f : *fields) {
    if (f.name == "Signal" && !haveSignal) {
      auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), rec.Signal);
      // The whole value must be a number. "9x" parses as 9 but ends one character early, so it is
      // refused; an empty value, a leading "+" or space, and a number too large for the field are
      // refused too, with the same message.
      if (ec != std::errc() || end != f.value.data() + f.value.size()) {
        return Fail("strconv.ParseInt: parsing \"" + f.value + "\": invalid syntax");
      }
      haveSignal = true;
    } else if (f.name == "InstanceID" && rec.InstanceID.empty()) {
      rec.InstanceID = f.value;
    }
  }
  return Ok();
}

// The order matters: bind the body, set the identity, check the owner, and only then call Kill.
// The instance ID comes from the body here, so ownership can't be checked before binding has
// succeeded.
void killSignalFunctionInstance(const Services& s, hs::Request& req, hs::Responder r) {
  auto head = InstanceIdentity(req, r);
  if (!head) return;
  model::FunctionInstanceKillSignalRequest rec;
  if (auto st = BindSignal(req, rec); !st) {
    GetLogger().Errorf("failed to bind signal instance request, err: %s, traceID: %s",
                       st.error().Text(), head->TraceID);
    // The caller gets only an empty 400; the reason for the refusal goes to the log.
    return AnswerEmpty(r, 400);
  }
  // Set after binding, so whatever a JSON body may have put into Head is replaced by the identity
  // of the request.
  rec.Head = *head;
  service::accessor::Interface* client = s.Accessor();
  if (client == nullptr) return AnswerEmpty(r, 500);
  // Only the caller's own instances are signalled.
  im::InstanceOwners* owners = s.Owners();
  // Without an owner registry the answer is "not owned", so the signal is refused rather than sent
  // unchecked.
  Result<bool> owns =
      owners == nullptr ? Result<bool>(false) : owners->Owns(head->TenantID, rec.InstanceID);
  if (!owns) {
    GetLogger().Errorf("failed to check the owner of instance %s, err: %s, traceID: %s",
                       rec.InstanceID, owns.error().Text(), head->TraceID);
    // A failed lookup is not a "no": it is reported as an internal error carrying the lookup's
    // text but not its code. Only a lookup that succeeds with false gives the permission error
    // below.
    return AnswerError(r, Error(innererr::kInternalError, owns.error().Text()));
  }
  if (!*owns) {
    GetLogger().Errorf("instance %s is not of the caller's tenant, traceID: %s", rec.InstanceID,
                       head->TraceID);
    return AnswerError(r, Error(innererr::kPermissionDeny, "user permission deny"));
  }
  auto sent = client->Kill(rec);
  if (!sent) {
    GetLogger().Errorf("failed to kill instance, err: %s, traceID: %s", sent.error().Text(),
                       head->TraceID);
    return AnswerError(r, sent.error());
  }
  AnswerRaw(r, sent->Body.text);
}

}  // namespace

// The two FunctionInstance handlers without a signal need services.Instances(); the other two need
// services.Accessor(), and the signal one services.Owners() as well. Each handler asks for them
// per request, so a missing one shows up in the answer, not at registration.
void RegisterFunctionInstance(Handlers& h, const Services& services) {
  h["queryFunctionInstance"] = WithServices(services, queryFunctionInstance);
  h["queryInstanceInfo"] = WithServices(services, queryInstanceInfo);
  h["killFunctionInstance"] = WithServices(services, killFunctionInstance);
  h["killSignalFunctionInstance"] = WithServices(services, killSignalFunctionInstance);
}

}  // namespace taskweave::admin::router
