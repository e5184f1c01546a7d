// AgentTracer: an OpenTracing tracer that samples every trace and reports finished spans
// through a UdpReporter to the tracing agent. Spans may be used from any thread; each span
// serialises its own changes. Inject/Extract carry the context in the text-map key
// "taskweave-trace-id" ("<trace>:<span>:<parent>:<flags>" in hexadecimal) and baggage under
// "taskweave-baggage-<key>".
#pragma once

#include <opentracing/tracer.h>

#include <memory>
#include <string>

#include "pkg/common/logger/tracing/reporter.h"

namespace taskweave::common::logger::tracing {

inline constexpr const char* kTraceContextKey = "taskweave-trace-id";
inline constexpr const char* kBaggagePrefix = "taskweave-baggage-";

class AgentTracer final : public opentracing::Tracer,
                          public std::enable_shared_from_this<AgentTracer> {
 public:
  static std::shared_ptr<AgentTracer> Make(std::unique_ptr<UdpReporter> reporter);

  std::unique_ptr<opentracing::Span> StartSpanWithOptions(
      opentracing::string_view operationName,
      const opentracing::StartSpanOptions& options) const noexcept override;

  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     std::ostream& writer) const override;
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::TextMapWriter& writer) const override;
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::HTTPHeadersWriter& writer) const override;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      std::istream& reader) const override;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& reader) const override;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader& reader) const override;

  // Sends the finished spans now.
  void Flush() const { reporter_->Flush(); }
  void Close() noexcept override { reporter_->Close(); }

  void Report(const SpanRecord& span) const { reporter_->Append(span); }

 private:
  explicit AgentTracer(std::unique_ptr<UdpReporter> reporter) : reporter_(std::move(reporter)) {}
  std::unique_ptr<UdpReporter> reporter_;
};

}  // namespace taskweave::common::logger::tracing
