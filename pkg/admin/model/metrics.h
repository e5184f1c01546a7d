// The records of the metrics queries: the caller's request (identity from the headers, the
// function and the range from the JSON body, the rest filled by the handler before each query),
// one sample, and the answer's four lists. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/admin/model/model.h"

namespace taskweave::admin::model {

// Names one query template.
using MetricsType = std::string;
inline constexpr std::string_view kInvokeCount = "invoke_count";
inline constexpr std::string_view kInvokeDuration = "invoke_duration";
inline constexpr std::string_view kInstanceNum = "instance_num";

struct MetricsQueryRequest {
  Header Head;
  std::string Name;
  std::string Version;
  std::uint64_t Duration = 0;  // minutes, 0 to 10080; 0: 10
  std::uint64_t Interval = 0;  // minutes, 0 to 60; 0: 1
  std::uint64_t Offset = 0;    // minutes, 0 to 10080
  // Never read from the body.
  std::string CreatedTime;
  std::string RevisionID;
  MetricsType Type;
  std::map<std::string, std::string> Extra;
};
TW_JSON_RECORD(MetricsQueryRequest, Field("name", &MetricsQueryRequest::Name),
               Field("version", &MetricsQueryRequest::Version),
               Field("duration", &MetricsQueryRequest::Duration),
               Field("interval", &MetricsQueryRequest::Interval),
               Field("offset", &MetricsQueryRequest::Offset))

// One sample: its time in seconds since the epoch, and [time, value]; a value that is not a
// finite number is written as null.
struct MetricsData {
  double Name = 0;
  std::vector<double> Value;
};
TW_JSON_RECORD(MetricsData, Field("name", &MetricsData::Name), Field("value", &MetricsData::Value))

using MetricsList = std::optional<std::vector<MetricsData>>;

struct MetricsQueryResponse {
  MetricsList Invocations;
  MetricsList DurationSum;
  MetricsList Failure;
  MetricsList Instance;
};
TW_JSON_RECORD(MetricsQueryResponse, Field("invocations", &MetricsQueryResponse::Invocations),
               Field("durationSum", &MetricsQueryResponse::DurationSum),
               Field("failure", &MetricsQueryResponse::Failure),
               Field("instance", &MetricsQueryResponse::Instance))

}  // namespace taskweave::admin::model
