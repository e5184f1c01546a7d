// The JSON options of the HTTP client, apart so that only their users include the JSON codec.
#pragma once

#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::httpclient {

// Sets the body to the value's JSON; a value that cannot be encoded makes Do fail with the
// encoder's error. No Content-Type header is added.
// (A failure is also logged: "failed to marshal json data, err: %s".)
Option WithJSONText(Result<std::string> json);
template <class T>
Option WithJSON(const T& value) {
  return WithJSONText(jsoncodec::TryMarshal(value));
}

// The body decoded as JSON into target.
template <class T>
Status ParseJSON(const Response& response, T& target) {
  return jsoncodec::UnmarshalInto(response.GetBody(), target);
}

}  // namespace taskweave::common::httpclient
