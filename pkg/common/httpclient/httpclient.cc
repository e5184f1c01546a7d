/*
 * Sends HTTP/1.1 requests through libcurl's multi interface. Client::Prepare turns the options
 * into a Transfer with a configured easy handle; Engine takes it over a locked queue and drives it
 * on its one thread, where the curl callbacks collect the answer. Engine::Finish then hands the
 * outcome to the waiting caller or to DoAsync's completion. BodyPipe feeds a request body in
 * pieces and CurlStream takes an answer in pieces; both pause the transfer while the caller's side
 * lags and resume it through the engine's queue.
 */
#include "pkg/common/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/httpclient/json.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/netutil/neterror.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/utils/ascii.h"

namespace taskweave::common::httpclient {
namespace {

constexpr auto& EqualFold = ::taskweave::common::utils::EqualFoldAscii;
using ::taskweave::common::utils::HexDigitValue;
using ::taskweave::common::utils::IsTokenChar;

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr std::size_t kStreamBuffer = 1 << 20;  // a stream pauses its transfer above this
constexpr long kDefaultIdleSeconds = 60;
constexpr long kDefaultMaxConnsPerHost = 10000;
constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
constexpr long kDefaultKeepAliveSeconds = 15;

// Rounds up, so that a positive duration does not become 0, which has a meaning of its own for the
// keep-alive: 1 ms gives 1, 1500 ms gives (1500 + 999) / 1000 = 2, and 2000 ms stays 2.
long CeilSeconds(std::chrono::milliseconds d) {
  return static_cast<long>((d.count() + 999) / 1000);
}

// The connection settings of one client, resolved from its Config. Outlives every transfer.
struct Connections {
  // Settings of zero or less fall back to the defaults above, except the keep-alive period, where
  // 0 is kept as the mark that curl's own option is to be used. An idle timeout of 90 s is stored
  // as 89.
  explicit Connections(const Config& c)
      // A pooled connection counts as too old once its idle time in whole seconds exceeds the
      // given number: one less than the limit closes it when the limit is reached.
      : maxAgeSeconds(c.IdleConnTimeout.count() > 0 ? CeilSeconds(c.IdleConnTimeout) - 1
                                                    : kDefaultIdleSeconds),
        maxPerHost(c.MaxConnsPerHost > 0 ? c.MaxConnsPerHost : kDefaultMaxConnsPerHost),
        connectTimeout(c.ConnectTimeout.count() > 0 ? c.ConnectTimeout : kDefaultConnectTimeout),
        keepAliveSeconds(c.KeepAlivePeriod.count() > 0
                             ? static_cast<int>(std::min<long>(CeilSeconds(c.KeepAlivePeriod),
                                                               std::numeric_limits<int>::max()))
                             : 0),
        readBuffer(static_cast<long>(std::min<std::size_t>(c.ReadBufferSize, 1L << 30))),
        ipv4Only(c.IPv4Only),
        onFailure(c.OnConnectionFailure) {}

  long maxAgeSeconds;
  long maxPerHost;
  std::chrono::milliseconds connectTimeout;
  int keepAliveSeconds;  // 0: the transfer library's own keep-alive at the default
  long readBuffer;       // 0: not set
  bool ipv4Only;
  // May be empty; Report checks before it calls.
  std::function<void(Config::ConnectionFailure, const std::string&, const Error&)> onFailure;
};

// Go's CanonicalMIMEHeaderKey.
std::string Canonical(std::string_view name) {
  // A name with a byte outside the token characters is handed back unchanged, not repaired.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // The first letter and those after a '-' go up, the others down: "content-TYPE" becomes
  // "Content-Type".
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Go's QueryUnescape; false on a malformed escape.
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two hex digits must follow the '%': for "%4", i + 2 is 2 and equals the size, so it is
      // refused. On failure `out` keeps what was decoded so far.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
        return false;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return true;
}

// Go's QueryEscape.
void Escape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are taken unsigned so that the shift below yields an index from 0 to 15: 0xE9 gives 14
  // and 9, written as "%E9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Go's url.Error text: `Get "http://x": ...`.
std::string UrlError(std::string_view method, std::string_view url, std::string_view detail) {
  std::string op;
  for (std::size_t i = 0; i < method.size(); ++i) {
    op.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(method[i])))
                        : static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return op + " \"" + std::string(url) + "\": " + std::string(detail);
}

// The method is passed to curl as it stands and becomes part of the request line, so an empty one
// or one with a byte that is no token character is refused beforehand.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

// Shared between the writer's threads and the engine's thread; `mu` guards the fields. Callbacks
// are taken out under the lock but run after it is released, because they may call back into the
// pipe or lock the engine's queue.
struct BodyPipe::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  std::size_t offset = 0;  // of the front piece, sent already
  // Bytes in `pieces` not yet sent, that is without the first `offset` bytes of the front piece.
  std::size_t queued = 0;
  std::size_t bound = 1;
  bool ended = false;
  bool aborted = false;
  bool gone = false;    // the transfer is over
  bool paused = false;  // the transfer waits for a piece
  // Set by Client::Prepare, queues the transfer for Engine::Resume; kept for further pauses until
  // Gone drops it.
  std::function<void()> resume;
  std::function<void()> writable;  // a TryWrite that found the pipe full

  // The transfer's read: a piece, the end, an abort, or a pause until the writer writes.
  size_t Read(char* buffer, size_t n) {
    std::unique_lock lock(mu);
    if (pieces.empty()) {
      // An abort or the end counts only once the queue is empty, so pieces written before it are
      // still handed to curl first.
      if (aborted) return CURL_READFUNC_ABORT;
      if (ended) return 0;
      // Set under the same lock as the check for pieces, so a writer that comes right after sees
      // it and asks for a resume. The engine's thread acts on that only after this read has
      // returned, when curl knows of the pause.
      paused = true;
      return CURL_READFUNC_PAUSE;
    }
    std::size_t copied = 0;
    // Fills curl's buffer across pieces. With pieces of 3 and 5 bytes and n = 6, it takes 3 and 3,
    // drops the first piece, and leaves offset 3 and queued 2.
    while (copied < n && !pieces.empty()) {
      std::string& front = pieces.front();
      std::size_t k = std::min(n - copied, front.size() - offset);
      std::memcpy(buffer + copied, front.data() + offset, k);
      copied += k;
      offset += k;
      if (offset == front.size()) {
        pieces.pop_front();
        offset = 0;
      }
    }
    queued -= copied;
    cv.notify_all();
    std::function<void()> room;
    // Taken out as it is used, so one refused TryWrite gets one call. It runs unlocked since it
    // will likely call TryWrite again, which locks `mu`.
    if (queued < bound) room = std::exchange(writable, nullptr);
    lock.unlock();
    if (room) room();
    return copied;
  }
  // Called by Engine::Finish when the transfer is over, however it ended. Blocked writers wake and
  // get false, and a writer waiting through TryWrite gets its callback, so that its next attempt
  // learns kEnded.
  void Gone() {
    std::function<void()> room;
    {
      std::lock_guard lock(mu);
      gone = true;
      // The callback points at the engine; with it gone, a later End or Abort does not queue a
      // finished transfer.
      resume = nullptr;
      room = std::exchange(writable, nullptr);
      cv.notify_all();
    }
    if (room) room();
  }
  // Wakes a paused transfer, and when the body is over a writer waiting for room; unlocks.
  void Wake(std::unique_lock<std::mutex>& lock) {
    std::function<void()> r;
    // Clearing the flag here makes one pause lead to one resume, however many pieces follow before
    // curl reads again. The callback is copied, not moved, because the next pause needs it too.
    if (paused) {
      paused = false;
      r = resume;
    }
    std::function<void()> room;
    if (ended || aborted) room = std::exchange(writable, nullptr);
    lock.unlock();
    if (r) r();
    if (room) room();
  }
};

BodyPipe::BodyPipe(std::size_t bound, std::optional<std::uint64_t> length)
    : state_(std::make_unique<State>()), length_(length) {
  // With a bound of 0, `queued < bound` could not hold and a writer would find no room even in an
  // empty pipe.
  state_->bound = bound == 0 ? 1 : bound;
}

BodyPipe::~BodyPipe() = default;

// Blocks while the pipe is full; false means that the body or the transfer is over and the piece
// was not taken. The bound is tested before the piece is added, so a piece of any size fits once
// there is room: with bound 1024 and 1000 bytes queued, 4096 more are taken and make 5096.
bool BodyPipe::Write(std::string_view piece) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.gone || s.ended || s.aborted || s.queued < s.bound; });
  if (s.gone || s.ended || s.aborted) return false;
  // An empty piece must not be queued: Read would copy 0 bytes from it, and curl takes 0 as the
  // end of the body.
  if (piece.empty()) return true;
  s.pieces.emplace_back(piece);
  s.queued += piece.size();
  s.Wake(lock);
  return true;
}

// The form of Write that does not wait for room. On kFull the piece is not kept, so the caller has
// to offer it again after `ready` has run; a second refusal replaces the earlier callback.
BodyPipe::Offer BodyPipe::TryWrite(std::string_view piece, std::function<void()> ready) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.gone || s.ended || s.aborted) return Offer::kEnded;
  if (s.queued >= s.bound) {
    s.writable = std::move(ready);
    return Offer::kFull;
  }
  if (piece.empty()) return Offer::kTaken;
  s.pieces.emplace_back(piece);
  s.queued += piece.size();
  s.Wake(lock);
  return Offer::kTaken;
}

// Lets the pieces still queued go out, after which Read reports the end of the body.
void BodyPipe::End() {
  std::unique_lock lock(state_->mu);
  state_->ended = true;
  state_->Wake(lock);
}

// Makes Read fail the transfer, in place of an end that would pass a cut-off body as complete.
void BodyPipe::Abort() {
  std::unique_lock lock(state_->mu);
  state_->aborted = true;
  state_->Wake(lock);
}

namespace {

// One transfer: the request, and the answer as it arrives. Lives on the engine's thread while
// in flight; the caller waits on `done`, a stream also on `cv`.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string method;
  std::string url;
  // curl is given a pointer to these bytes, not a copy, so they must stay in place as long as the
  // handle is in use.
  std::string body;
  std::shared_ptr<std::istream> bodyStream;
  std::shared_ptr<BodyPipe> bodyPipe;
  bool decodeGzip = false;
  char error[CURL_ERROR_SIZE] = {};

  // Answer (one per response received; redirects and interim answers reset it).
  int status = 0;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::string responseBody;
  int redirects = 0;

  // Set by Engine::Finish, but only for transfers without `then`; nobody may wait on it for a
  // DoAsync request.
  concurrency::OneShot<Status> done;
  // DoAsync's completion, run once the transfer has ended.
  HTTPClient::Done then;

  // Connections.
  const Connections* conn = nullptr;
  bool socketOpened = false;           // a socket was made for the current hop
  std::optional<Error> socketFailure;  // the socket set-up failed (reported already)

  // Streaming.
  bool streaming = false;
  std::chrono::milliseconds timeout{0};  // this request's limit; negative: none
  std::stop_token stop;                  // ends the wait for the headers of a stream
  // Guards the stream fields below between the engine's thread and the reader. Transfers that are
  // not streamed do without it, as their caller looks at the answer only after the end.
  std::mutex mu;
  std::condition_variable_any cv;
  bool headersReady = false;
  bool finished = false;
  bool paused = false;
  std::optional<Error> failure;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;

  // The header list goes after the handle that refers to it. By now the handle must be out of the
  // multi handle, which Engine::End sees to.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

std::optional<Error> DialFailure(const Transfer& t, CURLcode rc);

// Owns the multi handle and the thread that drives it. Other threads do not touch a running
// transfer's handle: they put it in a queue under `mu_` and wake the poll, and Loop does the rest.
// `live_` holds a reference to each transfer in flight, so one survives even if its caller has let
// go.
class Engine {
 public:
  explicit Engine(long maxPerHost) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxPerHost);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 10000L);
    // Started last, when the multi handle is fully set up.
    thread_ = std::jthread([this] { Loop(); });
  }
  // Loop ends the transfers still in flight with "http client closed" before its thread returns,
  // so their waiters are released. The multi handle may be cleaned up only after the join, when no
  // easy handle is left in it.
  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  // The check and the push share one lock, as do Loop's swap and its look at `stopping_`. A
  // transfer is thus either seen by the last round or refused here, not lost between the two.
  void Submit(const std::shared_ptr<Transfer>& t) {
    bool accepted;
    {
      std::lock_guard lock(mu_);
      accepted = !stopping_;
      if (accepted) adds_.push_back(t);
    }
    // A refused transfer is finished on the caller's own thread, and so is its completion.
    if (!accepted) return Finish(*t, Fail(UrlError(t->method, t->url, "http client closed")));
    curl_multi_wakeup(multi_);
  }
  // Harmless for a transfer that has ended meanwhile: End does not find it in `live_` and returns.
  void Cancel(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }
  void Resume(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mu_);
      resumes_.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }

  // Settles a transfer, once: End takes it out of `live_` first, and a refused one was not in
  // there. The body's writer is let go first, then the stream's reader, then whoever waits on
  // `done` or gave a completion.
  static void Finish(Transfer& t, Status st) {
    if (t.bodyPipe) t.bodyPipe->Inner().Gone();
    if (t.streaming) {
      std::lock_guard lock(t.mu);
      t.finished = true;
      // Also set on failure, so that Client::Stream stops waiting for headers that will not come.
      t.headersReady = true;
      if (!st) t.failure = st.error();
    }
    t.cv.notify_all();
    if (!t.then) return (void)t.done.Set(std::move(st));
    auto then = std::move(t.then);
    if (!st) return then(Fail(st.error()));
    then(Response(t.status, std::move(t.responseHeaders), std::move(t.responseBody)));
  }

 private:
  void Loop() {
    while (true) {
      std::vector<std::shared_ptr<Transfer>> adds, cancels, resumes;
      bool stopping;
      {
        // The queues are swapped out so that `mu_` is free while curl works: callbacks and
        // completions run in this thread and may queue further work, which locks it again.
        std::lock_guard lock(mu_);
        adds.swap(adds_);
        cancels.swap(cancels_);
        resumes.swap(resumes_);
        stopping = stopping_;
      }
      // Additions come before resumes and cancels, so a transfer submitted and cancelled within
      // one round is already in `live_` when its cancel is handled.
      for (auto& t : adds) {
        curl_multi_add_handle(multi_, t->easy);
        live_.emplace(t->easy, t);
      }
      for (auto& t : resumes) {
        // The transfer may have ended after its resume was queued; its handle must not be unpaused
        // then.
        if (live_.count(t->easy) != 0) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      for (auto& t : cancels) End(t->easy, Fail(UrlError(t->method, t->url, "context canceled")));
      if (stopping) {
        while (!live_.empty()) {
          // Each End erases the entry it was given, so the loop runs until the map is empty.
          Transfer& t = *live_.begin()->second;
          End(t.easy, Fail(UrlError(t.method, t.url, "http client closed")));
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Copied out now, because End removes the handle and curl's message does not outlive that.
        CURLcode rc = msg->data.result;
        auto it = live_.find(msg->easy_handle);
        if (it == live_.end()) continue;
        Transfer& t = *it->second;
        if (rc == CURLE_OK) {
          End(t.easy, Ok());
        } else {
          // Picks the text for the caller: the deadline first, then what curl wrote into the error
          // buffer, then the general text of the code. A failed socket set-up or dial replaces it
          // below.
          std::string detail = rc == CURLE_OPERATION_TIMEDOUT
                                   ? "context deadline exceeded (Client.Timeout exceeded)"
                               : t.error[0] != '\0' ? std::string(t.error)
                                                    : std::string(curl_easy_strerror(rc));
          if (t.socketFailure) {
            detail = t.socketFailure->Text();
          } else if (auto dial = DialFailure(t, rc)) {
            // DialFailure has reported a timed-out dial to the configured callback by now, but the
            // caller still gets the deadline text.
            if (rc != CURLE_OPERATION_TIMEDOUT) detail = dial->Text();
          }
          End(t.easy, Fail(UrlError(t.method, t.url, detail)));
        }
      }
      // Sleeps up to a second, less when a socket is ready, a curl timer is due or a wakeup
      // arrives. A wakeup sent before the poll begins is not lost: the poll then returns at once.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // The reference is moved to a local before the entry goes, which keeps the transfer alive
  // through Finish. The handle leaves the multi handle before a waiter is released, since that
  // waiter may drop the last reference and so clean the handle up.
  void End(CURL* easy, Status st) {
    auto it = live_.find(easy);
    if (it == live_.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    live_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    Finish(*t, std::move(st));
  }

  CURLM* multi_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> adds_, cancels_, resumes_;
  std::map<CURL*, std::shared_ptr<Transfer>> live_;  // engine thread only
  std::jthread thread_;
};

// ---- curl callbacks (engine thread)

// "host:port" of the URL the transfer is at (the port of the scheme when none is given).
std::string CurrentAddress(CURL* easy) {
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  std::string address;
  CURLU* u = curl_url();
  if (url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      address = std::string(host) + ":" + port;
    }
    // Either may still be null when its lookup failed, which curl_free accepts.
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return address;
}

// Runs on the engine's thread, so a callback that takes long holds up the client's other
// transfers.
void Report(const Transfer& t, Config::ConnectionFailure step, const std::string& address,
            const Error& error) {
  if (t.conn != nullptr && t.conn->onFailure) t.conn->onFailure(step, address, error);
}

// curl calls this after making a socket and before connecting it; the error result gives up the
// connection. It is not called for a reused connection, which leaves `socketOpened` false.
int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  t.socketOpened = true;
  const int secs = t.conn->keepAliveSeconds;
  if (secs <= 0) return CURL_SOCKOPT_OK;
  // `err` is passed in so that errno is read right after the failing call, before the work here
  // can change it. `socketFailure` makes Loop use this text and skip DialFailure, so the failure
  // is reported once.
  auto fail = [&](Config::ConnectionFailure step, int err) {
    Error e(netutil::SyscallErrorText("setsockopt", err));
    Report(t, step, CurrentAddress(t.easy), e);
    t.socketFailure = std::move(e);
    return CURL_SOCKOPT_ERROR;
  };
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return fail(Config::ConnectionFailure::kKeepAlive, errno);
  }
  // One period serves for both the idle time before the first probe and the gap between probes.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) {
    return fail(Config::ConnectionFailure::kKeepAlivePeriod, errno);
  }
  return CURL_SOCKOPT_OK;
}

// A transfer that ended before its TCP connection was up: the dial error, reported; none for
// every other failure.
std::optional<Error> DialFailure(const Transfer& t, CURLcode rc) {
  // Stays 0 until the TCP connection is up, which tells a timeout while dialing from one while
  // waiting for the answer.
  curl_off_t connected = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
  std::string address = CurrentAddress(t.easy);
  std::string target = address;
  std::string cause;
  if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    // Nothing was dialed, so the error names no target. The cause drops the port: "db:443" gives
    // "lookup db: no such host".
    target.clear();
    cause = "lookup " + address.substr(0, address.rfind(':')) + ": no such host";
  } else if (rc == CURLE_COULDNT_CONNECT) {
    // The system's error of the failed connect, or 0 when there was none; curl's own text is used
    // then.
    long err = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &err);
    cause = err != 0 ? netutil::SyscallErrorText("connect", static_cast<int>(err))
                     : std::string(t.error[0] != '\0' ? t.error : curl_easy_strerror(rc));
  } else if (rc == CURLE_OPERATION_TIMEDOUT && t.socketOpened && connected == 0) {
    cause = netutil::kTimeoutText;
  } else {
    return std::nullopt;
  }
  Error e(netutil::OpErrorText("dial", "tcp", "", target, cause));
  Report(t, Config::ConnectionFailure::kDial, address, e);
  return e;
}

// curl passes one whole line per call: the status line, the fields, then the empty line that ends
// the block. A return value other than the size given would fail the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim one) starts afresh.
    t.responseHeaders.clear();
    t.status = 0;
    // In "HTTP/1.1 204 No Content" the first space is at 8, and the three characters from 9 on
    // give 204. Without a space the status stays 0.
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    }
    return size * n;
  }
  if (line.empty()) {
    // The end of an answer's header block: final unless a redirect to follow or interim.
    bool interim = t.status >= 100 && t.status < 200;
    bool redirect = false;
    if (t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 ||
        t.status == 308) {
      for (const auto& [k, v] : t.responseHeaders) redirect = redirect || k == "Location";
      redirect = redirect && t.redirects < 10;
      if (redirect) {
        ++t.redirects;
        t.socketOpened = false;  // the next hop dials afresh
      }
    }
    // Applies only when the client itself asked for gzip; with the caller's own Accept-Encoding,
    // body and fields are left as received.
    if (!interim && !redirect && t.decodeGzip) {
      bool gz = false;
      for (const auto& [k, v] : t.responseHeaders)
        gz = gz || (k == "Content-Encoding" && EqualFold(v, "gzip"));
      if (gz) {
        // curl hands OnBody the unpacked bytes, so the encoding and the packed length would
        // describe something the caller does not get.
        std::erase_if(t.responseHeaders, [](const auto& h) {
          return h.first == "Content-Encoding" || h.first == "Content-Length";
        });
      }
    }
    if (!interim && !redirect && t.streaming) {
      std::lock_guard lock(t.mu);
      t.headersReady = true;
      t.cv.notify_all();
    }
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
    return size * n;  // not a field (or an obsolete folded line)
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Stored in canonical form, which lets the comparisons above and Response::GetHeader match names
  // exactly.
  t.responseHeaders.emplace_back(Canonical(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.streaming) {
    t.responseBody.append(data, size * n);
    return size * n;
  }
  std::lock_guard lock(t.mu);
  // Pausing tells curl that these bytes were not taken; it delivers them again after the resume,
  // so they must not be stored now. The test comes before the addition, so the buffer can exceed
  // 1048576 bytes by one chunk.
  if (t.buffered >= kStreamBuffer) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.chunks.emplace_back(data, size * n);
  t.buffered += size * n;
  t.cv.notify_all();
  return size * n;
}

size_t OnPipeRead(char* buffer, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->bodyPipe->Inner().Read(buffer, size * n);
}

// Reads on the engine's thread, so a slow stream delays the client's other transfers. The last
// read may hit the end and still bring bytes: only bad() counts as an error, and the following
// call returns 0, the end of the body.
size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.bodyStream->read(buffer, static_cast<std::streamsize>(size * n));
  if (t.bodyStream->bad()) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(t.bodyStream->gcount());
}

// Made once per client. curl creates its own SSL_CTX, and OnSslContext carries the settings of
// `tmpl` over to it.
struct TlsSetup {
  tls::SslCtxPtr tmpl;  // the client context the configuration makes
  std::string serverName;
};

// Runs once curl has prepared its context and before the handshake; any result but CURLE_OK fails
// the transfer.
CURLcode OnSslContext(CURL*, void* sslctx, void* user) {
  auto* setup = static_cast<TlsSetup*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX* tmpl = setup->tmpl.get();
  SSL_CTX_set_min_proto_version(ctx, SSL_CTX_get_min_proto_version(tmpl));
  SSL_CTX_set_max_proto_version(ctx, SSL_CTX_get_max_proto_version(tmpl));
  SSL_CTX_set_options(ctx, SSL_CTX_get_options(tmpl));
  std::string list;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(tmpl);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    // SSL_CTX_set_cipher_list covers the suites up to TLS 1.2 only; those of 1.3 are set through
    // another call and have no place in this list.
    if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") continue;
    if (!list.empty()) list.push_back(':');
    list += SSL_CIPHER_get_name(c);
  }
  if (!list.empty() && SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) return CURLE_SSL_CIPHER;
  if (X509_STORE* store = SSL_CTX_get_cert_store(tmpl); store != nullptr) {
    // SSL_CTX_set_cert_store takes over a reference. Without one more, freeing curl's context
    // would take the store away from the template, which later connections still use.
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
  }
  // The client certificate, if one is configured. The leaf is set before the key because OpenSSL
  // checks the key against it; a certificate without a key fails the transfer.
  if (X509* leaf = SSL_CTX_get0_certificate(tmpl)) {
    if (SSL_CTX_use_certificate(ctx, leaf) != 1) return CURLE_SSL_CERTPROBLEM;
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(tmpl, &chain);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i));
    }
    if (EVP_PKEY* key = SSL_CTX_get0_privatekey(tmpl);
        key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  // A configured name replaces the URL's host in the check of the server's certificate: Prepare
  // turns curl's own host check off in that case, and OpenSSL makes this one while verifying the
  // chain. An IP address has to be set as such, because a host name is not compared with a
  // certificate's address entries.
  if (!setup->serverName.empty()) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    unsigned char buf[16];
    const std::string& n = setup->serverName;
    if (inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, n.c_str(), 0);
    }
  }
  return CURLE_OK;
}

class CurlStream;

// Derives from enable_shared_from_this so that a stream can hold the client, and with it the
// engine, for as long as it is open.
class Client final : public HTTPClient, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(const Config& config)
      : timeout_(config.Timeout), conn_(config), engine_(conn_.maxPerHost) {
    if (config.TLS) {
      tls_ = std::make_unique<TlsSetup>();
      auto ctx = tls::NewClientContext(*config.TLS);
      if (ctx) {
        tls_->tmpl = std::move(*ctx);
        tls_->serverName = config.TLS->ServerName;
      } else {
        logger::GetLogger().Errorf("failed to build the TLS client configuration: %s",
                                   ctx.error().Text());
        // Construction goes on: Prepare fails https requests with this error, while plain http
        // ones still work.
        tlsError_ = ctx.error();
      }
    }
  }

  // Waits for the engine, after which nothing else uses the transfer and its answer can be moved
  // out. Must not be called from a completion of the same client: that runs on the engine's
  // thread, which would wait for itself.
  Result<Response> Do(std::string_view method, std::string_view url,
                      const std::vector<Option>& options) override {
    auto t = Prepare(method, url, options, false);
    if (!t) return Fail(t.error());
    std::shared_ptr<Transfer> transfer = std::move(*t);
    engine_.Submit(transfer);
    Status st = transfer->done.Wait();
    if (!st) return Fail(st.error());
    return Response(transfer->status, std::move(transfer->responseHeaders),
                    std::move(transfer->responseBody));
  }

  void DoAsync(std::string_view method, std::string_view url, const std::vector<Option>& options,
               Done done) override {
    auto t = Prepare(method, url, options, false);
    // A request that cannot be made completes here, on the caller's thread and before DoAsync
    // returns.
    if (!t) return done(Fail(t.error()));
    (*t)->then = std::move(done);
    engine_.Submit(*t);
  }

  Result<std::unique_ptr<ResponseStream>> Stream(std::string_view method, std::string_view url,
                                                 const std::vector<Option>& options) override;

  Engine& engine() { return engine_; }

 private:
  // Checks the request and sets up its handle without sending anything. Options apply in order, so
  // a later one replaces an earlier one of its kind. On an early return the Transfer's destructor
  // frees what was made.
  Result<std::shared_ptr<Transfer>> Prepare(std::string_view method, std::string_view url,
                                            const std::vector<Option>& options, bool streaming) {
    RequestOptions o;
    for (const Option& opt : options) {
      if (opt) opt(o);
    }
    if (o.error) return Fail(*o.error);
    if (!ValidMethod(method))
      return Fail("net/http: invalid method \"" + std::string(method) + "\"");
    auto full = MergeQuery(url, o.query);
    if (!full) return Fail(full.error());
    if (tlsError_ && full->starts_with("https:")) {
      return Fail(UrlError(method, url, tlsError_->Text()));
    }
    auto t = std::make_shared<Transfer>();
    t->method = method;
    t->url = *full;
    t->streaming = streaming;
    // 0 means that the request names no limit and takes the client's; a negative value stays and
    // means none.
    t->timeout = o.timeout.count() != 0 ? o.timeout : timeout_;
    t->stop = o.stop;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return Fail("http client: curl_easy_init failed");
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    // Keeps curl from using signals for its timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // A redirect is an answer like any other: following it would send the request (and its
    // body) again to wherever the answer points.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // MergeQuery accepts schemes that curl does not know, so others than these two are refused
    // here, when the transfer runs.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    t->conn = &conn_;
    if (conn_.keepAliveSeconds == 0) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kDefaultKeepAliveSeconds);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kDefaultKeepAliveSeconds);
    }  // else OnSocket sets it
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, conn_.maxAgeSeconds);
    if (conn_.readBuffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, conn_.readBuffer);
    if (conn_.ipv4Only) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    // The TCP connect, and for https the TLS handshake another 10 s.
    auto connectLimit = conn_.connectTimeout;
    if (t->url.starts_with("https:")) connectLimit += kHandshakeTimeout;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
    // A stream may stay open for any time: its limit covers the wait for the headers alone, and
    // Client::Stream applies it.
    if (!streaming && t->timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout.count()));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (tls_ && tls_->tmpl) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, tls_.get());
      // 0 only when OnSslContext sets the name to check; otherwise curl compares the URL's host.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls_->serverName.empty() ? 2L : 0L);
    }

    bool hasBody = o.bodyPipe != nullptr || o.bodyStream != nullptr || !o.body.empty();
    bool userType = false, userEncoding = false;
    for (const auto& [k, v] : o.headers) {
      std::string name = Canonical(k);
      userType = userType || name == "Content-Type";
      userEncoding = userEncoding || name == "Accept-Encoding";
      std::string line = name + ": " + v;
      if (v.empty()) line = name + ";";  // curl's form of a header with an empty value
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // Only what the request asks for: none of curl's own defaults.
    t->headers = curl_slist_append(t->headers, "Accept:");
    t->headers = curl_slist_append(t->headers, "Expect:");
    // Without a type from the caller, curl would label the body as a form.
    if (hasBody && !userType) t->headers = curl_slist_append(t->headers, "Content-Type:");
    // This option both sends the header and makes curl unpack the answer. A caller who sets the
    // header gets the bytes as they come.
    if (!userEncoding) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
      t->decodeGzip = true;
    }
    if (method == "HEAD") {
      // Also tells curl that no body follows, even when the answer states a Content-Length.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (o.bodyPipe) {
      t->bodyPipe = o.bodyPipe;
      // CURLOPT_POST makes curl send a body from the read callback; CUSTOMREQUEST below changes
      // just the method's name on the request line.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnPipeRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      if (auto n = o.bodyPipe->Length()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*n));
      }
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
      {
        BodyPipe::State& pipe = o.bodyPipe->Inner();
        std::lock_guard lock(pipe.mu);
        // The transfer owns the pipe, so a strong reference in here would make a cycle that frees
        // neither. The lock is needed because a writer may be using the pipe already.
        pipe.resume = [engine = &engine_, weak = std::weak_ptr<Transfer>(t)] {
          if (auto live = weak.lock()) engine->Resume(live);
        };
      }
    } else if (o.bodyStream) {
      t->bodyStream = o.bodyStream;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    } else if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
      t->body = std::move(o.body);
      // POST, PUT and PATCH come here without a body too: the explicit size of 0 states an empty
      // one and keeps curl from asking a read callback for data.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    return t;
  }

  std::chrono::milliseconds timeout_;
  std::unique_ptr<TlsSetup> tls_;
  std::optional<Error> tlsError_;
  // Has to stand before `engine_`, whose construction takes a value from it; transfers also point
  // to it until the engine's thread has ended.
  Connections conn_;
  Engine engine_;  // last: its thread ends before the rest goes
};

// The reading end of a streamed answer. OnBody fills the transfer's chunks on the engine's thread,
// Read takes them on the caller's, and destroying the stream cancels what is still running.
class CurlStream final : public ResponseStream {
 public:
  CurlStream(std::shared_ptr<Client> client, std::shared_ptr<Transfer> t)
      : client_(std::move(client)), t_(std::move(t)) {}
  ~CurlStream() override { Close(); }

  int StatusCode() const override { return t_->status; }
  std::string Header(std::string_view name) const override {
    return Response(0, t_->responseHeaders, {}).GetHeader(name);
  }

  // Gives the next chunk, waiting for one if need be; an empty string is the end of the body.
  // Chunks that have arrived are handed out before a failure is reported, and also after a stop
  // was requested.
  Result<std::string> Read(std::stop_token stop) override {
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, stop, [&] { return !t_->chunks.empty() || t_->finished; });
    if (!t_->chunks.empty()) {
      std::string piece = std::move(t_->chunks.front());
      t_->chunks.pop_front();
      t_->buffered -= piece.size();
      // Resumes only below half the limit, 524288 bytes, so that a full buffer does not pause and
      // resume the transfer for every chunk read.
      if (t_->paused && t_->buffered < kStreamBuffer / 2) {
        t_->paused = false;
        lock.unlock();
        client_->engine().Resume(t_);
      }
      return piece;
    }
    if (t_->finished) {
      if (t_->failure) return Fail(*t_->failure);
      return std::string();
    }
    lock.unlock();
    Close();
    return Fail(UrlError(t_->method, t_->url, "context canceled"));
  }

  // Once this returns, the engine is done with the transfer. If it ends between the check and the
  // cancel, the cancel does nothing and `done` still gets set, so the wait ends as well. Later
  // calls find it finished and return.
  void Close() override {
    bool finished;
    {
      std::lock_guard lock(t_->mu);
      finished = t_->finished;
    }
    if (!finished) {
      client_->engine().Cancel(t_);
      (void)t_->done.Wait();
    }
  }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<Transfer> t_;
};

Result<std::unique_ptr<ResponseStream>> Client::Stream(std::string_view method,
                                                       std::string_view url,
                                                       const std::vector<Option>& options) {
  auto t = Prepare(method, url, options, true);
  if (!t) return Fail(t.error());
  std::shared_ptr<Transfer> transfer = std::move(*t);
  engine_.Submit(transfer);
  auto stream = std::make_unique<CurlStream>(shared_from_this(), transfer);
  // Declared after `stream`, so on the returns below it is released before the stream's destructor
  // locks the same mutex.
  std::unique_lock lock(transfer->mu);
  auto headersIn = [&] { return transfer->headersReady; };
  bool ready = transfer->timeout.count() < 0
                   ? transfer->cv.wait(lock, transfer->stop, headersIn)
                   : transfer->cv.wait_for(lock, transfer->stop, transfer->timeout, headersIn);
  if (!ready && transfer->stop.stop_requested()) {
    // Close locks this mutex itself, and the engine needs it to finish the transfer.
    lock.unlock();
    stream->Close();
    return Fail(UrlError(method, transfer->url, "context canceled"));
  }
  if (!ready) {
    lock.unlock();
    stream->Close();
    return Fail(
        UrlError(method, transfer->url,
                 "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  }
  // A transfer that failed before its headers came also ends the wait, through Finish.
  if (transfer->failure) return Fail(*transfer->failure);
  return std::unique_ptr<ResponseStream>(std::move(stream));
}

}  // namespace

// This option and those below copy their value into the request and do not move it, so one Option
// can serve several requests. For a body stream or pipe the copy is a pointer to the same object,
// which a request uses up.
Option WithQueryParams(std::map<std::string, std::string> params) {
  return [params = std::move(params)](RequestOptions& o) { o.query = params; };
}
Option WithBody(std::string body) {
  return [body = std::move(body)](RequestOptions& o) { o.body = body; };
}
Option WithHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](RequestOptions& o) { o.headers = headers; };
}
Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](RequestOptions& o) { o.timeout = timeout; };
}
Option WithStop(std::stop_token stop) {
  return [stop = std::move(stop)](RequestOptions& o) { o.stop = stop; };
}
Option WithBodyStream(std::shared_ptr<std::istream> stream) {
  return [stream = std::move(stream)](RequestOptions& o) { o.bodyStream = stream; };
}

Option WithBodyPipe(std::shared_ptr<BodyPipe> pipe) {
  return [pipe = std::move(pipe)](RequestOptions& o) { o.bodyPipe = pipe; };
}
// A failed conversion is logged now and kept in the option; Prepare then returns it, and no
// request is sent.
Option WithJSONText(Result<std::string> json) {
  if (!json)
    logger::GetLogger().Errorf("failed to marshal json data, err: %s", json.error().Text());
  return [json = std::move(json)](RequestOptions& o) {
    if (json) {
      o.body = *json;
    } else {
      o.error = json.error();
    }
  };
}

// The first field of that name wins. A missing field and an empty one both give an empty string.
std::string Response::GetHeader(std::string_view name) const {
  std::string key = Canonical(name);
  for (const auto& [k, v] : header_) {
    if (k == key) return v;
  }
  return {};
}

// Replaces or adds query parameters. The query a=1&b=2 with a set to 3 and c set to nothing
// becomes b=2&a=3: the old a goes, b keeps its bytes, and c is ignored for its empty value.
Result<std::string> MergeQuery(std::string_view url,
                               const std::map<std::string, std::string>& params) {
  std::string text(url);
  CURLU* u = curl_url();
  // Parsed only to refuse a malformed URL; the result is built from the original text.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail("parse \"" + text + "\": " + curl_url_strerror(rc));
  std::map<std::string, std::string> set;
  for (const auto& [name, value] : params) {
    if (!value.empty()) set.emplace(name, value);
  }
  // The query goes out exactly as written (a signature covers those bytes); only the pairs of
  // names given a value are replaced, appended after the others.
  if (set.empty()) return text;
  const std::size_t hash = text.find('#');
  const std::string fragment = hash == std::string::npos ? "" : text.substr(hash);
  std::string head = text.substr(0, hash);
  const std::size_t mark = head.find('?');
  std::string_view rest;
  if (mark != std::string::npos) rest = std::string_view(head).substr(mark + 1);
  std::string query;
  std::string k;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Names are compared decoded, so "%61=1" also gives way to a new a. A pair whose name has a
    // malformed escape cannot match and is kept as it is.
    if (Unescape(pair.substr(0, pair.find('=')), k) && set.contains(k)) continue;
    if (!query.empty()) query.push_back('&');
    query.append(pair);
  }
  for (const auto& [name, value] : set) {
    if (!query.empty()) query.push_back('&');
    Escape(query, name);
    query.push_back('=');
    Escape(query, value);
  }
  std::string result = head.substr(0, mark);
  result.push_back('?');
  result += query;
  result += fragment;
  return result;
}

// Pairs come in the map's order, sorted by name. Unlike MergeQuery it keeps empty values: a set to
// nothing and b to "x y" give "a=&b=x+y".
std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string encoded;
  for (const auto& [name, value] : params) {
    if (!encoded.empty()) encoded.push_back('&');
    Escape(encoded, name);
    encoded.push_back('=');
    Escape(encoded, value);
  }
  return encoded;
}

// curl's global set-up has to come before any handle is made and runs once per process. A zero
// timeout is replaced in the caller's own config, which then shows 30 s; a negative one stays and
// means no limit.
std::shared_ptr<HTTPClient> New(Config& config) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (config.Timeout.count() == 0) config.Timeout = kDefaultTimeout;
  return std::make_shared<Client>(config);
}

}  // namespace taskweave::common::httpclient
