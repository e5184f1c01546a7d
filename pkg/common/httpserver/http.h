// The project's HTTP request and response forms, independent of the server library.
//
// Lifetimes: a Request is a view into its connection's buffers and dies when the handler that
// received it returns (an asynchronous handler copies what it needs before returning; it may
// take ClientGone() along). A Responder owns the right to answer its request exactly once; it
// may be moved to any thread and used there. After the server has stopped (or the connection
// has ended) Send and dropping a Responder do nothing: the answer is discarded.
#pragma once

#include <any>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A path variable of the matched route ("{name}", ":name" or a catch-all).
struct PathParam {
  std::string_view name;
  std::string_view value;
};

class Request;

namespace detail {
// The connection (or stream) a Request came from, for the parts of a Request that only the
// server can give.
class RequestSource {
 public:
  // A token whose stop is requested when the connection or stream ends before the answer has
  // been sent.
  virtual std::stop_token ClientGoneToken() = 0;

 protected:
  ~RequestSource() = default;
};
}  // namespace detail

namespace detail {
// Where a streamed request body comes from: its connection or stream. Reference counted.
class BodySource {
 public:
  using Ready = std::function<void(Result<std::string_view>)>;
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
  // Gives back the piece handed out last and asks for the next one; `ready` runs once, on the
  // source's own event loop.
  virtual void Pull(std::uint64_t token, Ready ready) = 0;
  // Whether the caller runs on the source's event loop.
  virtual bool OnSourceLoop() const = 0;

 protected:
  ~BodySource() = default;
};
}  // namespace detail

// The body of a request, read in pieces as it arrives (routes registered with HandleStream);
// over a buffered body it gives the whole body as one piece. Move-only, usable from any
// thread, one read at a time.
//
// A piece stays valid until the next read or until the reader is dropped; meanwhile the
// connection reads no more of the body (back pressure). An empty piece: the body has ended.
// Errors: "http: request body too large" (the server has answered 413 and closes), "unexpected
// EOF" (the client ended the body early), "http: request body not read in time" (the read
// time-out; the connection is closed), "http: request body bad chunk" (400),
// "http: request body ended" (the answer was sent before the body was read: the connection is
// closed after the answer, or the stream reset).
class BodyReader {
 public:
  using Ready = detail::BodySource::Ready;
  BodyReader() = default;
  // Over a buffered body (kept by its request).
  explicit BodyReader(std::string_view whole) : whole_(whole) {}
  // Over a connection's body: takes a reference.
  BodyReader(detail::BodySource* source, std::uint64_t token,
             std::optional<std::uint64_t> length) noexcept;
  BodyReader(BodyReader&& other) noexcept;
  BodyReader& operator=(BodyReader&& other) noexcept;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  ~BodyReader();

  // The next piece, given to `ready` on the connection's loop (at once, on the caller's
  // thread, when the body is buffered).
  void Next(Ready ready);
  // The next piece, waiting for it; not on the connection's own loop (that would wait forever).
  Result<std::string_view> Read();
  // The declared length (Content-Length), when the request gave one.
  std::optional<std::uint64_t> Length() const { return length_; }
  // Whether the body comes from the connection as it arrives.
  bool Streamed() const { return source_ != nullptr; }
  // Whether the caller runs on the loop of the body's connection (a wait there for a piece
  // would never end).
  bool OnSourceLoop() const { return source_ != nullptr && source_->OnSourceLoop(); }

 private:
  detail::BodySource* source_ = nullptr;
  std::uint64_t token_ = 0;
  std::optional<std::uint64_t> length_;
  std::string_view whole_;
  bool given_ = false;
};

namespace detail {
// Copies of short texts packed into a few blocks: a copy stays in place until Clear, which keeps
// the first block for the next use (a connection's request reuses it, with no allocation).
// Moving the arena keeps the copies where they are.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&& other) noexcept;
  TextArena& operator=(TextArena&& other) noexcept;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  std::string_view Copy(std::string_view text);
  void Clear();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t firstSize_ = 0;
  char* at_ = nullptr;  // free space of the last block
  std::size_t left_ = 0;
};
}  // namespace detail

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  std::string_view method;  // "GET"
  std::string_view target;  // as sent: "/a/b?x=1" (HTTP/2: the ":path")
  std::string_view path;    // target before '?', raw (not percent-decoded)
  std::string_view query;   // target after '?', raw
  std::string_view host;    // the Host header (HTTP/2: ":authority")
  std::string_view proto;   // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string_view body;
  std::span<const HeaderField> headers;
  std::string_view remoteAddress;  // "ip:port"
  bool tls = false;
  // Bytes of the header lines as received, each with its line end, without the request line
  // and without the empty line that ends the block (HTTP/2: the same text rebuilt from the
  // decoded regular fields).
  std::size_t headerBytes = 0;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> Header(std::string_view name) const;
  // Replaces every header of that name with one value (middleware that rewrites identity
  // headers); the value is kept by the request.
  void SetHeader(std::string_view name, std::string value);
  // The first value of the query parameter, percent-decoded ('+' is a space).
  std::optional<std::string> QueryValue(std::string_view key) const;

  // Path variables of the matched route, in pattern order.
  std::span<const PathParam> Params() const { return params_; }
  // The value of a path variable; empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;

  // The per-request value store of middleware and handlers (dropped with the request).
  void SetValue(std::string_view key, std::any value);
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Requested when the connection or stream ends while the answer is pending (the client went
  // away, the stream was reset, or the server aborted it at Stop). Never requested once the
  // answer is sent. A request built outside a server gets a token that never stops.
  std::stop_token ClientGone() const;

  // The body as a reader: of a streamed body (the route streams and the request has a body),
  // whose pieces come as the client sends them, or else of `body`. Taken once; later calls
  // give a reader at the end of the body.
  BodyReader TakeBody();
  // Whether the body is streamed (then `body` stays empty).
  bool Streamed() const { return bodySource_ != nullptr; }

  // Keeps a string for as long as the request lives.
  std::string_view Store(std::string value);

  // Server and router side.
  void SetSource(detail::RequestSource* source) { source_ = source; }
  void SetBodySource(detail::BodySource* source, std::uint64_t token,
                     std::optional<std::uint64_t> length) {
    bodySource_ = source;
    bodyToken_ = token;
    bodyLength_ = length;
  }
  std::vector<PathParam>& MutableParams() { return params_; }
  // Clears everything a previous request left (keeps the storage).
  void Reset();

 private:
  std::vector<PathParam> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  std::vector<HeaderField> ownHeaders_;
  detail::TextArena ownText_;  // short texts of SetHeader and Store
  std::list<std::string> ownStrings_;
  detail::RequestSource* source_ = nullptr;
  detail::BodySource* bodySource_ = nullptr;
  std::uint64_t bodyToken_ = 0;
  std::optional<std::uint64_t> bodyLength_;
  bool bodyTaken_ = false;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (ASCII case-insensitive) with one value.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  std::optional<std::string_view> Header(std::string_view name) const;
  void DeleteHeader(std::string_view name);
  // Back to 200, no headers, no body; keeps the storage.
  void Clear();
};

namespace detail {
// The queue between a streamed reply's writer (any thread) and its connection, bounded in
// bytes queued and not yet sent.
class ReplyQueue {
 public:
  enum class State { kOpen, kEnded, kAborted };
  explicit ReplyQueue(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  // Writer side. Queues the piece (moved from) unless the queue is full (then waits when
  // `wait`, else keeps `ready` to run once there is room) or the stream has ended.
  bool Offer(std::string& piece, bool wait, std::function<void()> ready);
  void Close(State how);
  bool Ended() const;

  // Connection side. `wake` runs (on a writer's thread) when something arrives or the writer
  // ends after a Take that found nothing.
  void SetWake(std::function<void()> wake);
  // Takes every queued piece; kOpen with nothing taken: `wake` will run.
  State Take(std::vector<std::string>& out);
  // These bytes are sent: room for the writer.
  void Sent(std::size_t bytes);
  // The connection or stream has ended (or the reply is complete): writers are told, and the
  // wake is dropped.
  void Gone();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pieces_;
  std::size_t pending_ = 0;  // bytes queued or taken and not yet sent
  std::size_t bound_;
  State state_ = State::kOpen;
  bool gone_ = false;
  bool readerWaiting_ = false;
  std::function<void()> wake_;
  std::function<void()> ready_;
};

// Where a Responder's answer goes: the server's connection or stream, or an adapter. Reference
// counted, so a Responder keeps its target alive (never the server's threads).
class ReplySink {
 public:
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
  // The storage the answer is built in; reset to an empty 200 before the handler runs.
  virtual Response& Slot(std::uint64_t token) = 0;
  // Sends what the slot holds. Called once per token, from any thread.
  virtual void Commit(std::uint64_t token) = 0;
  // Sends the slot's status and headers, then the queue's pieces (instead of Commit). By
  // default the pieces are gathered into the slot's body, on the writer's thread, and
  // committed at the end (a 500 when the writer aborts).
  virtual void CommitStream(std::uint64_t token, std::shared_ptr<ReplyQueue> queue);

 protected:
  ~ReplySink() = default;
};
}  // namespace detail

// A reply written in pieces after its status and headers, from any thread: HTTP/1.1 chunked
// (or with the Content-Length the handler set; HTTP/1.0: until the connection closes), HTTP/2
// DATA frames. Pieces queue up to a bound of bytes not yet sent: a writer that runs ahead
// waits (Write) or is told (TryWrite), so a slow client cannot make the server buffer without
// limit. The stream ends when the client goes away (the writes then fail), at End (clean) or
// Abort (the client sees an incomplete reply). Dropped without End, it aborts. The server's
// write time-out bounds a streamed reply as any other: at its end the client is cut off and the
// writes fail. Move-only.
class ReplyStream {
 public:
  ReplyStream() = default;
  explicit ReplyStream(std::shared_ptr<detail::ReplyQueue> queue) : queue_(std::move(queue)) {}
  ReplyStream(ReplyStream&&) noexcept = default;
  ReplyStream& operator=(ReplyStream&& other) noexcept;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  ~ReplyStream();

  // Queues a piece, waiting while the queue is full (never on the server's own loop); false
  // once the stream has ended: stop writing.
  bool Write(std::string piece);
  // Queues a piece without waiting. False when the stream has ended (Ended()), or when the
  // queue is full: the piece then stays with the caller and `ready` runs once (on some
  // thread) when there is room or the stream has ended.
  bool TryWrite(std::string& piece, std::function<void()> ready = nullptr);
  void End();
  void Abort();
  // The client went away, or End or Abort was called.
  bool Ended() const;

 private:
  std::shared_ptr<detail::ReplyQueue> queue_;
};

// Sends the response of one request, exactly once, from any thread. A Responder dropped without
// sending answers 500. Move-only; a cheap handle (a pointer and a number).
class Responder {
 public:
  using SendFunc = std::function<void(Response&&)>;
  Responder() = default;
  // A Responder whose answer goes to a function (tests, adapters).
  explicit Responder(SendFunc send);
  // The server's form: answers through the sink under the token. Takes a reference.
  Responder(detail::ReplySink* sink, std::uint64_t token) noexcept;
  Responder(Responder&& other) noexcept
      : sink_(std::exchange(other.sink_, nullptr)), token_(other.token_) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Sends the given response.
  void Send(Response&& response);
  // The response this Responder will send, built in place (no copy); Send() sends it.
  Response& Reply();
  void Send();
  bool Sent() const { return sink_ == nullptr; }
  // Answers with the status and headers of `head` (its body is ignored) and a body written in
  // pieces through the stream; `bound`: the bytes queued and not yet sent at most.
  ReplyStream Stream(Response&& head, std::size_t bound = 1u << 20);
  // Hands the stream's queue on (adapters and middleware).
  void SendStream(std::shared_ptr<detail::ReplyQueue> queue);

  // A Responder that, when its answer is sent, first lets `before` see (and change) the final
  // response, then hands it to this one. Middleware uses it to observe the status.
  Responder Intercept(std::function<void(Response&)> before) &&;

 private:
  detail::ReplySink* sink_ = nullptr;
  std::uint64_t token_ = 0;
};

// A handler that answers now, on the I/O thread.
using Handler = std::function<void(Request&, Response&)>;
// A handler that may answer later through the Responder (e.g. after a backend call); it must
// not block the I/O thread.
using AsyncHandler = std::function<void(Request&, Responder)>;
// Wraps a handler in another (logging, identity, limits); applied when a route is registered.
using Middleware = std::function<AsyncHandler(AsyncHandler next)>;

// The handler turned into an asynchronous one.
AsyncHandler ToAsync(Handler handler);
// Applies the middlewares from the last to the first: the first one sees a request first.
AsyncHandler Chain(AsyncHandler handler, const std::vector<Middleware>& middlewares);

// Go's status texts ("Not Found"); empty for an unknown code.
std::string_view StatusText(int status);

bool EqualFold(std::string_view a, std::string_view b);
// Go's canonical header key: "content-type" -> "Content-Type"; a name holding a byte that is
// not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
void AppendCanonicalHeaderKey(std::string& out, std::string_view name);
// Whether a comma-separated header value holds the token (ASCII case-insensitive).
bool HeaderHasToken(std::string_view value, std::string_view token);

// Go's http.DetectContentType: the content type of a body from its first 512 bytes.
std::string_view DetectContentType(std::string_view body);

}  // namespace taskweave::common::httpserver
