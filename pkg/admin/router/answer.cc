/*
 * Fills in a handler's reply and sends it, so a handler calls one of these once and then returns.
 * AnswerRaw goes through AnswerJSON, and BindIdentity through AnswerEmpty when the headers do not
 * bind.
 */
#include "pkg/admin/router/answer.h"

#include "pkg/admin/innererr/innererr.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::router {

void AnswerJSON(common::httpserver::Responder& r, std::string body) {
  r.Reply().status = 200;
  r.Reply().SetHeader("Content-Type", "application/json; charset=utf-8");
  r.Reply().body = std::move(body);
  r.Send();
}

void AnswerRaw(common::httpserver::Responder& r, std::string_view raw) {
  std::string body;
  common::jsoncodec::AppendRaw(body, raw);
  AnswerJSON(r, std::move(body));
}

void AnswerError(common::httpserver::Responder& r, const Error& err) {
  innererr::WriteError(r.Reply(), innererr::FromError(err));
  r.Send();
}

void AnswerEmpty(common::httpserver::Responder& r, int status) {
  r.Reply().status = status;
  r.Send();
}

std::optional<model::Header> BindIdentity(const common::httpserver::Request& req,
                                          common::httpserver::Responder& r, std::string_view line) {
  auto head = model::BindHeader(req);
  if (!head) {
    // line serves as the format string, so it needs one placeholder for the error text.
    common::logger::GetLogger().Errorf(line, head.error().Text());
    AnswerEmpty(r, 400);
    // The 400 has already gone out: the caller must stop without answering again.
    return std::nullopt;
  }
  return std::move(*head);
}

}  // namespace taskweave::admin::router
