/*
 * Checks the shared utility helpers against real files, environment variables, sockets' address
 * syntax, threads and a forked child. Much of the checking is table-driven: a loop feeds each row
 * to one helper and streams the input, so a failure names its row. ScopedEnv and TempDir undo
 * their changes when they leave scope. The environment and the working directory belong to the
 * whole process, so tests that change them must not run alongside others in the same process.
 */
#include "pkg/common/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/common/utils/gopath.h"
#include "pkg/common/utils/osargs.h"

namespace taskweave::common::utils {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
 public:
  // A null value unsets the variable, which lets a table tell "unset" apart from "set to the empty
  // string".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable changes, because a later setenv or unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty when the variable was unset before, so the destructor unsets it again rather than
  // leaving it set to "".
  std::optional<std::string> old_;
};

// Owns a fresh directory for one test and deletes it with its contents at scope exit.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer; the resulting name is
  // copied into path_ before that local buffer goes away.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "utils-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes symbolic links without following them, so a link that points back at this
  // directory does no harm to the walk.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(GoPathTest, CleanDirJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"/var//log", "/var/log"},
      {"/var/log/../log", "/var/log"},
      {"/..", "/"},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"./a/./b", "a/b"},
      {"/var/log/..", "/var"},
      {"..//../x", "../../x"},
  };
  for (auto [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(DirPath("/home/zd/bin/taskweave"), "/home/zd/bin");
  EXPECT_EQ(DirPath("taskweave"), ".");
  EXPECT_EQ(DirPath("/taskweave"), "/");
  // The parts are joined first and then cleaned: the first ".." removes config.yaml, the second
  // removes conf, which leaves /etc/w/resource.
  EXPECT_EQ(JoinPath({"/etc/w/conf/config.yaml", "../../resource"}), "/etc/w/resource");
  // With nothing to join the result stays empty, unlike CleanPath, which turns "" into ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
}

TEST(UtilsTest, FilesAndDirectories) {
  TempDir dir;
  std::string file = dir.path() + "/f.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its size is read.
  std::ofstream(file) << "hello";
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  std::string fileLink = dir.path() + "/flink";
  ASSERT_EQ(::symlink(file.c_str(), fileLink.c_str()), 0);

  EXPECT_TRUE(IsDir(dir.path()));
  EXPECT_TRUE(IsDir(link));
  EXPECT_FALSE(IsDir(file));
  EXPECT_FALSE(IsDir(dir.path() + "/missing"));
  EXPECT_EQ(FileSize(file), 5);
  // A link's own size would be the length of its target path; 5, the length of "hello", shows that
  // the link is followed.
  EXPECT_EQ(FileSize(fileLink), 5);
  // A missing file and an empty one both give 0, so the size alone cannot prove that a file
  // exists.
  EXPECT_EQ(FileSize(dir.path() + "/missing"), 0);
}

TEST(UtilsTest, IsHexString) {
  // Capitals pass because case is ignored, while a "0x" prefix fails on its x. The last row holds
  // two non-ASCII bytes.
  const std::pair<const char*, bool> cases[] = {
      {"ABCdef09", true}, {"", true},      {"0x1f", false},
      {"g", false},       {"12 3", false}, {"\xc3\xa9", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(IsHexString(in), want) << in;
}

TEST(UtilsTest, ValidateFilePath) {
  // Passing does not mean that the path is already clean: "/var/log/" and "/var/log/.." are both
  // accepted, and the Status hands back no rewritten path.
  const std::pair<const char*, bool> cases[] = {
      {"/var/log", true},
      {"/var/log/", true},
      {"/var/log/..", true},
      {"/var/log/.", true},
      {"/", true},
      {"var/log", false},
      {"/var//log", false},
      {"", false},
      {"./x", false},
      // A "." or ".." segment passes only as the last one.
      {"/var/log/../log", false},
      {"/var/./log", false},
  };
  for (auto [in, ok] : cases) {
    Status st = ValidateFilePath(in);
    EXPECT_EQ(static_cast<bool>(st), ok) << in;
    if (!st) {
      EXPECT_EQ(st.error().Text(),
                "invalid file path, expect to be configured as an absolute path");
    }
  }
}

TEST(UtilsTest, BinPathAndFunctionConfigPath) {
  auto bin = GetBinPath();
  ASSERT_TRUE(bin) << bin.error().Text();
  EXPECT_EQ(*bin, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(FunctionConfigPathFor("/home/zd/bin"), "/home/zd/config/function.yaml");
  // This directory and the next simply get "/../config/function.yaml" appended without cleaning,
  // so a trailing slash leaves "bin//..", whereas /home/zd/bin maps to an already shortened path.
  EXPECT_EQ(FunctionConfigPathFor("/opt/tw/bin"), "/opt/tw/bin/../config/function.yaml");
  EXPECT_EQ(FunctionConfigPathFor("/home/zd/bin/"), "/home/zd/bin//../config/function.yaml");
  EXPECT_EQ(*GetFunctionConfigPath(), FunctionConfigPathFor(*bin));
}

TEST(UtilsTest, ResourcePath) {
  {
    // The value is not used verbatim: its backslashes come back as forward slashes.
    ScopedEnv env("ResourcePath", "C:\\zd\\resource");
    EXPECT_EQ(GetResourcePath(), "C:/zd/resource");
  }
  // Unset for the rest of the test, so that a value from the outer environment plays no part in
  // the paths below.
  ScopedEnv env("ResourcePath", nullptr);
  // This test binary, found by its own path.
  std::string self = fs::canonical("/proc/self/exe").string();
  // The first parent_path drops the program's name and the second its directory, so /x/bin/prog
  // leads to /x/resource.
  std::string want = fs::path(self).parent_path().parent_path().string() + "/resource";
  EXPECT_EQ(ResourcePathForProgram(self), want);

  TempDir dir;
  fs::create_directories(dir.path() + "/home/zd/bin");
  std::string prog = dir.path() + "/home/zd/bin/taskweave";
  std::ofstream(prog) << "#!/bin/sh\n";
  ::chmod(prog.c_str(), 0755);
  EXPECT_EQ(ResourcePathForProgram(prog), dir.path() + "/home/zd/resource");
  EXPECT_EQ(ResourcePathForProgram(dir.path() + "/home/zd/bin/missing"), "");
  {
    // PATH is replaced, not extended, so a bare program name can only be found in this one
    // directory.
    ScopedEnv path("PATH", (dir.path() + "/home/zd/bin").c_str());
    EXPECT_EQ(ResourcePathForProgram("taskweave"), dir.path() + "/home/zd/resource");
    EXPECT_EQ(ResourcePathForProgram("nothere"), "");
  }
  // A relative program path is made absolute against the working directory.
  std::string cwd = fs::current_path().string();
  // The expectation that follows must not be an ASSERT: an early return would skip the restore and
  // leave the process in a directory that TempDir then deletes.
  fs::current_path(dir.path() + "/home/zd");
  EXPECT_EQ(ResourcePathForProgram("bin/taskweave"), dir.path() + "/home/zd/resource");
  fs::current_path(cwd);
}

TEST(UtilsTest, OsArgsStartWithTheProgram) {
  const auto& args = OsArgs();
  ASSERT_FALSE(args.empty());
  const auto program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  // A substring search is used because the first argument may carry a relative or absolute
  // directory before the program's name.
  EXPECT_NE(args.front().find(program), std::string::npos) << program;
}

TEST(UtilsTest, AzEnv) {
  struct Case {
    const char* value;
    std::string want;
  };
  // 255 bytes is the longest value kept whole; one byte more loses two and ends at 254. These
  // strings are named because the table holds pointers into them.
  const std::string s255(255, 'z');
  const std::string s256(256, 'z');
  const std::string s300(300, 'z');
  const Case cases[] = {
      {nullptr, "defaultaz"},
      {"", "defaultaz"},
      {"az1", "az1"},
      {s255.c_str(), s255},
      {s256.c_str(), std::string(254, 'z')},
      {s300.c_str(), std::string(254, 'z')},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KUBERNETES_IO_AVAILABLEZONE", c.value);
    EXPECT_EQ(AzEnv(), c.want) << (c.value ? std::strlen(c.value) : 0);
  }
}

TEST(UtilsTest, IsDataSystemEnable) {
  // Only exact spellings count: "tRue" and " true" are false, and an unknown word gives false just
  // as an unset variable does.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false},      {"1", true},      {"t", true},  {"T", true},
      {"true", true},   {"TRUE", true},   {"True", true},   {"0", false}, {"yes", false},
      {"tRue", false},  {"false", false}, {" true", false},
  };
  for (auto [v, want] : cases) {
    ScopedEnv env("DATASYSTEM_CAPABILITY", v);
    EXPECT_EQ(IsDataSystemEnable(), want) << (v ? v : "(unset)");
  }
}

TEST(UtilsTest, SplitHostPortErrors) {
  // For a bracketed host, what follows the "]" decides the error: nothing or an "x" means a
  // missing port, while a second colon after the port's own means too many colons.
  const std::pair<const char*, const char*> cases[] = {
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:1", "address [::1]:80:1: too many colons in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
  };
  for (auto [in, want] : cases) {
    std::string h, p;
    Status st = SplitHostPort(in, h, p);
    ASSERT_FALSE(st) << in;
    EXPECT_EQ(st.error().Text(), want);
  }
  std::string h, p;
  ASSERT_TRUE(SplitHostPort("[::1]:80", h, p));
  // The brackets are stripped from the host, so code that puts host and port together again has to
  // add them back.
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  // h still holds "::1" from the call above, so the empty result also shows that the output is
  // overwritten.
  ASSERT_TRUE(SplitHostPort(":80", h, p));
  EXPECT_EQ(h, "");
}

TEST(UtilsTest, SplitViewPartsAndEdges) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    std::string_view s, sep;
    Parts want;
  };
  // Matching goes left to right without overlap: in "x--y---z" the dashes after y give one
  // separator and leave "-z". N separators give N + 1 parts, so an empty input still yields one
  // empty part.
  const Case cases[] = {
      {"a:b:c", ":", {"a", "b", "c"}},
      {"", ":", {""}},
      {":", ":", {"", ""}},
      {"::a::", ":", {"", "", "a", "", ""}},
      {"no-sep", ",", {"no-sep"}},
      {"x--y---z", "--", {"x", "y", "-z"}},
      {"abc", "", {"abc"}},
      {"urn:zd:cn:biz:tenant:fn:1", ":", {"urn", "zd", "cn", "biz", "tenant", "fn", "1"}},
  };
  for (const Case& c : cases) {
    const Parts got = SplitView(c.s, c.sep);
    EXPECT_EQ(got, c.want) << c.s << " by " << c.sep;
    EXPECT_EQ(got.capacity(), got.size()) << c.s;  // counted first: one allocation
  }
}

TEST(UtilsTest, Domain2IP) {
  int calls = 0;
  // One host lists its IPv6 address first and the other its IPv4 address, which shows that the
  // order decides and not the address family.
  Resolver fake = [&](const std::string& host) -> Result<std::vector<std::string>> {
    ++calls;
    if (host == "v6.example") return std::vector<std::string>{"fd00::1", "10.0.0.1"};
    if (host == "v4.example") return std::vector<std::string>{"10.0.0.2", "fd00::2"};
    return Fail("lookup " + host + ": no such host");
  };
  struct Case {
    const char* addr;
    const char* want;  // nullptr: an error
    const char* err;
  };
  // A bare "::1" fails although it is an IP address, since its colons read as a malformed
  // host:port. Brackets are added only when a port follows: "v6.example" gives fd00::1,
  // "v6.example:80" gives [fd00::1]:80.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", nullptr},
      {"127.0.0.1", "127.0.0.1", nullptr},
      {"[::1]:80", "[::1]:80", nullptr},
      {"v6.example:80", "[fd00::1]:80", nullptr},
      {"v6.example", "fd00::1", nullptr},
      {"v4.example:80", "10.0.0.2:80", nullptr},
      {"v4.example", "10.0.0.2", nullptr},
      {"nosuch.example:80", nullptr, "lookup nosuch.example: no such host"},
      {"::1", nullptr, "address ::1: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto got = Domain2IP(c.addr, fake);
    if (c.want) {
      // The streamed message is evaluated only on failure, so error() is not called on a
      // successful result.
      ASSERT_TRUE(got) << c.addr << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.addr;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // The table above has already raised the counter, so it must start again from zero.
  calls = 0;
  (void)Domain2IP("10.1.2.3:1", fake);
  EXPECT_EQ(calls, 0) << "an IP address needs no look-up";
  // The system resolver knows localhost from the hosts file.
  auto local = Domain2IP("localhost:80");
  ASSERT_TRUE(local) << local.error().Text();
  // Either family is accepted, because the order of localhost's addresses depends on the machine.
  EXPECT_TRUE(*local == "127.0.0.1:80" || *local == "[::1]:80") << *local;
}

TEST(UtilsTest, DeepCopyIsOneLevel) {
  std::map<std::string, std::shared_ptr<std::vector<int>>> m{
      {"a", std::make_shared<std::vector<int>>(std::vector<int>{1})}};
  auto copy = DeepCopy(m);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), 1u);
  (*copy)["b"] = nullptr;
  EXPECT_EQ(m.size(), 1u) << "the map itself is new";
  copy->at("a")->push_back(2);
  EXPECT_EQ(m.at("a")->size(), 2u) << "values are shared";

  std::vector<int> v;
  // Spare room makes capacity differ from size, so the check below can tell whether DeepCopy
  // reserves by capacity or merely by element count.
  v.reserve(10);
  v.push_back(3);
  auto vc = DeepCopy(v);
  ASSERT_TRUE(vc);
  EXPECT_EQ(*vc, v);
  EXPECT_EQ(vc->capacity(), v.capacity());
  EXPECT_NE(vc->data(), v.data());

  EXPECT_EQ(DeepCopy(42), std::nullopt);
  // A string has a capacity too, but the IsCopyable trait lists only maps and vectors, so nothing
  // is returned.
  EXPECT_EQ(DeepCopy(std::string("s")), std::nullopt);
  // The cast gives the pointer overload a type to deduce; a plain nullptr would not.
  EXPECT_EQ(DeepCopy(static_cast<const std::vector<int>*>(nullptr)), std::nullopt);
}

TEST(UtilsTest, ClearByteMemory) {
  std::vector<std::uint8_t> key{1, 2, 3, 4};
  ClearByteMemory(key);
  EXPECT_EQ(key, std::vector<std::uint8_t>(4, 0));
  std::string pass = "secret";
  ClearByteMemory(pass);
  // Clearing changes the bytes and not the length, so six zero characters remain.
  EXPECT_EQ(pass, std::string(6, '\0'));
  // An empty span may carry a null data pointer and has to be accepted as nothing to do.
  ClearByteMemory(std::span<std::uint8_t>());
}

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool IsV4UUID(const std::string& id) {
  // Checked first because the indexing below relies on the full length.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the
  // fourth, where the variant's top bits 10 allow only 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UtilsTest, UniqueIDIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = UniqueID();
    EXPECT_TRUE(IsV4UUID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Correct in shape but with version digit 0, this shows that the checker looks beyond the
  // layout.
  EXPECT_FALSE(IsV4UUID("00000000-0000-0000-0000-000000000000"));
}

// Ids come from per-thread batches: threads never share one, and a batch that a thread drew
// before a fork is not handed out again in the child.
TEST(UtilsTest, UniqueIDsAreDistinctAcrossThreadsAndForks) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      // Ids are drawn outside the lock, so the threads really generate them concurrently; the
      // mutex protects only the merge into the set.
      for (int i = 0; i < 200; ++i) mine.push_back(UniqueID());  // several batches each
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so a single repeated id among the 1600 would make it smaller.
  EXPECT_EQ(seen.size(), 8u * 200u);

  (void)UniqueID();  // this thread's batch now holds ids not yet handed out
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child inherits a copy of this thread's batch. Without a fresh draw there, both processes
  // would go on to hand out the same ids.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must end with _exit: returning would run the remaining tests a second time and flush
  // output buffers copied from the parent.
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += UniqueID();
    const bool ok = ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string parent;
  for (int i = 0; i < 4; ++i) parent += UniqueID();
  std::string fromChild(4 * 36, '\0');
  std::size_t got = 0;
  // One read may deliver only part of the 144 bytes. The parent closed its own write end above, so
  // a child that dies early causes end of file here instead of an endless wait.
  while (got < fromChild.size()) {
    const ssize_t n = ::read(fds[0], fromChild.data() + got, fromChild.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Stops before slicing, since a short transfer would leave zero bytes to be compared as if they
  // were ids.
  ASSERT_EQ(got, fromChild.size());
  for (int i = 0; i < 4; ++i) {
    const std::string c = fromChild.substr(i * 36, 36);
    EXPECT_TRUE(IsV4UUID(c)) << c;
    for (int j = 0; j < 4; ++j) EXPECT_NE(c, parent.substr(j * 36, 36));
  }
}

TEST(UtilsTest, FiltrateResources) {
  // CPU at 0 and Memory at -1 survive because of their names, while GPU at 0 and X at -3 are
  // dropped for not being above 0.
  std::map<std::string, float> in{{"CPU", 0}, {"Memory", -1}, {"GPU", 0}, {"NPU", 2}, {"X", -3}};
  std::map<std::string, float> want{{"CPU", 0}, {"Memory", -1}, {"NPU", 2}};
  EXPECT_EQ(FiltrateResources(in), want);
  EXPECT_TRUE(FiltrateResources({}).empty());
}

TEST(UtilsTest, ValidateRequiredResources) {
  const float nan = std::nanf("");
  struct Case {
    std::map<std::string, float> res;
    float minCPU;
    const char* err;  // nullptr: valid
  };
  // Both limits are inclusive and names other than CPU and Memory are ignored. The unrounded value
  // is tested, but the message rounds it, ties going to the even number: 16000.5 is rejected yet
  // printed as 16000, and 16001.5 as 16002. NaN compares false with either limit, so the check
  // must not accept a value merely because it is neither below nor above the range.
  const Case cases[] = {
      {{}, 300, nullptr},
      {{{"GPU", -1}}, 300, nullptr},
      {{{"CPU", 300}, {"Memory", 128}}, 300, nullptr},
      {{{"CPU", 16000}, {"Memory", 65536}}, 300, nullptr},
      {{{"CPU", 250}}, 250, nullptr},
      {{{"CPU", 249}},
       250,
       "Required CPU resource size 249 is invalid. Valid value range is [250,16000]. "},
      {{{"CPU", 299}},
       300,
       "Required CPU resource size 299 is invalid. Valid value range is [300,16000]. "},
      {{{"CPU", 16000.5f}},
       300,
       "Required CPU resource size 16000 is invalid. Valid value range is [300,16000]. "},
      {{{"CPU", 16001.5f}},
       300,
       "Required CPU resource size 16002 is invalid. Valid value range is [300,16000]. "},
      {{{"CPU", nan}},
       300,
       "Required CPU resource size NaN is invalid. Valid value range is [300,16000]. "},
      {{{"Memory", 65536.5f}},
       300,
       "Required memory resource size 65536 is invalid. Valid value range is [128,65536]. "},
      {{{"Memory", 127}},
       300,
       "Required memory resource size 127 is invalid. Valid value range is [128,65536]. "},
      // The CPU check comes first.
      {{{"CPU", 1}, {"Memory", 1}},
       300,
       "Required CPU resource size 1 is invalid. Valid value range is [300,16000]. "},
  };
  for (const auto& c : cases) {
    // Passing the minimums explicitly keeps the results independent of the environment that sets
    // the process-wide ones.
    Status st = ValidateRequiredResources(c.res, c.minCPU, 128);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace taskweave::common::utils
