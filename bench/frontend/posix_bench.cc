// The POSIX instance routes: invoke over HTTP/1.1 and over HTTP/2 cleartext (one kept
// connection per client, one request at a time), 1 and 16 clients, the bus answered in
// process; compare with BM_Handler/<clients>/1 (the invocation route on the same in-process
// bus). And the forwarding's choice among 10, 100 and 1000 members (time under the tree lock,
// pre-allocation included, info logging off).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "core_service.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/logger/log.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/posix.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/schedule/schedule.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_capture.h"

namespace {

namespace tw = taskweave;
namespace fe = taskweave::frontend_invoke;
namespace httpserver = taskweave::common::httpserver;
using fe::grpc::NotifyRequest;
using fe::grpc::StreamingMessage;

// The bus in process: accepted and notified with code 0 at once.
class InstantBus : public fe::grpc::Stream {
 public:
  tw::Status Close() override { return tw::Ok(); }
  void RegisterReconnectionFunc(std::function<void()>) override {}
  tw::Status Send(StreamingMessage) override { return tw::Ok(); }
  tw::Result<StreamingMessage> SendAndWait(StreamingMessage m) override { return m; }
  // The message is dropped and the reply is a fixed text, so unlike InstantStream in the handler
  // benchmark this bus does not need the request to have a second argument.
  tw::Status SendAndWaitNotify(StreamingMessage, std::string_view requestID,
                               const fe::grpc::IfNotifyRequestNeeded&, StreamingMessage* response,
                               NotifyRequest* notify, std::chrono::milliseconds) override {
    // Calling the mutable accessor is enough to make the sub-message present. Its code keeps the
    // default 0.
    response->mutable_invokersp();
    notify->set_requestid(std::string(requestID));
    notify->set_message("ok");
    return tw::Ok();
  }
};

// One HTTP/2 cleartext connection (prior knowledge) sending one POST at a time.
class H2Client {
 public:
  // Connects with a blocking socket and prepares the session. Nothing is sent yet: the first Post
  // writes the connection preface and the settings along with its request.
  explicit H2Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Without this the kernel may hold back small frames until earlier data is acknowledged, and
    // that wait would show up in the latencies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(
        cb, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
          // The socket is blocking, so this waits when the send buffer is full. MSG_NOSIGNAL turns
          // a write to a closed connection into an error return; otherwise SIGPIPE would end the
          // process.
          return ::send(static_cast<H2Client*>(user)->fd_, data, len, MSG_NOSIGNAL);
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) {
          // A body may arrive in several chunks, so they are appended. Post empties reply_ before
          // each request.
          static_cast<H2Client*>(user)->reply_.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t, uint32_t, void* user) {
          // Ends the loop in Post. One flag is enough because only one stream is open at a time.
          static_cast<H2Client*>(user)->done_ = true;
          return 0;
        });
    // The session keeps this as the user pointer of its callbacks, so the object must not move.
    // The benchmark holds its clients by unique_ptr, so the growing vector moves only pointers.
    nghttp2_session_client_new(&session_, cb, this);
    // The session has its own copy of the callbacks, so the table can go at once.
    nghttp2_session_callbacks_del(cb);
    // HTTP/2 requires a SETTINGS frame first from the client. This only queues it, even with no
    // entries.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  bool Ok() const { return ok_; }

  // The reply body, or none on failure.
  std::optional<std::string> Post(const std::string& path, const std::string& body) {
    // The entry points into the strings and copies nothing. That is why the method, scheme and
    // authority below are named variables and not temporaries: they must live until the request is
    // submitted, when nghttp2 makes its copies.
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string method = "POST", scheme = "http", authority = "127.0.0.1";
    nghttp2_nv headers[] = {nv(":method", method), nv(":scheme", scheme),
                            nv(":authority", authority), nv(":path", path)};
    // The state of the previous request is cleared before the submit, because the callbacks work
    // on these fields. The body is copied because it is read later, during the send.
    body_ = body;
    sent_ = 0;
    reply_.clear();
    done_ = false;
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* self = static_cast<H2Client*>(source->ptr);
      // Hands over as much as fits. With a length of 16384, a body of 40000 bytes goes in steps of
      // 16384, 16384 and 7232, and the last one sets the end flag. An empty body gives 0 bytes and
      // the flag at once.
      const std::size_t n = std::min(length, self->body_.size() - self->sent_);
      std::memcpy(buf, self->body_.data() + self->sent_, n);
      self->sent_ += n;
      if (self->sent_ == self->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // Returns the stream's id, or a negative error. The 4 is the number of entries in headers and
    // has to follow it.
    if (nghttp2_submit_request(session_, nullptr, headers, 4, &provider, nullptr) < 0) return {};
    // Sending comes before waiting: the request must be out before a reply can come. Frames that
    // the session queues while reading, such as acknowledgements and window updates, go out on the
    // next turn.
    while (!done_) {
      if (nghttp2_session_send(session_) != 0) return {};
      pollfd p{fd_, POLLIN, 0};
      // Gives up after 5 seconds without data. The limit is for each wait, not for the whole
      // request.
      if (::poll(&p, 1, 5000) <= 0) return {};
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 means that the peer closed the connection, and a negative value is an error. Either way
      // the reply cannot be completed.
      if (n <= 0) return {};
      // The callbacks run inside this call, so reply_ grows and done_ may turn true here, which
      // the loop then sees.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                   static_cast<size_t>(n)) < 0) {
        return {};
      }
    }
    (void)nghttp2_session_send(session_);
    return reply_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  nghttp2_session* session_ = nullptr;
  std::string body_;
  std::size_t sent_ = 0;
  std::string reply_;
  bool done_ = false;
};

struct PosixSetup {
  InstantBus bus;
  std::unique_ptr<tw::common::concurrency::ElasticExecutor> executor;
  std::unique_ptr<fe::frontend::PosixHandler> h1;
  std::unique_ptr<fe::frontend::PosixHttp2Handler> h2;
  std::unique_ptr<httpserver::Server> http1;
  std::unique_ptr<httpserver::Server> http2;
  bool ok = false;

  PosixSetup() {
    (void)tw::common::logger::GetLogger();
    executor = std::make_unique<tw::common::concurrency::ElasticExecutor>();
    // The hook lives in a process-wide struct and captures this, so the set-up must not be
    // destroyed while it can be called. ThePosixSetup never deletes it.
    fe::frontend::ProcessInvokeDeps().run = [this](std::function<void()> fn) {
      (void)executor->Submit(std::move(fn));
    };
    fe::frontend::PosixDeps d;
    // Both handlers are built from the same dependencies and so answer from the same bus, which
    // leaves the protocol and its handler as the difference between the runs.
    d.stream = &bus;
    d.invokeLimitOn = [] { return false; };
    d.podIP = "127.0.0.1";
    h1 = std::make_unique<fe::frontend::PosixHandler>(d);
    h2 = std::make_unique<fe::frontend::PosixHttp2Handler>(d);
    auto r1 = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kFrontend);
    h1->Register(*r1);
    auto r2 = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
    h2->Register(*r2);
    httpserver::ServerOptions o;
    o.address = "127.0.0.1";
    o.ioThreads = 4;
    auto s1 = httpserver::Server::Create(o, r1);
    // Switched on between the two Create calls, so that only the second server is asked for HTTP/2
    // cleartext. Moved above the first call, it would change the HTTP/1.1 side as well.
    o.h2c = true;
    auto s2 = httpserver::Server::Create(o, r2);
    if (!s1 || !s2) return;
    http1 = std::move(*s1);
    http2 = std::move(*s2);
    // Both servers must have started. If the first fails, the second is not tried.
    ok = http1->Start() && http2->Start();
  }
};

PosixSetup& ThePosixSetup() {
  static PosixSetup* s = new PosixSetup();  // lives until the process ends
  return *s;
}

// range(0): clients; range(1): 0 HTTP/1.1, 1 HTTP/2 cleartext.
void BM_PosixInvoke(benchmark::State& state) {
  PosixSetup& s = ThePosixSetup();
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const bool h2 = state.range(1) == 1;
  core_service::InvokeRequest req;
  req.set_instanceid("ins-1");
  req.set_requestid("req-1");
  // The request is encoded once and the same bytes are sent each time, so the client's encoding is
  // not in the latencies. The server still decodes it for each request.
  req.add_args()->set_value(std::string(256, 'b'));
  std::string body;
  req.SerializeToString(&body);
  const std::string path(fe::frontend::kPosixInvokePath);
  constexpr int kPerClient = 300;
  std::vector<double> latencies;
  std::uint64_t requests = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::mutex mu;
    // One of the two lists is filled, according to the protocol, and client c uses entry c of it.
    std::vector<std::unique_ptr<tw::test::support::http::Client>> h1conns;
    std::vector<std::unique_ptr<H2Client>> h2conns;
    // Connecting happens before the clock starts and anew in each iteration, so the figures hold
    // requests on connections that are already open.
    for (int c = 0; c < clients; ++c) {
      if (h2) {
        h2conns.push_back(std::make_unique<H2Client>(s.http2->Port()));
        continue;
      }
      auto conn = tw::test::support::http::Client::Dial(s.http1->Port());
      if (!conn) {
        state.SkipWithError("dial failed");
        return;
      }
      h1conns.push_back(std::move(*conn));
    }
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::vector<double> mine;
        mine.reserve(kPerClient);
        for (int i = 0; i < kPerClient; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          // A trip that fails is counted and still leaves its latency, so the percentiles are
          // worth reading only when failures is 0.
          bool ok = false;
          if (h2) {
            auto r = h2conns[c]->Post(path, body);
            ok = r.has_value();
          } else {
            auto r = h1conns[c]->Do("POST", path, body, {}, true);
            ok = r && r->status == 200;
          }
          if (!ok) ++failures;
          mine.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
        requests += kPerClient;
      });
    }
    for (auto& t : threads) t.join();
    // Covers the requests together with starting and joining the threads.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  tw::bench::Percentiles(state, latencies);
  state.counters["failures"] = failures.load();
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PosixInvoke)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

::scheduler::SchedulerMetrics Roomy(float cpu, float mem) {
  ::scheduler::SchedulerMetrics m;
  // Total and available are set to the same value, so the member looks entirely unused.
  for (auto [name, total] : {std::pair{"CPU", cpu}, std::pair{"Memory", mem}}) {
    auto& c = (*m.mutable_resources())[name];
    c.set_total(total);
    c.set_requestavailable(total);
  }
  return m;
}

// range(0): members below the top. The selection's info lines are off (warning level).
void BM_ForwardSelect(benchmark::State& state) {
  tw::test::support::logging::LogCapture quiet(tw::common::logger::Level::kWarn);
  const int members = static_cast<int>(state.range(0));
  // The only listener here. The members exist as entries in its metrics answer and in the record
  // below, so a thousand of them need no servers.
  auto top = tw::test::standins::scheduler::DomainSchedulerStandin::Start();
  if (!top) {
    state.SkipWithError("stand-in failed");
    return;
  }
  ::scheduler::QuerySchedulersMetricsResponse metrics;
  *metrics.mutable_self() = Roomy(1e9, 1e9);
  std::string record = R"({"name":"top","address":")" + (*top)->Address() + R"(","children":{)";
  // A member's name has to be the same in the metrics and in the record, as it is what ties the
  // two together. The CPU steps of 1000 survive in a float, whose spacing near 1e8 is 8, so m0
  // with 100000000 and m999 with 100999000 keep distinct figures.
  for (int i = 0; i < members; ++i) {
    const std::string name = "m" + std::to_string(i);
    (*metrics.mutable_subdomainschedulers())[name] = Roomy(1e8f + 1000.0f * i, 1e8f);
    // Adds one child to the JSON object, with a comma before each but the first. For two members
    // the children read "m0":{...},"m1":{...}.
    record +=
        (i ? "," : "") + ("\"" + name + R"(":{"name":")" + name + R"(","address":"127.0.0.1:1"})");
  }
  // Closes the children and then the record itself.
  record += "}}";
  (*top)->SetQueryMetrics(metrics);
  fe::schedule::Settings settings;
  settings.policy = std::string(fe::schedule::kTopKRandom);
  // Far longer than the benchmark takes, so no periodic refresh falls between the selections and
  // changes the figures under them.
  settings.refreshPeriod = std::chrono::hours(1);
  fe::schedule::Scheduler tree(settings);
  // Comes after SetQueryMetrics, so the top already has the members' figures to give when the tree
  // learns of it. The last part of the key is the name in the record.
  tree.AddScheduler(std::string(fe::schedule::kSchedulerPrefix) + "domain-2/top", record);
  // The loop gives no pre-allocation back, so the members start large: 1e8 CPU has room for 200000
  // requests of 500.
  const fe::schedule::RequestMap request = {{"CPU", 500}, {"Memory", 256}};
  for (auto _ : state) {
    auto sel = tree.Select(request, "req");
    benchmark::DoNotOptimize(sel);
  }
}
BENCHMARK(BM_ForwardSelect)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
