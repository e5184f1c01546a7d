/*
 * Checks the choice of the object that serves a process's malloc. The first test feeds
 * ResolvingObject made-up lists of mapped objects, with a set lookup in place of reading symbols,
 * so it depends on nothing installed. The second asks AllocatorOf about live processes, this one
 * and a child with an allocator preloaded, and so covers reading maps and symbols too.
 */
#include "bench/support/alloc_probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "test/support/process/process.h"

namespace taskweave::bench {
namespace {

namespace process = taskweave::test::support::process;

TEST(ResolvingObject, PicksWhereTheLoaderBindsMalloc) {
  const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
  const std::string loader = "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
  const std::string tcmalloc = "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4";
  const std::string stdcxx = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6";
  const std::string program = "/opt/tw/bin/taskweave";
  struct Case {
    const char* name;
    std::vector<std::string> mapped;
    std::set<std::string> defining;  // objects that define malloc
    std::string want;
  } cases[] = {
      {"the C library alone", {program, stdcxx, libc, loader}, {libc, loader}, libc},
      // Mapped at a lower address than the C library or a higher one: it wins either way.
      {"a linked allocator", {program, libc, tcmalloc, stdcxx, loader}, {libc, tcmalloc}, tcmalloc},
      {"a linked allocator first", {program, tcmalloc, libc}, {tcmalloc, libc}, tcmalloc},
      {"an allocator in the program",
       {program, tcmalloc, libc},
       {program, tcmalloc, libc},
       program},
      {"none defines it", {program, stdcxx}, {}, ""},
  };
  // In the second row libc is mapped before tcmalloc, yet tcmalloc must win, since the C library
  // is only the fallback. The first row also has the loader defining malloc, to show that it is
  // passed over.
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvingObject(program, c.mapped,
                              [&](const std::string& o) { return c.defining.count(o) > 0; }),
              c.want)
        << c.name;
  }
}

// A maps file that can't be opened, as after the process is gone, reads as empty text and gives
// false.
bool Maps(pid_t pid, const std::string& text) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), {});
  return maps.find(text) != std::string::npos;
}

// Real processes: this one's malloc is the C library's (or the sanitizer's that it runs under),
// a child's the allocator preloaded into it.
TEST(AllocatorOf, FollowsAPreloadedAllocator) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string own = "/libasan.so";
#elif defined(__SANITIZE_THREAD__)
  const std::string own = "/libtsan.so";
#else
  const std::string own = "/libc.so.6";
#endif
  EXPECT_NE(AllocatorOf(::getpid()).find(own), std::string::npos) << AllocatorOf(::getpid());

  pid_t child = process::Spawn({"sleep", "30"},
                               {.logPath = {}, .env = {{"LD_PRELOAD", TW_TCMALLOC_LIBRARY}}});
  ASSERT_GT(child, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The library shows up in the child's maps only once its loader has run, so asking earlier could
  // name another object. After 10 seconds the wait gives up and the expectation below prints what
  // was found.
  while (!Maps(child, "libtcmalloc_minimal") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string allocator = AllocatorOf(child);
  process::Kill(child);
  EXPECT_NE(allocator.find("libtcmalloc_minimal.so"), std::string::npos) << allocator;
}

}  // namespace
}  // namespace taskweave::bench
