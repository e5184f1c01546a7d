// HTTP/2 connections (cleartext, or over TLS after ALPN chose "h2") on libnghttp2: the same root
// handler, body limit and reply framing as HTTP/1.1, one Request and Responder per stream.
//
// nghttp2 must not send from inside its receive callbacks, so streams that complete while
// input is being processed are dispatched after the input has been consumed, and output is
// flushed once afterwards.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <span>
#include <variant>

#include "pkg/common/httpserver/internal/reply.h"
#include "pkg/common/httpserver/internal/state.h"

namespace taskweave::common::httpserver::internal {
namespace {

using error_code = boost::system::error_code;
using Ready = detail::BodySource::Ready;

class H2Session;

// Memory for one outstanding asynchronous operation of a connection (its read, or its write),
// so that reading and writing at once allocate nothing (the I/O thread caches only one block).
// Used on the connection's loop only.
class OpSlot {
 public:
  void* Allocate(std::size_t n) {
    if (!inUse_ && n <= sizeof storage_) {
      inUse_ = true;
      return storage_;
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    if (p == storage_) {
      inUse_ = false;
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[512];
  bool inUse_ = false;
};

template <class T>
class OpSlotAllocator {
 public:
  using value_type = T;
  explicit OpSlotAllocator(OpSlot& slot) noexcept : slot_(&slot) {}
  template <class U>
  OpSlotAllocator(const OpSlotAllocator<U>& other) noexcept : slot_(other.slot_) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot_->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { slot_->Deallocate(p); }
  friend bool operator==(const OpSlotAllocator& a, const OpSlotAllocator& b) noexcept {
    return a.slot_ == b.slot_;
  }
  friend bool operator!=(const OpSlotAllocator& a, const OpSlotAllocator& b) noexcept {
    return a.slot_ != b.slot_;
  }

 private:
  template <class U>
  friend class OpSlotAllocator;
  OpSlot* slot_;
};

// A completion handler whose operation lives in the given slot. The handler keeps its
// connection alive, and with it the slot, until the operation's memory is given back.
template <class F>
class InSlot {
 public:
  using allocator_type = OpSlotAllocator<void>;
  InSlot(OpSlot& slot, F f) : slot_(&slot), f_(std::move(f)) {}
  allocator_type get_allocator() const noexcept { return allocator_type(*slot_); }
  template <class... Args>
  void operator()(Args&&... args) {
    f_(std::forward<Args>(args)...);
  }

 private:
  OpSlot* slot_;
  F f_;
};

// The heap of one connection's nghttp2 session: freed blocks of up to 4 KiB are kept in lists
// per size class and handed out again, so that a warm connection serves streams without
// calling malloc (nghttp2 allocates its stream, frame and header records per stream). Used on
// the connection's loop only; blocks still kept are freed with it.
class StreamHeap {
 public:
  StreamHeap() {
    mem_.mem_user_data = this;
    mem_.malloc = [](size_t n, void* self) { return static_cast<StreamHeap*>(self)->Alloc(n); };
    mem_.free = [](void* p, void* self) { static_cast<StreamHeap*>(self)->Free(p); };
    mem_.calloc = [](size_t count, size_t n, void* self) -> void* {
      if (n != 0 && count > SIZE_MAX / n) return nullptr;
      void* p = static_cast<StreamHeap*>(self)->Alloc(count * n);
      if (p != nullptr) std::memset(p, 0, count * n);
      return p;
    };
    mem_.realloc = [](void* p, size_t n, void* self) {
      return static_cast<StreamHeap*>(self)->Realloc(p, n);
    };
  }
  ~StreamHeap() {
    for (Block*& head : free_) {
      while (head != nullptr) std::free(Header(std::exchange(head, head->next)));
    }
  }
  StreamHeap(const StreamHeap&) = delete;
  StreamHeap& operator=(const StreamHeap&) = delete;

  nghttp2_mem* Mem() { return &mem_; }

 private:
  struct Block {
    Block* next;
  };
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static constexpr int kClasses = 8;  // 32 B ... 4 KiB
  static constexpr int kLarge = kClasses;
  static constexpr std::size_t kKeptPerClass = 256;

  static std::size_t ClassSize(int c) { return std::size_t{32} << c; }
  static int ClassOf(std::size_t n) {
    for (int c = 0; c < kClasses; ++c) {
      if (n <= ClassSize(c)) return c;
    }
    return kLarge;
  }
  static void* Header(void* p) { return static_cast<char*>(p) - kHeader; }
  static std::size_t& Tag(void* p) { return *static_cast<std::size_t*>(Header(p)); }

  void* Alloc(std::size_t n) {
    int c = ClassOf(n);
    if (c != kLarge && free_[c] != nullptr) {
      Block* b = free_[c];
      free_[c] = b->next;
      --kept_[c];
      return b;
    }
    std::size_t size = c == kLarge ? n : ClassSize(c);
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) return nullptr;
    void* p = static_cast<char*>(raw) + kHeader;
    Tag(p) = c == kLarge ? kLargeTag | n : static_cast<std::size_t>(c);
    return p;
  }
  void Free(void* p) {
    if (p == nullptr) return;
    std::size_t tag = Tag(p);
    if ((tag & kLargeTag) == 0 && kept_[tag] < kKeptPerClass) {
      auto* b = static_cast<Block*>(p);
      b->next = free_[tag];
      free_[tag] = b;
      ++kept_[tag];
      return;
    }
    std::free(Header(p));
  }
  void* Realloc(void* p, std::size_t n) {
    if (p == nullptr) return Alloc(n);
    std::size_t tag = Tag(p);
    std::size_t have = (tag & kLargeTag) != 0 ? tag & ~kLargeTag : ClassSize(static_cast<int>(tag));
    if (n <= have) return p;
    void* q = Alloc(n);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min(have, n));
    Free(p);
    return q;
  }

  static constexpr std::size_t kLargeTag = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  nghttp2_mem mem_{};
  Block* free_[kClasses] = {};
  std::size_t kept_[kClasses] = {};
};

// One stream: its request, its reply and the Responder's target. A stream whose last
// reference goes on its connection's loop is kept by the connection for a later stream, with
// the storage of its request and reply.
class H2Stream final : public detail::ReplySink,
                       public detail::RequestSource,
                       public detail::BodySource {
 public:
  H2Stream(H2Session* session, int32_t id);
  // Makes a kept stream new again, for another stream id.
  void Reuse(H2Session* session, int32_t streamId);

  void AddRef() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept override;
  Response& Slot(std::uint64_t) override { return reply; }
  void Commit(std::uint64_t) override;
  void CommitStream(std::uint64_t, std::shared_ptr<detail::ReplyQueue> queue) override;
  void Pull(std::uint64_t token, Ready ready) override;
  bool OnSourceLoop() const override;
  std::stop_token ClientGoneToken() override {
    if (!dispatched || answered) return {};
    if (!gone) gone.emplace();
    return gone->get_token();
  }

  // Keeps a header text for the stream's life: in the stream itself while it fits.
  std::string_view Keep(std::string_view text) {
    if (used_ + text.size() <= sizeof text_) {
      char* p = text_ + used_;
      std::memcpy(p, text.data(), text.size());
      used_ += text.size();
      return std::string_view(p, text.size());
    }
    return spill_.emplace_back(text);
  }
  void AddField(std::string_view name, std::string_view value) {
    HeaderField f{Keep(name), Keep(value)};
    if (fieldCount_ < kInlineFields) {
      inlineFields_[fieldCount_++] = f;
      return;
    }
    if (moreFields_.empty()) moreFields_.assign(inlineFields_, inlineFields_ + fieldCount_);
    moreFields_.push_back(f);
    ++fieldCount_;
  }
  std::span<const HeaderField> Fields() const {
    if (!moreFields_.empty()) return moreFields_;
    return std::span<const HeaderField>(inlineFields_, fieldCount_);
  }

  int32_t id;
  std::size_t slot = 0;  // index in the session's list of open streams
  std::string_view method, path, authority;
  std::string body;
  std::size_t headerSize = 0;
  int rejected = 0;  // the status of a refusal (413, 431)
  bool dispatched = false;
  bool answered = false;
  bool closed = false;
  bool remoteDone = false;
  // A streamed body: DATA received and not yet handed out (inbox), the piece handed out last
  // (held: its bytes open the flow-control window when given back), the pull waiting, why the
  // body ended early; discard: answered before the body's end (the rest is dropped and the
  // stream reset once the answer is out).
  bool streamed = false;
  bool discard = false;
  std::string inbox;
  std::string held;
  Ready pull;
  std::string bodyError;
  std::size_t bodyBytes = 0;
  // A streamed reply: its queue and the pieces taken from it (sent up to outIndex/outOffset).
  std::shared_ptr<detail::ReplyQueue> outQueue;
  std::vector<std::string> outPieces;
  std::size_t outIndex = 0;
  std::size_t outOffset = 0;
  Request request;
  Response reply;
  std::size_t sent = 0;
  std::optional<std::stop_source> gone;
  Clock::time_point deadline = Clock::time_point::max();
  // The end of the write time-out, from the request's dispatch.
  Clock::time_point writeDeadline = Clock::time_point::max();

 private:
  static constexpr std::size_t kInlineFields = 24;
  Ref<H2Session> session_;
  std::atomic<int> refs_{0};
  char text_[1024];
  std::size_t used_ = 0;
  std::list<std::string> spill_;
  HeaderField inlineFields_[kInlineFields];
  std::size_t fieldCount_ = 0;
  std::vector<HeaderField> moreFields_;
};

class H2Session final : public Connection {
 public:
  using Transport = std::variant<TcpSocket, TlsStream>;
  H2Session(std::shared_ptr<ServerState> state, asio::io_context& context, Transport socket,
            std::string remote)
      : Connection(std::move(state), context),
        socket_(std::move(socket)),
        timer_(context),
        remote_(std::move(remote)) {}
  ~H2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
    for (H2Stream* s : free_) delete s;
  }

  // Takes a stream whose last reference is gone, to reuse it; false when it cannot (another
  // thread, or the connection is closed): the stream then deletes itself.
  bool TakeBack(H2Stream* s) {
    // The loop check comes first: closed_ and free_ belong to the loop's thread.
    if (!OnOwnThread() || closed_ || free_.size() >= kKeptStreams) return false;
    free_.push_back(s);
    return true;
  }

  // Runs on the connection's loop.
  void Start(std::string initial, std::unique_ptr<UpgradeRequest> upgrade);

  void Shutdown() override {
    PostIfOpen([self = Ref<H2Session>(this)] { self->GoAway(); });
  }
  void Abort() override {
    PostIfOpen([self = Ref<H2Session>(this)] { self->Close(); });
  }
  void Cut() override {
    PostIfOpen([self = Ref<H2Session>(this)] { self->CutStreams(); });
  }
  Response& Slot(std::uint64_t) override {
    thread_local Response unused;
    return unused;
  }
  void Commit(std::uint64_t) override {}
  void CommitStream(std::uint64_t, std::shared_ptr<detail::ReplyQueue> queue) override {
    queue->Gone();
  }

  // A stream's streamed reply, from any thread.
  void CommitReplyStream(H2Stream* s, std::shared_ptr<detail::ReplyQueue> queue) {
    if (!OnOwnThread()) {
      if (!PostIfOpen([self = Ref<H2Session>(this), stream = Ref<H2Stream>(s), queue] {
            self->SubmitReply(*stream, nullptr, queue);
            self->Flush();
          })) {
        queue->Gone();
      }
      return;
    }
    SubmitReply(*s, nullptr, std::move(queue));
    if (!busy_) Flush();
  }

  // A streamed body's pull, from any thread.
  void PullStream(H2Stream* s, Ready ready) {
    if (!OnOwnThread()) {
      PostIfOpen([self = Ref<H2Session>(this), stream = Ref<H2Stream>(s),
                  ready = std::move(ready)]() mutable { self->OnPull(*stream, std::move(ready)); });
      return;
    }
    OnPull(*s, std::move(ready));
  }
  bool OnLoop() const { return OnOwnThread(); }

  // A stream's answer, from any thread.
  void CommitStream(H2Stream* s) {
    if (!OnOwnThread()) {
      PostIfOpen([self = Ref<H2Session>(this), stream = Ref<H2Stream>(s)] {
        self->SubmitReply(*stream);
        self->UpdateDeadline();
        self->Flush();
      });
      return;
    }
    SubmitReply(*s);
    UpdateDeadline();
    if (!busy_) Flush();
  }

 private:
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }
  static constexpr std::size_t kKeptStreams = 32;
  // Flow-control windows: what one streamed body may hold unread, and the connection.
  static constexpr int32_t kStreamWindow = 256 * 1024;
  static constexpr int32_t kConnectionWindow = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kDiscardGrace{200};
  H2Stream* NewStream(int32_t id) {
    if (free_.empty()) return new H2Stream(this, id);
    H2Stream* s = free_.back();
    free_.pop_back();
    s->Reuse(this, id);
    return s;
  }
  H2Stream* Find(int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  // The open streams: each holds a reference from Track until Untrack.
  void Track(H2Stream* s) {
    s->AddRef();
    s->slot = streams_.size();
    streams_.push_back(s);
  }
  void Untrack(H2Stream* s) {
    H2Stream* last = streams_.back();
    streams_[s->slot] = last;
    last->slot = s->slot;
    streams_.pop_back();
    s->Release();
  }

  bool Init();
  void Read();
  void OnRead(const error_code& ec, std::size_t n);
  void RunReady();
  void Dispatch(H2Stream& s);
  void OnPull(H2Stream& s, Ready ready);
  void RunPulls();
  // Hands the waiting pull its piece, the end, or the error, when there is one.
  void Deliver(H2Stream& s);
  void FailBody(H2Stream& s, std::string reason);
  // Opens the window by bytes the stream took (or dropped).
  void Consume(int32_t id, std::size_t n);
  void ConsumeLater() {
    for (auto [id, n] : consumeLater_) Consume(id, n);
    consumeLater_.clear();
  }
  // Submits the stream's answer: its own reply, or one the server gives in its place; with a
  // queue, the body follows in pieces from it.
  void SubmitReply(H2Stream& s, Response* own = nullptr,
                   std::shared_ptr<detail::ReplyQueue> queue = nullptr);
  static ssize_t ReadStream(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*);
  void Reject(H2Stream& s, int status);
  void Flush();
  void GoAway();
  // Answers every stream still being handled with the drain's cut status, then ends the session
  // once that is out.
  void CutStreams();
  void Close();
  bool Timed() const {
    const ServerOptions& o = state_->options;
    return discarding_ || o.readTimeout.count() > 0 || o.writeTimeout.count() > 0 ||
           o.idleTimeout.count() > 0;
  }
  void UpdateDeadline();
  void OnTimer(uint64_t gen);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*);

  TcpSocket& Raw() {
    if (auto* s = std::get_if<TlsStream>(&socket_)) return s->next_layer();
    return std::get<TcpSocket>(socket_);
  }

  Transport socket_;
  LoopTimer timer_;
  std::string remote_;
  OpSlot readSlot_;
  OpSlot writeSlot_;
  StreamHeap heap_;  // before session_: it outlives the session
  nghttp2_session* session_ = nullptr;
  std::vector<H2Stream*> streams_;
  // Scratch of SubmitReply, kept for the next reply.
  std::vector<nghttp2_nv> nv_;
  std::string names_;
  std::vector<std::pair<std::size_t, std::size_t>> nameSpans_;
  std::vector<Ref<H2Stream>> ready_;
  std::vector<Ref<H2Stream>> pulls_;    // streamed bodies with something for their pull
  std::vector<Ref<H2Stream>> running_;  // RunReady's batch (keeps its storage)
  std::vector<H2Stream*> free_;         // kept streams, owned
  std::array<char, 16 * 1024> in_{};
  std::string out_;
  bool busy_ = false;        // inside input processing: no sending now
  bool inRecv_ = false;      // inside nghttp2_session_mem_recv
  bool discarding_ = false;  // a stream was answered before its body's end
  std::vector<std::pair<int32_t, std::size_t>> consumeLater_;
  bool writing_ = false;
  bool closed_ = false;
  bool goingAway_ = false;
  Clock::time_point timerAt_ = Clock::time_point::max();
  Clock::time_point idleDeadline_ = Clock::time_point::max();
  bool timerArmed_ = false;
  uint64_t timerGen_ = 0;
};

H2Stream::H2Stream(H2Session* session, int32_t streamId) : id(streamId), session_(session) {}

void H2Stream::Reuse(H2Session* session, int32_t streamId) {
  id = streamId;
  slot = 0;
  method = path = authority = {};
  body.clear();
  headerSize = 0;
  rejected = 0;
  dispatched = answered = closed = remoteDone = false;
  streamed = discard = false;
  inbox.clear();
  held.clear();
  pull = nullptr;
  bodyError.clear();
  bodyBytes = 0;
  outQueue.reset();
  outPieces.clear();
  outIndex = outOffset = 0;
  request.Reset();
  reply.Clear();
  sent = 0;
  gone.reset();
  deadline = writeDeadline = Clock::time_point::max();
  session_ = Ref<H2Session>(session);
  used_ = 0;
  spill_.clear();
  fieldCount_ = 0;
  moreFields_.clear();
}

void H2Stream::Release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The connection's reference goes last: when it is the final one, the connection frees its
  // kept streams, this one among them.
  Ref<H2Session> session = std::move(session_);
  if (session->TakeBack(this)) return;
  delete this;
}

void H2Stream::Commit(std::uint64_t) { session_->CommitStream(this); }

void H2Stream::CommitStream(std::uint64_t, std::shared_ptr<detail::ReplyQueue> queue) {
  session_->CommitReplyStream(this, std::move(queue));
}

void H2Stream::Pull(std::uint64_t, Ready ready) { session_->PullStream(this, std::move(ready)); }

bool H2Stream::OnSourceLoop() const { return session_->OnLoop(); }

bool H2Session::Init() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  // The window opens as bodies are taken: at once for buffered ones, as the handler pulls
  // for streamed ones.
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new3(&session_, cb, this, opt, heap_.Mem());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

void H2Session::Start(std::string initial, std::unique_ptr<UpgradeRequest> upgrade) {
  if (closed_) return;
  if (!Init()) return Close();
  if (upgrade) {
    H2Stream* s = NewStream(1);
    Ref<H2Stream> stream(s);
    if (nghttp2_session_upgrade2(
            session_, reinterpret_cast<const uint8_t*>(upgrade->settings.data()),
            upgrade->settings.size(), upgrade->method == "HEAD" ? 1 : 0, s) != 0) {
      return Close();
    }
    s->method = s->Keep(upgrade->method);
    s->path = s->Keep(upgrade->target);
    for (auto& [n, v] : upgrade->headers) {
      if (EqualFold(n, "Host")) {
        s->authority = s->Keep(v);
        continue;
      }
      std::string name = n;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s->AddField(name, v);
    }
    s->body = std::move(upgrade->body);
    s->remoteDone = true;
    Track(s);
    ready_.push_back(stream);
    out_ = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  }
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  if (!initial.empty()) {
    busy_ = inRecv_ = true;
    ssize_t rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
    busy_ = inRecv_ = false;
    ConsumeLater();
    if (rv < 0) {
      Flush();
      return Close();
    }
  }
  RunReady();
  UpdateDeadline();
  Flush();
  Read();
}

void H2Session::Read() {
  if (closed_) return;
  std::visit(
      [this](auto& s) {
        s.async_read_some(
            asio::buffer(in_),
            InSlot(readSlot_, [self = Ref<H2Session>(this)](const error_code& ec, std::size_t n) {
              self->OnRead(ec, n);
            }));
      },
      socket_);
}

void H2Session::OnRead(const error_code& ec, std::size_t n) {
  if (closed_) return;
  if (ec) return Close();
  busy_ = inRecv_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in_.data()), n);
  busy_ = inRecv_ = false;
  ConsumeLater();
  if (rv < 0) {
    Flush();
    return Close();
  }
  RunReady();
  UpdateDeadline();
  Flush();
  if (!closed_ && nghttp2_session_want_read(session_) != 0) Read();
}

void H2Session::RunReady() {
  busy_ = true;
  running_.swap(ready_);
  for (Ref<H2Stream>& s : running_) {
    if (!s->closed && !closed_) Dispatch(*s);
  }
  running_.clear();
  RunPulls();
  busy_ = false;
}

void H2Session::RunPulls() {
  std::vector<Ref<H2Stream>> pulls;
  pulls.swap(pulls_);
  for (Ref<H2Stream>& s : pulls) {
    if (!s->bodyError.empty()) {
      FailBody(*s, s->bodyError);
    } else if (s->closed) {
      FailBody(*s, "http: stream closed");
    } else {
      Deliver(*s);
    }
  }
}

void H2Session::Dispatch(H2Stream& s) {
  if (s.rejected != 0) return Reject(s, s.rejected);
  s.dispatched = true;
  std::size_t headerBytes = 0;
  for (const HeaderField& f : s.Fields()) headerBytes += f.name.size() + f.value.size() + 4;
  Request& r = s.request;
  r.Reset();
  r.method = s.method;
  r.target = s.path;
  std::string_view path = r.target;
  if (std::size_t q = path.find('?'); q != std::string_view::npos) {
    r.query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  r.path = path;
  r.host = s.authority;
  r.proto = "HTTP/2.0";
  r.body = s.body;
  r.headers = s.Fields();
  r.remoteAddress = remote_;
  r.tls = std::holds_alternative<TlsStream>(socket_);
  r.headerBytes = headerBytes;
  r.SetSource(&s);
  s.reply.Clear();
  Clock::time_point write = Clock::time_point::max();
  if (auto w = state_->options.writeTimeout; w.count() > 0) write = Clock::now() + w;
  s.writeDeadline = write;
  if (s.streamed) {
    // The body is read under the read time-out.
    s.deadline = std::min(s.deadline, write);
    std::optional<std::uint64_t> length;
    for (const HeaderField& f : s.Fields()) {
      std::uint64_t n = 0;
      if (f.name == "content-length" &&
          std::from_chars(f.value.data(), f.value.data() + f.value.size(), n).ec == std::errc()) {
        length = n;
      }
    }
    r.SetBodySource(&s, 0, length);
  } else {
    s.deadline = write;
  }
  try {
    state_->root(r, Responder(&s, 0));
  } catch (...) {
    // The Responder, if the handler still held it, answered 500 as it unwound.
  }
}

void H2Session::OnPull(H2Stream& s, Ready ready) {
  if (closed_ || s.closed || s.discard || !s.bodyError.empty()) {
    return ready(Fail(!s.bodyError.empty() ? s.bodyError : "http: request body ended"));
  }
  if (!s.held.empty()) {
    Consume(s.id, s.held.size());
    s.held.clear();
  }
  s.pull = std::move(ready);
  Deliver(s);
  if (!busy_) Flush();
}

void H2Session::Deliver(H2Stream& s) {
  if (!s.pull) return;
  if (!s.inbox.empty()) {
    s.held.swap(s.inbox);
    s.inbox.clear();
    return std::exchange(s.pull, nullptr)(std::string_view(s.held));
  }
  if (s.remoteDone) return std::exchange(s.pull, nullptr)(std::string_view());
}

void H2Session::FailBody(H2Stream& s, std::string reason) {
  if (s.bodyError.empty()) s.bodyError = std::move(reason);
  if (s.pull) std::exchange(s.pull, nullptr)(Fail(s.bodyError));
}

void H2Session::Consume(int32_t id, std::size_t n) {
  if (n == 0 || session_ == nullptr) return;
  if (inRecv_) {
    // Inside the receive callbacks the window does not count the DATA yet: a consume now
    // could not open it.
    consumeLater_.emplace_back(id, n);
    return;
  }
  if (nghttp2_session_consume(session_, id, n) != 0) {
    nghttp2_session_consume_connection(session_, n);
  }
}

void H2Session::SubmitReply(H2Stream& s, Response* own, std::shared_ptr<detail::ReplyQueue> queue) {
  if (closed_ || s.closed || s.answered) {
    if (queue) queue->Gone();
    return;
  }
  s.answered = true;
  bool early = s.streamed && !s.remoteDone;
  s.gone.reset();
  // Answered before the body's end: what the client still sends is dropped, and the stream
  // is reset a moment after the answer (a reset right behind the answer makes some clients
  // drop the answer; none at all leaves a client that stops sending waiting).
  s.deadline = early ? Clock::now() + kDiscardGrace : Clock::time_point::max();
  if (early) discarding_ = true;
  // A streamed reply stays under the write time-out: a client that stops reading is reset.
  if (queue) s.deadline = std::min(s.deadline, s.writeDeadline);
  Response& r = own != nullptr ? *own : s.reply;
  r.status = WireStatus(r.status);
  char status[8];
  auto [end, ec] = std::to_chars(status, status + sizeof status, r.status);
  (void)ec;
  // Names go out in lower case: gathered first, pointed at once the text no longer moves.
  names_.clear();
  nameSpans_.clear();
  bool hasDate = false;
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    const std::string& name = r.headers[i].first;
    if (DroppedHeader(name) || EqualFold(name, "Keep-Alive") || EqualFold(name, "Upgrade") ||
        EqualFold(name, "Proxy-Connection")) {
      nameSpans_.emplace_back(0, std::string::npos);
      continue;
    }
    hasDate = hasDate || EqualFold(name, "Date");
    nameSpans_.emplace_back(names_.size(), name.size());
    for (char c : name)
      names_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  nv_.clear();
  auto add = [&](std::string_view name, std::string_view value) {
    nv_.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", std::string_view(status, static_cast<std::size_t>(end - status)));
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    auto [offset, size] = nameSpans_[i];
    if (size == std::string::npos) continue;
    add(std::string_view(names_).substr(offset, size), r.headers[i].second);
  }
  std::string_view type = queue ? std::string_view() : DefaultType(r, state_->options.contentType);
  if (!type.empty()) add("content-type", type);
  if (!hasDate) add("date", DateText());
  bool bodyAllowed = BodyAllowed(r.status);
  char length[24];
  std::optional<std::uint64_t> streamLength;
  if (queue) streamLength = HandlerLength(r);
  if (bodyAllowed && (!queue || streamLength)) {
    auto [lend, lec] =
        std::to_chars(length, length + sizeof length, queue ? *streamLength : r.body.size());
    (void)lec;
    add("content-length", std::string_view(length, static_cast<std::size_t>(lend - length)));
  }
  bool withBody = bodyAllowed && (queue || !r.body.empty()) && s.method != "HEAD";
  nghttp2_data_provider provider;
  provider.source.ptr = &s;
  provider.read_callback = ReadBody;
  if (queue && withBody) {
    provider.read_callback = ReadStream;
    s.outQueue = queue;
    queue->SetWake([self = Ref<H2Session>(this), stream = Ref<H2Stream>(&s)] {
      (void)self->PostIfOpen([self, stream] {
        if (self->closed_ || stream->closed) return;
        nghttp2_session_resume_data(self->session_, stream->id);
        self->Flush();
      });
    });
  } else if (queue) {
    queue->Gone();  // nothing of it is sent
  }
  s.sent = 0;
  if (nghttp2_submit_response(session_, s.id, nv_.data(), nv_.size(),
                              withBody ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
  if (early) {
    // Last: the handler learns that its body ended once its answer is no longer read.
    s.discard = true;
    Consume(s.id, s.inbox.size() + s.held.size());
    s.inbox.clear();
    s.held.clear();
    FailBody(s, "http: request body ended");
  }
}

void H2Session::Reject(H2Stream& s, int status) {
  s.reply.Clear();
  s.reply.status = status;
  s.body.clear();
  SubmitReply(s);
}

ssize_t H2Session::ReadStream(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  while (s->outIndex == s->outPieces.size()) {
    s->outPieces.clear();
    s->outIndex = s->outOffset = 0;
    auto state = s->outQueue->Take(s->outPieces);
    if (!s->outPieces.empty()) break;
    if (state == detail::ReplyQueue::State::kOpen) return NGHTTP2_ERR_DEFERRED;
    s->outQueue->Gone();
    if (state == detail::ReplyQueue::State::kAborted) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const std::string& piece = s->outPieces[s->outIndex];
  std::size_t n = std::min(length, piece.size() - s->outOffset);
  std::memcpy(buf, piece.data() + s->outOffset, n);
  s->outOffset += n;
  if (s->outOffset == piece.size()) {
    ++s->outIndex;
    s->outOffset = 0;
  }
  s->outQueue->Sent(n);
  return static_cast<ssize_t>(n);
}

ssize_t H2Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  std::size_t left = s->reply.body.size() - s->sent;
  std::size_t n = std::min(length, left);
  std::memcpy(buf, s->reply.body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Session::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Session& self = Self(user);
  H2Stream* s = self.NewStream(frame->hd.stream_id);
  Ref<H2Stream> stream(s);
  if (auto r = self.state_->options.readTimeout; r.count() > 0) s->deadline = Clock::now() + r;
  self.Track(s);
  nghttp2_session_set_stream_user_data(session, s->id, s);
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Session& self = Self(user);
  H2Stream* s = self.Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  s->headerSize += namelen + valuelen + 32;
  if (s->headerSize > self.state_->options.maxHeaderBytes) {
    s->rejected = 431;
    return 0;
  }
  if (n == ":method") {
    s->method = s->Keep(v);
  } else if (n == ":path") {
    s->path = s->Keep(v);
  } else if (n == ":authority") {
    s->authority = s->Keep(v);
  } else if (!n.empty() && n.front() != ':') {
    s->AddField(n, v);
    if (n == "host" && s->authority.empty()) s->authority = s->Fields().back().value;
  }
  return 0;
}

int H2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Session& self = Self(user);
  H2Stream* s = self.Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    for (const HeaderField& f : s->Fields()) {
      if (f.name != "content-length") continue;
      std::string_view v = f.value;
      unsigned long long length = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec == std::errc() && length > self.state_->options.maxBodyBytes) s->rejected = 413;
    }
    if (s->rejected != 0 && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self.ready_.push_back(Ref<H2Stream>(s));
      return 0;
    }
    const auto& stream = self.state_->options.streamBody;
    if (s->rejected == 0 && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && stream &&
        stream(s->method, s->path.substr(0, s->path.find('?')))) {
      s->streamed = true;
      self.ready_.push_back(Ref<H2Stream>(s));
      return 0;
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    s->remoteDone = true;
    if (s->streamed) {
      if (s->pull) self.pulls_.push_back(Ref<H2Stream>(s));
    } else if (!s->dispatched && !s->answered) {
      self.ready_.push_back(Ref<H2Stream>(s));
    }
  }
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* user) {
  H2Session& self = Self(user);
  H2Stream* s = self.Find(id);
  // The rest of a refused upload is read and dropped (no reset: some clients would take it
  // for a failed exchange).
  if (s == nullptr || s->rejected != 0 || s->discard || (s->answered && !s->streamed)) {
    self.Consume(id, len);
    return 0;
  }
  if (s->streamed) {
    s->bodyBytes += len;
    if (s->bodyBytes > self.state_->options.maxBodyBytes) {
      // The server answers 413 in the handler's place; the rest is dropped.
      s->bodyError = "http: request body too large";
      self.Consume(id, len);
      if (!s->answered) {
        Response tooLarge;
        tooLarge.status = 413;
        self.SubmitReply(*s, &tooLarge);  // drops what is unread
      }
      return 0;
    }
    s->inbox.append(reinterpret_cast<const char*>(data), len);
    if (s->pull) self.pulls_.push_back(Ref<H2Stream>(s));
    return 0;
  }
  self.Consume(id, len);
  if (s->body.size() + len > self.state_->options.maxBodyBytes) {
    s->rejected = 413;
    self.ready_.push_back(Ref<H2Stream>(s));
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  H2Session& self = Self(user);
  H2Stream* s = self.Find(id);
  if (s == nullptr) return 0;
  s->closed = true;
  if (s->gone) s->gone->request_stop();
  if (s->outQueue) s->outQueue->Gone();  // the writer ends
  if (s->streamed) {
    nghttp2_session_consume_connection(self.session_, s->inbox.size() + s->held.size());
    s->inbox.clear();
    if (!s->remoteDone || s->pull) self.pulls_.push_back(Ref<H2Stream>(s));
  }
  self.Untrack(s);
  return 0;
}

void H2Session::Flush() {
  if (writing_ || closed_ || session_ == nullptr) return;
  while (out_.size() < 64 * 1024) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Close();
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (!pulls_.empty()) RunPulls();  // streams closed by what went out
  if (out_.empty()) {
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      Close();
    }
    return;
  }
  writing_ = true;
  std::visit(
      [this](auto& s) {
        asio::async_write(
            s, asio::buffer(out_),
            InSlot(writeSlot_, [self = Ref<H2Session>(this)](const error_code& ec, std::size_t) {
              self->writing_ = false;
              self->out_.clear();
              if (ec) return self->Close();
              self->Flush();
            }));
      },
      socket_);
}

void H2Session::GoAway() {
  if (closed_ || goingAway_) return;
  goingAway_ = true;
  if (session_ == nullptr) return Close();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  Flush();
}

void H2Session::CutStreams() {
  const int status = state_->options.drainCutStatus;
  if (status == 0 || closed_ || session_ == nullptr) return Close();
  bool answered = false;
  const std::vector<H2Stream*> open = streams_;
  for (H2Stream* s : open) {
    if (!s->dispatched || s->answered || s->closed) continue;
    if (s->gone) s->gone->request_stop();
    // Built apart from the stream's own reply, which its handler may still be writing.
    Response cut;
    cut.status = status;
    SubmitReply(*s, &cut);
    answered = true;
  }
  if (!answered) return Close();
  GoAway();
  Flush();
}

void H2Session::Close() {
  if (closed_) return;
  closed_ = true;
  std::vector<H2Stream*> streams;
  streams.swap(streams_);
  for (H2Stream* s : streams) {
    s->closed = true;
    if (s->gone) s->gone->request_stop();
    if (s->pull) FailBody(*s, "http: connection closed");
    if (s->outQueue) s->outQueue->Gone();
    s->Release();
  }
  ready_.clear();
  pulls_.clear();
  error_code ignored;
  timer_.cancel();
  Raw().shutdown(TcpSocket::shutdown_both, ignored);
  Raw().close(ignored);
  CountClosed();
}

void H2Session::UpdateDeadline() {
  if (closed_ || !Timed()) return;
  Clock::time_point next = Clock::time_point::max();
  for (H2Stream* s : streams_) next = std::min(next, s->deadline);
  if (!streams_.empty()) {
    idleDeadline_ = Clock::time_point::max();
  } else if (auto idle = state_->options.idleTimeout; idle.count() > 0) {
    if (idleDeadline_ == Clock::time_point::max()) idleDeadline_ = Clock::now() + idle;
    next = idleDeadline_;
  }
  if (next == Clock::time_point::max() || (timerArmed_ && timerAt_ <= next)) return;
  timerArmed_ = true;
  timerAt_ = next;
  uint64_t gen = ++timerGen_;
  timer_.expires_at(next);
  timer_.async_wait([self = Ref<H2Session>(this), gen](const error_code&) { self->OnTimer(gen); });
}

void H2Session::OnTimer(uint64_t gen) {
  if (gen != timerGen_) return;
  timerArmed_ = false;
  if (closed_) return;
  auto now = Clock::now();
  if (streams_.empty() && now >= idleDeadline_) return Close();
  for (H2Stream* s : streams_) {
    if (s->deadline <= now) {
      s->deadline = Clock::time_point::max();
      if (s->streamed && !s->remoteDone && !s->discard) {
        s->bodyError = "http: request body not read in time";
      }
      // The writer ends now, even if the reset waits behind a socket the client stopped reading.
      if (s->outQueue) s->outQueue->Gone();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id,
                                s->discard ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    }
  }
  UpdateDeadline();
  Flush();
}

}  // namespace

bool LaunchH2(std::shared_ptr<ServerState> state, asio::io_context& context, TcpSocket s,
              std::string remote, std::string_view initial,
              std::unique_ptr<UpgradeRequest> upgrade) {
  auto* raw = new H2Session(state, context, std::move(s), std::move(remote));
  Ref<H2Session> session(raw);
  if (!state->Register(raw)) return false;
  // Called on the connection's loop already (the HTTP/1.1 side hands over from there).
  session->Start(std::string(initial), std::move(upgrade));
  return true;
}

bool LaunchH2Tls(std::shared_ptr<ServerState> state, asio::io_context& context, TlsStream&& s,
                 std::string remote) {
  auto* raw = new H2Session(state, context, H2Session::Transport(std::move(s)), std::move(remote));
  Ref<H2Session> session(raw);
  if (!state->Register(raw)) return false;
  session->Start(std::string(), nullptr);
  return true;
}

}  // namespace taskweave::common::httpserver::internal
