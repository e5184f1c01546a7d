// Object downloads from a local s3rver: GetObject consumed by DownloadFileToPath and by
// GetOutputObjectBuffer, against libcurl fetching the same objects through signed URLs, for
// 1 MiB and 64 MiB objects. Reports MB/s, allocations per MiB on the calling thread and, at the
// end, the client's throughput as a ratio to curl's.
//
//   BUILD_TYPE=RelWithDebInfo BUILD_DIR=build-rel scripts/build.sh --target strix_get_bench
//   build-rel/bin/strix_get_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "pkg/common/strix/strix.h"
#include "strix/bucket.h"
#include "strix/object.h"
#include "strix/signed_url.h"
#include "test/support/memory/alloc_probe.h"
#include "test/support/objstore/s3rver.h"

namespace {

namespace sx = taskweave::strix;
namespace ws = taskweave::common::strix;
namespace os = taskweave::test::support::objstore;
namespace mem = taskweave::test::support::memory;
namespace fs = std::filesystem;

constexpr const char* kBucket = "bench";

// Everything the benchmarks share: one server, one client and one scratch directory. The map is
// keyed by the object's size in bytes, not in MiB.
struct World {
  std::unique_ptr<os::S3rverServer> server;
  std::unique_ptr<sx::StrixClient> client;
  std::map<std::int64_t, std::string> signedUrls;  // by object size
  fs::path dir;
};

// Built on first use and kept for the whole process. The object is allocated with new and never
// deleted, so no destructor stops the server or clears the directory; main does both by hand. A
// failure in any step of the set-up aborts the program.
World& TheWorld() {
  static World* w = [] {
    auto* world = new World();
    auto s = os::S3rverServer::Create();
    if (!s) {
      std::fprintf(stderr, "cannot start s3rver: %s\n", s.error().c_str());
      std::abort();
    }
    world->server = std::move(*s);
    ws::Option o;
    o.AccessKey = os::kS3rverAccessKey;
    o.SecretKey = os::kS3rverSecretKey;
    o.Endpoint = world->server->Endpoint();
    o.Timeout = 60;
    auto c = ws::NewStrixClient(o);
    if (!c) std::abort();
    world->client = std::make_unique<sx::StrixClient>(std::move(*c));
    sx::CreateBucketInput cb;
    cb.Bucket = kBucket;
    if (!world->client->CreateBucket(&cb)) std::abort();
    // These sizes must cover every Arg registered below, shifted to bytes: Arg(64) becomes
    // 67108864, which is looked up both in the object key and in signedUrls. A new Arg without an
    // entry here makes signedUrls.at() throw in the curl benchmarks and leaves Get without an
    // object.
    for (std::int64_t size : {std::int64_t{1} << 20, std::int64_t{64} << 20}) {
      std::string data(static_cast<std::size_t>(size), '\0');
      // Keeps the low eight bits of i * 131, for example 6 for i = 2 (262 - 256). As 131 is odd,
      // each run of 256 bytes holds every byte value once.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
      sx::PutObjectInput put;
      put.Bucket = kBucket;
      put.Key = "obj-" + std::to_string(size);
      put.Body = std::make_shared<sx::BytesReader>(std::move(data));
      // Taken from size because data has already been moved into the reader.
      put.ContentLength = size;
      if (!world->client->PutObject(&put)) std::abort();
      sx::CreateSignedUrlInput su;
      su.Method = "GET";
      su.Bucket = kBucket;
      su.Key = put.Key;
      su.Expires = 3600;
      // Signing happens here once, outside any timed loop, so the curl figures contain no signing
      // cost.
      auto u = world->client->CreateSignedUrl(&su);
      if (!u) std::abort();
      world->signedUrls[size] = u->SignedUrl;
    }
    world->dir = fs::temp_directory_path() / ("tw-strix-bench-" + std::to_string(::getpid()));
    fs::create_directories(world->dir);
    return world;
  }();
  return *w;
}

// MB/s per (benchmark name, size), for the closing ratios.
std::map<std::string, double>& Rates() {
  static auto* m = new std::map<std::string, double>();
  return *m;
}

// Google Benchmark may call a function several times while it settles the iteration count; each
// call overwrites the entry in Rates, so the last run's figure stays. Throughput uses 10^6 bytes
// and allocations use 2^20: 100 iterations of 1 MiB in 0.5 s give 209.7 MB/s, and 200 allocations
// there give 2 per MiB.
void Finish(benchmark::State& state, const std::string& name, std::int64_t size,
            std::uint64_t allocs, double seconds) {
  const double mib =
      static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.counters["allocs_per_MiB"] = static_cast<double>(allocs) / mib;
  Rates()[name + "/" + std::to_string(size >> 20)] =
      static_cast<double>(size) * static_cast<double>(state.iterations()) / 1e6 / seconds;
}

// The size in bytes selects the object, so 1048576 reads "obj-1048576". The caller still has to
// consume the returned output, which is where the two client benchmarks differ.
sx::GetObjectOutput Get(std::int64_t size) {
  sx::GetObjectInput in;
  in.Bucket = kBucket;
  in.Key = "obj-" + std::to_string(size);
  auto out = TheWorld().client->GetObject(&in);
  if (!out) std::abort();
  return std::move(*out);
}

void BM_GetObjectToBuffer(benchmark::State& state) {
  const std::int64_t size = state.range(0) << 20;
  // Forces the set-up now; otherwise the server start and the uploads would fall inside the first
  // timed iteration.
  TheWorld();
  const std::uint64_t before = mem::ThreadAllocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = Get(size);
    auto data = ws::GetOutputObjectBuffer(out);
    if (!data || static_cast<std::int64_t>(data->size()) != size) std::abort();
    benchmark::DoNotOptimize(data->data());
  }
  // The time is read before Finish, so the string and map work there stays out of it. The
  // benchmark's own clock is not used because Rates needs the value here.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Finish(state, "client_buffer", size, mem::ThreadAllocations() - before, secs);
}

void BM_GetObjectToFile(benchmark::State& state) {
  const std::int64_t size = state.range(0) << 20;
  const std::string path = (TheWorld().dir / "client.bin").string();
  const std::uint64_t before = mem::ThreadAllocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = Get(size);
    if (!ws::DownloadFileToPath(path, out)) std::abort();
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Finish(state, "client_file", size, mem::ThreadAllocations() - before, secs);
}

// Write callback for libcurl, which passes s * n bytes that are not null-terminated and expects
// the number of bytes handled in return.
std::size_t ToString(char* p, std::size_t s, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, s * n);
  return s * n;
}
std::size_t ToFile(char* p, std::size_t s, std::size_t n, void* user) {
  // fwrite counts items, so the product turns them into bytes. After a short write the result
  // differs from what libcurl passed in, which makes curl_easy_perform fail and the benchmark
  // abort.
  return std::fwrite(p, s, n, static_cast<FILE*>(user)) * s;
}

void BM_CurlToBuffer(benchmark::State& state) {
  const std::int64_t size = state.range(0) << 20;
  const std::string url = TheWorld().signedUrls.at(size);
  // One handle serves all iterations, so libcurl can reuse its connection when the server keeps it
  // open. It is created before the counters are read, so its set-up is not measured.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ToString);
  const std::uint64_t before = mem::ThreadAllocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string data;
    // Reserving the full size up front keeps the appends from reallocating and copying, which
    // would otherwise count against curl.
    data.reserve(static_cast<std::size_t>(size));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &data);
    // Without CURLOPT_FAILONERROR, an HTTP error still ends in CURLE_OK with the error's body as
    // data; the size comparison catches that.
    if (curl_easy_perform(curl) != CURLE_OK || static_cast<std::int64_t>(data.size()) != size) {
      std::abort();
    }
    benchmark::DoNotOptimize(data.data());
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Finish(state, "curl_buffer", size, mem::ThreadAllocations() - before, secs);
  curl_easy_cleanup(curl);
}

void BM_CurlToFile(benchmark::State& state) {
  const std::int64_t size = state.range(0) << 20;
  const std::string url = TheWorld().signedUrls.at(size);
  const std::string path = (TheWorld().dir / "curl.bin").string();
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ToFile);
  const std::uint64_t before = mem::ThreadAllocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Mode "wb" truncates the file left by the previous iteration, so the file does not grow from
    // one download to the next.
    FILE* f = std::fopen(path.c_str(), "wb");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, f);
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    // Closing inside the loop counts the flush of the stdio buffer as part of the download.
    std::fclose(f);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Finish(state, "curl_file", size, mem::ThreadAllocations() - before, secs);
  curl_easy_cleanup(curl);
}

// Wall-clock time is used because much of a download is spent waiting for the server, which CPU
// time would leave out.
BENCHMARK(BM_GetObjectToBuffer)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlToBuffer)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetObjectToFile)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlToFile)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the first easy handle is created, while the program has not yet started its
  // benchmarks.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = Rates();
  for (const char* sink : {"buffer", "file"}) {
    for (int mib : {1, 64}) {
      // Builds the part of the key that follows the prefix, such as "buffer/64", so it has to
      // match the names the benchmarks give to Finish.
      const std::string k = std::string(sink) + "/" + std::to_string(mib);
      auto c = r.find("client_" + k);
      auto u = r.find("curl_" + k);
      // A --benchmark_filter can leave out one side of a pair; no ratio is printed then. A value
      // above 1 means the client was faster: 300 against 200 MB/s prints 1.50.
      if (c != r.end() && u != r.end()) {
        std::printf("ratio client/curl %-6s %2d MiB: %.2f (%.0f vs %.0f MB/s)\n", sink, mib,
                    c->second / u->second, c->second, u->second);
      }
    }
  }
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(TheWorld().dir, ec);
  TheWorld().server->Stop();
  // _Exit skips static destructors and the flushing of stdio, hence the explicit fflush, directory
  // removal and server stop before it.
  std::_Exit(0);
}
