// Cost of a package intake, which runs on every upload: the copy into the temporary file with
// its SHA-256 and the checks of the central directory, for 10 MiB and 100 MiB archives (100
// entries each, stored), against OpenSSL's SHA-256 of the same bytes alone.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "test/support/repostore/repostore.h"

namespace {

namespace pkgstore = taskweave::function_repository::pkgstore;
namespace server = taskweave::function_repository::server;

// An archive of 100 stored entries totalling about mib MiB of random bytes, kept per size.
const std::string& Archive(int mib) {
  // No lock guards the map, because both benchmarks run on one thread. References handed out
  // earlier stay valid when another size is added, since std::map nodes do not move.
  static std::map<int, std::string> cache;
  auto it = cache.find(mib);
  if (it != cache.end()) return it->second;
  const std::string path = "/tmp/tw-pkgstore-bench-" + std::to_string(::getpid()) + ".zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) std::abort();
  std::mt19937_64 gen(42);
  // The division rounds down: for 10 MiB it gives 10485760 / 100 = 104857 bytes per entry, so the
  // payload ends 60 bytes short of 10 MiB.
  const std::size_t each = static_cast<std::size_t>(mib) * (1u << 20) / 100;
  // With a last argument of 0, zip_source_buffer borrows the bytes, and libzip reads them only in
  // zip_close. The strings must therefore stay alive and unmoved until then, which is why the
  // vector gets its full size up front.
  std::vector<std::string> contents(100);
  for (int i = 0; i < 100; ++i) {
    std::string& c = contents[i];
    c.resize(each);
    // Only whole 8-byte words are filled. An entry of 104857 bytes takes 13107 words, and its last
    // byte keeps the zero from resize.
    for (std::size_t k = 0; k + 8 <= c.size(); k += 8) {
      const std::uint64_t v = gen();
      std::memcpy(c.data() + k, &v, 8);
    }
    zip_source_t* src = zip_source_buffer(z, c.data(), c.size(), 0);
    const zip_int64_t idx = zip_file_add(z, ("dir/file" + std::to_string(i)).c_str(), src, 0);
    if (idx < 0) std::abort();
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) std::abort();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  ::unlink(path.c_str());
  return cache[mib] = ss.str();
}

void BM_PackageIntake(benchmark::State& state) {
  // The archive is built before the timed loop, so generating it is not measured. Close on the
  // package, by contrast, is inside the loop and counts towards the intake.
  const std::string& data = Archive(static_cast<int>(state.range(0)));
  auto builder = pkgstore::NewZipPackageBuilder(
      {"/tmp", 200 << 20, 200 << 20, 1000, 10, std::chrono::seconds(60)});
  taskweave::test::support::repostore::FixedContext ctx(server::TenantInfo{"b", "t", ""});
  for (auto _ : state) {
    pkgstore::BytesStream s(data);
    auto pkg = builder->NewPackage(ctx, "bench", s, static_cast<std::int64_t>(data.size()));
    if (!pkg) {
      state.SkipWithError(pkg.error().Text().c_str());
      return;
    }
    (void)(*pkg)->Close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_PackageIntake)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256Alone(benchmark::State& state) {
  const std::string& data = Archive(static_cast<int>(state.range(0)));
  unsigned char d[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    benchmark::DoNotOptimize(d);
  }
  // The same archive size is used as in the intake benchmark, so the two byte rates can be
  // compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Alone)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
