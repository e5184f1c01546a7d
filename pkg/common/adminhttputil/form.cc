/*
 * Builds the text pieces of a multipart form and runs the send loop. A form is a file head, the
 * content and a line break, then the fields and the end mark, all with the same boundary.
 */
#include "pkg/common/adminhttputil/form.h"

#include "pkg/common/utils/utils.h"

namespace taskweave::common::adminhttputil {
namespace {

// A name inside a form header, quoted as form writers do.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Keeps a quote from ending the quoted name early: a"b becomes a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string NewFormBoundary() {
  std::string b;
  for (char c : utils::UniqueID()) {
    if (c != '-') b.push_back(c);
  }
  return b;
}

std::string FormField(std::string_view boundary, std::string_view name, std::string_view value) {
  std::string out = "--";
  out.append(boundary).append("\r\nContent-Disposition: form-data; name=\"");
  out.append(EscapeQuotes(name)).append("\"\r\n\r\n").append(value).append("\r\n");
  return out;
}

// Ends with the blank line that closes the part's headers, so the content must follow directly and
// the caller adds the line break after it.
std::string FormFileHead(std::string_view boundary, std::string_view fileName) {
  std::string out = "--";
  out.append(boundary).append("\r\nContent-Disposition: form-data; name=\"file\"; filename=\"");
  out.append(EscapeQuotes(fileName)).append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  return out;
}

std::string FormEnd(std::string_view boundary) {
  std::string out = "--";
  out.append(boundary).append("--\r\n");
  return out;
}

Result<SuccessResponse> SendWithAttempts(httpclient::HTTPClient& client, std::string_view method,
                                         const std::string& url,
                                         const std::vector<httpclient::Option>& options,
                                         bool replayable) {
  // A POST is sent once, since a failed attempt may already have taken effect at the server. The
  // comparison is case-sensitive.
  const bool idempotent = method == "GET" || method == "HEAD" || method == "PUT";
  const int attempts = idempotent && replayable ? 3 : 1;
  Result<httpclient::Response> reply = Fail("no attempt made");
  for (int i = 0; i < attempts; ++i) {
    reply = client.Do(method, url, options);
    // Any reply ends the loop, even a 500; only a transport failure leads to another attempt, at
    // once and with the same signed headers.
    if (reply) break;
  }
  if (!reply) return Fail(reply.error());
  return parseFastResponse(*reply);
}

}  // namespace taskweave::common::adminhttputil
