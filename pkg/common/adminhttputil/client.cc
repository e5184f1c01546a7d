/*
 * Sends signed requests to the admin host and turns replies into results. Get, Post and Multipart
 * share one path: refuse if the client is broken, build the base headers, let Authorize log in and
 * sign, then hand over to Transport, which sends through SendWithAttempts. Login is itself a Post,
 * so a request with an account configured goes through that path twice, the inner pass without a
 * token. The body is settled before signing, because the signature covers what is signed and not
 * what is later sent. The settings are held by reference and read at each request.
 */
#include "pkg/common/adminhttputil/client.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/timeutil/timeutil.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/utils.h"
#include "pkg/common/zderror/zderror.h"

namespace taskweave::common::adminhttputil {
namespace {

using namespace std::chrono_literals;
namespace hs = common::httpserver;

// Login posts to this path and Authorize looks for it to recognise a login, so both must use the
// same constant.
constexpr std::string_view kLoginPath = "/serverless/v1/login";
constexpr std::string_view kJSONType = "application/json;charset=UTF-8";
constexpr std::chrono::milliseconds kMultipartTimeout = 90s;

// Path and raw query of a URL ("/" when it has no path).
void SplitURL(std::string_view url, std::string_view& path, std::string_view& query) {
  std::size_t start = 0;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string_view::npos) start = url.size();
  }
  std::string_view rest = url.substr(start);
  // The fragment goes first, so that a "?" inside it is not taken for the start of a query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  std::size_t q = rest.find('?');
  path = rest.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (path.empty()) path = "/";
}

}  // namespace

Settings& ProcessSettings() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are destroyed at exit.
  static Settings* s = new Settings();
  return *s;
}

Result<SuccessResponse> parseFastResponse(const httpclient::Response& reply) {
  const int status = reply.GetStatusCode();
  // Other 2xx statuses are not successes here: a 204 falls through to the end and comes back as
  // the error "No Content".
  if (status == 0 || status == 200) {
    SuccessResponse ok;
    ok.Body = reply.GetBody();
    for (const auto& [k, v] : reply.Headers()) ok.Headers[k] = v;
    return ok;
  }
  if (status == 500) {
    auto coded = zderror::ConvertBadResponse(reply.GetBody());
    if (!coded) return Fail(coded.error());
    return Fail(coded->AsError());
  }
  std::string_view text = hs::StatusText(status);
  return Fail(text.empty() ? std::string("Unknown Status Code") : std::string(text));
}

Result<std::string> CreateAuthorization(std::string_view method, std::string_view url,
                                        std::string& body, std::string_view accessName,
                                        std::string_view accessKey, std::string_view token,
                                        std::int64_t nowMillis) {
  // One string serves both the signature and the header, since the verifier signs again with the
  // timestamp it reads from the header.
  const std::string ts = std::to_string(nowMillis);
  // Must come before signing. The body is the caller's own string, so Post afterwards sends the
  // same empty body that was signed.
  if (body == "{}") body.clear();
  std::string_view rawPath, query;
  SplitURL(url, rawPath, query);
  // Verify normalizes the path it receives in the same way; signing the raw form would make an
  // escaped path such as "/a%20b" mismatch.
  const std::string path = NormalizePath(rawPath);
  auto sig = Sign({method.empty() ? std::string_view("GET") : method, path, query, body, accessName,
                   accessKey, ts});
  if (!sig) return Fail(sig.error());
  return AuthorizationValue(accessName, ts, *sig, token);
}

// Keeps a reference to settings, not a copy, so they must outlive the client. Empty hooks get the
// real clock and id generator, which lets the other methods call them unchecked.
Fast::Fast(const Settings& settings, std::shared_ptr<httpclient::HTTPClient> client, Hooks hooks)
    : settings_(settings), client_(std::move(client)), hooks_(std::move(hooks)) {
  if (!hooks_.nowMillis) hooks_.nowMillis = timeutil::NowUnixMillisecond;
  if (!hooks_.traceID) hooks_.traceID = utils::UniqueID;
}

std::unique_ptr<Fast> Fast::newClient(const Settings& settings, Hooks hooks) {
  httpclient::Config c;
  tls::TLSConfig t = tls::NewTLSConfig();
  t.MinVersion = tls::kVersionTLS12;
  t.CipherSuites = {0xC02F, 0xC030, 0xCCA8};
  // A CA error does not stop construction. It is stored in broken_ once the object exists, and
  // every operation then returns it before sending anything.
  std::optional<Error> broken;
  if (!settings.Cli.CaPath.empty()) {
    auto pool = tls::GetX509CACertPool(settings.Cli.CaPath);
    if (pool) {
      t.RootCAs = *pool;
    } else {
      broken = pool.error();
      t.RootCAsError = pool.error();
    }
  }
  c.TLS = std::move(t);
  c.ConnectTimeout = 10s;
  c.KeepAlivePeriod = 10s;
  c.ReadBufferSize = 1 << 20;
  c.IPv4Only = true;
  c.OnConnectionFailure = [](httpclient::Config::ConnectionFailure f, const std::string& address,
                             const Error& err) {
    auto& log = logger::GetLogger();
    switch (f) {
      case httpclient::Config::ConnectionFailure::kDial:
        log.Errorf("failed to dial %s, error: %s ", address, err.Text());
        break;
      case httpclient::Config::ConnectionFailure::kKeepAlive:
        log.Errorf("failed to set connection keepalive %s, error: %s", address, err.Text());
        break;
      case httpclient::Config::ConnectionFailure::kKeepAlivePeriod:
        log.Errorf("failed to set connection keepalive period %s, error: %s", address, err.Text());
        break;
    }
  };
  auto fast = std::make_unique<Fast>(settings, httpclient::New(c), std::move(hooks));
  fast->broken_ = std::move(broken);
  return fast;
}

StringMap Fast::BaseHeaders(const StringMap& headers) const {
  StringMap out;
  // Set before the caller's headers, so a caller may supply its own trace id. Canonical names make
  // "x-trace-id" replace this entry instead of adding a second one; the operations set
  // Content-Type and Authorization later, and those win over the caller's.
  out["X-Trace-Id"] = hooks_.traceID();
  for (const auto& [k, v] : headers) out[hs::CanonicalHeaderKey(k)] = v;
  return out;
}

Result<std::string> Fast::Authorize(std::string_view method, const std::string& url,
                                    std::string& body) {
  std::string token;
  const CliConfig& cli = settings_.Cli;
  // Login calls Post, which comes back here; without the path test that would recurse without end.
  // No token is kept between requests, so each one with an account costs an extra round trip, and
  // a failed login fails the request.
  if (url.find(kLoginPath) == std::string::npos && !cli.Username.empty()) {
    auto login = Login(cli.Username, cli.Password);
    if (!login) {
      logger::GetLogger().Errorf("get token failed.error:%s", login.error().Text());
      return Fail(login.error());
    }
    token = std::move(login->Token);
  }
  // The clock is read after the login, so the time spent on that round trip does not age the
  // signed timestamp.
  return CreateAuthorization(method, url, body, cli.AccessName, cli.AccessKey.view(), token,
                             hooks_.nowMillis());
}

Result<SuccessResponse> Fast::Transport(std::string_view method, const std::string& url,
                                        StringMap headers, std::string body,
                                        std::chrono::milliseconds timeout) {
  std::vector<httpclient::Option> options = {httpclient::WithHeaders(std::move(headers))};
  if (!body.empty()) options.push_back(httpclient::WithBody(std::move(body)));
  // Zero, as Get passes, leaves the timeout option out; the -1 from Post is not zero and is passed
  // on.
  if (timeout.count() != 0) options.push_back(httpclient::WithTimeout(timeout));
  return SendWithAttempts(*client_, method, url, options);
}

Result<SuccessResponse> Fast::Get(const std::string& url, const StringMap& headers) {
  if (broken_) return Fail(*broken_);
  StringMap h = BaseHeaders(headers);
  h["Content-Type"] = std::string(kJSONType);
  // Authorize takes the body by reference because it may clear it; a GET signs an empty one.
  std::string body;
  auto auth = Authorize("GET", url, body);
  if (!auth) return Fail(auth.error());
  h["Authorization"] = std::move(*auth);
  return Transport("GET", url, std::move(h), {}, {});
}

Result<SuccessResponse> Fast::Post(const std::string& url, std::string body,
                                   const StringMap& headers) {
  if (broken_) return Fail(*broken_);
  StringMap h = BaseHeaders(headers);
  h["Content-Type"] = std::string(kJSONType);
  auto auth = Authorize("POST", url, body);
  if (!auth) return Fail(auth.error());
  h["Authorization"] = std::move(*auth);
  // In effect no limit of its own.
  return Transport("POST", url, std::move(h), std::move(body), std::chrono::milliseconds(-1));
}

Result<SuccessResponse> Fast::PostMultipart(const std::string& url, const StringMap& fields,
                                            const StringMap& headers, const std::string& filePath) {
  return Multipart("POST", url, fields, headers, filePath);
}

Result<SuccessResponse> Fast::PutMultipart(const std::string& url, const StringMap& fields,
                                           const StringMap& headers, const std::string& filePath) {
  return Multipart("PUT", url, fields, headers, filePath);
}

Result<SuccessResponse> Fast::Multipart(std::string_view method, const std::string& url,
                                        const StringMap& fields, const StringMap& headers,
                                        const std::string& filePath) {
  if (broken_) return Fail(*broken_);
  StringMap h = BaseHeaders(headers);
  // The decimal file size is signed in place of the form, and travels in X-File-Digest so that the
  // receiver can sign the same text. A 5-byte file signs "5". A missing file gives "0" here and
  // fails at the open below.
  std::string size = std::to_string(GetFileSize(filePath));
  h["Content-Type"] = "multipart/form-data";
  h["X-File-Digest"] = size;
  auto auth = Authorize(method, url, size);
  if (!auth) return Fail(auth.error());
  h["Authorization"] = std::move(*auth);

  // The form in memory: the file part first, then every field.
  std::ifstream in(filePath, std::ios::binary);
  if (!in) {
    return Fail("open " + filePath + ": " +
                std::error_code(errno, std::generic_category()).message());
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read " + filePath + ": input/output error");
  const std::string boundary = NewFormBoundary();
  // Only the last path component is sent: "/tmp/a/f.zip" goes out as "f.zip".
  std::string form = FormFileHead(boundary, std::filesystem::path(filePath).filename().string());
  form += content;
  // Ends the file content, because the next boundary has to start on a line of its own; FormField
  // ends its own value.
  form += "\r\n";
  for (const auto& [k, v] : fields) form += FormField(boundary, k, v);
  form += FormEnd(boundary);
  // Replaces the plain type set above, now that the boundary is known; the receiver needs it to
  // split the form.
  h["Content-Type"] = "multipart/form-data; boundary=" + boundary;
  return Transport(method, url, std::move(h), std::move(form), kMultipartTimeout);
}

Result<Response> Fast::Login(const std::string& username, const utils::SecretBuffer& password) {
  // The password leaves the process only in this encrypted form, while the user name is sent as it
  // is.
  auto sealed = crypto::Encrypt(password.view(), settings_.LoginKey.view());
  if (!sealed) {
    logger::GetLogger().Errorf("encrypt faield");
    return Fail(sealed.error());
  }
  std::string body = jsoncodec::Marshal(Req{username, std::move(*sealed)});
  // Goes out signed like any other POST, but with an empty token. AdminHost must not end in "/",
  // since the path begins with one.
  auto reply = Post(settings_.Cli.AdminHost + std::string(kLoginPath), std::move(body), {});
  if (!reply) return Fail(reply.error());
  auto decoded = jsoncodec::Unmarshal<Response>(reply->Body);
  if (!decoded) return Fail(decoded.error());
  return decoded;
}

Client& GetInstance() {
  static std::once_flag once;
  static Fast* client = nullptr;
  // The first caller builds the client while concurrent callers wait. CaPath is read only at this
  // moment, whereas the account and access key are read from the settings at each request. The
  // client is released on purpose and never destroyed.
  std::call_once(once, [] { client = Fast::newClient(ProcessSettings()).release(); });
  return *client;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // An empty path is refused outright, so that it cannot stand for the working directory.
  // Directories count as existing; a dangling symbolic link does not, because stat follows links.
  if (ec || path.empty()) return false;
  struct stat st {};
  return ::stat(abs.c_str(), &st) == 0;
}

std::int64_t GetFileSize(const std::string& path) {
  // Zero stands for a missing file as well as an empty one; callers that care must ask Exists.
  if (!Exists(path)) return 0;
  struct stat st {};
  if (::stat(std::filesystem::absolute(path).c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace taskweave::common::adminhttputil
