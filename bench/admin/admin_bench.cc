// Google Benchmark: a route answering "{}" at once behind the admin's whole frame (executor
// hand-off, signature check, privilege, both limits) against the same route on the bare
// router, over 1, 16 and 64 keep-alive connections on loopback; and the limiter's Take plus
// Release with its allocations.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "pkg/admin/config/config.h"
#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/function/function.h"
#include "pkg/admin/function/invoke.h"
#include "pkg/admin/ratelimit/ratelimit.h"
#include "pkg/admin/router/router.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/common/timeutil/timeutil.h"
#include "test/support/adminbackends/adminbackends.h"
#include "test/support/http/client.h"
#include "test/support/memory/alloc_probe.h"

namespace {

namespace hs = taskweave::common::httpserver;
namespace ar = taskweave::admin::router;
namespace acfg = taskweave::admin::config;
namespace arl = taskweave::admin::ratelimit;
namespace cc = taskweave::common::concurrency;
namespace sign = taskweave::common::adminhttputil;
namespace http = taskweave::test::support::http;
namespace memory = taskweave::test::support::memory;

// The clients send this path and SignedHeaders signs it, so the two must stay the same text. The
// bare router matches it with its `:urn` pattern, where `f1` fills the parameter.
constexpr char kPath[] = "/serverless/v1/functions/f1";
// Integer division shares this among the connections: 1 gets 4000, 16 get 250 each, and 64 get 62
// each, which makes 3968 requests. The rounds therefore add up `each * conns` instead of this
// constant, so that the rate stays exact.
constexpr int kRequestsPerRound = 4000;

// Serves as the GET handler on both sides of the comparison, so its own cost cancels out and the
// difference between two runs is the frame alone.
void AnswerEmpty(hs::Request&, hs::Responder r) {
  r.Reply().SetHeader("Content-Type", "application/json");
  r.Reply().body = "{}";
  r.Send();
}

// Owns everything a running server needs. The router's frame holds plain pointers to `cfg`,
// `limiter`, `invoke` and `executor`, and both limiters are built on `timers`. The member order
// therefore matters: members are destroyed from the last to the first, so the server goes before
// what its handlers use, and `timers` outlives both limiters. For the bare router `limiter` and
// `invoke` stay null.
struct Frame {
  acfg::Config cfg;
  cc::TimerService timers;
  std::unique_ptr<arl::limiter> limiter;
  std::unique_ptr<taskweave::common::ratelimit::InvokeManager> invoke;
  // Built for the bare router too, but only the whole frame is given a pointer to it; the bare
  // route runs without the hand-off.
  cc::ElasticExecutor executor{cc::ElasticExecutor::Options{.maxThreads = 32}};
  std::unique_ptr<hs::Server> server;

  explicit Frame(bool whole) {
    auto router = std::make_shared<hs::Router>(hs::RouterProfile::kRest);
    if (whole) {
      cfg.CLIVersion = "1";
      cfg.RateLimits.QueryWeight = 1;
      auto apps = std::make_shared<acfg::Credentials>();
      // The id and secret here must match those the runs pass to Sign. `t1` and `b1` also appear
      // in the URN that BM_Invoke registers with its fake frontend.
      apps->Add({"bench", taskweave::common::utils::SecretBuffer("bench-secret"), "t1", "b1", "",
                 "1111"});
      cfg.Apps = std::move(apps);
      limiter = std::make_unique<arl::limiter>(
          arl::Values{0, 0, 1, 1, 1, 1, 1, 1, ~0ULL, ~0ULL, ~0ULL}, timers);
      // The instantaneous limit on, with a bucket no run empties.
      invoke = std::make_unique<taskweave::common::ratelimit::InvokeManager>(
          true, cc::SystemClock(), timers, [] {
            return taskweave::common::ratelimit::LimitSettings{true, 1LL << 40, 1e9};
          });
      ar::Frame f;
      f.config = &cfg;
      f.limiter = limiter.get();
      f.invokeLimiter = invoke.get();
      f.executor = &executor;
      f.nowMillis = taskweave::common::timeutil::NowUnixMillisecond;
      f.streams = &taskweave::admin::fileutil::ProcessStreams();
      router->Use(ar::Recovery());
      // Takes effect although `f.config` is already set, because the frame holds a pointer to
      // `cfg` and not a copy. It still comes before Init, which is handed that frame.
      cfg.RateLimits.InvokeWeight = 1;
      // The clients the runs install process-wide, and the rules of a 30-second write time-out.
      const ar::Services& services = taskweave::admin::function::TestServices();
      // Only `getFunction` is the empty answer. The invoke and create routes run the admin's real
      // handlers, which is what BM_Invoke and BM_Upload measure through this same frame.
      ar::Init(*router, f,
               {{"getFunction", AnswerEmpty},
                {"invokeFunction",
                 ar::WithServices(services, taskweave::admin::function::invokeFunction)},
                {"createFunction",
                 ar::WithServices(services, taskweave::admin::function::createFunction)}});
    } else {
      // This is the only route of the bare router, so the invoke and upload runs need
      // `Frame(true)`.
      router->HandleAsync("GET", "/serverless/v1/functions/:urn", AnswerEmpty);
    }
    hs::ServerOptions so;
    so.address = "127.0.0.1";
    so.ioThreads = 2;
    // 320 MiB, that is 335,544,320 bytes. The largest package posted is 300 MiB, so 20 MiB remain
    // for the form's boundaries and fields around it; a cap of exactly 300 MiB would be smaller
    // than such a body.
    so.maxBodyBytes = 320u << 20;
    auto s = hs::Server::Create(so, std::shared_ptr<const hs::Router>(router));
    // A benchmark without its server has nothing to measure, so a failed create or start ends the
    // whole process instead of reporting a skipped run.
    if (!s || !(*s)->Start()) std::abort();
    server = std::move(*s);
  }
  // The server stops first, with up to a second to do so, because its requests are what hands work
  // to the executor. Stopping the executor first would leave a live server passing work to a
  // stopped one.
  ~Frame() {
    server->Stop(std::chrono::seconds(1));
    executor.Stop();
  }
};

http::Headers SignedHeaders() {
  // The same timestamp string goes into the signature and into the header value. Reading the clock
  // a second time could give another millisecond, and the signature would no longer fit the
  // header.
  const std::string ts = std::to_string(taskweave::common::timeutil::NowUnixMillisecond());
  auto sig = sign::Sign({"GET", kPath, "", "", "bench", "bench-secret", ts});
  return {{"authorization", sign::AuthorizationValue("bench", ts, *sig, "")},
          {"X-Trace-Id", "bench-trace"}};
}

// range(0): connections; range(1): 1 for the whole frame, 0 for the bare router.
void BM_Route(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  Frame frame(state.range(1) == 1);
  const http::Headers headers = SignedHeaders();
  // All connections are dialled before the timed loop, so connection set-up is in neither the
  // latencies nor the rate.
  std::vector<std::unique_ptr<http::Client>> clients;
  for (int i = 0; i < conns; ++i) {
    auto c = http::Client::Dial(frame.server->Port());
    if (!c) std::abort();
    clients.push_back(std::move(*c));
  }
  std::vector<double> all;
  std::int64_t done = 0;
  // Set by many client threads and read after they are joined. A failed request does not stop its
  // thread; the whole run is marked as failed at the end.
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    // One vector for each thread, so samples are stored without a lock that would disturb the
    // timing. They are merged into `all` only after the join.
    std::vector<std::vector<double>> lat(conns);
    std::vector<std::thread> threads;
    const int each = kRequestsPerRound / conns;
    for (int i = 0; i < conns; ++i) {
      // `i` is captured by value because the loop changes it while the threads run; by reference,
      // two threads could end up on the same client and the same vector.
      threads.emplace_back([&, i] {
        lat[i].reserve(each);
        for (int n = 0; n < each; ++n) {
          auto t0 = std::chrono::steady_clock::now();
          auto r = clients[i]->Do("GET", kPath, {}, headers);
          auto t1 = std::chrono::steady_clock::now();
          if (!r || r->status != 200) failed = true;
          lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    done += static_cast<std::int64_t>(each) * conns;
  }
  if (failed) state.SkipWithError("a request failed");
  // With kIsRate the library divides the count by the elapsed time, which is wall time here
  // because of UseRealTime.
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  taskweave::bench::Percentiles(state, all);
}
// Wall time is needed because the requests run on other threads. The benchmark's own thread mostly
// waits in join, so its CPU time would be tiny and the rate far too high.
BENCHMARK(BM_Route)
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->ArgNames({"conns", "frame"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// Invocations: range(0) callers; range(1): 1 through the admin to the fake frontend, 0 straight
// to the fake frontend. Allocations counted in the whole process per request.
void BM_Invoke(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const bool viaAdmin = state.range(1) == 1;
  auto fe = taskweave::test::support::adminbackends::Backend::Start();
  if (!fe) std::abort();
  auto& frontend = **fe;
  frontend.KeepLog(false);
  const std::string urn = "zd:cn:b1:t1:function:f1";
  // The reply is registered under the full URN while the admin's callers send only `f1`, so a 200
  // through the admin also shows that it called the frontend with the expanded name.
  frontend.SetReply("POST", "/serverless/v1/functions/" + urn + "/invocations", {200, "{}", {}});
  taskweave::common::httpclient::Config hc;
  // Replaces a process-wide accessor and keeps the old one, which must be put back at the end,
  // since this one points at a frontend that lives only as long as this function.
  auto previous = taskweave::admin::service::accessor::SetForTest(
      std::make_shared<taskweave::admin::service::accessor::functionAccessor>(
          taskweave::common::httpclient::New(hc), frontend.URL() + "/serverless/v1"));
  // Built for the direct case as well, where it gets no requests, so both cases run in a process
  // with the same servers and threads.
  Frame frame(true);
  const std::string path = viaAdmin ? "/serverless/v1/functions/f1/invocations"
                                    : "/serverless/v1/functions/" + urn + "/invocations";
  const std::uint16_t port = viaAdmin
                                 ? frame.server->Port()
                                 : static_cast<std::uint16_t>(std::stoi(frontend.URL().substr(17)));
  const std::string ts = std::to_string(taskweave::common::timeutil::NowUnixMillisecond());
  // Signs the path chosen above and the body `{}`, so both must equal what the clients send below.
  // The direct case carries the same headers, which keeps the two requests alike.
  auto sig = sign::Sign({"POST", path, "", "{}", "bench", "bench-secret", ts});
  const http::Headers headers{{"authorization", sign::AuthorizationValue("bench", ts, *sig, "")},
                              {"X-Trace-Id", "bench-trace"}};
  std::vector<std::unique_ptr<http::Client>> clients;
  for (int i = 0; i < conns; ++i) {
    auto c = http::Client::Dial(port);
    if (!c) std::abort();
    clients.push_back(std::move(*c));
  }
  std::vector<double> all;
  std::int64_t done = 0;
  std::atomic<bool> failed{false};
  // Read after the servers and clients are set up, so only the rounds count. Since the count
  // covers the process, it includes the client threads and the fake frontend as well as the admin;
  // compare the two cases rather than reading one figure as the admin's cost.
  const auto allocs0 = memory::ProcessAllocations();
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(conns);
    std::vector<std::thread> threads;
    const int each = kRequestsPerRound / conns;
    for (int i = 0; i < conns; ++i) {
      threads.emplace_back([&, i] {
        lat[i].reserve(each);
        for (int n = 0; n < each; ++n) {
          auto t0 = std::chrono::steady_clock::now();
          auto r = clients[i]->Do("POST", path, "{}", headers);
          auto t1 = std::chrono::steady_clock::now();
          if (!r || r->status != 200) failed = true;
          lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    done += static_cast<std::int64_t>(each) * conns;
  }
  const auto allocs = memory::ProcessAllocations() - allocs0;
  if (failed) state.SkipWithError("a request failed");
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  // The divisor falls back to 1 when no request was made, which avoids dividing by zero.
  state.counters["allocs_per_req"] =
      static_cast<double>(allocs) / static_cast<double>(done == 0 ? 1 : done);
  taskweave::bench::Percentiles(state, all);
  // Closes the connections before the accessor is put back, so no client is still attached to the
  // admin when its frontend changes.
  clients.clear();
  taskweave::admin::service::accessor::SetForTest(previous);
}
BENCHMARK(BM_Invoke)
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->ArgNames({"callers", "admin"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// A code package of range(1) MiB: range(0) 1 posted to the admin's create route (form parsed, then
// streamed to the fake repository's code upload), 0 put straight to the fake repository.
// Counters: MiB/s of the package, the process's peak resident size (fake included) and what
// the transfers added to it.
void BM_Upload(benchmark::State& state) {
  const bool viaAdmin = state.range(0) == 1;
  const std::size_t kPackage = static_cast<std::size_t>(state.range(1)) << 20;
  auto rb = taskweave::test::support::adminbackends::Backend::Start();
  if (!rb) std::abort();
  auto& repo = **rb;
  repo.KeepLog(false);
  repo.DropUploadBytes(true);
  const std::string base = taskweave::test::support::adminbackends::kRepositoryBase;
  const std::string created = taskweave::test::support::adminbackends::RepositoryResult(
      R"({"name":"f","revisionId":"r1"})");
  // A create through the admin takes two calls to the repository: the POST that makes the
  // function, then the PUT of its code. The `f` in the second path is the name given both in the
  // form and in the first reply.
  repo.SetReply("POST", base + "/functions", {200, created, {}});
  repo.SetReply("PUT", base + "/functions/f/code", {200, created, {}});
  taskweave::common::httpclient::Config hc;
  hc.Timeout = std::chrono::seconds(120);
  auto previous = taskweave::admin::service::repo::SetForTest(
      std::make_shared<taskweave::admin::service::repo::functionRepo>(
          taskweave::common::httpclient::New(hc), repo.URL() + base,
          taskweave::admin::fileutil::ProcessStreams()));
  Frame frame(true);
  const std::string boundary = sign::NewFormBoundary();
  // The direct case sends this same form body, so both cases move the same bytes. Only the package
  // itself is counted in `bytes`, not the form's text around it.
  std::string body = sign::FormField(boundary, "name", "f") + sign::FormFileHead(boundary, "c.zip");
  body.append(kPackage, 'z');
  // The line break belongs to the multipart delimiter, not to the file: without it the closing
  // boundary would not be recognised after the last `z`.
  body += "\r\n" + sign::FormEnd(boundary);
  // The digest is just the package size in decimal, 67108864 for 64 MiB. It is signed in the place
  // where BM_Invoke signs the body, and the X-File-Digest header must carry the same string.
  const std::string digest = std::to_string(kPackage);
  const std::string ts = std::to_string(taskweave::common::timeutil::NowUnixMillisecond());
  const std::string path = "/serverless/v1/functions";
  auto sig = sign::Sign({"POST", path, "", digest, "bench", "bench-secret", ts});
  const std::map<std::string, std::string> headers{
      {"Authorization", sign::AuthorizationValue("bench", ts, *sig, "")},
      {"X-Trace-Id", "bench-trace"},
      {"X-File-Digest", digest},
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"X-Content-Type", "multipart/form-data; boundary=" + boundary}};
  auto client = taskweave::common::httpclient::New(hc);
  const std::string url = viaAdmin
                              ? "http://127.0.0.1:" + std::to_string(frame.server->Port()) + path
                              : repo.URL() + base + "/functions/f/code";
  std::int64_t bytes = 0;
  struct rusage before {};
  // The peak resident size never falls during a process's life. Reading it after the body and the
  // frame exist leaves them out of the added figure, but a run that follows a larger one in the
  // same process shows 0 until it passes the earlier peak.
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto r = client->Do(viaAdmin ? "POST" : "PUT", url,
                        {taskweave::common::httpclient::WithHeaders(headers),
                         taskweave::common::httpclient::WithBody(body)});
    if (!r || r->GetStatusCode() != 200) {
      state.SkipWithError("the upload failed");
      break;
    }
    bytes += static_cast<std::int64_t>(kPackage);
  }
  state.counters["MiB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / (1 << 20), benchmark::Counter::kIsRate);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives `ru_maxrss` in KiB, so dividing by 1024 yields MiB.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // What the transfers added to the peak (the caller's body was made before).
  state.counters["added_peak_MiB"] = static_cast<double>(ru.ru_maxrss - before.ru_maxrss) / 1024.0;
  taskweave::admin::service::repo::SetForTest(previous);
}
// (300 MiB, the largest package the management client sends: --benchmark_filter=BM_Upload/.*300)
BENCHMARK(BM_Upload)
    ->ArgsProduct({{0, 1}, {64, 300}})
    ->ArgNames({"admin", "MiB"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A code package of range(0) MiB posted to the admin's create route by a caller that reads it
// from a file, with the fake repository in a child process: the peak resident size of this
// process is the admin's own (and the caller's buffers). Run it alone, first
// (--benchmark_filter=BM_UploadApart): it forks.
void BM_UploadApart(benchmark::State& state) {
  namespace backends = taskweave::test::support::adminbackends;
  const std::size_t kPackage = static_cast<std::size_t>(state.range(0)) << 20;
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const std::string base = backends::kRepositoryBase;
  const std::string created = backends::RepositoryResult(R"({"name":"f","revisionId":"r1"})");
  // The fork comes before the frame is built, because a child keeps only the thread that forked:
  // servers and executors started earlier would have no running threads there. `base` and
  // `created` are made before it so that both processes have them.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    auto rb = backends::Backend::Start();
    // `_exit` leaves without running the exit handlers or flushing the output buffers that the
    // child copied from the benchmark process.
    if (!rb) ::_exit(1);
    (*rb)->KeepLog(false);
    (*rb)->DropUploadBytes(true);
    (*rb)->SetReply("POST", base + "/functions", {200, created, {}});
    (*rb)->SetReply("PUT", base + "/functions/f/code", {200, created, {}});
    // The newline marks the end of the URL for the parent, which reads byte by byte and cannot
    // rely on end-of-file, as the child keeps its end of the pipe open.
    const std::string url = (*rb)->URL() + "\n";
    if (::write(fds[1], url.data(), url.size()) < 0) ::_exit(1);
    // Keeps the child alive while its backend's threads serve the uploads; the parent ends it with
    // SIGKILL.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  // Reading stops at the newline, or at end-of-file if the child exited early. The second case
  // works only because the parent has closed its own write end; otherwise the read would wait
  // forever.
  std::string url;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(fds[0]);
  taskweave::common::httpclient::Config hc;
  hc.Timeout = std::chrono::seconds(300);
  auto previous = taskweave::admin::service::repo::SetForTest(
      std::make_shared<taskweave::admin::service::repo::functionRepo>(
          taskweave::common::httpclient::New(hc), url + base,
          taskweave::admin::fileutil::ProcessStreams()));
  Frame frame(true);
  const std::string boundary = sign::NewFormBoundary();
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp != nullptr ? tmp : "/tmp") + "/admin-bench-upload.form";
  {
    // The form goes to disk so that this process does not hold the package in memory, which would
    // hide the admin's own peak. The inner block closes and flushes the file before an upload
    // opens it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << sign::FormField(boundary, "name", "f") << sign::FormFileHead(boundary, "c.zip");
    const std::string piece(1u << 20, 'z');
    // Writes 1 MiB at a time, 300 pieces for 300 MiB. The total is exact because the package size
    // is a whole number of MiB; the signed digest depends on that.
    for (std::size_t i = 0; i < kPackage; i += piece.size()) out << piece;
    out << "\r\n" << sign::FormEnd(boundary);
  }
  const std::string digest = std::to_string(kPackage);
  const std::string path = "/serverless/v1/functions";
  auto client = taskweave::common::httpclient::New(hc);
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Each upload gets a fresh timestamp and signature, and below also a newly opened file stream,
    // since the previous one has been read to its end.
    const std::string ts = std::to_string(taskweave::common::timeutil::NowUnixMillisecond());
    auto sig = sign::Sign({"POST", path, "", digest, "bench", "bench-secret", ts});
    auto r = client->Do("POST", "http://127.0.0.1:" + std::to_string(frame.server->Port()) + path,
                        {taskweave::common::httpclient::WithHeaders(
                             {{"Authorization", sign::AuthorizationValue("bench", ts, *sig, "")},
                              {"X-Trace-Id", "bench-trace"},
                              {"X-File-Digest", digest},
                              {"Content-Type", "multipart/form-data; boundary=" + boundary}}),
                         taskweave::common::httpclient::WithBodyStream(
                             std::make_shared<std::ifstream>(file, std::ios::binary))});
    if (!r || r->GetStatusCode() != 200) {
      state.SkipWithError("the upload failed");
      break;
    }
    bytes += static_cast<std::int64_t>(kPackage);
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["MiB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / (1 << 20), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["added_peak_MiB"] = static_cast<double>(ru.ru_maxrss - before.ru_maxrss) / 1024.0;
  // A failed upload only breaks out of the loop, so it reaches this clean-up too: the old
  // repository client is put back, the child is killed and reaped so that it does not stay a
  // zombie, and the form file is removed.
  taskweave::admin::service::repo::SetForTest(previous);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::remove(file.c_str());
}
BENCHMARK(BM_UploadApart)
    ->Arg(300)
    ->ArgName("MiB")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The limiter and its timers are locals, and the library runs this function once on each thread.
// With 8 threads there are 8 separate limiters, so the run does not show contention on a shared
// one.
void BM_TakeRelease(benchmark::State& state) {
  cc::TimerService timers;
  arl::limiter l(arl::Values{0, 0, 1, 1, 1, 1, 1, 1, ~0ULL, 1000000, 1000000}, timers);
  (void)l.Take("84484117599519693883080472336574", 1);  // the tenant's cells exist
  l.Release("84484117599519693883080472336574", 1);
  // Counted for the calling thread only, and after the first Take and Release, so the allocations
  // that set up the tenant are left out.
  const std::uint64_t before = memory::ThreadAllocations();
  for (auto _ : state) {
    auto r = l.Take("84484117599519693883080472336574", 3);
    benchmark::DoNotOptimize(r);
    // Gives back the same weight for the same tenant as the Take before it, so the passes do not
    // pile up usage and every Take starts from the same state.
    l.Release("84484117599519693883080472336574", 3);
  }
  // Allocations per pass on one thread. The library adds plain counters over the threads, so one
  // allocation per pass would be shown as 8 in the 8-thread run.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(memory::ThreadAllocations() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TakeRelease)->Threads(1)->Threads(8);

}  // namespace
