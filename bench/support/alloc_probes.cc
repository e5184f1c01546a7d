#include "bench/support/alloc_probes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "test/support/process/process.h"

namespace taskweave::bench {

namespace process = taskweave::test::support::process;

namespace {

// The allocation entry points probed. operator new only counts where the allocator defines it:
// the C library's operator new (libstdc++'s) calls malloc, which is counted already.
constexpr const char* kEntryPoints[] = {
    "malloc", "calloc", "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t"};

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsLoader(const std::string& path) { return BaseName(path).starts_with("ld-linux"); }
bool IsLibc(const std::string& path) { return BaseName(path).starts_with("libc.so"); }

bool IsEntryPoint(const std::string& name) {
  for (const char* fn : kEntryPoints)
    if (name == fn) return true;
  return false;
}

using Symbols = std::map<std::string, std::string>;  // entry point -> address

// The allocation entry points that each object defines in its dynamic symbols (version suffixes
// cut), with their addresses. One nm for all objects not seen before: a process maps a hundred,
// and an nm start is dear on a busy machine. Objects are cached by path.
std::map<std::string, Symbols> EntryPointsOf(const std::vector<std::string>& objects) {
  static std::mutex mu;
  static std::map<std::string, Symbols> cache;
  std::lock_guard lock(mu);
  std::string missing;
  for (const auto& o : objects)
    if (!cache.count(o)) missing += " " + process::ShellQuote(o);
  if (!missing.empty()) {
    const auto r = process::Shell("nm -D --defined-only -A" + missing + " 2>/dev/null");
    for (const auto& o : objects) cache.emplace(o, Symbols{});
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      // -A: "PATH:ADDRESS TYPE NAME"
      const auto colon = line.rfind(':', line.find(' '));
      if (colon == std::string::npos) continue;
      std::istringstream fields(line.substr(colon + 1));
      std::string address, type, name;
      if (!(fields >> address >> type >> name)) continue;
      if (type != "T" && type != "W" && type != "i") continue;
      if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
      if (IsEntryPoint(name)) cache[line.substr(0, colon)].emplace(name, address);
    }
  }
  std::map<std::string, Symbols> out;
  for (const auto& o : objects) out[o] = cache[o];
  return out;
}

// A name for the object's events that changes with the file: its base name up to ".so" and a
// hash of its path, size and modification time (a rebuilt program gets new probes).
std::string EventPrefix(const std::string& object) {
  struct stat st {};
  ::stat(object.c_str(), &st);
  std::string base = BaseName(object);
  if (const auto so = base.find(".so"); so != std::string::npos) base.resize(so);
  for (char& c : base)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  const std::size_t h = std::hash<std::string>{}(object + "|" + std::to_string(st.st_size) + "|" +
                                                 std::to_string(st.st_mtim.tv_sec) + "." +
                                                 std::to_string(st.st_mtim.tv_nsec));
  char tag[16];
  std::snprintf(tag, sizeof tag, "%06zx", h & 0xffffff);
  return base.substr(0, 24) + "_" + tag;
}

}  // namespace

std::string ResolvingObject(const std::string& program, const std::vector<std::string>& mapped,
                            const std::function<bool(const std::string& object)>& definesMalloc) {
  if (!program.empty() && definesMalloc(program)) return program;
  std::string libc;
  for (const auto& object : mapped) {
    if (object == program || IsLoader(object)) continue;
    if (IsLibc(object)) {
      if (libc.empty() && definesMalloc(object)) libc = object;
      continue;
    }
    if (definesMalloc(object)) return object;
  }
  return libc;
}

std::string AllocatorOf(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string program;
  {
    char buf[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) program.assign(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> mapped;
  std::set<std::string> seen;
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto at = line.find('/');
    if (at == std::string::npos) continue;
    std::string path = line.substr(at);
    if (path.ends_with(" (deleted)")) continue;
    if (seen.insert(path).second) mapped.push_back(std::move(path));
  }
  if (!program.empty() && seen.insert(program).second) mapped.push_back(program);
  const auto symbols = EntryPointsOf(mapped);
  return ResolvingObject(program, mapped, [&](const std::string& object) {
    const auto it = symbols.find(object);
    return it != symbols.end() && it->second.count("malloc") > 0;
  });
}

std::vector<std::string> AllocationProbes(const std::string& object) {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::string>> added;  // by object
  std::lock_guard lock(mu);
  if (object.empty()) return {};
  if (auto it = added.find(object); it != added.end()) return it->second;
  const std::string prefix = EventPrefix(object);
  const auto symbols = EntryPointsOf({object})[object];
  std::vector<std::string> events;
  std::set<std::string> addresses;
  for (const char* fn : kEntryPoints) {
    const auto sym = symbols.find(fn);
    if (sym == symbols.end() || !addresses.insert(sym->second).second) continue;
    // The group is named: perf would name it after the object otherwise. The probe goes on the
    // symbol's address: perf looks names up demangled, and by name it would also probe the
    // object's PLT entry of operator new.
    const std::string event = "twalloc:" + prefix + "_" + fn;
    std::string address = sym->second;
    address.erase(0, std::min(address.find_first_not_of('0'), address.size() - 1));
    const auto list =
        process::Shell("perf probe -l " + process::ShellQuote(event) + " 2>/dev/null");
    if (list.output.find(prefix + "_" + fn) == std::string::npos &&
        process::Shell("perf probe -q -x " + process::ShellQuote(object) + " --add " +
                       process::ShellQuote(event + "=0x" + address) + " 2>&1")
                .status != 0) {
      if (std::string(fn) == "malloc") break;  // no count without malloc: it would mislead
      continue;
    }
    events.push_back(event);
  }
  added[object] = events;
  return events;
}

}  // namespace taskweave::bench
