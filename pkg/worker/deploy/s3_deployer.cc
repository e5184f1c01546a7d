/*
 * Downloads function code and layers from object storage, verifies them and unpacks them below
 * <depDir>/layer. Deploy hands the function and then each layer to DeployCode, which lets one
 * caller per code key do the work while others wait for its result. That caller tries DeployOnce
 * up to three times, with a pause and a new client after each failure. DeployOnce downloads,
 * compares the SHA-256, checks the disk limit and extracts, in that order. Clear forgets a key and
 * renames its directory, and a background thread deletes the renamed tree.
 */
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/strix/strix.h"
#include "pkg/common/utils/gopath.h"
#include "pkg/common/ziputil/entry.h"
#include "pkg/common/ziputil/extract.h"
#include "pkg/worker/config/layers.h"
#include "pkg/worker/config/loader.h"
#include "pkg/worker/deploy/deploy.h"
#include "pkg/worker/deploy/internal.h"
#include "pkg/worker/errors.h"
#include "pkg/worker/utils/utils.h"
#include "strix/client.h"
#include "strix/object.h"

namespace taskweave::worker::deploy {

// Checks the entries of an open archive against the limits and writes them below dest.
Status CheckAndUnzip(zip_t* z, const std::string& dest, const config::CodePackage& limits);

namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;
namespace fs = std::filesystem;
namespace sx = ::taskweave::strix;
using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr std::int64_t kMiB = 1048576;

// Takes the text after the last slash: "app/main.py" gives "main.py", a name without a slash comes
// back whole, and one ending in a slash gives an empty string.
std::string LastPart(const std::string& s) {
  auto pos = s.rfind('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

// Writes the high four bits of a byte before the low four, so 0xaf becomes "af" and a 32-byte
// digest becomes 64 characters.
std::string Hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0xf]);
  }
  return out;
}

// Lower-case hexadecimal SHA-256 of a buffer.
Result<std::string> Sha256Buffer(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    return Fail("sha256 of buffer failed");
  }
  return Hex(md, n);
}

// Lower-case hexadecimal SHA-256 of a file, streamed.
Result<std::string> Sha256File(const std::string& path) {
  // The "e" flag closes the descriptor on exec, so a process started meanwhile does not inherit
  // it.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return Fail(gofmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    std::fclose(f);
    return Fail("sha256 init failed");
  }
  std::vector<char> buf(64 * 1024);
  while (true) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      std::fclose(f);
      return Fail("sha256 update failed");
    }
    // A short read means end of file or an error, and ferror tells them apart. A file of exactly
    // 64 KiB needs a second read, which returns 0 bytes and ends the loop.
    if (n < buf.size()) {
      if (std::ferror(f)) {
        std::fclose(f);
        return Fail(gofmt::Sprintf("read %s failed", path));
      }
      break;
    }
  }
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return Fail("sha256 final failed");
  return Hex(md, n);
}

// Compares text exactly, so expect has to be lower-case hexadecimal as Hex produces it. The two
// checksums of a mismatch go to the log, while the caller gets just the coded internal error.
// bufferHash selects that same error when hashing a buffer fails; a file's hashing error is passed
// on with its own text.
Status CompareChecksum(const Result<std::string>& actual, const std::string& expect,
                       bool bufferHash) {
  if (!actual) {
    if (bufferHash) return Fail(kWorkerInternalError, "worker internal error");
    return Fail(actual.error());
  }
  if (*actual != expect) {
    logger::GetLogger().Errorf("expect checksum: %s, actual checksum: %s", expect, *actual);
    return Fail(kWorkerInternalError, "worker internal error");
  }
  return Ok();
}

// The state of one code key being deployed or deployed.
struct DeployedStatus {
  // Closed when the deploy ends, whether it succeeded or failed; callers with the same key wait on
  // it.
  common::concurrency::StopSignal signal;
  // Archive length in bytes once deployed. It is 0 while the deploy runs, after a failure and also
  // for a deployed object that is no archive, so 0 alone does not mean "not deployed".
  std::atomic<std::int64_t> size{0};
  std::optional<Error> deployedErr;  // written before signal closes
};

struct ArchiveHandle {
  zip_t* z = nullptr;
  ~ArchiveHandle() {
    // Archives are opened read-only here, so the handle is dropped without writing anything back.
    if (z) zip_discard(z);
  }
};

// Shared by concurrent deploys. objsMu_ guards the key table, clientMu_ the client pointer, and
// unzipLock_ serialises extraction. No two of them are held at once, so they need no locking
// order; keep it that way or define one.
class S3Deployer final : public Deployer {
 public:
  S3Deployer(S3DeployerOptions options, std::shared_ptr<sx::StrixClient> client)
      : options_(std::move(options)), client_(std::move(client)), cleanQueue_(1024) {
    // The thread works on its own copy of the queue handle, which has to refer to the same queue
    // that Clear pushes to. Deleting a large tree can take long, so it is done here and not in the
    // caller of Clear. A failed deletion is logged and not repeated.
    cleaner_ = std::jthread([q = cleanQueue_] {
      while (auto job = q.Pop()) {
        std::error_code ec;
        fs::remove_all(job->second, ec);
        if (ec) {
          logger::GetLogger().Warnf("failed to delete function code of %s: %s", job->first,
                                    ec.message());
        }
      }
    });
  }
  ~S3Deployer() override {
    // The cleaner's loop ends when Pop returns nothing, so the queue must be closed before the
    // join or the join could wait forever.
    cleanQueue_.Close();
    if (cleaner_.joinable()) cleaner_.join();
  }

  Result<DurationInfo> Deploy(config::Configuration& conf) override;
  void Clear(const std::string& path, const std::string& codeKey) override;

 private:
  // Returns a shared pointer taken under the lock, so a download in progress keeps its client
  // alive when ReconnectS3 swaps in another.
  std::shared_ptr<sx::StrixClient> Client() const {
    std::lock_guard lock(clientMu_);
    return client_;
  }
  void Pause(std::chrono::milliseconds d) const {
    if (options_.pause) {
      options_.pause(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  // Tests for a non-empty value, so "0" and "false" also switch the mode on.
  bool MultiRtEnv() const { return !options_.getenv("MULTI_RUNTIME_MODE").empty(); }

  Status DeployCode(const std::string& key, const std::string& bucket, const std::string& object,
                    const std::string& dest, const std::string& checksum,
                    const config::CodePackage& limits);
  Result<std::int64_t> DeployOnce(const std::string& bucket, const std::string& object,
                                  const std::string& dest, const std::string& checksum,
                                  const config::CodePackage& limits);
  Status DeployUnzippedObject(const sx::StrixClient& c, const std::string& bucket,
                              const std::string& object, const std::string& dest,
                              const std::string& checksum);
  Status CheckStorageLimit(std::int64_t archiveBytes) const;
  Status Unzip(const std::string& archivePath, const std::string* buffer, const std::string& dest,
               const config::CodePackage& limits);
  Status DeployLayers(const std::string& layerInfo, const std::string& layerDir, bool multiRt,
                      const config::CodePackage& limits);
  void ReconnectS3();

  S3DeployerOptions options_;
  mutable std::mutex clientMu_;
  std::shared_ptr<sx::StrixClient> client_;
  std::mutex objsMu_;
  // An entry is added when a deploy starts and stays after success, so later deploys of the key
  // return at once. A failure or Clear removes it, and the next deploy then starts over.
  std::unordered_map<std::string, std::shared_ptr<DeployedStatus>> objs_;
  std::mutex unzipLock_;
  // Sum of the archive lengths of deployed keys, not of their extracted sizes; CheckStorageLimit
  // adds it to the log directory's size.
  std::atomic<std::int64_t> codeSize_{0};
  common::concurrency::BlockingQueue<std::pair<std::string, std::string>> cleanQueue_;
  std::jthread cleaner_;
};

// Deploys the function first and the layers after it, stopping at the first error. RuntimePkgDir
// is set once the function code is in place, so it is set even when a layer fails afterwards.
Result<DurationInfo> S3Deployer::Deploy(config::Configuration& conf) {
  auto& log = logger::GetLogger();
  DurationInfo info;
  const auto funcStart = Clock::now();
  const std::string& depDir = conf.Deployment.DeployDir;
  if (auto s = CheckPath(depDir); !s) return Fail(s.error());
  const std::string cleanDep = common::utils::CleanPath(depDir);
  const std::string& bucket = conf.Deployment.BucketID;
  const std::string& object = conf.Deployment.ObjectID;
  std::string funcDir = cleanDep + "/layer/func";
  // With several runtimes every object gets its own directory: depDir "/opt/code/", bucket "b1"
  // and object "app/f.zip" give "/opt/code/layer/func/b1/app/f.zip", which is a directory. The ids
  // become path segments, so they are checked before they are appended. With an empty id the
  // shared func directory is kept here, and DeployCode rejects the id later.
  if (conf.MultiRtMode && !bucket.empty() && !object.empty()) {
    if (!ValidCodeID(bucket) || !ValidCodeID(object)) {
      return Fail(gofmt::Sprintf("deploy function error: invalid code id %s/%s", bucket, object));
    }
    funcDir += "/" + bucket + "/" + object;
    if (conf.Runtime.Language.find("java") == std::string::npos) {
      // Keeps the file name of the configured entry and moves it into the new directory:
      // "handler/main.py" becomes funcDir + "/main.py".
      conf.Runtime.EntryFile = funcDir + "/" + LastPart(conf.Runtime.EntryFile);
    }
  }
  if (auto s = utils::MkdirAll0755(funcDir); !s) {
    log.Errorf("failed to create function deploy path %s: %s", funcDir, s.error().Text());
    return Fail("create function deploy path error");
  }
  const config::CodePackage& limits = conf.Deployment.CodePackage;
  // The "func/" prefix separates an object used as function code from the same object used as a
  // layer. In the per-object layout the key is also the path below <depDir>/layer, which is what
  // Clear expects.
  if (auto s = DeployCode("func/" + bucket + "/" + object, bucket, object, funcDir,
                          conf.Runtime.CodeSha256, limits);
      !s) {
    log.Errorf("failed to deploy function from S3: %s", s.error().Text());
    // The system's coded errors (six-digit codes) pass unchanged; a store's HTTP status does not.
    if (s.error().CodeOr(0) >= 100000) return Fail(s.error());
    return Fail(gofmt::Sprintf("deploy function error: %s", s.error().Text()));
  }
  conf.Runtime.RuntimePkgDir = funcDir;
  info.DeployFuncTime = Clock::now() - funcStart;
  log.Infof("deploy function to path [%s] successfully", funcDir);

  const auto layerStart = Clock::now();
  if (!conf.Deployment.LayerInfo.empty()) {
    if (auto s =
            DeployLayers(conf.Deployment.LayerInfo, cleanDep + "/layer", conf.MultiRtMode, limits);
        !s) {
      return Fail(gofmt::Sprintf("deploy layers error: %s", s.error().Text()));
    }
  }
  info.DeployLayerTime = Clock::now() - layerStart;
  log.Infof("deploy layers successfully");
  // Has to follow the layers, because a failed attempt there creates another client and with it
  // new key copies.
  if (!conf.MultiRtMode && options_.clearSecretKeyMemory) options_.clearSecretKeyMemory();
  return info;
}

Status S3Deployer::DeployLayers(const std::string& layerInfo, const std::string& layerDir,
                                bool multiRt, const config::CodePackage& limits) {
  auto& log = logger::GetLogger();
  auto layers = config::GetLayersConfig(layerInfo);
  if (!layers) {
    log.Errorf("failed to decode layer env: %s", layers.error().Text());
    return Fail(layers.error());
  }
  // Layers are handled in list order and the first failure ends the loop; layers deployed before
  // it stay on disk and in objs_.
  for (const auto& layer : *layers) {
    std::string dest = layerDir;
    Status s = Ok();
    if (!ValidCodeID(layer.BucketID) || !ValidCodeID(layer.ObjectID)) {
      s = Fail(gofmt::Sprintf("invalid code id %s/%s", layer.BucketID, layer.ObjectID));
    } else {
      // Without this suffix all layers share layerDir. As extraction skips existing targets, an
      // archive entry that two layers contain keeps the content of the earlier one.
      if (multiRt) dest += "/" + layer.BucketID + "/" + layer.ObjectID;
      s = utils::MkdirAll0755(dest);
      if (s) {
        s = DeployCode(layer.BucketID + "/" + layer.ObjectID, layer.BucketID, layer.ObjectID, dest,
                       layer.Sha256, limits);
      }
    }
    if (!s) {
      log.Errorf("failed to deploy layer from S3 BucketID=%s, ObjectID=%s: %s", layer.BucketID,
                 layer.ObjectID, s.error().Text());
      return s;
    }
  }
  return Ok();
}

Status S3Deployer::DeployCode(const std::string& key, const std::string& bucket,
                              const std::string& object, const std::string& dest,
                              const std::string& checksum, const config::CodePackage& limits) {
  auto& log = logger::GetLogger();
  auto fresh = std::make_shared<DeployedStatus>();
  std::shared_ptr<DeployedStatus> st;
  {
    std::lock_guard lock(objsMu_);
    // try_emplace decides who does the work: the caller whose fresh status was inserted deploys,
    // and any other gets the status already there.
    auto [it, inserted] = objs_.try_emplace(key, fresh);
    st = it->second;
  }
  if (st != fresh) {
    // A positive size proves a finished archive. A finished raw object has size 0 and takes the
    // path below, where its signal is already closed and no error is set.
    if (st->size.load() > 0) {
      log.Infof("codeKey has been deployed  %s", key);
      return Ok();
    }
    log.Infof("codeKey is deploying %s", key);
    // A time-out ends just this caller's wait; the deploy itself goes on and may still succeed.
    if (!st->signal.WaitFor(options_.sameKeyWait)) {
      return Fail(gofmt::Sprintf("deploy code of %s timeout", key));
    }
    if (st->deployedErr) return Fail(*st->deployedErr);
    return Ok();
  }
  // The order matters: the error is stored before the signal closes, because waiters read it
  // without a lock, and the entry is erased before that too, so a woken caller that retries does
  // not meet the failed status. The pointer comparison spares a newer entry, which can exist if
  // Clear removed this one meanwhile. Waiters hold their own shared pointer, so erasing does not
  // take the status from them.
  auto fail = [&](Error e) -> Status {
    st->deployedErr = e;
    {
      std::lock_guard lock(objsMu_);
      auto it = objs_.find(key);
      if (it != objs_.end() && it->second == st) objs_.erase(it);
    }
    st->signal.Stop();
    return Fail(std::move(e));
  };
  log.Infof("start to deploy code %s", key);
  if (!ValidCodeID(bucket) || !ValidCodeID(object)) {
    return fail(Error(gofmt::Sprintf("invalid code id %s/%s", bucket, object)));
  }
  if (checksum.empty()) {
    // Downloaded code never runs unchecked: without a checksum nothing is fetched.
    log.Errorf("checksum of %s is empty, refuse to deploy it", key);
    return fail(Error(gofmt::Sprintf("checksum of code %s is empty", key)));
  }
  Error last;
  // Every kind of failure is retried, a wrong checksum or an exceeded limit included. With the
  // default options three failures pause 3 x 10 s = 30 s in total, plus the attempts themselves,
  // while callers on the same key wait at most 60 s.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto bytes = DeployOnce(bucket, object, dest, checksum, limits);
    if (bytes) {
      st->size.store(*bytes);
      codeSize_.fetch_add(*bytes);
      st->signal.Stop();
      return Ok();
    }
    last = bytes.error();
    log.Warnf("failed to deploy code %s for %d times: %s", key, attempt, last.Text());
    Pause(options_.attemptPause);
    ReconnectS3();
  }
  return fail(last);
}

void S3Deployer::ReconnectS3() {
  if (!options_.newClient) return;
  // The client is created outside the lock so that other deploys can go on fetching the current
  // one. If creation fails, the old client stays in use.
  auto c = options_.newClient();
  if (!c) {
    logger::GetLogger().Errorf("failed to reconnect to S3: %s", c.error().Text());
    return;
  }
  std::lock_guard lock(clientMu_);
  client_ = std::move(*c);
}

Status S3Deployer::DeployUnzippedObject(const sx::StrixClient& c, const std::string& bucket,
                                        const std::string& object, const std::string& dest,
                                        const std::string& checksum) {
  auto& log = logger::GetLogger();
  sx::GetObjectInput in;
  in.Bucket = bucket;
  in.Key = object;
  auto out = c.GetObject(&in);
  if (!out) {
    log.Errorf("failed to get object: %s", out.error().Text());
    return Fail(out.error());
  }
  // Only the last segment of the object name is kept: "lib/tool.jar" is stored as dest +
  // "/tool.jar".
  const std::string path = dest + "/" + LastPart(object);
  if (auto s = common::strix::DownloadFileToPath(path, *out); !s) {
    log.Errorf("failed to download object %s: %s", object, s.error().Text());
    return s;
  }
  if (::chmod(path.c_str(), 0755) != 0) {
    return Fail(gofmt::Sprintf("chmod %s: %s", path, std::strerror(errno)));
  }
  // The object is hashed after it was written under its final name, so a mismatch has to delete
  // the file or unverified code would stay in the destination.
  if (auto s = CompareChecksum(Sha256File(path), checksum, false); !s) {
    ::unlink(path.c_str());
    return s;
  }
  return Ok();
}

// Makes one attempt and returns the archive length, or 0 for an object that is no archive. Such an
// object therefore adds nothing to codeSize_ and passes neither the package limits nor the disk
// check.
Result<std::int64_t> S3Deployer::DeployOnce(const std::string& bucket, const std::string& object,
                                            const std::string& dest, const std::string& checksum,
                                            const config::CodePackage& limits) {
  auto& log = logger::GetLogger();
  auto client = Client();
  if (!client) return Fail("object storage client is not ready");
  if (!IsArchiveName(object)) {
    if (auto s = DeployUnzippedObject(*client, bucket, object, dest, checksum); !s) {
      return Fail(s.error());
    }
    return std::int64_t{0};
  }
  sx::GetObjectMetadataInput meta;
  meta.Bucket = bucket;
  meta.Key = object;
  auto md = client->GetObjectMetadata(&meta);
  if (!md) return Fail(md.error());
  const std::int64_t length = md->ContentLength;
  // Checked on the metadata, before the object is requested. A maximum of 100 allows 100 x 1048576
  // = 104857600 bytes, and exactly that length still passes.
  if (length > static_cast<std::int64_t>(limits.ZipFileSizeMaxMB) * kMiB) {
    return Fail("zip file size is out of range");
  }
  sx::GetObjectInput in;
  in.Bucket = bucket;
  in.Key = object;
  auto out = client->GetObject(&in);
  if (!out) {
    log.Errorf("failed to get object: %s", out.error().Text());
    return Fail(out.error());
  }
  std::optional<std::string> buffer;
  std::string archivePath;
  // Small archives, 4194304 bytes included, stay in memory and leave archivePath empty;
  // removeDownload and Unzip tell the two cases apart by the path and the buffer.
  if (length <= kMemoryArchiveMax) {
    auto b = common::strix::GetOutputObjectBuffer(*out);
    if (!b) {
      log.Errorf("failed to read object buffer: %s", b.error().Text());
      return Fail(b.error());
    }
    buffer = std::move(*b);
  } else {
    // A flat, unique name in the destination: the download never shares a directory with what
    // the archive extracts.
    auto suffix = utils::GenRandID(8);
    if (!suffix) return Fail(suffix.error());
    archivePath = dest + "/.download-" + *suffix + ".zip";
    if (auto s = common::strix::DownloadFileToPath(archivePath, *out); !s) {
      log.Errorf("failed to download object %s: %s", object, s.error().Text());
      ::unlink(archivePath.c_str());
      return Fail(s.error());
    }
  }
  log.Infof("success to get function buffer from s3");
  auto removeDownload = [&] {
    if (!archivePath.empty()) ::unlink(archivePath.c_str());
  };
  // Must come before extraction, so that nothing from an archive with a wrong checksum is written
  // to the destination.
  Status hashed = buffer ? CompareChecksum(Sha256Buffer(*buffer), checksum, true)
                         : CompareChecksum(Sha256File(archivePath), checksum, false);
  if (!hashed) {
    removeDownload();
    return Fail(hashed.error());
  }
  // codeSize_ does not contain this archive yet, so its length is passed separately.
  if (auto s = CheckStorageLimit(length); !s) {
    removeDownload();
    return Fail(s.error());
  }
  Status unzipped = Ok();
  {
    // One extraction at a time across all keys. The lock also covers the marker's test and
    // creation in Unzip, so two deploys cannot both find it absent and extract together.
    std::lock_guard lock(unzipLock_);
    unzipped = Unzip(archivePath, buffer ? &*buffer : nullptr, dest, limits);
  }
  removeDownload();
  if (!unzipped) return Fail(unzipped.error());
  return length;
}

Status S3Deployer::CheckStorageLimit(std::int64_t archiveBytes) const {
  if (options_.diskStorageLimit == 0) return Ok();
  std::int64_t logBytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(options_.logDir, ec), end;
  // Every entry counts with its own size, directories included.
  while (!ec && it != end) {
    // lstat measures a symbolic link itself and not its target, so files outside the log directory
    // are not counted.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      logBytes += static_cast<std::int64_t>(st.st_size);
    }
    it.increment(ec);
  }
  // A missing log directory counts as 0 bytes without a warning. Any other error ends the walk,
  // and the bytes summed up to then are used.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger::GetLogger().Warnf("failed to get size of log file: %s", ec.message());
  }
  // With a limit of 512 MiB, 300 MiB of deployed archives and 200 MiB of logs, a 12 MiB archive
  // just fits and a 13 MiB one is refused.
  if (options_.diskStorageLimit < codeSize_.load() + logBytes + archiveBytes) {
    return Fail("there is not enough disk storage");
  }
  return Ok();
}

Status S3Deployer::Unzip(const std::string& archivePath, const std::string* buffer,
                         const std::string& dest, const config::CodePackage& limits) {
  auto& log = logger::GetLogger();
  const bool multi = MultiRtEnv();
  const std::string marker = dest + "/" + kExtractedMarker;
  // The marker means that an earlier extraction into dest ran to its end, so the archive just
  // downloaded is not unpacked again.
  if (multi && ::access(marker.c_str(), F_OK) == 0) {
    log.Infof("no need to unzip downloadFilePath %s", dest);
    return Ok();
  }
  ArchiveHandle h;
  zip_error_t zerr;
  zip_error_init(&zerr);
  if (buffer) {
    // libzip reads the caller's buffer in place, and the 0 tells it not to free the memory. The
    // buffer must outlive the handle, which is closed when Unzip returns.
    zip_source_t* src = zip_source_buffer_create(buffer->data(), buffer->size(), 0, &zerr);
    if (src != nullptr) {
      h.z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
      // An opened archive owns the source; after a failed open it still belongs to the caller and
      // must be freed here.
      if (h.z == nullptr) zip_source_free(src);
    }
    if (h.z == nullptr) {
      std::string msg = zip_error_strerror(&zerr);
      zip_error_fini(&zerr);
      log.Errorf("failed to transfer from zip file: %s", msg);
      return Fail(msg);
    }
  } else {
    int code = 0;
    h.z = zip_open(archivePath.c_str(), ZIP_RDONLY, &code);
    if (h.z == nullptr) {
      // zip_open reports a bare code, which needs an error object before it can be turned into
      // text.
      zip_error_init_with_code(&zerr, code);
      std::string msg = zip_error_strerror(&zerr);
      zip_error_fini(&zerr);
      log.Errorf("failed to open zip file: %s", msg);
      return Fail(msg);
    }
  }
  zip_error_fini(&zerr);
  if (auto s = CheckAndUnzip(h.z, dest, limits); !s) return s;
  if (multi) {
    // Written after a complete extraction, never before, so an interrupted one is repeated. "x"
    // refuses to overwrite an existing file. Failing to create the marker is no error: a later
    // extraction into dest then runs again and skips the files already there.
    std::FILE* f = std::fopen(marker.c_str(), "wxe");
    if (f != nullptr) std::fclose(f);
  }
  return Ok();
}

}  // namespace

// Validates and extracts entry by entry in a single pass, so an error at a later entry leaves the
// earlier ones on disk. Directory entries count towards FileCountsMax as well.
Status CheckAndUnzip(zip_t* z, const std::string& dest, const config::CodePackage& limits) {
  auto& log = logger::GetLogger();
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0 || count > static_cast<zip_int64_t>(limits.FileCountsMax)) {
    return Fail("too many file in package");
  }
  const std::int64_t maxBytes = static_cast<std::int64_t>(limits.UnzipFileSizeMaxMB) * kMiB;
  // One budget serves the whole archive and is not renewed per entry. It accompanies the
  // extraction, while declared sums the sizes stated in the archive's own records.
  common::ziputil::ByteBudget budget{maxBytes,
                                     static_cast<std::int64_t>(limits.UnzipFileSizeMaxMB)};
  std::int64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z, idx, ZIP_FL_ENC_RAW);
    // libzip can return null for a name, and a std::string must not be built from null.
    std::string name = raw ? raw : "";
    if (!common::ziputil::ValidEntry(z, idx, static_cast<std::int64_t>(limits.DirDepthMax))) {
      return Fail(gofmt::Sprintf("zip file targetFilePath [%s] is invalid", name));
    }
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(z, idx, 0, &zs) == 0 && (zs.valid & ZIP_STAT_SIZE)) {
      declared += static_cast<std::int64_t>(zs.size);
    }
    // Tested before the entry is extracted: with a limit of 10 MiB and entries of 6 and 5 MiB, the
    // first is written and the sum of 11 MiB stops the second.
    if (declared > maxBytes) {
      return Fail(gofmt::Sprintf("unzip file size is out of range %d", budget.limitMB));
    }
    std::string reason;
    auto r = common::ziputil::ExtractZipFile(z, idx, dest, budget, {0755, 0755}, &reason);
    if (!r) return Fail(r.error());
    // A skipped entry is logged and the loop goes on; it does not fail the package.
    if (*r == common::ziputil::ExtractResult::kSkipped) {
      log.Warnf("failed to unzip the file, error %s ", reason);
    }
  }
  return Ok();
}

// Shares CheckAndUnzip with the deploys but leaves out what belongs to S3Deployer: the checksum,
// the disk limit, the marker and the extraction lock.
Status ExtractArchiveFile(const std::string& archivePath, const std::string& dest,
                          const config::CodePackage& limits) {
  int code = 0;
  ArchiveHandle h;
  h.z = zip_open(archivePath.c_str(), ZIP_RDONLY, &code);
  if (h.z == nullptr) {
    zip_error_t zerr;
    zip_error_init_with_code(&zerr, code);
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Fail(msg);
  }
  return CheckAndUnzip(h.z, dest, limits);
}

namespace {

void S3Deployer::Clear(const std::string& path, const std::string& codeKey) {
  auto& log = logger::GetLogger();
  {
    std::lock_guard lock(objsMu_);
    auto it = objs_.find(codeKey);
    if (it != objs_.end()) {
      // Gives the archive's bytes back to the disk limit. This happens before the path is checked,
      // so the key is forgotten even if the directory is then refused or cannot be renamed.
      codeSize_.fetch_sub(it->second->size.load());
      objs_.erase(it);
    }
  }
  // Only <depDir>/layer/<code key> of a well-formed key is ever removed.
  bool keyOK = !codeKey.empty();
  for (auto part : common::utils::SplitView(codeKey, "/")) {
    if (part.empty() || part == ".." || part == ".") keyOK = false;
  }
  const std::string suffix = "/layer/" + codeKey;
  // The path must be clean and end in the key's suffix with something before it. For key
  // "func/b1/f.zip", "/opt/layer/func/b1/f.zip" passes, while "/layer/func/b1/f.zip" and a path
  // with a trailing slash are refused.
  if (!keyOK || codeKey.find('\0') != std::string::npos || common::utils::CleanPath(path) != path ||
      path.size() <= suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    log.Warnf("failed to Rename function code of %s: %s", codeKey, "path is not a code directory");
    return;
  }
  // The rename stays in the same parent directory and is quick, so the original path is free for a
  // new deploy while the cleaner still deletes the old tree.
  const std::string tmp = path + "tmp";
  if (std::rename(path.c_str(), tmp.c_str()) != 0) {
    log.Warnf("failed to Rename function code of %s: %s", codeKey, std::strerror(errno));
    return;
  }
  (void)cleanQueue_.Push({codeKey, tmp});
}

}  // namespace

// Has to match both the per-object layout built in Deploy and the suffix Clear tests; change the
// three together.
std::string CodeKeyDir(const std::string& depDir, const std::string& codeKey) {
  return common::utils::CleanPath(depDir) + "/layer/" + codeKey;
}

// A dot anywhere in the name counts, and the ending is case-sensitive: "fn" and "v1.2/fn.zip" are
// archives, "v1.2/fn" and "fn.ZIP" are not.
bool IsArchiveName(const std::string& object) {
  if (object.find('.') == std::string::npos) return true;
  return object.size() >= 4 && object.compare(object.size() - 4, 4, ".zip") == 0;
}

// Ids become path segments below the layer directory, so "." segments and a trailing slash are
// refused too. Dots inside a segment are allowed: "a..b" passes, "a/../b" does not.
bool ValidCodeID(const std::string& id) {
  if (id.empty() || id.front() == '/' || id.find('\0') != std::string::npos) return false;
  for (auto part : common::utils::SplitView(id, "/")) {
    if (part.empty() || part == ".." || part == ".") return false;
  }
  return true;
}

Result<std::shared_ptr<sx::StrixClient>> newS3Client(const config::Configuration& conf) {
  auto& log = logger::GetLogger();
  const auto& s3 = conf.Deployment.S3Config;
  const std::string key = common::crypto::GetWorkKey(common::crypto::kConfigWorkKey);
  auto ak = common::crypto::Decrypt(s3.AccessKey, key);
  if (!ak) {
    log.Errorf("failed to decrypt s3 access key: %s", ak.error().Text());
    return Fail(ak.error());
  }
  auto sk = common::crypto::Decrypt(s3.SecretKey, key);
  if (!sk) {
    log.Errorf("failed to decrypt s3 secret key: %s", sk.error().Text());
    return Fail(sk.error());
  }
  common::strix::Option o;
  o.Secure = s3.UseSSL;
  o.AccessKey = std::move(*ak);
  o.SecretKey = std::move(*sk);
  o.Endpoint = s3.Endpoint;
  o.CaFile = s3.CaFile;
  o.TrustedCA = s3.TrustedCA;
  o.MaxRetryCount = 3;
  o.Timeout = 60;
  auto c = common::strix::NewStrixClient(o);
  // Wipes the decrypted keys held in o before the result is tested, so a failed client creation
  // clears them as well.
  common::utils::ClearByteMemory(o.AccessKey);
  common::utils::ClearByteMemory(o.SecretKey);
  if (!c) return Fail(c.error());
  return std::make_shared<sx::StrixClient>(std::move(*c));
}

S3DeployerOptions DefaultS3DeployerOptions() {
  S3DeployerOptions o;
  o.newClient = []() -> Result<std::shared_ptr<sx::StrixClient>> {
    // Reads the process-wide configuration on every call instead of capturing it, so a reconnect
    // works with the settings valid at that moment.
    auto conf = config::GetWorkerConfig();
    if (!conf) {
      logger::GetLogger().Errorf("failed to get worker config: %s", conf.error().Text());
      return Fail(conf.error());
    }
    return newS3Client(**conf);
  };
  const std::string limit = common::utils::GetEnv("STORAGE_LIMIT");
  char* end = nullptr;
  // strtoll sets errno on failure but does not reset it on success, so an old value would look
  // like an error.
  errno = 0;
  long long mb = limit.empty() ? 0 : std::strtoll(limit.c_str(), &end, 10);
  // The whole text must be a number: "512" gives 512 x 1048576 = 536870912 bytes, while "512MB"
  // stops at "M" and means no limit. The upper bound keeps the multiplication below from
  // overflowing. A plain "0" disables the check without a warning.
  if (limit.empty() || errno != 0 || end == nullptr || *end != '\0' || mb < 0 ||
      mb > (INT64_MAX / kMiB)) {
    logger::GetLogger().Warnf("failed to get the upper limit of disk storage");
    mb = 0;
  }
  o.diskStorageLimit = static_cast<std::int64_t>(mb) * kMiB;
  o.clearSecretKeyMemory = [] { common::strix::ClearSecretKeyMemory(); };
  return o;
}

Result<std::shared_ptr<Deployer>> NewS3Deployer(S3DeployerOptions options) {
  if (!options.newClient) return Fail("no object storage client factory");
  // Creating the client here reports unusable settings at construction instead of at the first
  // deploy.
  auto c = options.newClient();
  if (!c) return Fail(c.error());
  std::shared_ptr<sx::StrixClient> client = std::move(*c);
  return std::shared_ptr<Deployer>(std::make_shared<S3Deployer>(std::move(options), client));
}

Result<std::shared_ptr<Deployer>> NewDeployer(const config::Configuration& conf) {
  auto options = DefaultS3DeployerOptions();
  auto first = newS3Client(conf);
  if (!first) return Fail(first.error());
  auto client = std::move(*first);
  auto factory = options.newClient;
  bool used = false;
  // The first call returns the client already built from conf, and later ones build a client from
  // the process-wide configuration. NewS3Deployer makes that first call before the deployer
  // exists, so concurrent reconnects merely read used. The flag lives in the stored function and
  // moves along with the options.
  options.newClient = [client, factory,
                       used]() mutable -> Result<std::shared_ptr<sx::StrixClient>> {
    if (!used) {
      used = true;
      return client;
    }
    return factory();
  };
  return NewS3Deployer(std::move(options));
}

Result<DeployerMap> NewDeployerMap(const config::Configuration& conf) {
  DeployerMap m;
  if (!conf.Deployment.S3Config.Endpoint.empty()) {
    auto d = NewDeployer(conf);
    // If the s3 deployer cannot be built, the caller gets an error and no map, not a map with just
    // "local".
    if (!d) {
      logger::GetLogger().Errorf("failed to new deployer: %s", d.error().Text());
      return Fail(d.error());
    }
    m["s3"] = std::move(*d);
  }
  m["local"] = NewLocalDeployer();
  return m;
}

}  // namespace taskweave::worker::deploy
