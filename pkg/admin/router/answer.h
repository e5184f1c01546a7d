// The admin handlers' answers: 200 with a JSON body, 500 with the admin error body of an
// error, a status with an empty body. Each sends the answer. And the identity of a request,
// which answers 400 when it cannot be bound.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/admin/model/model.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::router {

void AnswerJSON(common::httpserver::Responder& r, std::string body);
// A back end's body (one JSON value) written back compacted.
void AnswerRaw(common::httpserver::Responder& r, std::string_view raw);
void AnswerError(common::httpserver::Responder& r, const Error& err);
void AnswerEmpty(common::httpserver::Responder& r, int status);

// The identity headers bound and checked; on failure logs the line (with the error text) and
// answers 400 with no body.
std::optional<model::Header> BindIdentity(const common::httpserver::Request& req,
                                          common::httpserver::Responder& r, std::string_view line);

}  // namespace taskweave::admin::router
