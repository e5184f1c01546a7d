// Where every reply of the object storage service ends: in an output record, which always
// carries the status code, the reply headers and the request id (BaseModel), or in a StrixError,
// the value of every refused request. Also the two encoders of XML request bodies.
//
// Output records derive from BaseModel and declare their body form: an XML record
// (TW_XML_RECORD, xml.h) and a decodeXmlBody override calling xml::Unmarshal, or a JSON record
// and a decodeJsonBody override. Outputs that take the reply body as a stream implement
// IReadCloser. Parsed records are plain values owned by the caller.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "strix/http.h"
#include "strix/io.h"
#include "strix/log.h"
#include "strix/util.h"
#include "strix/xml.h"

namespace taskweave::strix {

class IBaseModel {
 public:
  virtual ~IBaseModel() = default;
  virtual void setRequestID(std::string requestID) = 0;
  virtual void setResponseHeaders(HeaderMap responseHeaders) = 0;
  virtual void setStatusCode(int statusCode) = 0;
  // Decoders of a non-empty reply body.
  virtual taskweave::Status decodeXmlBody(std::string_view body) = 0;
  virtual taskweave::Status decodeJsonBody(std::string_view body) = 0;
};

// An output that takes the reply body unread; it owns the stream from then on.
class IReadCloser {
 public:
  virtual ~IReadCloser() = default;
  virtual void setReadCloser(std::unique_ptr<ReadCloser> body) = 0;
};

struct BaseModel : IBaseModel {
  int StatusCode = 0;
  std::string RequestId;
  HeaderMap ResponseHeaders;  // under cleaned names (cleanHeaderPrefix)

  void setRequestID(std::string requestID) override { RequestId = std::move(requestID); }
  void setResponseHeaders(HeaderMap h) override { ResponseHeaders = std::move(h); }
  void setStatusCode(int statusCode) override { StatusCode = statusCode; }
  taskweave::Status decodeXmlBody(std::string_view body) override;
  taskweave::Status decodeJsonBody(std::string_view body) override;
};
TW_XML_RECORD(BaseModel, AnyRoot("BaseModel"), Field("RequestId", &BaseModel::RequestId))

// The service's refusal of a request. Copies are independent.
struct StrixError : BaseModel {
  std::string Status;  // the reply's status line text, "404 Not Found"
  std::string Code;
  std::string Message;
  std::string Resource;
  std::string HostId;

  // "strix: service returned error: Status=%s, Code=%s, Message=%s, RequestId=%s"
  std::string Error() const;
  // As an error value: that text, with the HTTP status code as the error's code.
  taskweave::Error AsError() const;

  taskweave::Status decodeXmlBody(std::string_view body) override;
  taskweave::Status decodeJsonBody(std::string_view body) override;
};
TW_XML_RECORD(StrixError, Root("Error"), Base<BaseModel>(), Field("Status", &StrixError::Status),
              Field("Code", &StrixError::Code), Field("Message", &StrixError::Message),
              Field("Resource", &StrixError::Resource), Field("HostId", &StrixError::HostId))

// Fills output from the reply: the body (unread to an IReadCloser output, else read, decoded as
// XML or JSON and closed), the status code, the cleaned headers and the "request-id" header.
// A read or decoding failure is returned; the output keeps what was filled.
taskweave::Status ParseResponseToBaseModel(HttpResponse& resp, IBaseModel& output, bool xmlResult);
// The StrixError of a refused request (JSON when Content-Type is exactly "application/json",
// else XML). Never fails: an unreadable body leaves Code and Message empty.
StrixError ParseResponseToStrixError(HttpResponse& resp);
// Reply header names lower-cased with a leading "x-amz-" or "x-strix-" cut off.
HeaderMap cleanHeaderPrefix(const HeaderMap& header);

// The compact XML of *value as a rewindable body; null gives an empty body.
template <class T>
Result<std::unique_ptr<BytesReader>> ConvertRequestToIoReader(const T* value) {
  std::string data;
  if (value != nullptr) data = xml::Marshal(*value);
  doLog(Level::kDebug, "Do http request with data: %s", data);
  return std::make_unique<BytesReader>(std::move(data));
}

struct BodyWithMd5 {
  std::unique_ptr<BytesReader> body;
  std::string md5;  // Base64 of the MD5 of the body: the Content-MD5 value
};
template <class T>
Result<BodyWithMd5> ConvertRequestToIoReaderV2(const T* value) {
  auto body = ConvertRequestToIoReader(value);
  if (!body) return Fail(std::move(body).error());
  std::string md5 = Base64Md5((*body)->Data());
  return BodyWithMd5{std::move(*body), std::move(md5)};
}

}  // namespace taskweave::strix
