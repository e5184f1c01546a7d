// LibraryOrderedScope: hides the memory accesses made within it from ThreadSanitizer; in other
// builds it is empty.
//
// A callback stream's StartWrite serialises the message on the calling thread, and the
// library's core orders that before the write's completion, after which the message's memory is
// reused. The system's gRPC is not built with the race checker, so that order is invisible to
// it; its suppressions for the library's templates apply only when it can still place the
// serialisation's stack, which it cannot once the starting thread has ended. The scope is put
// around such a library call only, never around code of ours that needs checking.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace taskweave::common::grpcutil {

class LibraryOrderedScope {
 public:
#if defined(__SANITIZE_THREAD__)
  LibraryOrderedScope() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~LibraryOrderedScope() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  LibraryOrderedScope() = default;
#endif
  LibraryOrderedScope(const LibraryOrderedScope&) = delete;
  LibraryOrderedScope& operator=(const LibraryOrderedScope&) = delete;
};

}  // namespace taskweave::common::grpcutil
