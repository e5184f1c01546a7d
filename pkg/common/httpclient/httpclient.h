// HTTPClient: the small HTTP/1.1 client through which a service calls its back ends. `Do` sends
// one request and reads the whole answer; every HTTP status is an answer (judging it is the
// caller's task). `DoAsync` sends it without waiting: the answer goes to a completion. `Stream`
// reads a long answer (a watch) piece by piece.
//
// Behaviour: the whole exchange of a `Do` is bounded by the client's time-out (0: 30 s);
// redirects are not followed (a 3xx is the answer); a URL's query goes out exactly as written;
// gzip is asked for and unpacked (the unpacked answer then has no Content-Encoding or
// Content-Length); connections are pooled; no proxy; header names are sent and kept in
// canonical form. The connection settings are in Config.
//
// One client runs one transfer engine on a thread of its own; Do and Stream may be called
// concurrently from any thread. Destroying the client ends the transfers in flight with an
// error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::common::httpclient {

struct Config {
  // TLS settings for https; none: the system's trusted roots.
  std::optional<tls::TLSConfig> TLS;
  // 0 means 30 s; New writes the default back.
  std::chrono::milliseconds Timeout{0};

  // Connection settings; 0 keeps the default named.
  // An idle pooled connection is not used again once idle this long (0: 60 s). The time is
  // counted in whole seconds, so a value is rounded up to one.
  std::chrono::milliseconds IdleConnTimeout{0};
  // Connections open to one host at a time; further requests wait for one (0: 10000).
  long MaxConnsPerHost = 0;
  // The TCP connect limit of a new connection (0: 10 s); https adds 10 s for the handshake.
  std::chrono::milliseconds ConnectTimeout{0};
  // TCP keep-alive of each new connection: idle time before the first probe and between
  // probes, rounded up to whole seconds. 0: 15 s, with failures to set it ignored; a value
  // given: a failure to set it fails the connection attempt.
  std::chrono::milliseconds KeepAlivePeriod{0};
  // The size of the receive buffer of a transfer (0: the transfer library's default).
  std::size_t ReadBufferSize = 0;
  // Resolve and connect over IPv4 only.
  bool IPv4Only = false;

  enum class ConnectionFailure {
    kDial,             // the TCP connect (or the name look-up) failed or timed out
    kKeepAlive,        // SO_KEEPALIVE could not be switched on
    kKeepAlivePeriod,  // the keep-alive period could not be set
  };
  // Told of each failed new connection: which step, the "host:port" of the request's URL and
  // the error the request then fails with. Called on the client's transfer thread: it must not
  // block or call the client.
  std::function<void(ConnectionFailure, const std::string& address, const Error& error)>
      OnConnectionFailure;
};

// A request body written while the request goes (an upload passed on without holding it):
// a writer puts pieces in; the transfer takes them as it sends. Bounded: a writer that runs
// ahead waits (Write, on any thread but the client's) or is told when there is room again
// (TryWrite, on any thread). Shared by the writer and the request.
class BodyPipe {
 public:
  // `length`: sent as Content-Length when known, else the body goes chunked.
  explicit BodyPipe(std::size_t bound = 1u << 20, std::optional<std::uint64_t> length = {});
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Waits while the pipe is full; false once the transfer has ended (stop writing).
  bool Write(std::string_view piece);
  enum class Offer {
    kTaken,  // the piece is queued
    kFull,   // not taken: `ready` runs once there is room or the pipe has ended
    kEnded,  // not taken: the transfer has ended, or End or Abort was called; `ready` dropped
  };
  // Queues the piece without waiting. `ready` runs at most once, on the client's transfer
  // thread (it must not block or call the client there) or on the thread that calls End or
  // Abort; one offer waits at a time.
  Offer TryWrite(std::string_view piece, std::function<void()> ready);
  // The body is complete.
  void End();
  // The body cannot be completed: the request fails.
  void Abort();

  // The client's side.
  struct State;
  State& Inner() { return *state_; }
  std::optional<std::uint64_t> Length() const { return length_; }

 private:
  std::unique_ptr<State> state_;
  std::optional<std::uint64_t> length_;
};

// The settings of one request, filled by the options in the order given.
struct RequestOptions {
  std::map<std::string, std::string> query;
  std::chrono::milliseconds timeout{0};  // 0: the client's time-out applies (see WithTimeout)
  std::string sourceSvc;
  std::string targetSvc;
  std::string localKey;
  std::string jwt;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string bodyFile;                      // set by no option
  std::shared_ptr<std::istream> bodyStream;  // wins over body
  std::shared_ptr<BodyPipe> bodyPipe;        // wins over both
  std::optional<Error> error;                // an option that could not be applied
  std::stop_token stop;                      // Stream: ends the wait for the headers
};
using Option = std::function<void(RequestOptions&)>;

// Names whose value is not empty replace the URL's values of that name.
Option WithQueryParams(std::map<std::string, std::string> params);
Option WithBody(std::string body);
// Each header set under its canonical name.
Option WithHeaders(std::map<std::string, std::string> headers);
Option WithBodyStream(std::shared_ptr<std::istream> stream);
Option WithBodyPipe(std::shared_ptr<BodyPipe> pipe);
// This request's time-out instead of the client's: for Do the whole exchange, for Stream the
// wait for the headers; a negative value means no limit.
Option WithTimeout(std::chrono::milliseconds timeout);
// Stream gives up waiting for the headers (and ends the transfer) once stop is requested.
Option WithStop(std::stop_token stop);
// (WithJSON is in json.h.)

class Response {
 public:
  Response() = default;
  Response(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body)
      : statusCode_(status), header_(std::move(headers)), body_(std::move(body)) {}

  const std::string& GetBody() const { return body_; }
  // The first value of the header (name matched in canonical form); empty when absent.
  std::string GetHeader(std::string_view name) const;
  int GetStatusCode() const { return statusCode_; }
  // All headers, names in canonical form, in the order received.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return header_; }
  // (ParseJSON is in json.h.)

 private:
  int statusCode_ = 0;
  std::vector<std::pair<std::string, std::string>> header_;
  std::string body_;
};

// A long answer read piece by piece. Not thread-safe apart from Close.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual int StatusCode() const = 0;
  virtual std::string Header(std::string_view name) const = 0;
  // The next piece of the body; an empty piece at the end. Fails on a transfer error, or when
  // `stop` is requested (the transfer is then ended).
  virtual Result<std::string> Read(std::stop_token stop = {}) = 0;
  // Ends the transfer.
  virtual void Close() = 0;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<Response> Do(std::string_view method, std::string_view url,
                              const std::vector<Option>& options = {}) = 0;
  // As Do, without waiting: `done` runs once with the answer, on the client's transfer thread
  // (on the caller's when the request cannot start). It must not wait there (a Do from it would
  // never end); the client must outlive the call. By default: Do, then `done` on this thread.
  using Done = std::function<void(Result<Response>)>;
  virtual void DoAsync(std::string_view method, std::string_view url,
                       const std::vector<Option>& options, Done done) {
    done(Do(method, url, options));
  }
  // Returns once the status and headers are in (bounded by the time-out); the body then flows
  // without a time limit until the end, an error or Close.
  virtual Result<std::unique_ptr<ResponseStream>> Stream(
      std::string_view method, std::string_view url, const std::vector<Option>& options = {}) = 0;
};

std::shared_ptr<HTTPClient> New(Config& config);

// The URL with the parameters whose value is not empty merged into its query: the URL's pairs
// of other names stay as written and in their order, the parameters follow form-encoded with
// sorted names. Without such parameters the URL comes back unchanged. For tests and the client
// itself.
Result<std::string> MergeQuery(std::string_view url,
                               const std::map<std::string, std::string>& params);
// The parameters as a form-encoded query text, names sorted ("a=1&b=x+y"), empty values kept.
std::string EncodeQuery(const std::map<std::string, std::string>& params);

}  // namespace taskweave::common::httpclient
