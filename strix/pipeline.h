// The request pipeline's contract with the operations: what an input record turns into (query
// parameters, headers and a body, through its trans), the trailing extension options, and the
// method texts. The pipeline itself is StrixClient::doAction and its steps (client.h,
// pipeline.cc); it runs in the calling task and each call owns its maps and body.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "strix/conf.h"
#include "strix/http.h"
#include "strix/io.h"

namespace taskweave::strix {

using HttpMethodType = std::string;
inline constexpr std::string_view HTTP_GET = "GET";
inline constexpr std::string_view HTTP_PUT = "PUT";
inline constexpr std::string_view HTTP_HEAD = "HEAD";
inline constexpr std::string_view HTTP_POST = "POST";
inline constexpr std::string_view HTTP_DELETE = "DELETE";
inline constexpr std::string_view HTTP_OPTIONS = "OPTIONS";

// The body an input hands to the pipeline: nothing, a text, bytes, or a stream (sent as it is;
// a stream of the kinds of body.h is rewound for a retry).
struct BodyData {
  enum class Kind { kNone, kText, kBytes, kStream };
  Kind kind = Kind::kNone;
  std::string bytes;               // kText, kBytes
  std::shared_ptr<Reader> stream;  // kStream

  static BodyData Text(std::string text) { return {Kind::kText, std::move(text), nullptr}; }
  static BodyData Bytes(std::string bytes) { return {Kind::kBytes, std::move(bytes), nullptr}; }
  static BodyData Stream(std::shared_ptr<Reader> r) {
    if (!r) return {};
    return {Kind::kStream, {}, std::move(r)};
  }
};

struct Serialized {
  ParamMap params;
  HeaderMap headers;
  BodyData data;
};

// An operation's input record: its request parts under the own scheme (isStrix) or the S3 ones.
class ISerializable {
 public:
  virtual ~ISerializable() = default;
  virtual Result<Serialized> trans(bool isStrix) = 0;
};

// Ready-made request parts, returned unchanged.
struct DefaultSerializable final : ISerializable {
  ParamMap params;
  HeaderMap headers;
  BodyData data;
  Result<Serialized> trans(bool) override { return Serialized{params, headers, data}; }
};

// An extension option that may add or change request headers; an error is only logged.
using extensionHeaders = std::function<Status(HeaderMap& headers, bool isStrix)>;
// Options of any kind; only extensionHeaders is acted on.
using extensionOptions = std::vector<std::any>;

}  // namespace taskweave::strix

namespace taskweave::strix {

// The header filter: names trimmed (empty ones dropped); a name in the allowed table (any case)
// or starting with "x-amz-" or "x-strix-" (case as written) stays; any other is dropped, or with
// meta set (PUT, POST) becomes "x-strix-meta-"/"x-amz-meta-" + its lower-cased name.
HeaderMap prepareHeaders(const HeaderMap& headers, bool meta, bool isStrix);

}  // namespace taskweave::strix
