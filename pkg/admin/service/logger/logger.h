// The admin's log store client: a tenant's log search becomes one range query to the log store
// (LogQL over the structured function log, or over one of the function's output files), whose
// lines come back split into their fields, sorted by time and with paging hints. Every text of
// the request that enters the query is regex-quoted or refused by the route before, so a search
// cannot widen to other functions; the caller's tenant always filters the lines.
//
// The running admin makes one client at its start and only reads it afterwards; SearchLog may be
// called from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/admin/config/config.h"
#include "pkg/admin/model/logs.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::service::logger {

// Errors carry the admin code 130500 and the cause's text.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<model::LogSearchResponse> SearchLog(model::LogSearchRequest request) = 0;
};

// The two query kinds: how the query is built and how a line fills a message.
class searchWay {
 public:
  virtual ~searchWay() = default;
  virtual std::string buildQueryLog() const = 0;
  virtual void unmarshalLog(std::string_view line, model::LogMessage& message) const = 0;
};

// The structured function log: lines of nine "|"-separated fields.
class searchLogs : public searchWay {
 public:
  explicit searchLogs(const model::LogSearchRequest& r);
  std::string buildQueryLog() const override;
  void unmarshalLog(std::string_view line, model::LogMessage& message) const override;
  // The file-name pattern of the function version's log files (a regular expression).
  std::string getFileName() const;

 private:
  std::string traceID_;
  std::string queryTraceID_;
  std::string filter_;
  std::string functionVersion_;
  std::string functionName_;
  std::string tenantID_;
};

// One output file of the caller's functions: each line is a message.
class searchFile : public searchWay {
 public:
  explicit searchFile(const model::LogSearchRequest& r);
  std::string buildQueryLog() const override;
  void unmarshalLog(std::string_view line, model::LogMessage& message) const override;

 private:
  std::string filter_;
  std::string fileName_;
  std::string tenantID_;
};

// The query kind of a request: the output file when "fileName" is set.
std::unique_ptr<searchWay> NewSearchWay(const model::LogSearchRequest& r);

// The text as a regular expression that matches exactly it.
std::string QuoteMeta(std::string_view text);

// The range defaults applied to the request (an empty range: the last 1000 s; "searchAfter"
// starts it; limit 0: 1000) and the six parameters of the range query.
std::map<std::string, std::string> buildSearchReq(model::LogSearchRequest& r,
                                                  std::int64_t nowNanos);

class loki : public Interface {
 public:
  // nowNanos: the wall clock in nanoseconds since the epoch (empty: the system's).
  loki(std::shared_ptr<common::httpclient::HTTPClient> c, std::string baseURL,
       std::function<std::int64_t()> nowNanos = {});
  Result<model::LogSearchResponse> SearchLog(model::LogSearchRequest request) override;

 private:
  std::shared_ptr<common::httpclient::HTTPClient> c_;
  std::string baseURL_;
  std::function<std::int64_t()> now_;
};

// Makes a client from the "logger" section (time-out, no TLS, base URL = addr + api_version).
std::shared_ptr<Interface> New(const config::Config& cfg);
// The running admin's client: set by its start, cleared by its stop; null outside.
Interface* Get();
// Replaces the client Get answers (the admin's start and stop; tests, before serving); returns
// the one it replaced.
std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> client);

}  // namespace taskweave::admin::service::logger
