// ZIP extraction of code packages: the input is the archive. Whether the deploy's extraction
// (with its name, count, depth and size checks) succeeds or not, and also when every entry is
// extracted on its own without those checks, nothing is written outside the target directory
// and nothing inside it is a link.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "fuzz/targets.h"
#include "pkg/common/ziputil/extract.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/deploy/deploy.h"

namespace taskweave::fuzz {

namespace {

namespace fs = std::filesystem;

// root/archive.zip beside root/deep/down/{checked,unchecked}: the archive is extracted into
// the two leaves, so that an escape of one or two levels lands in a directory the check lists.
struct Layout {
  fs::path root;
  fs::path archive;
  fs::path down;
  fs::path checked;
  fs::path unchecked;
};

const Layout& Dirs() {
  static const Layout layout = [] {
    std::string tmpl = (fs::temp_directory_path() / "twfuzz-zip-XXXXXX").string();
    TW_FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    Layout l;
    l.root = tmpl;
    l.archive = l.root / "archive.zip";
    l.down = l.root / "deep" / "down";
    l.checked = l.down / "checked";
    l.unchecked = l.down / "unchecked";
    fs::create_directories(l.down);
    return l;
  }();
  return layout;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Nothing beside the expected entries on the way down, and no link below the leaf.
void CheckContained(const Layout& l) {
  TW_FUZZ_CHECK((Names(l.root) == std::set<std::string>{"archive.zip", "deep"}));
  TW_FUZZ_CHECK((Names(l.root / "deep") == std::set<std::string>{"down"}));
  for (const std::string& n : Names(l.down)) TW_FUZZ_CHECK(n == "checked" || n == "unchecked");
  for (const fs::path& leaf : {l.checked, l.unchecked}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(leaf, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      TW_FUZZ_CHECK(!it->is_symlink());
    }
  }
}

}  // namespace

int ZipExtract(const std::uint8_t* data, std::size_t size) {
  QuietLogs();
  const Layout& l = Dirs();
  std::error_code ec;
  fs::remove_all(l.checked, ec);
  fs::remove_all(l.unchecked, ec);
  {
    const int fd = ::open(l.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    TW_FUZZ_CHECK(fd >= 0);
    TW_FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
  }
  fs::create_directories(l.checked);
  fs::create_directories(l.unchecked);

  worker::config::CodePackage limits;
  limits.FileCountsMax = 64;
  limits.UnzipFileSizeMaxMB = 1;
  limits.DirDepthMax = 8;
  (void)worker::deploy::ExtractArchiveFile(l.archive.string(), l.checked.string(), limits);
  CheckContained(l);

  int err = 0;
  zip_t* z = zip_open(l.archive.c_str(), ZIP_RDONLY, &err);
  if (z != nullptr) {
    common::ziputil::ByteBudget budget{1 << 20, 1};
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n && i < 64; ++i) {
      (void)common::ziputil::ExtractZipFile(z, static_cast<zip_uint64_t>(i), l.unchecked.string(),
                                            budget, {0755, 0755});
    }
    zip_discard(z);
  }
  CheckContained(l);
  return 0;
}

}  // namespace taskweave::fuzz
