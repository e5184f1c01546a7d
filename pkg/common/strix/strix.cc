/*
 * Turns a flat settings record into a configured object storage client and drains download bodies
 * into a file or a string. A secure client gets its own transport built on a cached TLS
 * configuration, while a plain one has its host resolved to an address first. The two caches of a
 * wrapper, TLS configurations and key copies, each have their own mutex, so building a
 * configuration does not hold up a key wipe. Both body readers take the body out of the output
 * they are given, so an output can be consumed once.
 */
#include "pkg/common/strix/strix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/common/logger/log.h"
#include "strix/object.h"

namespace taskweave::common::strix {
namespace sx = ::taskweave::strix;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 32768;

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// mkdir -p with mode 0700 for each directory it makes.
bool MakeDirs(const std::string& dir) {
  // An existing path ends the recursion at once, so an ancestor that is already there keeps its
  // mode. The parent != dir test stops at the root, whose parent is itself.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir && !MakeDirs(parent)) return false;
  // EEXIST means something else made the entry after the first stat; the second stat then accepts
  // it only if it is a directory.
  if (::mkdir(dir.c_str(), S_IRWXU) == 0 || errno == EEXIST) {
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::pair<std::string, std::string> getEndpoint(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (HasPrefix(rest, "http://")) rest.remove_prefix(7);
  if (HasPrefix(rest, "https://")) {
    rest.remove_prefix(8);
    return {std::string(rest), "https://"};
  }
  return {std::string(rest), "http://"};
}

Result<tls::TLSConfig> Wrapper::getTLSConfig(const std::string& caFile, bool trustedCA) {
  // Held through the build, so two tasks asking for the same key cannot both read the CA file.
  std::lock_guard lock(tlsMu_);
  // With trustedCA the file name plays no part, so it is blanked and all such calls share one
  // entry.
  const auto key = std::make_pair(trustedCA ? std::string() : caFile, trustedCA);
  auto it = tlsConfigs_.find(key);
  if (it != tlsConfigs_.end()) return it->second;
  // The lambda gathers every early return, errors included, into one value that is then stored and
  // returned.
  Result<tls::TLSConfig> built = [&]() -> Result<tls::TLSConfig> {
    if (trustedCA) return tls::NewTLSConfig();
    tls::TLSConfig cfg = tls::NewTLSConfig({tls::WithRootCAs({caFile})});
    if (cfg.RootCAsError) return Fail(*cfg.RootCAsError);
    if (!cfg.RootCAs) return Fail("no certificate in CA file " + caFile);
    return cfg;
  }();
  tlsConfigs_.emplace(key, built);
  return built;
}

Result<sx::StrixClient> Wrapper::NewStrixClient(const Option& option) {
  auto [host, scheme] = getEndpoint(option.Endpoint);
  const int timeout = option.Timeout < 1 ? 60 : option.Timeout;
  std::shared_ptr<sx::RoundTripper> transport;
  if (option.Secure) {
    const std::string caFile = option.CaFile.empty() ? std::string(kDefaultCaFile) : option.CaFile;
    auto cfg = getTLSConfig(caFile, option.TrustedCA);
    if (!cfg) return Fail(std::move(cfg).error());
    sx::TransportOptions o;
    o.tls = *cfg;
    // Secure connections are bounded like plain ones.
    o.connectTimeout = std::chrono::seconds(timeout);
    o.socketTimeout = std::chrono::seconds(timeout);
    auto t = sx::Transport::Create(std::move(o));
    if (!t) return Fail(std::move(t).error());
    transport = std::move(*t);
    scheme = "https://";
  } else {
    // Only plain clients swap the name for an address; a secure one keeps the name in its
    // endpoint.
    auto resolved = utils::Domain2IP(host, resolve_);
    if (!resolved) return Fail(std::move(resolved).error());
    host = std::move(*resolved);
  }
  auto client =
      sx::New(option.AccessKey, option.SecretKey, scheme + host,
              {sx::WithSslVerifyAndPemCerts(option.Secure, ""), sx::WithHttpTransport(transport),
               sx::WithMaxRetryCount(option.MaxRetryCount), sx::WithConnectTimeout(timeout),
               sx::WithSocketTimeout(timeout), sx::WithPathStyle(true)});
  if (!client) return Fail(std::move(client).error());
  {
    // Reached only once the client exists, so a failed call leaves the earlier copies in place.
    // The old bytes are zeroed before assign, which could otherwise leave the tail of a longer key
    // in the buffer or free it unwiped.
    std::lock_guard lock(keysMu_);
    utils::ClearByteMemory(secretKeyCopy_);
    utils::ClearByteMemory(accessKeyCopy_);
    secretKeyCopy_.assign(option.SecretKey);
    accessKeyCopy_.assign(option.AccessKey);
  }
  return client;
}

void Wrapper::ClearSecretKeyMemory() {
  std::lock_guard lock(keysMu_);
  utils::ClearByteMemory(secretKeyCopy_);
  utils::ClearByteMemory(accessKeyCopy_);
}

std::pair<std::string, std::string> Wrapper::KeptKeys() const {
  std::lock_guard lock(keysMu_);
  return {secretKeyCopy_, accessKeyCopy_};
}

Wrapper& DefaultWrapper() {
  // Never deleted, so calls made during static destruction still find a live wrapper.
  static Wrapper* w = new Wrapper();
  return *w;
}

Result<sx::StrixClient> NewStrixClient(const Option& option) {
  return DefaultWrapper().NewStrixClient(option);
}

void ClearSecretKeyMemory() { DefaultWrapper().ClearSecretKeyMemory(); }

Status DownloadFileToPath(const std::string& path, sx::GetObjectOutput& output) {
  std::unique_ptr<sx::ReadCloser> body = std::move(output.Body);
  struct Closer {
    std::unique_ptr<sx::ReadCloser>& b;
    ~Closer() {
      if (b) (void)b->Close();
    }
  } closer{body};
  const std::string baseDir = fs::path(path).parent_path().string();
  logger::GetLogger().Debugf("downloadPath: %s, baseDir: %s", path, baseDir);
  if (!baseDir.empty() && !MakeDirs(baseDir)) {
    logger::GetLogger().Errorf("make dir failed");
    return Fail("make dir failed");
  }
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fdCloser{fd};
  // The mode given to open applies only to a file it creates; this also narrows one that existed
  // before.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return Fail(PathError("chmod", path, errno));
  std::int64_t count = 0;
  if (body) {
    std::array<char, kCopyBuffer> buf;
    for (;;) {
      auto n = body->Read(buf);
      // A read error ends the loop just like the end of the body; the count check below tells a
      // cut download from a full one.
      if (!n || *n == 0) break;
      std::size_t off = 0;
      // write may take fewer bytes than asked, so the rest is offered again from off.
      while (off < *n) {
        const ssize_t w = ::write(fd, buf.data() + off, *n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(PathError("write", path, errno));
        }
        off += static_cast<std::size_t>(w);
      }
      count += static_cast<std::int64_t>(*n);
    }
  }
  if (count != output.ContentLength) {
    return Fail("download size does not match the origin size. download size: " +
                std::to_string(count) + ". origin size: " + std::to_string(output.ContentLength));
  }
  return Ok();
}

Result<std::string> GetOutputObjectBuffer(sx::GetObjectOutput& output) {
  std::unique_ptr<sx::ReadCloser> body = std::move(output.Body);
  if (!body) return std::string();
  // One buffer sized by the declared length: no regrowth for a well-described body.
  std::string data;
  std::size_t size = 0;
  std::size_t capacity = 64 * 1024;
  if (output.ContentLength > 0 && output.ContentLength < (std::int64_t{1} << 40)) {
    // The extra byte leaves room for the final Read that reports the end: a 10-byte body fills 10
    // of 11 bytes, and no doubling is needed.
    capacity = static_cast<std::size_t>(output.ContentLength) + 1;
  }
  data.resize(capacity);
  for (;;) {
    // Read must not get an empty span, since its 0 would look like the end of the body.
    if (size == data.size()) data.resize(data.size() * 2);
    auto n = body->Read(std::span<char>(data.data() + size, data.size() - size));
    if (!n) {
      (void)body->Close();
      return Fail("filed read buffer error: " + n.error().Text());
    }
    if (*n == 0) break;
    size += *n;
  }
  (void)body->Close();
  data.resize(size);
  return data;
}

}  // namespace taskweave::common::strix
