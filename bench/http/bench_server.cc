// The benchmark's server: answers 200 "ok" to every request, on HTTP/1.1 and (with --h2c)
// HTTP/2 cleartext. Counts heap allocations and prints the number of requests served and the
// allocations per request made while serving them: on SIGUSR1 (since the previous print) and
// when it ends (SIGINT or SIGTERM).
//
//   http_bench_server [--port N] [--threads N] [--h2c]
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pkg/common/httpserver/server.h"

namespace {

// Counters per thread slot, each on its own cache line: a shared counter would make the two
// I/O threads contend on every request and allocation, which the measurement must not add.
struct alignas(64) Counters {
  std::atomic<unsigned long long> allocations{0};
  std::atomic<unsigned long long> bytes{0};
  std::atomic<unsigned long long> requests{0};
};
constexpr int kSlots = 64;
Counters counters[kSlots];
std::atomic<int> nextSlot{0};

// Constant-initialised, so that the first use (inside malloc) runs no initialiser.
thread_local int slot = -1;

Counters& Mine() {
  if (slot < 0) slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return counters[slot];
}

void Count(std::size_t n) {
  Counters& c = Mine();
  c.allocations.fetch_add(1, std::memory_order_relaxed);
  c.bytes.fetch_add(n, std::memory_order_relaxed);
}

struct Totals {
  unsigned long long allocations = 0, bytes = 0, requests = 0;
};
Totals Sum() {
  Totals t;
  for (const Counters& c : counters) {
    t.allocations += c.allocations.load(std::memory_order_relaxed);
    t.bytes += c.bytes.load(std::memory_order_relaxed);
    t.requests += c.requests.load(std::memory_order_relaxed);
  }
  return t;
}

}  // namespace

// Every heap allocation of the process goes through malloc, calloc, realloc or memalign (the
// default operator new calls malloc; libnghttp2 calls malloc itself): these wrappers count
// them and hand them to the C library's own functions.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) noexcept {
  Count(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  Count(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  Count(n);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) noexcept {
  Count(n);
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
  return memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
  void* p = memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept { __libc_free(p); }
}

int main(int argc, char** argv) {
  namespace hs = taskweave::common::httpserver;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  hs::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 8080;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    if (a == "--threads" && i + 1 < argc) options.ioThreads = std::atoi(argv[++i]);
    if (a == "--h2c") options.h2c = true;
  }
  auto router = std::make_shared<hs::Router>();
  router->Handle("", "/{path:*}", [](hs::Request&, hs::Response& r) {
    Mine().requests.fetch_add(1, std::memory_order_relaxed);
    r.body = "ok";
  });
  auto server = hs::Server::Create(options, std::shared_ptr<const hs::Router>(router));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  if (auto st = (*server)->Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on 127.0.0.1:%u\n", (*server)->Port());
  // SIGUSR1 prints the figures since the previous print (or the start); SIGINT and SIGTERM
  // print them and end.
  auto print = [](const Totals& from, const Totals& to) {
    unsigned long long n = to.requests - from.requests;
    unsigned long long a = to.allocations - from.allocations, b = to.bytes - from.bytes;
    std::printf("requests %llu allocations %llu (%.2f per request, %.0f bytes per request)\n", n, a,
                n ? static_cast<double>(a) / static_cast<double>(n) : 0.0,
                n ? static_cast<double>(b) / static_cast<double>(n) : 0.0);
    std::fflush(stdout);
  };
  Totals last = Sum();
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    Totals now = Sum();
    print(last, now);
    last = now;
    if (sig != SIGUSR1) break;
  }
  (*server)->Stop(std::chrono::milliseconds(100));
  return 0;
}
