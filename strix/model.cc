/*
 * Turns an HTTP reply into an output record or a StrixError. ParseResponseToBaseModel first hands
 * the body over or decodes it, then writes the status code, headers and request id over what the
 * body set. ParseResponseToStrixError runs the same steps on an error record, choosing the body
 * format from Content-Type. The decode overrides pass their own concrete type to the XML or JSON
 * reader, so that a derived record's fields are filled too.
 */
#include "strix/model.h"

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "strix/text.h"

namespace taskweave::strix {

TW_JSON_RECORD(BaseModel, Field("StatusCode", &BaseModel::StatusCode),
               Field("request_id", &BaseModel::RequestId),
               Field("ResponseHeaders", &BaseModel::ResponseHeaders))

TW_JSON_RECORD(StrixError, Field("StatusCode", &BaseModel::StatusCode),
               Field("request_id", &BaseModel::RequestId),
               Field("ResponseHeaders", &BaseModel::ResponseHeaders),
               Field("Status", &StrixError::Status), Field("code", &StrixError::Code),
               Field("message", &StrixError::Message), Field("Resource", &StrixError::Resource),
               Field("HostId", &StrixError::HostId))

taskweave::Status BaseModel::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

taskweave::Status BaseModel::decodeJsonBody(std::string_view body) {
  return common::jsoncodec::UnmarshalInto(body, *this);
}

taskweave::Status StrixError::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

taskweave::Status StrixError::decodeJsonBody(std::string_view body) {
  return common::jsoncodec::UnmarshalInto(body, *this);
}

std::string StrixError::Error() const {
  return common::gofmt::Sprintf(
      "strix: service returned error: Status=%s, Code=%s, Message=%s, RequestId=%s", Status, Code,
      Message, RequestId);
}

taskweave::Error StrixError::AsError() const { return taskweave::Error(StatusCode, Error()); }

HeaderMap cleanHeaderPrefix(const HeaderMap& header) {
  HeaderMap out;
  for (const auto& [name, values] : header) {
    if (values.empty()) continue;
    std::string key = ToLower(name);
    // "X-Amz-Request-Id" and "X-Strix-Request-Id" both become "request-id", so callers look up one
    // name. If both are present, the one visited later replaces the other.
    if (HasPrefix(key, "x-amz-")) {
      key.erase(0, 6);
    } else if (HasPrefix(key, "x-strix-")) {
      key.erase(0, 8);
    }
    out[std::move(key)] = values;
  }
  return out;
}

taskweave::Status ParseResponseToBaseModel(HttpResponse& resp, IBaseModel& output, bool xmlResult) {
  taskweave::Status result;
  bool read = false;
  if (auto* taker = dynamic_cast<IReadCloser*>(&output)) {
    taker->setReadCloser(std::move(resp.body));
    // Leaves the reply with a non-null, empty body once the stream has moved to the output.
    resp.body = std::make_unique<EmptyBody>();
  } else {
    read = true;
    auto body = ReadAll(*resp.body);
    if (!body) {
      // No early return here: the status code, headers and request id are still filled in when the
      // body can't be read or decoded.
      result = Fail(std::move(body).error());
    } else if (!body->empty()) {
      taskweave::Status st = xmlResult ? output.decodeXmlBody(*body) : output.decodeJsonBody(*body);
      if (!st) {
        doLog(Level::kError, "Unmarshal error: %v", st.error());
        result = std::move(st);
      }
    }
  }
  // Set after decoding, so a StatusCode in a JSON body can't replace the reply's own.
  output.setStatusCode(resp.statusCode);
  HeaderMap cleaned = cleanHeaderPrefix(resp.header);
  std::string requestId;
  // Copied out before cleaned is moved into the output below.
  if (auto id = HeaderGet(cleaned, "request-id")) requestId.assign(*id);
  const bool hasId = cleaned.count("request-id") > 0;
  output.setResponseHeaders(std::move(cleaned));
  // Without the header, an id decoded from the body stays in place.
  if (hasId) output.setRequestID(std::move(requestId));
  if (read) {
    if (taskweave::Status st = resp.body->Close(); !st) {
      doLog(Level::kWarn, "Failed to close response body");
    }
  }
  return result;
}

StrixError ParseResponseToStrixError(HttpResponse& resp) {
  const auto contentType = HeaderGet(resp.header, "Content-Type");
  const bool xmlResult = !(contentType && *contentType == "application/json");
  StrixError err;
  if (taskweave::Status st = ParseResponseToBaseModel(resp, err, xmlResult); !st) {
    doLog(Level::kWarn, "Parse response to BaseModel with error: %v", st.error());
  }
  // Set last, so the status line text wins over a Status field in the body.
  err.Status = resp.status;
  return err;
}

}  // namespace taskweave::strix
