/*
 * Holds the request and response values of the HTTP server and carries each answer from a handler
 * to the connection. A handler reads a Request and answers through a Responder, which fills the
 * slot of a reference-counted ReplySink and commits it once; a Responder dropped unsent commits a
 * 500. A streamed answer runs through a ReplyQueue: the ReplyStream writes pieces, the sink takes
 * them, and the queue's bound holds the writer back until bytes are reported sent. Handlers may
 * answer from another thread, so the queue calls wake and ready functions after leaving its lock,
 * as these call back into it. Request bodies come the other way, pulled from a BodySource by a
 * BodyReader.
 */
#include "pkg/common/httpserver/http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "pkg/common/utils/ascii.h"

namespace taskweave::common::httpserver {
namespace {

using ::taskweave::common::utils::HexDigitValue;
using ::taskweave::common::utils::IsTokenChar;

// Decodes query text: "a%20b+c" becomes "a b c". A '%' without two hex digits after it is kept as
// it stands, so "100%" and "%zz" come out unchanged.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
               HexDigitValue(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the '/' character. The index then skips the two
      // digits, and the loop steps over the '%'.
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The answer of a Responder built on a function.
class FunctionSink final : public detail::ReplySink {
 public:
  explicit FunctionSink(Responder::SendFunc send) : send_(std::move(send)) {}
  void AddRef() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept override {
    // The last holder deletes the sink. The acquire-release order makes the writes of other
    // threads to the slot visible before the delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // One sink serves one answer, so the token is not needed.
  Response& Slot(std::uint64_t) override { return slot_; }
  void Commit(std::uint64_t) override {
    if (send_) send_(std::move(slot_));
  }

 private:
  // Starts at 0 because the Responder's constructor adds the first reference.
  std::atomic<int> refs_{0};
  Responder::SendFunc send_;
  Response slot_;
};

// Lets a function see the final answer before the inner Responder sends it.
class InterceptSink final : public detail::ReplySink {
 public:
  // Owns the inner Responder, so if this sink is deleted without a commit, the inner destructor
  // still answers with a 500.
  InterceptSink(Responder inner, std::function<void(Response&)> before)
      : inner_(std::move(inner)), before_(std::move(before)) {}
  void AddRef() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Hands out the inner slot itself: the handler writes straight into the final answer and nothing
  // is copied on commit.
  Response& Slot(std::uint64_t) override { return inner_.Reply(); }
  void Commit(std::uint64_t) override {
    Response& r = inner_.Reply();
    if (before_) before_(r);
    inner_.Send();
  }
  // Overridden so that the stream goes on to the inner sink; the base version would gather it into
  // one body. The function sees the head alone, before any piece.
  void CommitStream(std::uint64_t, std::shared_ptr<detail::ReplyQueue> queue) override {
    Response& r = inner_.Reply();
    if (before_) before_(r);
    inner_.SendStream(std::move(queue));
  }

 private:
  std::atomic<int> refs_{0};
  Responder inner_;
  std::function<void(Response&)> before_;
};

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return utils::EqualFoldAscii(a, b); }

// Upper case for the first letter and those after a '-', lower case for the rest: "x-REQUEST-id"
// becomes "X-Request-Id". A name with a character outside the token set is appended unchanged,
// which is why the whole name is checked before anything is written.
void AppendCanonicalHeaderKey(std::string& out, std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) {
      out.append(name);
      return;
    }
  }
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendCanonicalHeaderKey(out, name);
  return out;
}

// Looks through a comma-separated list, ignoring case and the blanks around items: "keep-alive,
// Upgrade" has "upgrade". Items are compared whole, so "gzip;q=1" does not match "gzip".
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
  }
  return false;
}

// The first field of that name wins. The view points at the header's text and not at a copy.
std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

namespace detail {

namespace {
constexpr std::size_t kFirstTextBlock = 2048;
}

// The blocks stay where they are on the heap, so views handed out earlier remain valid and now
// depend on this arena. The other one is left empty and can be used again.
TextArena::TextArena(TextArena&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      firstSize_(std::exchange(other.firstSize_, 0)),
      at_(std::exchange(other.at_, nullptr)),
      left_(std::exchange(other.left_, 0)) {
  other.blocks_.clear();
}

TextArena& TextArena::operator=(TextArena&& other) noexcept {
  if (this != &other) {
    // Frees this arena's old blocks, and with them the text behind any view it gave out.
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    firstSize_ = std::exchange(other.firstSize_, 0);
    at_ = std::exchange(other.at_, nullptr);
    left_ = std::exchange(other.left_, 0);
  }
  return *this;
}

std::string_view TextArena::Copy(std::string_view text) {
  // Gives a non-null pointer even for empty text, and uses no space.
  if (text.empty()) return std::string_view("", 0);
  if (text.size() > left_) {
    // Each new block doubles the last one's size, and holds the text.
    std::size_t size =
        blocks_.empty() ? kFirstTextBlock : firstSize_ << std::min<std::size_t>(blocks_.size(), 8);
    // With a first block of 2048 the next ones have 4096 and 8192, up to 2048 << 8 = 524288. A
    // text larger than that step gets a block of its own size; whatever was left in the previous
    // block goes unused.
    size = std::max(size, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    // Kept because the size may come from a long first text, and Clear needs it to know the room
    // in that block.
    if (blocks_.size() == 1) firstSize_ = size;
    at_ = blocks_.back().get();
    left_ = size;
  }
  char* out = at_;
  std::memcpy(out, text.data(), text.size());
  at_ += text.size();
  left_ -= text.size();
  return {out, text.size()};
}

// Keeps the first block for the next use, so a reused arena need not allocate for small texts.
// Views from before must not be read any more, as new text overwrites them.
void TextArena::Clear() {
  if (blocks_.empty()) return;
  blocks_.resize(1);
  at_ = blocks_.front().get();
  left_ = firstSize_;
}

}  // namespace detail

// Replaces every field of that name and puts the new one last. The headers may first lie in
// storage that is not the request's own; the first change copies the fields and later ones work on
// that copy.
void Request::SetHeader(std::string_view name, std::string value) {
  if (headers.data() != ownHeaders_.data()) {
    // Room for a middleware's few more headers: most requests then grow the copy no more.
    ownHeaders_.clear();
    ownHeaders_.reserve(headers.size() + 8);
    ownHeaders_.assign(headers.begin(), headers.end());
  }
  std::erase_if(ownHeaders_, [&](const HeaderField& h) { return EqualFold(h.name, name); });
  const std::string_view n = ownText_.Copy(name);
  const std::string_view v = ownText_.Copy(value);
  ownHeaders_.push_back(HeaderField{n, v});
  // Set again each time, because the vector may have moved its elements or changed its length.
  headers = ownHeaders_;
}

// Gives the text to the request and returns a view that holds until Reset.
std::string_view Request::Store(std::string value) {
  // A short text goes into the arena; a long one (a body) is kept as it is, without a copy.
  constexpr std::size_t kCopied = 256;
  if (value.size() <= kCopied) return ownText_.Copy(value);
  return ownStrings_.emplace_back(std::move(value));
}

// Returns the first match, decoded. In "a=1&b=x%20y" the key b gives "x y". A key without '='
// gives an empty string, while a missing key gives nullopt.
std::optional<std::string> Request::QueryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The name is decoded as well before the comparison, so an escaped key is found by its plain
    // form.
    if (Unescape(k) == key) return Unescape(v);
  }
  return std::nullopt;
}

// An unknown name gives an empty view, the same as a parameter with an empty value.
std::string_view Request::Param(std::string_view name) const {
  for (const PathParam& p : params_) {
    if (p.name == name) return p.value;
  }
  return {};
}

void Request::SetValue(std::string_view key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

// Points into the request's own storage, so a later SetValue for the same key changes what the
// caller sees. Null when the key was not set.
const std::any* Request::Value(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::stop_token Request::ClientGone() const {
  // Without a source the token is a default one, which never reports a stop.
  return source_ == nullptr ? std::stop_token() : source_->ClientGoneToken();
}

// Prepares the object for another request. Every view into the old text is dropped here along with
// its storage, so views a handler kept are dead after this. The source is only forgotten, not
// released: the request holds no reference to it.
void Request::Reset() {
  method = target = path = query = host = proto = body = remoteAddress = {};
  headers = {};
  tls = false;
  headerBytes = 0;
  params_.clear();
  values_.clear();
  ownHeaders_.clear();
  ownText_.Clear();
  ownStrings_.clear();
  source_ = nullptr;
  bodySource_ = nullptr;
  bodyToken_ = 0;
  bodyLength_.reset();
  bodyTaken_ = false;
}

// The body can be taken once; a second call gives a reader that is already at its end. Without a
// source the body is complete in memory and is read as one piece.
BodyReader Request::TakeBody() {
  if (bodyTaken_) return BodyReader(std::string_view());
  bodyTaken_ = true;
  if (bodySource_ == nullptr) return BodyReader(body);
  return BodyReader(bodySource_, bodyToken_, bodyLength_);
}

BodyReader::BodyReader(detail::BodySource* source, std::uint64_t token,
                       std::optional<std::uint64_t> length) noexcept
    : source_(source), token_(token), length_(length) {
  // The reader holds its own reference, so the source object outlives the request if the reader
  // does. The destructor and the move assignment give it back.
  if (source_ != nullptr) source_->AddRef();
}

// Only the pointer has to be cleared in the other reader, since it alone decides who releases the
// source.
BodyReader::BodyReader(BodyReader&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)),
      token_(other.token_),
      length_(other.length_),
      whole_(other.whole_),
      given_(other.given_) {}

BodyReader& BodyReader::operator=(BodyReader&& other) noexcept {
  if (this != &other) {
    if (source_ != nullptr) source_->Release();
    source_ = std::exchange(other.source_, nullptr);
    token_ = other.token_;
    length_ = other.length_;
    whole_ = other.whole_;
    given_ = other.given_;
  }
  return *this;
}

BodyReader::~BodyReader() {
  if (source_ != nullptr) source_->Release();
}

// Asks for the next piece; an empty one means the end. For a body in memory ready runs before Next
// returns: first with the whole body, then with an empty piece on later calls.
void BodyReader::Next(Ready ready) {
  if (source_ == nullptr) {
    std::string_view piece = given_ ? std::string_view() : whole_;
    given_ = true;
    ready(piece);
    return;
  }
  source_->Pull(token_, std::move(ready));
}

namespace {

// The meeting point of a waiting Read and the loop's answer. The answer's side is held by the
// callback: a callback dropped unrun (the server's loops have ended) answers with an error.
struct ReadWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string_view>> result;

  void Set(Result<std::string_view> r) {
    std::lock_guard lock(mu);
    // The first result stays. The destructor of ReadAnswer reports an error even after a normal
    // answer, and that one is ignored here.
    if (!result) result.emplace(std::move(r));
    cv.notify_all();
  }
};
struct ReadAnswer {
  std::shared_ptr<ReadWait> wait;
  ~ReadAnswer() {
    if (wait) wait->Set(Fail("http: connection closed"));
  }
};

}  // namespace

// The blocking form of Next: it sends the same pull and sleeps until the callback has stored a
// result.
Result<std::string_view> BodyReader::Read() {
  if (source_ == nullptr) {
    std::string_view piece = given_ ? std::string_view() : whole_;
    given_ = true;
    return piece;
  }
  // The answer is delivered by that loop, so waiting on its own thread would never end.
  if (source_->OnSourceLoop()) return Fail("http: body read on the connection's loop");
  auto wait = std::make_shared<ReadWait>();
  {
    // The inner block drops the local pointer, leaving the callback as the answer's last holder.
    // Were it still held during the wait, a callback dropped unrun would not reach the destructor
    // and the reader would sleep on.
    auto answer = std::make_shared<ReadAnswer>();
    answer->wait = wait;
    source_->Pull(token_,
                  [answer](Result<std::string_view> r) { answer->wait->Set(std::move(r)); });
  }
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

// Replaces all fields of that name. A header that may repeat has to be added to headers directly.
void Response::SetHeader(std::string_view name, std::string value) {
  DeleteHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return std::string_view(h.second);
  }
  return std::nullopt;
}

void Response::DeleteHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

void Response::Clear() {
  status = 200;
  headers.clear();
  body.clear();
}

Responder::Responder(SendFunc send) : Responder(new FunctionSink(std::move(send)), 0) {}

// Takes a reference of its own, so a new sink whose count is 0 lives from here until Send or the
// destructor is done with it.
Responder::Responder(detail::ReplySink* sink, std::uint64_t token) noexcept
    : sink_(sink), token_(token) {
  if (sink_ != nullptr) sink_->AddRef();
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // This Responder still owes an answer; it is sent as a 500 before the other one takes its
    // place.
    if (sink_ != nullptr) {
      Response r;
      r.status = 500;
      Send(std::move(r));
    }
    sink_ = std::exchange(other.sink_, nullptr);
    token_ = other.token_;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_ != nullptr) {
    // The handler may have written part of an answer through Reply(). Clear removes it, so none of
    // its headers or body go out with the 500.
    Response& r = sink_->Slot(token_);
    r.Clear();
    r.status = 500;
    Send();
  }
}

// Only the first send counts; a later one is dropped without an error.
void Responder::Send(Response&& response) {
  if (sink_ == nullptr) return;
  sink_->Slot(token_) = std::move(response);
  Send();
}

Response& Responder::Reply() {
  // Lets handler code write to a reply at any time without a check. The value is per thread, so
  // two threads do not meet in it.
  if (sink_ == nullptr) {
    // Already sent: a scratch value nobody reads.
    thread_local Response discarded;
    discarded.Clear();
    return discarded;
  }
  return sink_->Slot(token_);
}

void Responder::Send() {
  if (sink_ == nullptr) return;
  // The pointer is cleared first, so a send from within the commit finds nothing left to do. The
  // reference is given back last, which keeps the sink alive through the commit.
  detail::ReplySink* sink = std::exchange(sink_, nullptr);
  sink->Commit(token_);
  sink->Release();
}

// Sends the head and returns the writing end. If the answer has already gone, the stream is
// returned dead: writes fail and Ended() is true. Any body in head is dropped, as the body comes
// from the pieces.
ReplyStream Responder::Stream(Response&& head, std::size_t bound) {
  auto queue = std::make_shared<detail::ReplyQueue>(bound);
  if (sink_ == nullptr) {
    queue->Gone();
    return ReplyStream(std::move(queue));
  }
  head.body.clear();
  sink_->Slot(token_) = std::move(head);
  SendStream(queue);
  return ReplyStream(std::move(queue));
}

void Responder::SendStream(std::shared_ptr<detail::ReplyQueue> queue) {
  if (sink_ == nullptr) {
    queue->Gone();
    return;
  }
  detail::ReplySink* sink = std::exchange(sink_, nullptr);
  sink->CommitStream(token_, std::move(queue));
  sink->Release();
}

ReplyStream& ReplyStream::operator=(ReplyStream&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->Close(detail::ReplyQueue::State::kAborted);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

// A stream dropped without End counts as aborted, so a cut-off body is not taken for a complete
// one. After End this has no effect, because the queue keeps its first closing state.
ReplyStream::~ReplyStream() {
  if (queue_) queue_->Close(detail::ReplyQueue::State::kAborted);
}

// Blocks while the queue is full. False means that the stream is over and the piece was not taken.
bool ReplyStream::Write(std::string piece) { return queue_ && queue_->Offer(piece, true, nullptr); }

// False has two meanings: the queue is full, and ready will be called when there is room, or the
// stream is over, and ready is not kept. Ended() tells which. The piece is left untouched in both
// cases.
bool ReplyStream::TryWrite(std::string& piece, std::function<void()> ready) {
  return queue_ && queue_->Offer(piece, false, std::move(ready));
}

void ReplyStream::End() {
  if (queue_) queue_->Close(detail::ReplyQueue::State::kEnded);
}

void ReplyStream::Abort() {
  if (queue_) queue_->Close(detail::ReplyQueue::State::kAborted);
}

bool ReplyStream::Ended() const { return !queue_ || queue_->Ended(); }

namespace detail {

namespace {

// A streamed reply gathered into a sink's slot, for sinks that cannot send pieces.
struct Gather {
  ReplySink* sink;
  std::uint64_t token;
  std::shared_ptr<ReplyQueue> queue;
  std::mutex mu;
  bool done = false;

  // Takes until the queue is empty: only then does a later piece wake this again.
  void Drain() {
    std::vector<std::string> pieces;
    ReplyQueue::State state;
    do {
      pieces.clear();
      std::size_t n = 0;
      {
        // The first Drain and one started by the writer's wake can run on different threads; the
        // lock keeps the pieces in order in the body.
        std::lock_guard lock(mu);
        if (done) return;
        state = queue->Take(pieces);
        Response& slot = sink->Slot(token);
        for (const std::string& p : pieces) {
          slot.body += p;
          n += p.size();
        }
        // Ends only on an empty take from a closed queue, so pieces that came with the closing
        // state are added first. Setting done under the lock lets a single caller get to the
        // commit.
        done = pieces.empty() && state != ReplyQueue::State::kOpen;
      }
      queue->Sent(n);  // may run the writer's ready callback: outside the lock
    } while (!pieces.empty());
    // The empty take has armed the wake, so the next piece or the close starts a new Drain.
    if (state == ReplyQueue::State::kOpen) return;
    if (state == ReplyQueue::State::kAborted) {
      // Nothing has been sent yet, so the partial body can still be replaced by a clean 500.
      Response& slot = sink->Slot(token);
      slot.Clear();
      slot.status = 500;
    }
    sink->Commit(token);
    // Gives back the reference taken in CommitStream.
    sink->Release();
    queue->Gone();  // drops the wake, and with it every hold on this object but the caller's
  }
};

}  // namespace

void ReplySink::CommitStream(std::uint64_t token, std::shared_ptr<ReplyQueue> queue) {
  // The Responder releases its own reference as soon as this returns, while pieces may come much
  // later.
  AddRef();
  auto gather = std::make_shared<Gather>();
  gather->sink = this;
  gather->token = token;
  gather->queue = queue;
  // Queue and gather now hold each other through the wake; Gone() breaks that circle at the end.
  queue->SetWake([gather] { gather->Drain(); });
  // Takes what was written before the wake was set and arms it for the rest.
  gather->Drain();
}

bool ReplyQueue::Offer(std::string& piece, bool wait, std::function<void()> ready) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (wait) {
      cv_.wait(lock, [&] { return gone_ || state_ != State::kOpen || pending_ < bound_; });
    }
    if (gone_ || state_ != State::kOpen) return false;
    if (piece.empty()) return true;
    // The test is on what is already waiting, not on the new size: with a bound of 100 and 99
    // pending, a piece of 50 is taken and makes 149, and the next one is refused. So a piece
    // larger than the bound can still pass.
    if (pending_ >= bound_) {
      // One function is kept; a further refused write replaces it.
      ready_ = std::move(ready);
      return false;
    }
    pending_ += piece.size();
    pieces_.push_back(std::move(piece));
    // A moved-from string has no certain content; clearing it shows the caller that the piece was
    // taken.
    piece.clear();
    // The reader is woken only after it found the queue empty, and once for that. Pieces added
    // while it is busy are picked up by its next Take.
    if (readerWaiting_) {
      readerWaiting_ = false;
      wake = wake_;
    }
  }
  if (wake) wake();
  return true;
}

// The first close decides how the stream ended. Pieces already queued stay for the reader, and
// writers blocked in Offer are let go.
void ReplyQueue::Close(State how) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) return;
    state_ = how;
    cv_.notify_all();
    if (readerWaiting_) {
      readerWaiting_ = false;
      wake = wake_;
    }
  }
  if (wake) wake();
}

bool ReplyQueue::Ended() const {
  std::lock_guard lock(mu_);
  return gone_ || state_ != State::kOpen;
}

void ReplyQueue::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// Moves all queued pieces to out. A state other than kOpen can come together with the last pieces,
// so the reader has to deal with them before it acts on the end.
ReplyQueue::State ReplyQueue::Take(std::vector<std::string>& out) {
  std::lock_guard lock(mu_);
  if (out.empty()) {
    out.swap(pieces_);
  } else {
    for (std::string& p : pieces_) out.push_back(std::move(p));
    pieces_.clear();
  }
  // Set under the same lock as the check, so a piece cannot slip in between and leave the reader
  // asleep.
  if (out.empty() && state_ == State::kOpen) readerWaiting_ = true;
  // Pieces still queued count as open: the end comes after them.
  return state_;
}

// Bytes count against the bound until they are reported here, not just until they are taken, so a
// slow peer holds the writer back. The subtraction stops at 0.
void ReplyQueue::Sent(std::size_t bytes) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu_);
    pending_ -= std::min(bytes, pending_);
    if (pending_ < bound_) {
      cv_.notify_all();
      // Taken out of the queue before it runs, so each registration is called once, and the
      // function may register again through TryWrite.
      ready = std::move(ready_);
      ready_ = nullptr;
    }
  }
  if (ready) ready();
}

// The reading side is finished. Blocked writers return false, and a writer waiting for room gets
// its ready call, so that its next try shows it the end.
void ReplyQueue::Gone() {
  std::function<void()> ready, wake;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
    ready = std::move(ready_);
    ready_ = nullptr;
    wake = std::move(wake_);  // dropped outside the lock: it may hold the connection
    wake_ = nullptr;
  }
  if (ready) ready();
}

}  // namespace detail

// Uses up this Responder and returns one that runs before on the answer first. The token is 0
// because the inner Responder keeps the real one.
Responder Responder::Intercept(std::function<void(Response&)> before) && {
  return Responder(new InterceptSink(std::move(*this), std::move(before)), 0);
}

AsyncHandler ToAsync(Handler handler) {
  return [h = std::move(handler)](Request& request, Responder responder) {
    // The handler writes directly into the slot. If it throws, Send is skipped and the Responder's
    // destructor answers with a 500.
    h(request, responder.Reply());
    responder.Send();
  };
}

AsyncHandler Chain(AsyncHandler handler, const std::vector<Middleware>& middlewares) {
  // Wrapped from the last to the first, so the first middleware is outermost: {A, B} gives
  // A(B(handler)), and A sees the request first. Empty entries are skipped.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) handler = (*it)(std::move(handler));
  }
  return handler;
}

// A code not in the table, such as 299, gives an empty text, which the caller has to allow for.
// The views point at literals and stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace taskweave::common::httpserver
