/*
 * Answers a log search by binding the caller's identity from the headers, decoding the JSON body,
 * checking the search texts and handing the search to the log store client. Control leaves at the
 * first step that fails: headers or a body that do not bind or pass the checks get a bare 400,
 * while a client failure is turned into a coded reply through innererr. The checks come before the
 * client is used, so a refused search causes no query.
 */
#include "pkg/admin/router/logs.h"

#include <string>
#include <string_view>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/model/logs.h"
#include "pkg/admin/service/logger/logger.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::router {
namespace {

namespace json = common::jsoncodec;
using common::logger::GetLogger;

constexpr std::size_t kMaxFunctionName = 128;
constexpr std::size_t kMaxFileName = 255;

// An empty text passes, since the loop finds nothing to refuse; a search that leaves out the
// function or file name is therefore accepted.
bool OnlyOf(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool FunctionNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The slash is left out, so "../a.log" stops at its third character, and "a*" stops at the star
// before it can act as a pattern.
bool FileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The texts that enter the query: the kinds each may hold, and no grave accent (the query's
// string quote) in any of them.
Status CheckSearch(const model::LogSearchRequest& r) {
  if (r.FunctionName.size() > kMaxFunctionName || !OnlyOf(r.FunctionName, FunctionNameChar)) {
    return Fail("functionName must be lower-case letters, digits and \"-\", at most 128");
  }
  if (!validator::IsFuncVersion(r.FunctionVersion)) {
    return Fail("functionVersion must be 1 to 32 of [0-9a-z$-]");
  }
  if (r.FileName.size() > kMaxFileName || !OnlyOf(r.FileName, FileNameChar)) {
    return Fail("fileName must be one file name of letters, digits, \".\", \"_\" and \"-\"");
  }
  if (r.Limit < 0) return Fail("limit must not be negative");
  // These texts have no character set of their own; a grave accent would end the quoted string
  // early and let the rest be read as query syntax.
  for (std::string_view text : {std::string_view(r.QueryTraceID), std::string_view(r.Filter),
                                std::string_view(r.Head.TenantID)}) {
    if (text.find('`') != std::string_view::npos) {
      return Fail("a search text must not contain a grave accent");
    }
  }
  return Ok();
}

}  // namespace

void searchLog(const Services& services, hs::Request& req, hs::Responder r) {
  auto& log = GetLogger();
  auto head = model::BindHeader(req);
  if (!head) {
    log.Errorf("failed to bind search log header, err: %s", head.error().Text());
    r.Reply().status = 400;
    return r.Send();
  }
  model::LogSearchRequest search;
  search.Head = *head;
  Status st = json::UnmarshalInto(req.body, search);
  // Runs only on a decoded body, so st carries either kind of failure to the single 400 below.
  if (st) st = CheckSearch(search);
  if (!st) {
    log.Errorf("failed to bind search log body, err: %s, traceID: %s", st.error().Text(),
               head->TraceID);
    r.Reply().status = 400;
    return r.Send();
  }
  service::logger::Interface* client = services.Logs();
  // The search is moved from here, so the failure line below takes the trace ID from head, which
  // was copied into the search and stays whole.
  auto found = client != nullptr ? client->SearchLog(std::move(search))
                                 : Result<model::LogSearchResponse>(
                                       Fail(innererr::kInternalError, "no log search client"));
  if (!found) {
    log.Errorf("failed to search log, err: %s, traceID: %s", found.error().Text(), head->TraceID);
    innererr::WriteError(r.Reply(), innererr::FromError(found.error()));
    return r.Send();
  }
  r.Reply().status = 200;
  r.Reply().SetHeader("Content-Type", "application/json; charset=utf-8");
  r.Reply().body = json::Marshal(*found);
  r.Send();
}

void RegisterLogs(Handlers& handlers, const Services& services) {
  handlers["searchLog"] = WithServices(services, searchLog);
}

}  // namespace taskweave::admin::router
