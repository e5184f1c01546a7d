// The shape every operation of StrixClient shares: one pipeline entry fills a fresh output
// record, which comes back, or the entry's error, with no output.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/result/result.h"
#include "strix/client.h"
#include "strix/pipeline.h"

namespace taskweave::strix {

// send(Out&) -> Status.
template <class Out, class Send>
Result<Out> RunInto(Send&& send) {
  Out out;
  if (Status st = std::forward<Send>(send)(out); !st) return Fail(std::move(st).error());
  return out;
}

// A bucket request with one sub-resource and nothing else, its answer read as XML.
template <class Out>
Result<Out> RunOnSubResource(const StrixClient& client, std::string_view action,
                             std::string_view method, std::string_view bucketName,
                             std::string_view subResource, const extensionOptions& ext) {
  DefaultSerializable input;
  input.params[std::string(subResource)] = "";
  return RunInto<Out>([&](Out& o) {
    return client.doActionWithBucket(action, method, bucketName, input, &o, ext);
  });
}

}  // namespace taskweave::strix
