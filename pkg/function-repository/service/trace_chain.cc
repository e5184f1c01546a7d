/*
 * Runs an external analysis program over an uploaded package and stores what it prints as the
 * function's trace chain. GeneratingTraceChain filters by runtime and version, then ExecScript
 * creates a directory, UnZip fills it within the configured limits, and ExecCommand runs the
 * program over it and cuts the chain out of the output. Failures end in the log, as the task
 * returns nothing to its caller. Destructors remove the package and the directory, so an early
 * return needs no cleanup of its own.
 */
#include "pkg/function-repository/service/trace_chain.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/common/childproc/lookpath.h"
#include "pkg/common/childproc/output.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ziputil/entry.h"
#include "pkg/common/ziputil/extract.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/storage/publish/publish.h"

extern char** environ;

namespace taskweave::function_repository::service {
namespace {

using common::logger::GetLogger;
namespace ziputil = common::ziputil;
namespace childproc = common::childproc;

constexpr std::int64_t kMiB = 1 << 20;
constexpr ziputil::ExtractModes kTraceModes{0700, 0600};

std::mutex gOptionsMu;
TraceChainOptions gOptions;

// Hands out a copy taken under the lock, so a run keeps one consistent set of options even if they
// are replaced meanwhile.
TraceChainOptions Options() {
  std::lock_guard lock(gOptionsMu);
  return gOptions;
}

// The analysis program, looked up on PATH once per process.
Result<std::string> ProgramPath(const std::string& program) {
  // The first result, a failure included, serves the whole process; a different program named
  // later is not looked up.
  static std::once_flag once;
  static std::optional<Result<std::string>> found;
  std::call_once(once, [&] { found.emplace(childproc::LookPath(program)); });
  return *found;
}

// Serves both the package file and the extraction directory. It is called from destructors, so
// errors are taken through ec and logged, not thrown; a path that no longer exists is no error.
void RemoveFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) GetLogger().Errorf("cannot remove file: %s ", ec.message());
}

// A directory of the task's own, removed with its contents when the task ends.
struct ExtractDir {
  std::string path;
  ~ExtractDir() { RemoveFile(path); }
};

Result<std::string> MakeExtractDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (base.back() != '/') base.push_back('/');
  // mkdtemp replaces the six X in place and creates the directory with mode 0700, so tmpl holds
  // the real path afterwards.
  std::string tmpl = base + "trace-chain-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(common::gofmt::Sprintf("mkdtemp %s: %s", tmpl, std::strerror(errno)));
  }
  return tmpl;
}

Status UnZip(const config::PackageConfig& pkg, const std::string& dir,
             const std::string& packagePath) {
  int code = 0;
  zip_t* z = zip_open(packagePath.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    GetLogger().Errorf("failed to open zip reader");
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    // Copied into a string before zip_error_fini frees the text.
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return Fail(text);
  }
  struct Closer {
    zip_t* z;
    // zip_discard closes the archive without writing anything back, on each return below.
    ~Closer() { zip_discard(z); }
  } closer{z};
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return Fail(zip_strerror(z));
  // Entries that are skipped later count too, since the number is checked before any is looked at.
  if (static_cast<std::uint64_t>(count) > pkg.FileCountsMax) {
    return Fail(
        pkgstore::kZipFileCountExceeded,
        common::gofmt::Sprintf("zip file num [%d] is larger than [%d]", count, pkg.FileCountsMax));
  }
  const std::int64_t maxBytes = static_cast<std::int64_t>(pkg.UnzipFileSizeMaxMB) * kMiB;
  ziputil::ByteBudget budget{maxBytes, static_cast<std::int64_t>(pkg.UnzipFileSizeMaxMB)};
  std::int64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      // The cap keeps the sum from overflowing, as declared is at most maxBytes before each
      // addition. With a limit of 1 MiB, two entries of 614400 bytes pass at the first and stop at
      // the second: 1228800 > 1048576.
      declared += static_cast<std::int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX / 2));
    }
    // Checked before this entry is extracted. Earlier ones may already be on disk; ExecScript
    // removes them with the directory.
    if (declared > maxBytes) {
      return Fail(pkgstore::kZipUnzipSizeExceeded,
                  common::gofmt::Sprintf("unzip size is larger than %d", maxBytes));
    }
    const char* raw = zip_get_name(z, idx, ZIP_FL_ENC_RAW);
    if (!ziputil::ValidEntry(z, idx, INT64_MAX)) {
      GetLogger().Warnf("skip zip entry %q: a link, a special file or a path outside the package",
                        raw != nullptr ? raw : "");
      continue;
    }
    std::string reason;
    // One budget is passed for all entries, beside the sum of declared sizes, which leaves out an
    // entry whose size is not known.
    auto r = ziputil::ExtractZipFile(z, idx, dir, budget, kTraceModes, &reason);
    if (!r) return Fail(r.error());
    if (*r == ziputil::ExtractResult::kSkipped) GetLogger().Warnf("skip zip entry: %s", reason);
  }
  return Ok();
}

Result<std::string> ExecCommand(std::string_view functionName, const std::string& dir) {
  const TraceChainOptions options = Options();
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t sp = options.command.find(' ', start);
    // Each single space splits, so two in a row make an empty part, and the command is then
    // refused for having three.
    parts.push_back(options.command.substr(start, sp == std::string::npos ? sp : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (parts.size() != 2) return Fail("the length of chainCommandNode invalid");
  auto path = ProgramPath(parts[0]);
  if (!path) {
    GetLogger().Errorf("failed to exec node command");
    return Fail(path.error());
  }
  childproc::SpawnOptions o;
  o.path = *path;
  o.argv = {parts[0], parts[1], std::string(functionName), dir};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) o.env.emplace_back(*e);
  o.stdinMode = childproc::Stdio::kNull;
  o.stderrMode = childproc::Stdio::kNull;
  auto out = childproc::Output(std::move(o), {options.limit, options.maxOutput});
  if (!out) {
    GetLogger().Errorf("failed to exec node command");
    return Fail(out.error());
  }
  if (out->empty()) return Fail("command outs empty");
  // "x:chain:{f->db}" gives "{f->db}". Without a colon the whole output is the chain; with one at
  // the end the chain is empty, a success that GeneratingTraceChain does not save.
  const std::size_t colon = out->rfind(':');
  return colon == std::string::npos ? *out : out->substr(colon + 1);
}

}  // namespace

void SetTraceChainOptions(TraceChainOptions options) {
  std::lock_guard lock(gOptionsMu);
  gOptions = std::move(options);
}

Result<std::string> ExecScript(const config::PackageConfig& limits, std::string_view functionName,
                               const std::string& packagePath) {
  auto made = MakeExtractDir();
  if (!made) {
    GetLogger().Errorf("failed to unZip file: %s", made.error().Text());
    // The code is kZipFileError whatever UnZip returned; its text is kept.
    return Fail(pkgstore::kZipFileError, made.error().Text());
  }
  // Must outlive ExecCommand, as the script is given this directory to read.
  ExtractDir dir{*made};
  if (auto st = UnZip(limits, dir.path, packagePath); !st) {
    GetLogger().Errorf("failed to unZip file: %s", st.error().Text());
    return Fail(pkgstore::kZipFileError, st.error().Text());
  }
  auto chain = ExecCommand(functionName, dir.path);
  if (!chain) GetLogger().Errorf("failed to exec command: %s", chain.error().Text());
  return chain;
}

void GeneratingTraceChain(const server::Parts& parts, const server::TenantInfo& tenant,
                          const storage::FunctionVersionValue& value, std::string packagePath) {
  // Takes the file over before the first check, so a package that is not analysed is removed as
  // well.
  struct PackageFile {
    std::string path;
    ~PackageFile() { RemoveFile(path); }
  } package{std::move(packagePath)};
  const auto& version = value.FunctionVersion;
  if (version.Runtime.find("nodejs") == std::string::npos) return;
  if (version.Version != parts.Config().Function.Default.Version) {
    GetLogger().Errorf("failed to generating trace chain for non latest version");
    return;
  }
  auto chain = ExecScript(parts.Config().Function.Package, value.Function.Name, package.path);
  if (!chain) {
    GetLogger().Errorf("failed to exec script for chain,%s", chain.error().Text());
    return;
  }
  // Returning here leaves a chain stored earlier as it is.
  if (chain->empty()) return;
  if (auto st = storage::publish::SaveTraceChainInfo(parts.Store().get(), tenant.BusinessID,
                                                     tenant.TenantID, tenant.ProductID,
                                                     value.Function.Name, *chain);
      !st) {
    GetLogger().Errorf("failed to save trace chain info: %s", st.error().Text());
  }
}

}  // namespace taskweave::function_repository::service
