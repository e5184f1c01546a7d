/*
 * Calls the function repository over HTTP for the admin and turns its replies into model records
 * or errors. Every operation goes through Call or CallAsync, which add the identity headers and
 * report a request that got no reply; the status and body are judged afterwards, by Read and
 * parseResponse or, where the body is passed on raw or decoded item by item, in the method itself.
 * An upload also takes a registered stream by its file ID, sends it as the request body and ends
 * it once the request is over.
 */
#include "pkg/admin/service/repo/repo.h"

#include <future>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/service/client/client.h"
#include "pkg/common/httpclient/json.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::service::repo {
namespace {

namespace hc = common::httpclient;
namespace json = common::jsoncodec;

client::ProcessSlot<Interface> slot;

struct VersionList {
  // Versions stay raw so that GetFunctionVersions can decode them one at a time and drop a bad one
  // without losing the rest.
  std::optional<std::vector<json::RawMessage>> Versions;
  std::uint64_t Total = 0;
};
TW_JSON_RECORD(VersionList, Field("versions", &VersionList::Versions),
               Field("total", &VersionList::Total))
struct VersionEnvelope {
  VersionList Result;
};
TW_JSON_RECORD(VersionEnvelope, Field("result", &VersionEnvelope::Result))

struct Publish {
  // Only these two values go into the publish body; the function's URN travels in the path and the
  // identity in the headers.
  std::string Description;
  std::string RevisionID;
};
TW_JSON_RECORD(Publish, Field("description", &Publish::Description),
               Field("revisionId", &Publish::RevisionID))

Error Internal(std::string text) { return Error(innererr::kInternalError, std::move(text)); }

// The function record of a version: "id" from the version URN, an empty "lastModified" from
// "created".
void Complete(model::GetFunctionResponse& f) {
  if (f.Func.LastModified.empty()) f.Func.LastModified = f.Created;
  // This overwrites an ID that came with the record, so the version URN wins even when the reply
  // has its own "id".
  f.Func.ID = f.Func.FunctionVersionURN;
}

std::string Segment(std::string_view value) { return model::PathSegment(value); }

}  // namespace

Error parseErrorResponse(const hc::Response& reply) {
  // CodedError has to supply a code here, because the log line dereferences it without a fallback.
  Error err = client::CodedError(reply.GetBody());
  common::logger::GetLogger().Errorf("parsed error response, code: %d, msg: %s", *err.Code(),
                                     err.Text());
  return err;
}

Status parseResponse(model::GetFunctionResponse& target, const hc::Response& reply) {
  // Only 200 counts as success; any other status, 201 and 204 included, has its body read as an
  // error. The target is assigned after decoding has succeeded, so a failure leaves it as it was.
  if (reply.GetStatusCode() != 200) return Fail(parseErrorResponse(reply));
  auto f = model::DecodeGetFunctionResponse(reply.GetBody());
  if (!f) return Fail(Internal(f.error().Text()));
  target = std::move(*f);
  return Ok();
}

Status parseResponse(model::CommonResult& target, const hc::Response& reply) {
  if (reply.GetStatusCode() != 200) return Fail(parseErrorResponse(reply));
  // This overload decodes straight into the target, so its content should not be used after a
  // failure; Read drops its record in that case.
  if (auto st = json::UnmarshalInto(reply.GetBody(), target); !st) {
    return Fail(Internal(st.error().Text()));
  }
  return Ok();
}

Result<hc::Response> functionRepo::Call(const model::Header& head, std::string_view method,
                                        const std::string& path, std::vector<hc::Option> options,
                                        std::string_view failure) {
  // The identity headers go in first so that a header option from the caller comes later and takes
  // precedence, which the upload relies on.
  options.insert(options.begin(), hc::WithHeaders(head.GetHeaderMap()));
  auto rsp = c_->Do(method, baseURL_ + path, options);
  // Only a request without a reply fails here; a reply with status 404 is returned as a success,
  // and the caller must check the status. The failure line is a format with two %s, for the error
  // text and the trace ID, in that order.
  if (!rsp) {
    common::logger::GetLogger().Errorf(failure, rsp.error().Text(), head.TraceID);
    return Fail(Internal(rsp.error().Text()));
  }
  return rsp;
}

void functionRepo::CallAsync(const model::Header& head, std::string_view method,
                             const std::string& path, std::vector<hc::Option> options,
                             std::string_view failure, hc::HTTPClient::Done done) {
  options.insert(options.begin(), hc::WithHeaders(head.GetHeaderMap()));
  c_->DoAsync(method, baseURL_ + path, options,
              [failure, trace = head.TraceID, done = std::move(done)](Result<hc::Response> rsp) {
                if (!rsp) {
                  common::logger::GetLogger().Errorf(failure, rsp.error().Text(), trace);
                  return done(Fail(Internal(rsp.error().Text())));
                }
                done(std::move(rsp));
              });
}

namespace {

// Reads the reply into a fresh record, logging a failure with the operation's line.
template <class T>
Result<T> Read(const Result<hc::Response>& rsp, std::string_view failure,
               const model::Header& head) {
  // This error was already logged by Call or CallAsync, so it is passed on without a second line.
  if (!rsp) return Fail(rsp.error());
  T out;
  // The type of the record picks the parseResponse overload, so T must be one of the two types
  // that have one.
  if (auto st = parseResponse(out, *rsp); !st) {
    common::logger::GetLogger().Errorf(failure, st.error().Text(), head.TraceID);
    return Fail(st.error());
  }
  return out;
}

}  // namespace

Result<model::GetFunctionResponse> functionRepo::CreateFunction(
    const model::CreateFunctionRequest& r) {
  constexpr std::string_view kLine = "failed to create function, err: %s, traceID: %s";
  return Read<model::GetFunctionResponse>(
      Call(r.Head, "POST", "/functions", {hc::WithJSON(r)}, kLine), kLine, r.Head);
}

Result<model::GetFunctionResponse> functionRepo::UpdateFunction(
    const model::UpdateFunctionRequest& r) {
  constexpr std::string_view kLine = "failed to update function, err: %s, traceID: %s";
  return Read<model::GetFunctionResponse>(
      Call(r.Head, "PUT", "/functions/" + Segment(r.FunctionURN) + "/cfg", {hc::WithJSON(r)},
           kLine),
      kLine, r.Head);
}

Result<model::GetFunctionResponse> functionRepo::GetFunction(const model::GetFunctionRequest& r) {
  constexpr std::string_view kLine = "failed to get function, err: %s, traceID: %s";
  return Read<model::GetFunctionResponse>(
      Call(r.Head, "GET", "/functions/" + Segment(r.FuncURN),
           {hc::WithQueryParams({{"qualifier", r.Version}})}, kLine),
      kLine, r.Head);
}

namespace {
constexpr std::string_view kDeleteLine = "failed to delete function, err: %s, traceID: %s";

Result<model::DeleteFunctionResponse> Deleted(const Result<hc::Response>& rsp,
                                              const model::Header& head) {
  auto envelope = Read<model::CommonResult>(rsp, kDeleteLine, head);
  // The reply is decoded only to find failures; its content is dropped and the caller gets an
  // empty response.
  if (!envelope) return Fail(envelope.error());
  return model::DeleteFunctionResponse{};
}
}  // namespace

Result<model::DeleteFunctionResponse> functionRepo::DeleteFunction(
    const model::DeleteFunctionRequest& r) {
  auto rsp = Call(r.Head, "DELETE", "/functions/" + Segment(r.URN),
                  {hc::WithQueryParams({{"qualifier", r.Version}})}, kDeleteLine);
  return Deleted(rsp, r.Head);
}

void functionRepo::DeleteFunctionAsync(const model::DeleteFunctionRequest& r, DeleteDone done) {
  CallAsync(r.Head, "DELETE", "/functions/" + Segment(r.URN),
            {hc::WithQueryParams({{"qualifier", r.Version}})}, kDeleteLine,
            [head = r.Head, done = std::move(done)](Result<hc::Response> rsp) {
              done(Deleted(rsp, head));
            });
}

Result<model::GetFunctionResponse> functionRepo::PublishFunction(
    const model::PublishFunctionRequest& r) {
  constexpr std::string_view kLine = "failed to publish function, err: %s, traceID: %s";
  return Read<model::GetFunctionResponse>(
      Call(r.Head, "POST", "/functions/" + Segment(r.FunctionURN) + "/versions",
           {hc::WithJSON(Publish{r.Description, r.RevisionID})}, kLine),
      kLine, r.Head);
}

Result<model::GetFunctionListResponse> functionRepo::GetFunctionList(
    const model::GetFunctionListRequest& r) {
  constexpr std::string_view kLine = "failed to get function list, err: %s, traceID: %s";
  auto rsp = Call(r.Head, "GET", "/functions/",
                  {hc::WithQueryParams({{"qualifier", r.Version},
                                        {"functionName", r.Name},
                                        {"pageIndex", r.PageIndex},
                                        {"pageSize", r.PageSize}})},
                  kLine);
  if (!rsp) return Fail(rsp.error());
  if (rsp->GetStatusCode() != 200) {
    Error err = parseErrorResponse(*rsp);
    common::logger::GetLogger().Errorf(kLine, err.Text(), r.Head.TraceID);
    return Fail(std::move(err));
  }
  // The list is handed on as raw text, so this check is what keeps a body that is not valid JSON
  // from reaching the caller as a success.
  if (auto st = json::detail::CheckDocument(rsp->GetBody()); !st) {
    common::logger::GetLogger().Errorf(kLine, st.error().Text(), r.Head.TraceID);
    return Fail(Internal(st.error().Text()));
  }
  return model::GetFunctionListResponse{json::RawMessage{rsp->GetBody()}};
}

Result<model::GetFunctionVersionsResponse> functionRepo::GetFunctionVersions(
    const model::GetFunctionVersionsRequest& r) {
  constexpr std::string_view kLine = "failed to get function versions, err: %s, traceID: %s";
  auto& log = common::logger::GetLogger();
  auto rsp =
      Call(r.Head, "GET", "/functions/" + Segment(r.FunctionURN) + "/versions",
           {hc::WithQueryParams({{"pageIndex", r.PageIndex}, {"pageSize", r.PageSize}})}, kLine);
  if (!rsp) return Fail(rsp.error());
  if (rsp->GetStatusCode() != 200) {
    Error err = parseErrorResponse(*rsp);
    log.Errorf(kLine, err.Text(), r.Head.TraceID);
    return Fail(std::move(err));
  }
  auto envelope = json::Unmarshal<VersionEnvelope>(rsp->GetBody());
  if (!envelope) {
    log.Errorf(kLine, envelope.error().Text(), r.Head.TraceID);
    return Fail(Internal(envelope.error().Text()));
  }
  model::GetFunctionVersionsResponse out;
  // Index and size are echoed from the request; only the total comes from the reply.
  out.Page = {r.PageIndex, r.PageSize, envelope->Result.Total};
  for (const auto& raw : envelope->Result.Versions.value_or(std::vector<json::RawMessage>{})) {
    model::GetFunctionResponse f;
    if (auto st = json::UnmarshalInto(raw.text, f); !st) {
      log.Errorf("failed to unmarshal, err: %s", st.error().Text());
      // A version that does not decode is skipped while the total stays as reported: of three
      // versions with one broken, two are returned with a total of 3.
      continue;
    }
    Complete(f);
    // The list is created with the first decoded version, so without any it stays null, not empty.
    if (!out.Functions) out.Functions.emplace();
    out.Functions->push_back(std::move(f));
  }
  return out;
}

Result<model::GetServiceResponse> functionRepo::GetService(const model::GetServiceRequest& r) {
  constexpr std::string_view kLine = "failed to get service, err: %s, traceID: %s";
  std::string path = "/zdService";
  // Without a URN the path stays "/zdService", with no trailing slash.
  if (!r.URN.empty()) path += "/" + Segment(r.URN);
  return Read<model::CommonResult>(Call(r.Head, "GET", path, {}, kLine), kLine, r.Head);
}

Result<model::GetFunctionResponse> functionRepo::UploadFunction(
    const model::UploadFunctionRequest& r) {
  std::promise<Result<model::GetFunctionResponse>> result;
  auto future = result.get_future();
  // The promise is captured by reference, which holds because future.get() keeps this frame alive
  // until the callback has set the result. The callback must run exactly once: a second set_value
  // would throw, and none at all would block here forever. Do not call this from a thread that is
  // needed to deliver the callback.
  UploadFunctionAsync(r, [&result](Result<model::GetFunctionResponse> uploaded) {
    result.set_value(std::move(uploaded));
  });
  return future.get();
}

void functionRepo::UploadFunctionAsync(const model::UploadFunctionRequest& r, UploadDone done) {
  constexpr std::string_view kLine = "failed to upload function, err: %s, traceID: %s";
  auto stream = streams_.Pop(r.FileID);
  // A file ID without a stream is the caller's mistake, so it gives a bad request, not an internal
  // error. In this case done runs before the function returns and no request is sent.
  if (!stream) {
    common::logger::GetLogger().Errorf(kLine, stream.error().Text(), r.Head.TraceID);
    return done(Fail(Error(innererr::kBadRequest, stream.error().Text())));
  }
  // The channel gets the same digest and revision as the Content-Type below; with digest 12 and
  // revision r7 that ends in "file-size=12;revision-id=r7".
  stream->Channel->Send({{"file-size", r.Digest}, {"revision-id", r.RevisionID}});
  // The identity headers again: a header option replaces the headers set before it.
  auto headers = r.Head.GetHeaderMap();
  headers["X-Content-Type"] = stream->DataContentType;
  headers["Content-Type"] =
      "application/vnd.velquin+attachment;file-size=" + r.Digest + ";revision-id=" + r.RevisionID;
  // The pipe is used twice, as the request body and in the callback that aborts it, and the
  // callback outlives the local stream entry.
  auto pipe = stream->Stream;
  CallAsync(r.Head, "PUT", "/functions/" + Segment(r.URN) + "/code",
            {hc::WithHeaders(std::move(headers)), hc::WithBodyPipe(pipe)}, kLine,
            [head = r.Head, pipe, channel = stream->Channel,
             done = std::move(done)](Result<hc::Response> rsp) {
              // Whatever became of the request, the writer stops now.
              pipe->Abort();
              // The pipe and the channel are both ended before done runs, so the caller never
              // hears of a result while they are still open.
              channel->Close();
              done(Read<model::GetFunctionResponse>(rsp, kLine, head));
            });
}

// The operation's path with each ":name" segment replaced by its value as one segment.
std::string FillPath(std::string_view pattern, const RelayRequest& r) {
  std::string out;
  while (!pattern.empty()) {
    // The search starts after the leading slash, so each segment keeps its own:
    // "/functions/:urn/code" splits into "/functions", "/:urn" and "/code". Without a further
    // slash the rest of the pattern is the last segment.
    const std::size_t slash = pattern.find('/', 1);
    std::string_view seg = pattern.substr(0, slash);
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
    // A placeholder needs the slash, the colon and at least one more character; a bare "/:" is
    // copied as it stands.
    if (seg.size() > 2 && seg[1] == ':') {
      auto it = r.path.find(seg.substr(2));
      out += '/';
      // A name without a value leaves an empty segment, so "/functions/:urn" becomes "/functions/"
      // and no error is raised here.
      if (it != r.path.end()) out += Segment(it->second);
    } else {
      out += seg;
    }
  }
  return out;
}

Result<model::RawResponse> functionRepo::Relay(const Operation& op, const RelayRequest& r) {
  std::vector<hc::Option> options;
  // A body that is set is sent even when it is empty; an unset one adds no option.
  if (r.body) options.push_back(hc::WithBody(*r.body));
  if (!r.query.empty()) options.push_back(hc::WithQueryParams(r.query));
  auto rsp = Call(r.Head, op.method, FillPath(op.path, r), std::move(options), op.failure);
  if (!rsp) return Fail(rsp.error());
  auto& log = common::logger::GetLogger();
  // The failure line comes from the operation and is filled with the error text and the trace ID,
  // so it needs the same two %s as the fixed lines above.
  if (rsp->GetStatusCode() != 200) {
    Error err = parseErrorResponse(*rsp);
    log.Errorf(op.failure, err.Text(), r.Head.TraceID);
    return Fail(std::move(err));
  }
  // As with the function list, the body is only checked to be JSON and then relayed unchanged, so
  // its fields are not validated.
  if (auto st = json::detail::CheckDocument(rsp->GetBody()); !st) {
    log.Errorf(op.failure, st.error().Text(), r.Head.TraceID);
    return Fail(Internal(st.error().Text()));
  }
  return model::RawResponse{json::RawMessage{rsp->GetBody()}};
}

std::shared_ptr<Interface> New(const config::Config& cfg, fileutil::StreamRegistry& streams) {
  const auto& section = cfg.Services.FunctionRepo;
  hc::Config hcfg = client::HTTPConfig(cfg, section);
  // The fixed paths above start with a slash and are appended directly, so the configured address
  // and version should not end in one.
  return std::make_shared<functionRepo>(hc::New(hcfg), section.Addr + section.APIVersion, streams);
}

Interface* Get() { return slot.Get(); }

std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> c) {
  return slot.Set(std::move(c));
}

}  // namespace taskweave::admin::service::repo
