/* Preloaded into the compiler (cmake/hugepages.cmake): asks the kernel for transparent huge pages
 * for every large anonymous mapping the process makes. g++ takes its garbage-collected heap in
 * blocks of 2 MiB and touches all of it; with huge pages given only on request, each 4 KiB page of
 * it is a page fault of its own. Nothing else about a mapping changes, and a kernel without huge
 * pages refuses the request, which is ignored. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);

static mmap_fn next_mmap(void) {
  static mmap_fn next;
  if (!next) next = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
  return next;
}

__attribute__((constructor)) static void init(void) { next_mmap(); }

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  void *p = next_mmap()(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && !(flags & MAP_STACK) && len >= (2u << 20)) {
    madvise(p, len, MADV_HUGEPAGE);
  }
  return p;
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
    __attribute__((alias("mmap")));
