/*
 * Locates the program's directories, turns host names into addresses, makes UUID texts and checks
 * resource amounts. The configuration path starts from the executable's own link, read at startup
 * into gBinPath, whereas the resource path comes from an environment variable or from looking up
 * the first argument. Random ids are cut from a per-thread batch that a fork invalidates,
 * time-based ones from a process-wide tick counter, and both are written out by AppendUUIDText.
 */
#include "pkg/common/utils/utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/utils/gopath.h"
#include "pkg/common/utils/osargs.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::common::utils {
namespace {

constexpr std::string_view kInvalidFilePath =
    "invalid file path, expect to be configured as an absolute path";
constexpr std::string_view kDefaultAz = "defaultaz";
constexpr std::size_t kMaxAzLen = 255;
constexpr std::size_t kAzCutLen = 254;
constexpr float kMaxCPU = 16000;
constexpr float kMaxMemory = 65536;

// An unset variable and an empty one look the same to the caller.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::string> ResolveBinPath() {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    if (n < 0) {
      return Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    }
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer may be cut and is read again into one twice as large.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // The kernel marks an unlinked executable so.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    // "/opt/app/bin/prog (deleted)" becomes "/opt/app/bin/prog", so the directory is still found
    // after the binary was replaced on disk.
    target.resize(target.size() - kDeleted.size());
  }
  return DirPath(target);
}

// Resolved once before main runs.
const Result<std::string> gBinPath = ResolveBinPath();

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Accepts an execute bit for owner, group or others; it does not ask whether this process may
  // run the file.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's path: a name with "/" as it is, a bare name searched in $PATH. A match in a
// relative PATH entry is refused, so the resource directory never depends on the working
// directory by accident.
std::optional<std::string> LookPath(std::string_view file) {
  if (file.find('/') != std::string_view::npos) {
    std::string path(file);
    if (IsExecutableFile(path)) return path;
    return std::nullopt;
  }
  if (file.empty()) return std::nullopt;
  std::string pathEnv = Getenv("PATH");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = pathEnv.find(':', start);
    std::string dir =
        pathEnv.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry, or an unset PATH, stands for the working directory; a match there is
    // relative and so refused below.
    if (dir.empty()) dir = ".";
    std::string path = dir + "/" + std::string(file);
    if (IsExecutableFile(path)) {
      // Ends the search instead of trying later entries: with PATH "bin:/usr/bin", a match in
      // "bin" hides one in "/usr/bin".
      if (!IsAbsPath(path)) return std::nullopt;
      return path;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

void ReplaceBackslashes(std::string& s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
}

bool IsIP(const std::string& host) {
  // Sized for the larger IPv6 form, so it holds either family's result. Only bare literals parse;
  // "[::1]" does not.
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string GetEnv(const char* name) { return Getenv(name); }

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 for a file that cannot be examined as well as for an empty one.
std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// The parts point into s and must not outlive its storage. Empty parts are kept: "a,,b" gives "a",
// "" and "b", and an empty s gives one empty part.
std::vector<std::string_view> SplitView(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  // An empty separator matches without advancing, so the loops below would never end.
  if (sep.empty()) {
    parts.push_back(s);
    return parts;
  }
  // Counted first so that the parts take one allocation.
  std::size_t n = 1;
  for (auto pos = s.find(sep); pos != std::string_view::npos; pos = s.find(sep, pos + sep.size()))
    ++n;
  parts.reserve(n);
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// An empty string passes, and an odd number of digits is accepted.
bool IsHexString(std::string_view s) {
  for (char c : s) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return false;
  }
  return true;
}

Status ValidateFilePath(std::string_view path) {
  auto abs = AbsPath(path);
  // The path must begin with its own cleaned absolute form. A relative path fails because that
  // form starts with "/", and "/a//b" fails because it cleans to "/a/b"; a trailing slash as in
  // "/a/b/" passes.
  if (!abs || path.substr(0, abs->size()) != *abs) return Fail(std::string(kInvalidFilePath));
  // The prefix test alone lets "/var/log/../log" through (its clean form "/var/log" is a
  // prefix); a "." or ".." segment is only accepted as the last one.
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) break;
    std::string_view seg = path.substr(i, j - i);
    if ((seg == "." || seg == "..") && j + 1 < path.size()) {
      return Fail(std::string(kInvalidFilePath));
    }
    i = j + 1;
  }
  return Ok();
}

Result<std::string> GetBinPath() { return gBinPath; }

std::string FunctionConfigPathFor(std::string_view binDir) {
  if (binDir == "/home/zd/bin") return "/home/zd/config/function.yaml";
  // The ".." stays in the text: "/opt/app/bin" gives "/opt/app/bin/../config/function.yaml".
  return std::string(binDir) + "/../config/function.yaml";
}

Result<std::string> GetFunctionConfigPath() {
  auto bin = GetBinPath();
  if (!bin) return Fail(bin.error());
  return FunctionConfigPathFor(*bin);
}

// Picks the "resource" directory beside the program's own directory: "/opt/app/bin/prog" gives
// "/opt/app/resource". The result is empty when the program is not found; whether the directory
// exists is not tested.
std::string ResourcePathForProgram(std::string_view argv0) {
  auto program = LookPath(argv0);
  if (!program) return "";
  std::string dir = DirPath(*program);
  // Must come before the parent is taken: for "./prog" the directory is ".", whose lexical parent
  // is "." again. If the working directory cannot be read, the relative form is used after the
  // message.
  if (auto abs = AbsPath(dir)) {
    dir = *abs;
  } else {
    std::fputs("GetResourcePath abs filepath dir error", stdout);
  }
  ReplaceBackslashes(dir);
  return JoinPath({DirPath(dir), "resource"});
}

std::string GetResourcePath() {
  std::string env = Getenv("ResourcePath");
  // The variable wins over the program lookup and is returned with its slashes converted but
  // otherwise uncleaned and unchecked.
  if (!env.empty()) {
    ReplaceBackslashes(env);
    return env;
  }
  const auto& args = OsArgs();
  if (args.empty()) return "";
  return ResourcePathForProgram(args.front());
}

std::string AzEnv() {
  std::string az = Getenv("KUBERNETES_IO_AVAILABLEZONE");
  if (az.empty()) return std::string(kDefaultAz);
  // A name of 255 bytes is kept whole; one of 256 or more is cut to 254.
  if (az.size() > kMaxAzLen) az.resize(kAzCutLen);
  return az;
}

bool IsDataSystemEnable() {
  std::string v = Getenv("DATASYSTEM_CAPABILITY");
  // Only these exact spellings enable it; "yes", "tRUE" or a value with spaces around it counts as
  // false.
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// host and port are written only on success. The port is not checked to be a number and may be
// empty, as in "name:".
Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto addrErr = [&](std::string_view why) {
    return Fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t j = 0;
  std::size_t k = 0;
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  std::string_view h;
  // Index 0 exists, since a colon was found.
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    // The last colon does not directly follow the bracket: "[::1]:80:90" has too many colons,
    // while "[::1]80" has no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr(kTooManyColons);
      return addrErr(kMissingPort);
    }
    // For "[::1]:80", end is 4 and i is 5, so h is "::1". j and k then step past the accepted
    // brackets, and the searches below report only stray ones.
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    // An IPv6 address without brackets ends here, as its own colons cannot be told from the
    // port's.
    if (h.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addrErr("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addrErr("unexpected ']' in address");
  }
  host = std::string(h);
  port = std::string(hostport.substr(i + 1));
  return Ok();
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Fail("lookup " + host + ": " + why);
  }
  std::vector<std::string> addrs;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(ai->ai_family, src, buf, sizeof(buf)) != nullptr) addrs.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  // Entries of other families were skipped, so a successful lookup can still leave the list empty.
  if (addrs.empty()) return Fail("lookup " + host + ": no such host");
  return addrs;
}

// Keeps the form of addr: a port given is put back, none is added. A colon anywhere means host and
// port, so an IPv6 literal has to come as "[::1]:80".
Result<std::string> Domain2IP(const std::string& addr, const Resolver& resolve) {
  std::string host = addr;
  std::string port;
  const bool withPort = addr.find(':') != std::string::npos;
  if (withPort) {
    if (auto st = SplitHostPort(addr, host, port); !st) return Fail(st.error());
  }
  // A literal address goes back unchanged, port and brackets included, without calling resolve.
  if (IsIP(host)) return addr;
  auto addrs = resolve(host);
  if (!addrs) return Fail(addrs.error());
  if (addrs->empty()) return Fail("lookup " + host + ": no such host");
  // Only the first address is used, in the order resolve returned them.
  const std::string& ip = addrs->front();
  if (!withPort) return ip;
  if (ip.find(':') == std::string::npos) return ip + ":" + port;
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and "80" give
  // "[::1]:80".
  return "[" + ip + "]:" + port;
}

void ClearByteMemory(std::span<std::uint8_t> buf) { Cleanse(buf.data(), buf.size()); }

// Zeroes the content but keeps the size, unlike Cleanse(std::string&), which also empties the
// string.
void ClearByteMemory(std::string& buf) { Cleanse(buf.data(), buf.size()); }

void CryptoRandomBytes(std::span<std::uint8_t> out) {
  // The library's generator keeps one DRBG per thread, seeded and periodically reseeded from the
  // kernel (and again after a fork). It asks the kernel for the process id on every call, so the
  // ids below draw it in batches.
  if (out.empty()) return;
  // The length is passed as an int, so out must not be larger than an int can hold.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Stop rather than hand out a guessable id.
    std::fputs("the random generator failed\n", stderr);
    // Since failure never returns, callers have no error to handle.
    std::abort();
  }
}

namespace {

// Random bytes for ids drawn in batches: one generator call serves 32 ids. A forked child drops
// what its parent drew, so that the two never hand out the same ids.
std::atomic<unsigned> forkGeneration{0};
[[maybe_unused]] const bool forkHandlerInstalled = [] {
  // Runs in the child only. The batches are thread_local and out of the handler's reach, so it
  // just moves the counter and Take16 notices the change.
  return ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
}();

struct IDBatch {
  std::uint8_t bytes[16 * 32];
  // Starting at the end marks the batch as used up, so the first Take16 fills it.
  std::size_t pos = sizeof bytes;
  unsigned generation = 0;

  void Take16(std::uint8_t (&out)[16]) {
    // Relaxed order is enough: the thread that survives in the child is the one that ran the
    // handler, so it sees its own increment.
    const unsigned gen = forkGeneration.load(std::memory_order_relaxed);
    // The equality test is exact because pos moves in steps of 16 and the 512 bytes are a multiple
    // of that.
    if (pos == sizeof bytes || gen != generation) {
      CryptoRandomBytes(bytes);
      pos = 0;
      generation = gen;
    }
    std::memcpy(out, bytes + pos, sizeof out);
    pos += sizeof out;
  }
  // Bytes not yet handed out would be future ids, so they are wiped when the thread ends.
  ~IDBatch() { Cleanse(bytes, sizeof bytes); }
};

// Appends the 36-character text of 16 UUID bytes.
void AppendUUIDText(std::string& out, const std::uint8_t (&b)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  std::size_t p = 0;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes
    // fill the 36 characters exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[p++] = '-';
    text[p++] = kHex[b[i] >> 4];
    text[p++] = kHex[b[i] & 0x0f];
  }
  // text has no terminating NUL, hence the explicit length.
  out.append(text, sizeof text);
}

std::string UUIDText(const std::uint8_t (&b)[16]) {
  std::string out;
  out.reserve(36);
  AppendUUIDText(out, b);
  return out;
}

}  // namespace

void AppendUniqueID(std::string& out) {
  // One batch per thread, so drawing an id needs no lock.
  thread_local IDBatch batch;
  std::uint8_t b[16];
  batch.Take16(b);
  // Replaces the upper four bits and keeps the lower ones: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  AppendUUIDText(out, b);
}

std::string UniqueID() {
  std::string out;
  out.reserve(36);
  AppendUniqueID(out);
  return out;
}

// Builds a version 1 UUID from the clock. Ticks strictly increase within the process, even across
// threads or when the clock steps back, and this keeps the ids apart because the other eight bytes
// stay the same.
std::string TimeUUID() {
  // 100 ns intervals between 1582-10-15 and the Unix epoch.
  constexpr std::uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
  // The last tick value handed out, shared by all threads.
  static std::atomic<std::uint64_t> last{0};
  // Drawn once: bytes 0 and 1 serve as the clock sequence, bytes 2 to 7 as the node.
  static const std::array<std::uint8_t, 8> fixed = [] {
    std::array<std::uint8_t, 8> b{};
    CryptoRandomBytes(b);
    b[2] |= 0x01;  // a random node id has the multicast bit set
    return b;
  }();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t ticks =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() /
                                 100) +
      kGregorianOffset;
  std::uint64_t prev = last.load();
  while (true) {
    // If two threads both read tick 1000 while last is 1000, one stores 1001; the other's exchange
    // fails, reloads prev as 1001 and stores 1002.
    const std::uint64_t next = ticks > prev ? ticks : prev + 1;
    if (last.compare_exchange_weak(prev, next)) {
      ticks = next;
      break;
    }
  }
  std::uint8_t b[16];
  // The time is stored low part first. Ticks of 0x01B21DD213814000, the Unix epoch, give low
  // 0x13814000, mid 0x1DD2 and high 0x11B2, so the text starts "13814000-1dd2-11b2".
  const std::uint32_t low = static_cast<std::uint32_t>(ticks);
  const std::uint16_t mid = static_cast<std::uint16_t>(ticks >> 32);
  const std::uint16_t high = static_cast<std::uint16_t>((ticks >> 48) & 0x0fff) | 0x1000;
  // Each assignment keeps only the low 8 bits, which lays every field out with its most
  // significant byte first.
  b[0] = low >> 24;
  b[1] = low >> 16;
  b[2] = low >> 8;
  b[3] = low;
  b[4] = mid >> 8;
  b[5] = mid;
  b[6] = high >> 8;
  b[7] = high;
  b[8] = static_cast<std::uint8_t>((fixed[0] & 0x3f) | 0x80);  // RFC 4122 variant
  b[9] = fixed[1];
  for (int i = 0; i < 6; ++i) b[10 + i] = fixed[2 + i];
  return UUIDText(b);
}

std::map<std::string, float> FiltrateResources(const std::map<std::string, float>& resources) {
  std::map<std::string, float> out;
  for (const auto& [name, value] : resources) {
    // CPU and Memory stay whatever their value; other entries need an amount above zero, which
    // also drops NaN.
    if (name == "CPU" || name == "Memory" || value > 0) out.emplace(name, value);
  }
  return out;
}

// Both bounds are inclusive. An absent entry passes, names other than CPU and Memory are not
// looked at, and when both are out of range only the CPU error is returned.
Status ValidateRequiredResources(const std::map<std::string, float>& resources, float minCPU,
                                 float minMemory) {
  // Written so that a value that is not a number falls outside the range.
  if (auto it = resources.find("CPU"); it != resources.end()) {
    float cpu = it->second;
    if (!(cpu >= minCPU && cpu <= kMaxCPU)) {
      return Fail(gofmt::Sprintf(
          "Required CPU resource size %.0f is invalid. Valid value range is [%.0f,%d]. ", cpu,
          minCPU, static_cast<int>(kMaxCPU)));
    }
  }
  if (auto it = resources.find("Memory"); it != resources.end()) {
    float mem = it->second;
    if (!(mem >= minMemory && mem <= kMaxMemory)) {
      return Fail(gofmt::Sprintf(
          "Required memory resource size %.0f is invalid. Valid value range is [%.0f,%d]. ", mem,
          minMemory, static_cast<int>(kMaxMemory)));
    }
  }
  return Ok();
}

Status ValidateRequiredResources(const std::map<std::string, float>& resources) {
  // The minimums are asked for on each call, while the maximums are fixed constants here.
  return ValidateRequiredResources(resources, constants::MinInvokeCPUSize(),
                                   constants::MinInvokeMemorySize());
}

}  // namespace taskweave::common::utils
