// One HTTP/1.1 connection, over a plain socket or a TLS stream (StreamOps<Stream> says how to
// reach the socket and shake hands). All of its work runs on its own event loop; only Commit,
// Shutdown and Abort come from other threads, and they post to that loop.
//
// A request is parsed into storage the connection reuses, handed to the root handler, and its
// reply (built in the connection's own Response) is written as one gathered write. While an
// asynchronous handler works, the connection keeps reading so that it notices a client that
// goes away (ClientGone()).
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <limits>
#include <stop_token>

#include "pkg/common/httpserver/internal/reply.h"
#include "pkg/common/httpserver/internal/request_parser.h"
#include "pkg/common/httpserver/internal/state.h"

namespace taskweave::common::httpserver::internal {

template <class Stream>
struct StreamOps;

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

template <class Stream>
class H1Session final : public Connection, public detail::RequestSource, public detail::BodySource {
  using Ops = StreamOps<Stream>;
  using error_code = boost::system::error_code;

 public:
  template <class... Args>
  H1Session(std::shared_ptr<ServerState> state, asio::io_context& context, std::string remote,
            Args&&... streamArgs)
      : Connection(std::move(state), context),
        stream_(std::forward<Args>(streamArgs)...),
        timer_(context),
        remote_(std::move(remote)) {}

  // Runs on the connection's loop.
  void Start() {
    if (phase_ == Phase::kClosed) return;
    if (closeAfter_) return Close();  // the server began stopping before the start
    const ServerOptions& o = state_->options;
    auto first = o.readTimeout.count() > 0 ? o.readTimeout : o.idleTimeout;
    if (o.headerReadTimeout.count() > 0 && (first.count() == 0 || o.headerReadTimeout < first)) {
      first = o.headerReadTimeout;
    }
    if (first.count() > 0) SetDeadline(Clock::now() + first);
    if constexpr (Ops::kTls) {
      phase_ = Phase::kHandshake;
      if (!first.count()) {
        auto w = o.writeTimeout;
        if (w.count() > 0) SetDeadline(Clock::now() + w);
      }
      Ops::Handshake(stream_, [self = Ref<H1Session>(this)](const error_code& ec) {
        if (self->phase_ == Phase::kClosed) return;
        if (ec) return self->Close();
        if (self->state_->options.h2 && Ops::NegotiatedH2(self->stream_)) {
          return self->HandOff({}, nullptr);
        }
        self->phase_ = Phase::kReading;
        self->Parse();
      });
    } else {
      phase_ = Phase::kReading;
      Parse();
    }
  }

  void Shutdown() override {
    PostIfOpen([self = Ref<H1Session>(this)] {
      self->closeAfter_ = true;
      if (self->phase_ == Phase::kHandshake || self->Idle()) self->Close();
    });
  }
  void Abort() override {
    PostIfOpen([self = Ref<H1Session>(this)] { self->Close(); });
  }
  void Cut() override {
    PostIfOpen([self = Ref<H1Session>(this)] {
      const int status = self->state_->options.drainCutStatus;
      if (status == 0 || self->phase_ != Phase::kHandling) return self->Close();
      self->BodyFailed(status, "http: server stopped");
    });
  }

  Response& Slot(std::uint64_t) override { return reply_; }
  void Commit(std::uint64_t token) override {
    if (!OnOwnThread()) {
      PostIfOpen([self = Ref<H1Session>(this), token] { self->OnCommit(token); });
      return;
    }
    OnCommit(token);
  }

  void AddRef() noexcept override { Connection::AddRef(); }
  void Release() noexcept override { Connection::Release(); }
  bool OnSourceLoop() const override { return OnOwnThread(); }
  void Pull(std::uint64_t token, Ready ready) override {
    if (!OnOwnThread()) {
      PostIfOpen([self = Ref<H1Session>(this), token, ready = std::move(ready)]() mutable {
        self->OnPull(token, std::move(ready));
      });
      return;
    }
    OnPull(token, std::move(ready));
  }

  void CommitStream(std::uint64_t token, std::shared_ptr<detail::ReplyQueue> queue) override {
    if (!OnOwnThread()) {
      if (!PostIfOpen([self = Ref<H1Session>(this), token, queue] {
            self->OnCommitStream(token, queue);
          })) {
        queue->Gone();
      }
      return;
    }
    OnCommitStream(token, std::move(queue));
  }

  std::stop_token ClientGoneToken() override {
    if (phase_ != Phase::kHandling) return {};
    if (!gone_) gone_.emplace();
    return gone_->get_token();
  }

 private:
  enum class Phase { kNew, kHandshake, kReading, kHandling, kWriting, kLinger, kClosed };
  static constexpr std::size_t kReadChunk = 16 * 1024;
  static constexpr std::size_t kBodyChunk = 64 * 1024;  // reads of a streamed body

  TcpSocket& Socket() { return Ops::Socket(stream_); }

  // Waiting for a request of which nothing has arrived, not even unread bytes in the socket.
  bool Idle() {
    if (phase_ != Phase::kReading || in_.size() != 0 || (parser_ && parser_->got_some()))
      return false;
    error_code ec;
    return Socket().available(ec) == 0 || ec;
  }

  // ---- reading

  void Read() {
    if (readPending_ || phase_ == Phase::kClosed) return;
    readPending_ = true;
    stream_.async_read_some(in_.prepare(streaming_ ? kBodyChunk : kReadChunk),
                            [self = Ref<H1Session>(this)](const error_code& ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(const error_code& ec, std::size_t n) {
    readPending_ = false;
    if (phase_ == Phase::kClosed) return;
    in_.commit(n);
    if (ec && streaming_ && ec != asio::error::eof) {
      closeReason_ = "unexpected EOF";
      return Close();
    }
    if (ec) {
      if (phase_ == Phase::kHandling || phase_ == Phase::kWriting) {
        // The client went away (or half-closed) while its answer is pending.
        if (gone_ && !streaming_) gone_->request_stop();
        peerDone_ = true;
        if (streaming_) return PumpBody();   // the body ends early
        if (ec == asio::error::eof) return;  // the reply may still be written
      }
      return Close();
    }
    switch (phase_) {
      case Phase::kReading:
        return Parse();
      case Phase::kLinger:
        in_.consume(in_.size());
        return Read();
      default:
        if (streaming_) return PumpBody();
        // Pipelined bytes arriving while a reply is pending: keep them (bounded).
        if (in_.size() < state_->options.maxHeaderBytes + kReadChunk) Read();
        return;
    }
  }

  void EnsureParser() {
    if (parser_) return;
    parser_.emplace(head_);
    const ServerOptions& o = state_->options;
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(o.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(o.maxBodyBytes);
  }

  void Parse() {
    while (phase_ == Phase::kReading) {
      EnsureParser();
      if (in_.size() == 0) break;
      if constexpr (!Ops::kTls) {
        if (firstRequest_ && state_->options.h2c && !parser_->got_some()) {
          std::string_view have(static_cast<const char*>(in_.data().data()), in_.size());
          std::size_t n = std::min(have.size(), kH2Preface.size());
          if (have.substr(0, n) == kH2Preface.substr(0, n)) {
            if (n < kH2Preface.size()) break;  // need the rest of the preface
            return HandOff(have, nullptr);
          }
        }
      }
      if (!parser_->got_some()) {
        // A new request begins: the read and header-read time-outs run from here.
        const ServerOptions& o = state_->options;
        auto now = Clock::now();
        readDeadline_ = o.readTimeout.count() > 0 ? now + o.readTimeout : Clock::time_point::max();
        writeDeadline_ = Clock::time_point::max();
        SetDeadline(o.headerReadTimeout.count() > 0
                        ? std::min(readDeadline_, now + o.headerReadTimeout)
                        : readDeadline_);
      }
      error_code ec;
      bool headerWasDone = parser_->is_header_done();
      auto data = in_.data();
      std::size_t used = parser_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
      bool streams = false;
      if (!headerWasDone && parser_->is_header_done()) {
        OnHeaderDone(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
        streams =
            !ec && !parser_->is_done() && state_->options.streamBody &&
            state_->options.streamBody(head_.View(head_.method), PathOf(head_.View(head_.target)));
      }
      in_.consume(used);
      if (streams) {
        parser_->SetStreaming(true);
        return Dispatch(true);
      }
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        if (ec == boost::beast::http::error::body_limit) return Reject(413);
        if (ec == boost::beast::http::error::header_limit) return Reject(431);
        if (int status = parser_->Refusal(); status != 0) return Reject(status);
        return Reject(400);
      }
      if (parser_->is_done()) return Dispatch();
    }
    if (phase_ == Phase::kReading) Read();
  }

  void OnHeaderDone(std::string_view data, std::size_t used) {
    std::size_t lineEnd = data.find("\r\n");
    headerBytes_ =
        lineEnd != std::string_view::npos && used >= lineEnd + 4 ? used - lineEnd - 4 : 0;
    auto w = state_->options.writeTimeout;
    if (w.count() > 0) writeDeadline_ = Clock::now() + w;
    // The header-read time-out ends here.
    SetDeadline(std::min(readDeadline_, writeDeadline_));
    if (!parser_->is_done()) {
      for (const auto& [n, v] : head_.fields) {
        if (EqualFold(head_.View(n), "Expect") && EqualFold(head_.View(v), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          writing_ = true;
          asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                            [self = Ref<H1Session>(this)](const error_code& ec, std::size_t) {
                              self->OnWritten(ec);
                            });
          break;
        }
      }
    }
  }

  // ---- handling

  // The path of a request target (before '?'; the absolute form's path).
  static std::string_view PathOf(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path.starts_with("http://") || path.starts_with("https://")) {
      std::size_t slash = path.find('/', path.find("//") + 2);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    return path;
  }

  // Hands the request to the root handler: with its whole body, or (streamed) right after its
  // header, the parser staying to read the body as the handler pulls it.
  void Dispatch(bool streamed = false) {
    phase_ = Phase::kHandling;
    firstRequest_ = false;
    keepAlive_ = parser_->keep_alive();
    std::optional<std::uint64_t> length;
    if (streamed) {
      if (auto n = parser_->content_length()) length = *n;
    } else {
      parser_.reset();
    }
    std::string_view method = head_.View(head_.method);
    headRequest_ = method == "HEAD";
    http10_ = head_.version == 10;
    if constexpr (!Ops::kTls) {
      if (!streamed && state_->options.h2c && !writing_ && TryUpgrade()) return;
    }
    fields_.clear();
    std::string_view host;
    for (const auto& [n, v] : head_.fields) {
      fields_.push_back(HeaderField{head_.View(n), head_.View(v)});
      if (host.empty() && EqualFold(fields_.back().name, "Host")) host = fields_.back().value;
    }
    req_.Reset();
    req_.method = method;
    req_.target = head_.View(head_.target);
    if (std::size_t q = req_.target.find('?'); q != std::string_view::npos) {
      req_.query = req_.target.substr(q + 1);
    }
    req_.path = PathOf(req_.target);
    req_.host = host;
    req_.proto = http10_ ? "HTTP/1.0" : "HTTP/1.1";
    req_.body = head_.body;
    req_.headers = fields_;
    req_.remoteAddress = remote_;
    req_.tls = Ops::kTls;
    req_.headerBytes = headerBytes_;
    req_.SetSource(this);
    reply_.Clear();
    ++seq_;
    streaming_ = streamed;
    if (streamed) {
      req_.SetBodySource(this, seq_, length);
      // The body is read under the read time-out.
      SetDeadline(std::min(readDeadline_, writeDeadline_));
    } else {
      SetDeadline(writeDeadline_);
    }
    try {
      state_->root(req_, Responder(this, seq_));
    } catch (...) {
      // The handler's Responder (if it still held it) answered 500 as it unwound.
    }
    // Notice a client that leaves (a streamed body is read only as the handler pulls it).
    if (phase_ == Phase::kHandling && !streaming_) Read();
  }

  // ---- a streamed body

  void OnPull(std::uint64_t token, Ready ready) {
    if (token != seq_ || phase_ == Phase::kClosed) {
      return ready(Fail(bodyError_.empty() ? "http: request body ended" : bodyError_));
    }
    if (!streaming_) {
      // Ended: the end again, or the reason it ended early.
      if (!bodyError_.empty()) return ready(Fail(bodyError_));
      return ready(std::string_view());
    }
    in_.consume(std::exchange(held_, 0));
    pull_ = std::move(ready);
    PumpBody();
  }

  // Parses the next piece of the body for the pending pull, reading when the buffer is empty.
  void PumpBody() {
    while (streaming_ && pull_) {
      if (parser_->is_done()) {
        streaming_ = false;
        parser_.reset();
        SetDeadline(writeDeadline_);
        if (phase_ == Phase::kHandling) Read();  // notice a client that leaves
        return std::exchange(pull_, nullptr)(std::string_view());
      }
      if (in_.size() == 0) {
        if (peerDone_) return BodyFailed(0, "unexpected EOF");
        return Read();
      }
      error_code ec;
      auto data = in_.data();
      std::size_t used = parser_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
      if (ec == boost::beast::http::error::need_more) {
        in_.consume(used);
        if (peerDone_) return BodyFailed(0, "unexpected EOF");
        return Read();
      }
      if (ec == boost::beast::http::error::body_limit) {
        return BodyFailed(413, "http: request body too large");
      }
      if (ec) return BodyFailed(400, "http: request body bad chunk");
      if (auto piece = parser_->TakePiece(); piece && !piece->empty()) {
        held_ = used;  // given back with the next pull
        return std::exchange(pull_, nullptr)(*piece);
      }
      in_.consume(used);
    }
  }

  // The body cannot be read to its end: the pull gets the reason; with a status the server
  // answers in the handler's place (its later answer is dropped), else the connection ends
  // once a reply in flight is out.
  void BodyFailed(int status, std::string reason) {
    streaming_ = false;
    bodyError_ = std::move(reason);
    in_.consume(std::exchange(held_, 0));
    Ready ready = std::exchange(pull_, nullptr);
    if (phase_ == Phase::kHandling) {
      ++seq_;  // the handler's answer is no longer wanted
      if (gone_) gone_->request_stop();
      gone_.reset();
      if (status != 0) {
        Reject(status);
      } else {
        Close();
      }
    } else {
      closeAfter_ = true;
    }
    if (ready) ready(Fail(bodyError_));
  }

  bool TryUpgrade() {
    std::string_view settings;
    bool upgrade = false, connection = false, haveSettings = false;
    for (const auto& [n, v] : head_.fields) {
      std::string_view name = head_.View(n), value = head_.View(v);
      if (EqualFold(name, "Upgrade") && HeaderHasToken(value, "h2c")) upgrade = true;
      if (EqualFold(name, "Connection") && HeaderHasToken(value, "HTTP2-Settings")) {
        connection = true;
      }
      if (EqualFold(name, "HTTP2-Settings") && !haveSettings) {
        settings = value;
        haveSettings = true;
      }
    }
    if (!upgrade || !connection || !haveSettings) return false;
    auto up = std::make_unique<UpgradeRequest>();
    if (!DecodeSettings(settings, up->settings)) return false;
    up->method = head_.View(head_.method);
    up->target = head_.View(head_.target);
    for (const auto& [n, v] : head_.fields) {
      std::string_view name = head_.View(n);
      if (EqualFold(name, "Connection") || EqualFold(name, "Upgrade") ||
          EqualFold(name, "HTTP2-Settings") || EqualFold(name, "Keep-Alive") ||
          EqualFold(name, "Proxy-Connection") || EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      up->headers.emplace_back(name, head_.View(v));
    }
    up->body = std::move(head_.body);
    std::string_view rest(static_cast<const char*>(in_.data().data()), in_.size());
    HandOff(rest, std::move(up));
    return true;
  }

  // Continues the connection as HTTP/2.
  void HandOff(std::string_view initial, std::unique_ptr<UpgradeRequest> upgrade) {
    if constexpr (!Ops::kTls) {
      phase_ = Phase::kClosed;
      timer_.cancel();
      if (upgrade) upgrade->remote = remote_;
      (void)LaunchH2(state_, context_, std::move(stream_), remote_, initial, std::move(upgrade));
      CountClosed();
    } else {
      phase_ = Phase::kClosed;
      timer_.cancel();
      (void)LaunchH2Tls(state_, context_, std::move(stream_), remote_);
      CountClosed();
    }
  }

  // Answered before the body's end: the rest is not read as a next request; the connection
  // closes after the answer.
  void EndBodyEarly() {
    if (!streaming_) return;
    streaming_ = false;
    bodyError_ = "http: request body ended";
    in_.consume(std::exchange(held_, 0));
    parser_.reset();
    closeAfter_ = true;
    linger_ = true;
    SetDeadline(writeDeadline_);
    if (Ready ready = std::exchange(pull_, nullptr)) ready(Fail(bodyError_));
  }

  // How the current request's reply is framed.
  HeadOptions ReplyOptions() const {
    HeadOptions o;
    o.keepAlive = keepAlive_ && !closeAfter_ && !peerDone_;
    o.http10 = http10_;
    o.headRequest = headRequest_;
    o.contentType = state_->options.contentType;
    return o;
  }

  void OnCommitStream(std::uint64_t token, std::shared_ptr<detail::ReplyQueue> queue) {
    if (phase_ != Phase::kHandling || token != seq_) return queue->Gone();
    gone_.reset();
    phase_ = Phase::kWriting;
    EndBodyEarly();
    HeadOptions o = ReplyOptions();
    o.streamed = true;
    HeadResult r = AppendHead(out_, reply_, o);
    closeAfter_ = closeAfter_ || r.close;
    chunked_ = r.chunked;
    streamLength_ = r.length;
    streamBody_ = r.sendBody;
    streamSent_ = 0;
    sendBody_ = false;
    replyQueue_ = std::move(queue);
    replyEnded_ = false;
    replyQueue_->SetWake([self = Ref<H1Session>(this)] {
      (void)self->PostIfOpen([self] {
        if (!self->writing_) self->PumpReply();
      });
    });
    // The write time-out runs on: a client that stops reading is cut at it, which ends the
    // writer.
    SetDeadline(writeDeadline_);
    WriteOut();
  }

  // Writes what the stream's writer queued, or the end.
  void PumpReply() {
    if (!replyQueue_ || writing_ || phase_ != Phase::kWriting) return;
    if (replyEnded_) return;
    pieces_.clear();
    detail::ReplyQueue::State state = replyQueue_->Take(pieces_);
    if (pieces_.empty()) {
      if (state == detail::ReplyQueue::State::kOpen) return;  // woken when more comes
      bool short_ = streamLength_ && streamSent_ != *streamLength_;
      if (state == detail::ReplyQueue::State::kAborted || short_) {
        // The client sees an incomplete reply.
        return Close();
      }
      replyEnded_ = true;
      out_.clear();
      if (chunked_ && streamBody_) out_ = "0\r\n\r\n";
      pendingSent_ = 0;
      writing_ = true;
      asio::async_write(stream_, asio::buffer(out_),
                        [self = Ref<H1Session>(this)](const error_code& ec, std::size_t) {
                          self->OnWritten(ec);
                        });
      return;
    }
    out_.clear();
    pendingSent_ = 0;
    for (const std::string& piece : pieces_) {
      pendingSent_ += piece.size();
      if (!streamBody_ || piece.empty()) continue;
      if (streamLength_ && streamSent_ + piece.size() > *streamLength_) return Close();
      streamSent_ += piece.size();
      if (chunked_) {
        char size[20];
        auto [end, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
        (void)ec;
        out_.append(size, end);
        out_.append("\r\n");
        out_.append(piece);
        out_.append("\r\n");
      } else {
        out_.append(piece);
      }
    }
    writing_ = true;
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = Ref<H1Session>(this)](const error_code& ec, std::size_t) { self->OnWritten(ec); });
  }

  void OnCommit(std::uint64_t token) {
    if (phase_ != Phase::kHandling || token != seq_) return;
    gone_.reset();
    phase_ = Phase::kWriting;
    EndBodyEarly();
    HeadOptions o = ReplyOptions();
    HeadResult r = AppendHead(out_, reply_, o);
    closeAfter_ = closeAfter_ || r.close;
    sendBody_ = r.sendBody;
    WriteOut();
  }

  void Reject(int status) {
    phase_ = Phase::kWriting;
    closeAfter_ = true;
    linger_ = true;
    parser_.reset();
    AppendErrorReply(out_, status);
    sendBody_ = false;
    WriteOut();
  }

  // Writes out_ (and the body) unless another write is still on its way.
  void WriteOut() {
    if (writing_) {
      replyQueued_ = true;
      return;
    }
    writing_ = true;
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(out_), sendBody_ ? asio::buffer(reply_.body) : asio::const_buffer()};
    asio::async_write(
        stream_, buffers,
        [self = Ref<H1Session>(this)](const error_code& ec, std::size_t) { self->OnWritten(ec); });
  }

  void OnWritten(const error_code& ec) {
    writing_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    if (replyQueued_) {
      replyQueued_ = false;
      return WriteOut();
    }
    if (phase_ != Phase::kWriting) return;  // the interim 100 Continue
    if (replyQueue_) {
      replyQueue_->Sent(std::exchange(pendingSent_, 0));
      if (!replyEnded_) return PumpReply();
      replyQueue_->Gone();
      replyQueue_.reset();
    }
    if (closeAfter_ || peerDone_) return linger_ ? Linger() : Close();
    phase_ = Phase::kReading;
    const ServerOptions& o = state_->options;
    auto idle = o.idleTimeout.count() > 0 ? o.idleTimeout : o.readTimeout;
    SetDeadline(idle.count() > 0 ? Clock::now() + idle : Clock::time_point::max());
    Parse();
  }

  // After an error reply: stop sending, read what the client still sends for a moment, then
  // close, so that the client reads the reply before the connection is reset.
  void Linger() {
    phase_ = Phase::kLinger;
    error_code ignored;
    Socket().shutdown(TcpSocket::shutdown_send, ignored);
    in_.consume(in_.size());
    SetDeadline(Clock::now() + std::chrono::milliseconds(500));
    Read();
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    if (gone_) gone_->request_stop();
    if (replyQueue_) {
      replyQueue_->Gone();  // the writer ends
      replyQueue_.reset();
    }
    if (streaming_) {
      streaming_ = false;
      bodyError_ = closeReason_.empty() ? "http: connection closed" : closeReason_;
      if (Ready ready = std::exchange(pull_, nullptr)) ready(Fail(bodyError_));
    }
    error_code ignored;
    timer_.cancel();
    Socket().shutdown(TcpSocket::shutdown_both, ignored);
    Socket().close(ignored);
    CountClosed();
  }

  // ---- time-outs: one timer per connection, re-armed only when a deadline moves earlier

  void SetDeadline(Clock::time_point tp) {
    deadline_ = tp;
    if (tp == Clock::time_point::max() || phase_ == Phase::kClosed) return;
    if (timerArmed_ && timerAt_ <= tp) return;
    timerArmed_ = true;
    timerAt_ = tp;
    uint64_t gen = ++timerGen_;
    timer_.expires_at(tp);
    timer_.async_wait(
        [self = Ref<H1Session>(this), gen](const error_code&) { self->OnTimer(gen); });
  }

  void OnTimer(uint64_t gen) {
    if (gen != timerGen_) return;
    timerArmed_ = false;
    if (phase_ == Phase::kClosed || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) {
      closeReason_ = "http: request body not read in time";
      return Close();
    }
    SetDeadline(deadline_);
  }

  Stream stream_;
  LoopTimer timer_;
  std::string remote_;
  boost::beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  RequestHead head_;
  std::vector<HeaderField> fields_;
  Request req_;
  Response reply_;
  std::string out_;
  std::optional<std::stop_source> gone_;
  // A streamed body: the pull waiting for a piece, the bytes of in_ that the piece handed out
  // last ends (consumed at the next pull), and why the body ended early.
  Ready pull_;
  std::size_t held_ = 0;
  std::string bodyError_;
  std::string closeReason_;
  bool streaming_ = false;
  // A streamed reply: its queue, the pieces being written, their framing and count.
  std::shared_ptr<detail::ReplyQueue> replyQueue_;
  std::vector<std::string> pieces_;
  std::optional<std::uint64_t> streamLength_;
  std::uint64_t streamSent_ = 0;
  std::size_t pendingSent_ = 0;
  bool chunked_ = false;
  bool streamBody_ = false;
  bool replyEnded_ = false;
  Phase phase_ = Phase::kNew;
  std::uint64_t seq_ = 0;
  std::size_t headerBytes_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  std::uint64_t timerGen_ = 0;
  bool timerArmed_ = false;
  bool readPending_ = false;
  bool writing_ = false;
  bool replyQueued_ = false;
  bool sendBody_ = false;
  bool closeAfter_ = false;
  bool linger_ = false;
  bool peerDone_ = false;
  bool firstRequest_ = true;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool headRequest_ = false;
};

// Creates and starts a connection of the given kind; closes the socket when the server is
// already stopping.
template <class Stream, class... Args>
void Launch(std::shared_ptr<ServerState> state, asio::io_context& context, std::string remote,
            Args&&... streamArgs) {
  auto* raw =
      new H1Session<Stream>(state, context, std::move(remote), std::forward<Args>(streamArgs)...);
  Ref<H1Session<Stream>> session(raw);
  if (!state->Register(raw)) return;  // dropped: the socket closes with the session
  asio::post(context, [session] { session->Start(); });
}

}  // namespace taskweave::common::httpserver::internal
