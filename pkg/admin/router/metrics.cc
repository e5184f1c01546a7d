/*
 * Answers the metrics routes through one shared flow: the request is bound and checked, the
 * function is looked up for its revision and creation time, and the route's queries then run one
 * after another into a single reply. A route supplies only its list of query records and the log
 * line for a failed parse. The first failure writes the answer and ends the flow, so lists already
 * filled are dropped and no partial reply is sent.
 */
#include "pkg/admin/router/metrics.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/model/function.h"
#include "pkg/admin/model/metrics.h"
#include "pkg/admin/service/metrics/metrics.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::router {
namespace {

namespace json = common::jsoncodec;
using common::logger::GetLogger;
using List = model::MetricsList model::MetricsQueryResponse::*;

// One query of a route: its metric, whether it counts the failed invocations only, the reply
// list it fills and its failure line.
struct MetricsQuery {
  std::string_view type;
  bool failure;
  // A pointer to a member of the reply, which lets one loop store each result in a different list
  // without a branch per metric.
  List list;
  // A format with one "%s", filled with the error text when this query fails.
  std::string_view failureLine;
};

constexpr std::string_view kCountLine = "failed to metrics invoke count, err: %s";
constexpr std::string_view kDurationLine = "failed to metrics invoke duration, err: %s";
constexpr std::string_view kInstanceLine = "failed to metrics instance num, err: %s";
constexpr std::string_view kFailureLine = "failed to metrics failure invocation, err: %s";

constexpr MetricsQuery kCount{model::kInvokeCount, false, &model::MetricsQueryResponse::Invocations,
                              kCountLine};
constexpr MetricsQuery kDuration{model::kInvokeDuration, false,
                                 &model::MetricsQueryResponse::DurationSum, kDurationLine};
constexpr MetricsQuery kInstance{model::kInstanceNum, false, &model::MetricsQueryResponse::Instance,
                                 kInstanceLine};
// Queries the same metric as kCount; the failure flag narrows it, and the result goes to its own
// list so that both can stand in one reply.
constexpr MetricsQuery kFailed{model::kInvokeCount, true, &model::MetricsQueryResponse::Failure,
                               kFailureLine};

void Answer400(hs::Responder& r) {
  r.Reply().status = 400;
  r.Send();
}

// The request bound, checked and completed with the function's revision and creation time; on
// failure the answer is written and the failure returned.
Result<model::MetricsQueryRequest> parseMetricsRequest(const Services& s, const hs::Request& req,
                                                       hs::Responder& r) {
  auto& log = GetLogger();
  auto head = model::BindHeader(req);
  if (!head) {
    log.Errorf("failed to bind metrics header, err: %s", head.error().Text());
    Answer400(r);
    return Fail(head.error());
  }
  model::MetricsQueryRequest q;
  Status st = json::UnmarshalInto(req.body, q);
  // The limits are checked only once the body has decoded. They are inclusive: an Interval of 60
  // passes and 61 is refused with the same bare 400 as a malformed body.
  if (st) {
    st = validator::Validation("MetricsQueryRequest")
             .Field("Duration", q.Duration, "lte=10080")
             .Field("Interval", q.Interval, "lte=60")
             .Field("Offset", q.Offset, "lte=10080")
             .Result();
  }
  if (!st) {
    log.Errorf("failed to bind metrics body, err: %s", st.error().Text());
    Answer400(r);
    return Fail(st.error());
  }
  q.Head = *head;
  service::repo::Interface* repo = s.Repo();
  // A missing repository client is turned into an ordinary error, so it takes the same path as a
  // failed lookup below.
  auto function = repo != nullptr ? repo->GetFunction({q.Head, q.Name, q.Version})
                                  : Result<model::GetFunctionResponse>(
                                        Fail(innererr::kInternalError, "no repository client"));
  // Unlike the two failures above, this one answers with a coded body, since the fault lies in the
  // lookup and not in the form of the request.
  if (!function) {
    log.Errorf("failed to get function, err: %s", function.error().Text());
    innererr::WriteError(r.Reply(), innererr::FromError(function.error()));
    r.Send();
    return Fail(function.error());
  }
  // Both values come from the repository's answer and are set after decoding, so they replace
  // anything the body may have put there.
  q.RevisionID = function->Func.RevisionID;
  q.CreatedTime = function->Created;
  return q;
}

// Takes the responder by value and lends it to the parse step, so exactly one of the two sends the
// answer.
void RunMetrics(const Services& s, hs::Request& req, hs::Responder r, std::string_view parseLine,
                std::initializer_list<MetricsQuery> queries) {
  auto& log = GetLogger();
  auto q = parseMetricsRequest(s, req, r);
  // The parse step has already sent the answer; only the route's own log line is added, and
  // sending again here would answer twice.
  if (!q) {
    log.Errorf(parseLine, q.error().Text());
    return;
  }
  service::metrics::Interface* client = s.Metrics();
  model::MetricsQueryResponse out;
  // One request object serves the whole list, with Type and Extra set anew on each pass.
  for (const MetricsQuery& m : queries) {
    q->Type = std::string(m.type);
    // Without this the flag set for a failed-invocations query would carry over to the next record
    // and narrow its count too.
    q->Extra.clear();
    if (m.failure) q->Extra["successflag"] = "1";
    auto samples = client != nullptr
                       ? client->Query(*q)
                       : Result<model::MetricsList>(
                             Fail(innererr::kInternalError, "no metrics service is configured"));
    if (!samples) {
      log.Errorf(m.failureLine, samples.error().Text());
      innererr::WriteError(r.Reply(), innererr::FromError(samples.error()));
      return r.Send();
    }
    // Fills only the list named by the record; a list that no record names keeps its initial state
    // and is written out that way.
    out.*(m.list) = std::move(*samples);
  }
  r.Reply().status = 200;
  r.Reply().SetHeader("Content-Type", "application/json; charset=utf-8");
  r.Reply().body = json::Marshal(out);
  r.Send();
}

}  // namespace

// The instance query comes first, so when several would fail, its error is the one the caller
// sees.
void metricsAll(const Services& s, hs::Request& req, hs::Responder r) {
  RunMetrics(s, req, std::move(r), "failed to parse metrics all request, err: %s",
             {kInstance, kDuration, kCount, kFailed});
}

void metricsInvocation(const Services& s, hs::Request& req, hs::Responder r) {
  RunMetrics(s, req, std::move(r), "failed to parse metrics invocation, err: %s", {kCount});
}

void metricsDuration(const Services& s, hs::Request& req, hs::Responder r) {
  RunMetrics(s, req, std::move(r), "failed to parse metrics invocation, err: %s",
             {kCount, kDuration});
}

// No rate is worked out here: the reply holds the list of all invocations and the list of failed
// ones, and the division is left to the caller.
void metricsSuccessRate(const Services& s, hs::Request& req, hs::Responder r) {
  RunMetrics(s, req, std::move(r), "failed to parse metrics success rate, err: %s",
             {kCount, kFailed});
}

void metricsFailure(const Services& s, hs::Request& req, hs::Responder r) {
  RunMetrics(s, req, std::move(r), "failed to parse metrics failure invocation, err: %s",
             {kFailed});
}

void metricsInstance(const Services& s, hs::Request& req, hs::Responder r) {
  RunMetrics(s, req, std::move(r), "failed to parse metrics instance, err: %s", {kInstance});
}

void RegisterMetrics(Handlers& handlers, const Services& services) {
  handlers["metricsAll"] = WithServices(services, metricsAll);
  handlers["metricsInvocation"] = WithServices(services, metricsInvocation);
  handlers["metricsDuration"] = WithServices(services, metricsDuration);
  handlers["metricsSuccessRate"] = WithServices(services, metricsSuccessRate);
  handlers["metricsFailure"] = WithServices(services, metricsFailure);
  handlers["metricsInstance"] = WithServices(services, metricsInstance);
}

}  // namespace taskweave::admin::router
