// Resumable transfers against a local s3rver with a 256 MiB file: UploadFile and DownloadFile at
// TaskNum 1, 4 and 8, against one PutFile and one GetObject streamed by DownloadFileToPath.
// Reports MB/s, allocations per MiB over all threads, and at the end each transfer's throughput
// as a ratio to its single-request baseline.
//
//   BUILD_TYPE=RelWithDebInfo BUILD_DIR=build-rel scripts/build.sh --target strix_transfer_bench
//   build-rel/bin/strix_transfer_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "pkg/common/strix/strix.h"
#include "strix/bucket.h"
#include "strix/download_file.h"
#include "strix/multipart.h"
#include "strix/object.h"
#include "strix/upload_file.h"
#include "test/support/memory/alloc_probe.h"
#include "test/support/objstore/s3rver.h"

namespace {

namespace sx = taskweave::strix;
namespace ws = taskweave::common::strix;
namespace os = taskweave::test::support::objstore;
namespace mem = taskweave::test::support::memory;
namespace fs = std::filesystem;

constexpr const char* kBucket = "bench-transfer";
// Measure takes this as the number of bytes moved by each iteration, so every body passed to it
// has to transfer exactly one file or object of this size.
constexpr std::int64_t kSize = std::int64_t{256} << 20;
// Splits the 256 MiB file into 16 parts, enough to give each of 8 tasks two of them.
constexpr std::int64_t kUploadPartSize = std::int64_t{16} << 20;

struct World {
  std::unique_ptr<os::S3rverServer> server;
  std::unique_ptr<sx::StrixClient> client;
  fs::path dir;
  std::string source;
};

// Created on the first call and never deleted; main removes the directory and stops the server.
// The source file has to be complete before it is uploaded as the object for the downloads, so the
// order of the steps matters.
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
    o.Timeout = 120;
    auto c = ws::NewStrixClient(o);
    if (!c) std::abort();
    world->client = std::make_unique<sx::StrixClient>(std::move(*c));
    sx::CreateBucketInput cb;
    cb.Bucket = kBucket;
    if (!world->client->CreateBucket(&cb)) std::abort();
    world->dir =
        fs::temp_directory_path() / ("tw-strix-transfer-bench-" + std::to_string(::getpid()));
    fs::create_directories(world->dir);
    world->source = (world->dir / "source.bin").string();
    std::ofstream out(world->source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::int64_t m = 0; m < (kSize >> 20); ++m) {
      // Adding the block number m shifts the pattern, so the 256 blocks all differ: block 3 starts
      // with byte 3, block 4 with byte 4. A file of identical blocks would look the same with its
      // parts swapped.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + m);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Flushes the stream's buffer, so that PutFile, which opens the file by its path, finds all of
    // it.
    out.close();
    // The object the downloads read.
    sx::PutFileInput put;
    put.Bucket = kBucket;
    put.Key = "object";
    put.SourceFile = world->source;
    if (!world->client->PutFile(&put)) std::abort();
    return world;
  }();
  return *w;
}

std::map<std::string, double>& Rates() {
  static auto* m = new std::map<std::string, double>();
  return *m;
}

// Times the loop body and records MB/s and allocations per MiB under name.
template <class F>
void Measure(benchmark::State& state, const std::string& name, F body) {
  // Builds the world before the counters are read, which keeps the server start and the first
  // upload out of the figures.
  TheWorld();
  // Counts the whole process, not just this thread, so allocations made on other threads during a
  // transfer are included.
  const std::uint64_t before = mem::ProcessAllocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double iterations = static_cast<double>(state.iterations());
  // With three iterations this is 768 MiB, so 1536 allocations would be reported as 2 per MiB.
  const double mib = static_cast<double>(kSize >> 20) * iterations;
  state.SetBytesProcessed(static_cast<std::int64_t>(iterations) * kSize);
  state.counters["allocs_per_MiB"] = static_cast<double>(mem::ProcessAllocations() - before) / mib;
  // In units of 10^6 bytes: three iterations in 2 s give 268435456 * 3 / 1e6 / 2, about 403 MB/s.
  // A repeated run under the same name replaces the value.
  Rates()[name] = static_cast<double>(kSize) * iterations / 1e6 / secs;
}

void BM_PutFile(benchmark::State& state) {
  Measure(state, "put_file", [] {
    sx::PutFileInput put;
    put.Bucket = kBucket;
    // A key of its own, so the uploads never overwrite "object", which the downloads read.
    put.Key = "put-file";
    put.SourceFile = TheWorld().source;
    if (!TheWorld().client->PutFile(&put)) std::abort();
  });
}

void BM_UploadFile(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  // The task count becomes part of the name, as in "upload_file/4", and main rebuilds the same
  // string to find the rate.
  Measure(state, "upload_file/" + std::to_string(tasks), [tasks] {
    sx::UploadFileInput in;
    in.Bucket = kBucket;
    in.Key = "upload-file";
    in.UploadFile = TheWorld().source;
    in.PartSize = kUploadPartSize;
    in.TaskNum = tasks;
    auto out = TheWorld().client->UploadFile(&in);
    if (!out) {
      std::fprintf(stderr, "UploadFile: %s\n", out.error().c_str());
      std::abort();
    }
  });
}

void BM_GetObjectToFile(benchmark::State& state) {
  const std::string path = (TheWorld().dir / "get.bin").string();
  // Capturing by reference is fine here because Measure runs the body only before it returns,
  // while path is still alive.
  Measure(state, "get_object", [&] {
    sx::GetObjectInput in;
    in.Bucket = kBucket;
    in.Key = "object";
    auto out = TheWorld().client->GetObject(&in);
    // Both steps belong in the timed body: GetObject yields the output, and DownloadFileToPath
    // consumes it into the file.
    if (!out || !ws::DownloadFileToPath(path, *out)) std::abort();
  });
}

void BM_DownloadFile(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const std::string path = (TheWorld().dir / "download.bin").string();
  Measure(state, "download_file/" + std::to_string(tasks), [&] {
    sx::DownloadFileInput in;
    in.Bucket = kBucket;
    in.Key = "object";
    in.DownloadFile = path;
    // Only the task count is set; unlike the upload, the part size is left at the input's default.
    in.TaskNum = tasks;
    auto out = TheWorld().client->DownloadFile(&in);
    if (!out) {
      std::fprintf(stderr, "DownloadFile: %s\n", out.error().c_str());
      std::abort();
    }
  });
}

// The fixed count stops Google Benchmark from choosing its own, so each row moves 3 * 256 MiB
// whatever its speed.
BENCHMARK(BM_PutFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFile)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetObjectToFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadFile)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = Rates();
  for (int tasks : {1, 4, 8}) {
    const std::string t = std::to_string(tasks);
    // Both keys are checked first because operator[] would insert a missing one as 0 and the ratio
    // would divide by it. A filtered run therefore prints only the pairs it measured.
    if (r.count("upload_file/" + t) && r.count("put_file")) {
      std::printf("ratio UploadFile/PutFile     TaskNum %d: %.2f (%.0f vs %.0f MB/s)\n", tasks,
                  r["upload_file/" + t] / r["put_file"], r["upload_file/" + t], r["put_file"]);
    }
    if (r.count("download_file/" + t) && r.count("get_object")) {
      std::printf("ratio DownloadFile/GetObject TaskNum %d: %.2f (%.0f vs %.0f MB/s)\n", tasks,
                  r["download_file/" + t] / r["get_object"], r["download_file/" + t],
                  r["get_object"]);
    }
  }
  std::fflush(stdout);
  std::error_code ec;
  // Has to be done here: the world is never destroyed, and _Exit below runs no destructors.
  fs::remove_all(TheWorld().dir, ec);
  TheWorld().server->Stop();
  std::_Exit(0);
}
