// The benchmark's server: answers 200 "ok" to every request, on HTTP/1.1 and (with --h2c)
// HTTP/2 cleartext. Counts heap allocations and prints, when it ends (SIGINT or SIGTERM), the
// number of requests served and the allocations per request made while serving them.
//
//   http_bench_server [--port N] [--threads N] [--h2c]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "pkg/common/httpserver/server.h"

namespace {

std::atomic<unsigned long long> allocations{0};
std::atomic<unsigned long long> allocatedBytes{0};
std::atomic<unsigned long long> requests{0};

}  // namespace

// The counting allocator hands out malloc's memory; deleting it with free is what it means.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  namespace hs = taskweave::common::httpserver;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
    requests.fetch_add(1, std::memory_order_relaxed);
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
  unsigned long long a0 = allocations.load(), b0 = allocatedBytes.load();
  std::fprintf(stderr, "listening on 127.0.0.1:%u\n", (*server)->Port());
  int sig = 0;
  sigwait(&set, &sig);
  unsigned long long n = requests.load();
  unsigned long long a = allocations.load() - a0, b = allocatedBytes.load() - b0;
  (*server)->Stop(std::chrono::milliseconds(100));
  std::printf("requests %llu allocations %llu (%.2f per request, %.0f bytes per request)\n", n, a,
              n ? static_cast<double>(a) / static_cast<double>(n) : 0.0,
              n ? static_cast<double>(b) / static_cast<double>(n) : 0.0);
  return 0;
}
