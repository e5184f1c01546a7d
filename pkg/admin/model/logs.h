// The records of the log search: the caller's request (identity from the headers, the rest
// from the JSON body), one log line, and the answer with its paging hints. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/admin/model/model.h"

namespace taskweave::admin::model {

// Identity travels in Head alone, so a tenant named in the JSON body has no member to land in and
// cannot replace the one from the headers.
struct LogSearchRequest {
  Header Head;
  std::string FunctionName;
  std::string FunctionVersion;
  // Read from "traceId" and separate from Head.TraceID: this one is the trace to search for, that
  // one belongs to the search request itself.
  std::string QueryTraceID;
  std::int64_t SearchAfter = 0;  // nanoseconds since the epoch
  std::int64_t StartTime = 0;
  std::int64_t EndTime = 0;
  std::string FileName;
  std::string Filter;
  // A missing number stays 0, so this record cannot tell an absent limit from an explicit 0; the
  // same holds for the three times above.
  std::int64_t Limit = 0;
};
TW_JSON_RECORD(LogSearchRequest, Field("functionName", &LogSearchRequest::FunctionName),
               Field("functionVersion", &LogSearchRequest::FunctionVersion),
               Field("traceId", &LogSearchRequest::QueryTraceID),
               Field("searchAfter", &LogSearchRequest::SearchAfter),
               Field("startTime", &LogSearchRequest::StartTime),
               Field("endTime", &LogSearchRequest::EndTime),
               Field("fileName", &LogSearchRequest::FileName),
               Field("filter", &LogSearchRequest::Filter), Field("limit", &LogSearchRequest::Limit))

struct LogMessage {
  std::string Time;
  std::string Message;
  std::string PodName;
  std::string FunctionName;
  std::string Version;
  std::string Level;
  std::string TraceID;
  std::string RuntimeID;
  std::string TenantID;
  std::int64_t TimeNano = 0;
};
// These keys begin with a capital, unlike those of LogSearchRequest. They are part of the written
// format, so renaming a member must leave its string alone.
TW_JSON_RECORD(LogMessage, Field("Time", &LogMessage::Time), Field("Message", &LogMessage::Message),
               Field("PodName", &LogMessage::PodName),
               Field("FunctionName", &LogMessage::FunctionName),
               Field("Version", &LogMessage::Version), Field("Level", &LogMessage::Level),
               Field("TraceID", &LogMessage::TraceID), Field("RuntimeID", &LogMessage::RuntimeID),
               Field("TenantID", &LogMessage::TenantID), Field("TimeNano", &LogMessage::TimeNano))

struct LogHitData {
  // The line sits one level down, so an entry of the answer reads {"_source":{"Time":...}}.
  LogMessage Source;
};
TW_JSON_RECORD(LogHitData, Field("_source", &LogHitData::Source))

struct LogSearchResponse {
  std::optional<std::vector<LogHitData>> Logs;  // null when no line was found
  bool Turn = false;
  std::int64_t Total = 0;
  std::int64_t LastTime = 0;
};
TW_JSON_RECORD(LogSearchResponse, Field("logs", &LogSearchResponse::Logs),
               Field("turn", &LogSearchResponse::Turn), Field("total", &LogSearchResponse::Total),
               Field("lastTime", &LogSearchResponse::LastTime))

}  // namespace taskweave::admin::model
