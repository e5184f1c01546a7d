/*
 * Answers a log search with one GET on Loki's query_range and turns the JSON reply into messages,
 * oldest first. SearchLog lets buildSearchReq fill the defaults into its own copy of the request,
 * and that copy is used again later for splitting the lines and for the paging hint, so the
 * building must come first. NewSearchWay picks the query kind from the request; the same kind that
 * wrote the query also reads the returned lines. A transport failure, a status other than 200 and
 * an unreadable reply each end the search with the internal error code. The process slot holds the
 * client that Get hands out.
 */
#include "pkg/admin/service/logger/logger.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/service/client/client.h"
#include "pkg/common/flags/strconv.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::service::logger {
namespace {

namespace hc = common::httpclient;
namespace json = common::jsoncodec;
using common::logger::GetLogger;

constexpr std::int64_t kDefaultRangeNanos = 1000LL * 1000 * 1000 * 1000;  // 1000 s
constexpr std::int64_t kDefaultLimit = 1000;
constexpr std::int64_t kMaxLimit = 5000;
constexpr std::int64_t kNanosPerSecond = 1000LL * 1000 * 1000;
constexpr std::int64_t kStepDivisor = 11000;
// Also the most pieces a line is cut into; see searchLogs::unmarshalLog.
constexpr std::size_t kStructuredFields = 9;

client::ProcessSlot<Interface> slot;

// The part of the store's answer that is read.
struct lokiStream {
  std::string Filename;
  std::string Job;
};
TW_JSON_RECORD(lokiStream, Field("filename", &lokiStream::Filename), Field("job", &lokiStream::Job))
struct lokiResult {
  lokiStream Stream;
  // Each value is an array of timestamp and line. The elements stay raw JSON, so a third one of
  // another type, such as an object, does not fail the decoding.
  std::optional<std::vector<std::vector<json::RawMessage>>> Values;
};
TW_JSON_RECORD(lokiResult, Field("stream", &lokiResult::Stream),
               Field("values", &lokiResult::Values))
struct lokiData {
  std::string ResultType;
  // Left empty, it is read as a reply without streams, which is a success with no lines.
  std::optional<std::vector<lokiResult>> Result;
};
TW_JSON_RECORD(lokiData, Field("resultType", &lokiData::ResultType),
               Field("result", &lokiData::Result))
struct lokiIngester {
  // The store's own count, which becomes Total and decides Turn. It can exceed the number of
  // returned messages, because skipped values do not lower it.
  std::int64_t TotalLinesSent = 0;
};
TW_JSON_RECORD(lokiIngester, Field("totalLinesSent", &lokiIngester::TotalLinesSent))
struct lokiStats {
  lokiIngester Ingester;
};
TW_JSON_RECORD(lokiStats, Field("ingester", &lokiStats::Ingester))
struct lokiSearchResult {
  std::string Status;
  lokiData Data;
  lokiStats Stats;
};
TW_JSON_RECORD(lokiSearchResult, Field("status", &lokiSearchResult::Status),
               Field("data", &lokiSearchResult::Data), Field("stats", &lokiSearchResult::Stats))

Error Internal(std::string text) { return Error(innererr::kInternalError, std::move(text)); }

// Cuts c off both ends and leaves inner ones: "$latest$" gives "latest", "v$2" stays. A text of
// nothing but c gives an empty string.
std::string Trim(std::string_view s, char c) {
  const std::size_t first = s.find_first_not_of(c);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(c);
  return std::string(s.substr(first, last - first + 1));
}

// A line filter appended to the query: op and the text in grave accents.
void AppendFilter(std::string& query, std::string_view op, std::string_view text) {
  // LogQL takes text in grave accents as written, so the backslashes of a regular expression need
  // no second escaping.
  query += op;
  query += '`';
  query += text;
  query += '`';
}

std::int64_t SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The lines of every stream in order, each filled by the query kind and stamped with its
// timestamp. A value without its line is skipped; a timestamp that is no number fails.
Result<std::vector<model::LogMessage>> getLogSort(const lokiSearchResult& result,
                                                  const searchWay& way) {
  // Nothing is sorted here despite the name; SearchLog sorts afterwards by TimeNano.
  std::vector<model::LogMessage> lines;
  auto& log = GetLogger();
  for (const auto& stream : result.Data.Result.value_or(std::vector<lokiResult>{})) {
    if (!stream.Values) continue;
    for (const auto& value : *stream.Values) {
      if (value.size() < 2) {
        log.Warnf("invalid log value, it has %d elements", value.size());
        continue;
      }
      // The stamp is a number inside a JSON string, so it is decoded first and parsed below. The
      // line is decoded only after a good stamp, so the error reported is the first one met.
      auto stamp = json::Unmarshal<std::string>(value[0].text);
      auto line = stamp ? json::Unmarshal<std::string>(value[1].text) : Result<std::string>();
      if (!stamp || !line) {
        const Error& err = !stamp ? stamp.error() : line.error();
        log.Errorf("failed to unmarshal search log, err: %s", err.Text());
        return Fail(Internal(err.Text()));
      }
      model::LogMessage message;
      way.unmarshalLog(*line, message);
      auto parsed = common::flags::ParseInt(*stamp, 10, 64);
      if (parsed.err != common::flags::NumError::kNone) {
        std::string text = common::flags::NumErrorText("ParseInt", *stamp, parsed.err);
        log.Errorf("failed to unmarshal search log, err: %s", text);
        return Fail(Internal(std::move(text)));
      }
      // Sorting and paging use the store's stamp; the Time field split from the line is plain text
      // and plays no part.
      message.TimeNano = parsed.value;
      lines.push_back(std::move(message));
    }
  }
  return lines;
}

}  // namespace

std::string QuoteMeta(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

searchLogs::searchLogs(const model::LogSearchRequest& r)
    : traceID_(r.Head.TraceID),
      queryTraceID_(r.QueryTraceID),
      filter_(r.Filter),
      functionVersion_(r.FunctionVersion),
      functionName_(r.FunctionName),
      tenantID_(r.Head.TenantID) {}

// For "f1" and "$latest" this gives ".*_f1_latest.log". The underscore after the name keeps f1
// from matching the files of f10.
std::string searchLogs::getFileName() const {
  return ".*_" + QuoteMeta(functionName_) + "_" + QuoteMeta(Trim(functionVersion_, '$')) + ".log";
}

std::string searchLogs::buildQueryLog() const {
  std::string query = "{job=`posix-log`, filename=~`.*/" + getFileName() + "`}";
  if (!tenantID_.empty()) AppendFilter(query, "|=", tenantID_);
  // A trace filter is added for a concrete id other than the request's own: "tr9" appends |=`tr9`,
  // while "*" leaves the search open to other traces.
  if (!queryTraceID_.empty() && queryTraceID_ != "*" && queryTraceID_ != traceID_) {
    AppendFilter(query, "|=", queryTraceID_);
  }
  if (!filter_.empty()) AppendFilter(query, "|~", filter_);
  return query;
}

void searchLogs::unmarshalLog(std::string_view line, model::LogMessage& m) const {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (parts.size() < kStructuredFields) {
    const std::size_t bar = line.find('|', at);
    // Without a further bar, substr takes the rest of the line as the last piece.
    parts.push_back(line.substr(at, bar == std::string_view::npos ? line.npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  // Eight fields or fewer: the whole line becomes the message and the other fields stay empty.
  // With ten, the ninth piece ends at its bar, so "...|WARN|a|b" gives the message "a".
  if (parts.size() < kStructuredFields) {
    m.Message = std::string(line);
    return;
  }
  m.Time = parts[0];
  m.PodName = parts[1];
  m.FunctionName = parts[2];
  m.Version = parts[3];
  m.TraceID = parts[4];
  m.RuntimeID = parts[5];
  m.TenantID = parts[6];
  m.Level = parts[7];
  m.Message = parts[8];
}

// Takes no function name, version or trace id, so these have no effect on a file search.
searchFile::searchFile(const model::LogSearchRequest& r)
    : filter_(r.Filter), fileName_(r.FileName), tenantID_(r.Head.TenantID) {}

std::string searchFile::buildQueryLog() const {
  std::string query = "{job=`user-output-log`,filename=~`.*/" + QuoteMeta(fileName_) + "`}";
  if (!tenantID_.empty()) AppendFilter(query, "|=", tenantID_);
  if (!filter_.empty()) AppendFilter(query, "|~", filter_);
  return query;
}

void searchFile::unmarshalLog(std::string_view line, model::LogMessage& m) const {
  m.Message = std::string(line);
}

std::unique_ptr<searchWay> NewSearchWay(const model::LogSearchRequest& r) {
  if (!r.FileName.empty()) return std::make_unique<searchFile>(r);
  return std::make_unique<searchLogs>(r);
}

std::map<std::string, std::string> buildSearchReq(model::LogSearchRequest& r,
                                                  std::int64_t nowNanos) {
  // This must precede the SearchAfter step: with both times 0 and SearchAfter set, the end still
  // becomes now. In the other order the start would no longer be 0 and the end would stay 0.
  if (r.StartTime == 0 && r.EndTime == 0) {
    r.EndTime = nowNanos;
    r.StartTime = nowNanos - kDefaultRangeNanos;
  }
  if (r.SearchAfter != 0) r.StartTime = r.SearchAfter;
  if (r.Limit == 0) r.Limit = kDefaultLimit;
  if (r.Limit > kMaxLimit) r.Limit = kMaxLimit;
  // The range wraps as the store's own arithmetic does rather than overflow.
  const auto range = static_cast<std::int64_t>(static_cast<std::uint64_t>(r.EndTime) -
                                               static_cast<std::uint64_t>(r.StartTime));
  // Whole seconds, at least 1 for a range that is not negative. A day gives 86400 / 11000 = 7,
  // plus 1 = 8, which keeps the range under 11000 steps.
  const std::int64_t step = range / kNanosPerSecond / kStepDivisor + 1;
  return {{"direction", "BACKWARD"},
          {"end", std::to_string(r.EndTime)},
          {"limit", std::to_string(r.Limit)},
          {"query", NewSearchWay(r)->buildQueryLog()},
          {"start", std::to_string(r.StartTime)},
          {"step", std::to_string(step)}};
}

loki::loki(std::shared_ptr<hc::HTTPClient> c, std::string baseURL,
           std::function<std::int64_t()> nowNanos)
    : c_(std::move(c)), baseURL_(std::move(baseURL)), now_(std::move(nowNanos)) {
  // Calling an empty std::function throws, so the system clock stands in for it.
  if (!now_) now_ = SystemNanos;
}

Result<model::LogSearchResponse> loki::SearchLog(model::LogSearchRequest r) {
  auto& log = GetLogger();
  const std::string encoded = hc::EncodeQuery(buildSearchReq(r, now_()));
  std::string body;
  json::AppendString(body, encoded);
  auto rsp = c_->Do(
      "GET", baseURL_ + "/query_range?" + encoded,
      {hc::WithHeaders({{"Content-Type", "application/json"}}), hc::WithBody(std::move(body))});
  if (!rsp) {
    log.Errorf("failed to search log, err: %s, traceID: %s", rsp.error().Text(), r.Head.TraceID);
    return Fail(Internal(rsp.error().Text()));
  }
  if (rsp->GetStatusCode() != 200) {
    log.Errorf("failed to search log, code: %d, traceID: %s", rsp->GetStatusCode(), r.Head.TraceID);
    return Fail(Internal(rsp->GetBody()));
  }
  auto result = json::Unmarshal<lokiSearchResult>(rsp->GetBody());
  if (!result) {
    log.Errorf("failed to unmarshal search log, err: %s, traceID: %s", result.error().Text(),
               r.Head.TraceID);
    return Fail(Internal(result.error().Text()));
  }
  // Building the request changed only times and limit, not FileName, so this is the kind that
  // wrote the query.
  auto lines = getLogSort(*result, *NewSearchWay(r));
  if (!lines) return Fail(lines.error());
  // Merges the streams into one time order; lines with equal stamps keep the order of the reply.
  std::stable_sort(lines->begin(), lines->end(),
                   [](const model::LogMessage& a, const model::LogMessage& b) {
                     return a.TimeNano < b.TimeNano;
                   });
  model::LogSearchResponse out;
  out.Total = result->Stats.Ingester.TotalLinesSent;
  // True when the store sent exactly the effective limit, a hint that more may follow: limit 3 and
  // total 3 give true, limit 10 and total 5 give false.
  out.Turn = r.Limit == out.Total;
  if (!lines->empty()) {
    // The newest stamp, as the lines are sorted; a caller may send it back as SearchAfter. Without
    // lines, Logs stays unset.
    out.LastTime = lines->back().TimeNano;
    out.Logs.emplace();
    out.Logs->reserve(lines->size());
    for (auto& m : *lines) out.Logs->push_back({std::move(m)});
  }
  return out;
}

std::shared_ptr<Interface> New(const config::Config& cfg) {
  const auto& section = cfg.Services.Log.Base;
  hc::Config hcfg;
  hcfg.Timeout = std::chrono::seconds(section.Timeout);
  // The two parts are joined with nothing between them, and SearchLog adds "/query_range".
  return std::make_shared<loki>(hc::New(hcfg), section.Addr + section.APIVersion);
}

Interface* Get() { return slot.Get(); }

std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> c) {
  return slot.Set(std::move(c));
}

}  // namespace taskweave::admin::service::logger
