/*
 * Builds runtime addresses, random hexadecimal IDs and directories for the worker. The environment
 * lookup and the random source are parameters, so callers can replace both.
 */
#include "pkg/worker/utils/utils.h"

#include <openssl/rand.h>

#include <vector>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/ziputil/extract.h"

namespace taskweave::worker::utils {
namespace gofmt = common::gofmt;

std::string GetRuntimeAddress(std::int32_t port, const common::utils::EnvLookup& getenv) {
  std::string ip = getenv("POD_IP");
  if (ip.empty()) ip = "127.0.0.1";
  return gofmt::Sprintf("%s:%d", ip, port);
}

std::size_t SecureRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // RAND_bytes returns 1 only on success; any other result is reported as zero bytes, which
  // GenRandID turns into an error.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return 0;
  return out.size();
}

Result<std::string> GenRandID(int n, const RandomSource& random) {
  if (n < 1) return std::string();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
  std::size_t got = random(buf);
  if (got != buf.size()) {
    return Fail(gofmt::Sprintf("generate random ID length %d, expect %d", got, n));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(buf.size() * 2);
  for (auto b : buf) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  // Each byte gave two digits, so n = 3 makes six digits and keeps the first three.
  hex.resize(static_cast<std::size_t>(n));
  return hex;
}

Status MkdirAll0755(const std::string& path) { return common::ziputil::MkdirAll(path, 0755); }

}  // namespace taskweave::worker::utils
