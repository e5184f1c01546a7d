// Heap allocations of a running process, counted by perf on user probes of the allocator that
// process really calls: the C library's malloc, or a thread-caching allocator linked into the
// program ahead of it, which then also serves operator new itself (the C library's count includes
// operator new, since libstdc++'s calls malloc). The probes stay defined, counting nothing, until
// `perf probe -d 'twalloc:*'`. Functions here may run on any thread; they shell out to nm and perf.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace taskweave::bench {

// The object whose malloc the dynamic loader binds a process's calls to, among the program and
// the objects it maps (in the order of /proc/PID/maps): the program itself when it defines
// malloc, else the first other object that does (an allocator linked or preloaded ahead of the
// C library), else the C library; the loader is never one. Empty when none defines it.
std::string ResolvingObject(const std::string& program, const std::vector<std::string>& mapped,
                            const std::function<bool(const std::string& object)>& definesMalloc);

// ResolvingObject for the process PID, reading its maps and each object's dynamic symbols.
std::string AllocatorOf(int pid);

// Adds (once per object, and again when the file changes) user probes on the allocation entry
// points that `object` defines: malloc, calloc, and the plain and nothrow operator new and new[]
// where the object defines them (each address once). Returns the perf events ("twalloc:..."),
// empty when none could be added.
std::vector<std::string> AllocationProbes(const std::string& object);

}  // namespace taskweave::bench
