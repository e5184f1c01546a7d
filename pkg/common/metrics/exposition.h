// The Prometheus text exposition format as the platform's Go components write it: families
// sorted by name and skipped when empty, series sorted by their label values, values in Go's
// shortest float text ("1e-05", "1e+21", "+Inf", "NaN"), histograms with their "+Inf" bucket.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace taskweave::common::metrics {

inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string SerializeText(std::vector<prometheus::MetricFamily> families);
// Go's writeFloat of the format.
void AppendValue(std::string& out, double v);

}  // namespace taskweave::common::metrics
