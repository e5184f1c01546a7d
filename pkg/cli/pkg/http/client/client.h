// The management client library's HTTP transport: six operations over one pooled HTTP client,
// the library context's trace id on every request, and an "authorization" header signed with
// the library configuration's access name and key when both are set (no login: the token is
// empty). A multipart upload with a file is streamed: a writer task copies the fields and the
// file through an in-process pipe into a chunked body; a form without a file is built in
// memory. The reply rule is the signed admin client's. Operations may run concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/cli/constant/constant.h"
#include "pkg/cli/pkg/context/context.h"
#include "pkg/common/adminhttputil/client.h"
#include "pkg/common/httpclient/httpclient.h"

namespace taskweave::cli::pkg::http::client {

using common::adminhttputil::StringMap;
using common::adminhttputil::SuccessResponse;

class Fast final : public common::adminhttputil::Client {
 public:
  // Over a client made from the configuration (GetTLSConf, 10 s connect limit and keep-alive
  // period, 1 MiB read buffer); the configuration must outlive the client.
  static std::unique_ptr<Fast> newClient(const constant::CliConfig& cfg, context::Context& ctx);
  Fast(const constant::CliConfig& cfg, const context::Context& ctx,
       std::shared_ptr<common::httpclient::HTTPClient> client);

  Result<SuccessResponse> Get(const std::string& url, const StringMap& headers) override;
  Result<SuccessResponse> Delete(const std::string& url, const StringMap& headers);
  Result<SuccessResponse> Post(const std::string& url, std::string body, const StringMap& headers);
  Result<SuccessResponse> Put(const std::string& url, std::string body, const StringMap& headers);
  // With a file path: the streamed form ("x-storage-type" "s3", non-empty fields, then the
  // file); without: the in-memory form of every field ("x-storage-type" "local").
  Result<SuccessResponse> PostMultipart(const std::string& url, const StringMap& fields,
                                        const StringMap& headers,
                                        const std::string& filePath) override;
  Result<SuccessResponse> PutMultipart(const std::string& url, const StringMap& fields,
                                       const StringMap& headers,
                                       const std::string& filePath) override;

 private:
  StringMap setRequestHeaders(const StringMap& headers) const;
  Status Sign(std::string_view method, const std::string& url, std::string& body,
              StringMap& headers) const;
  Result<SuccessResponse> Plain(std::string_view method, const std::string& url, std::string body,
                                const StringMap& headers, std::chrono::milliseconds timeout);
  Result<SuccessResponse> Multipart(std::string_view method, const std::string& url,
                                    const StringMap& fields, const StringMap& headers,
                                    const std::string& filePath);
  Result<SuccessResponse> processFormRequest(std::string_view method, const std::string& url,
                                             const StringMap& fields, StringMap headers);
  Result<SuccessResponse> processMultipartRequest(std::string_view method, const std::string& url,
                                                  const StringMap& fields, StringMap headers,
                                                  const std::string& filePath);
  // GET, HEAD and PUT are attempted up to 3 times on transport failures, unless the body is a
  // stream (it cannot be sent again).
  Result<SuccessResponse> Send(std::string_view method, const std::string& url,
                               std::vector<common::httpclient::Option> options,
                               bool replayable = true);

  const constant::CliConfig& cfg_;
  const context::Context& ctx_;
  std::shared_ptr<common::httpclient::HTTPClient> client_;
};

// The process-wide client over the process configuration and context, made on the first call.
Fast& GetInstance();

}  // namespace taskweave::cli::pkg::http::client
