# The heap allocator of the platform's programs (TW_ALLOCATOR): a thread-caching one from the
# distribution instead of the C library's malloc.
#
# A warm invocation allocates a hundred or more blocks in the frontend and in the bus, on dozens
# of threads; the C library's arenas then cost a quarter of those modules' CPU. A thread-caching
# allocator serves most of them from the calling thread's own cache. It replaces malloc and
# operator new for the whole process, linked as a shared library ahead of the C library.
#
# TW_ALLOCATOR: tcmalloc (gperftools' tcmalloc_minimal, libgoogle-perftools-dev), jemalloc
# (libjemalloc-dev) or OFF (the C library's, the default: on the road at 16 clients neither
# lowered the frontend's and the bus's CPU together; tcmalloc came closer, with the bus making
# more system calls). Sanitizer builds always use the C library's:
# the sanitizers bring an allocator of their own. Only the programs that the platform runs get
# it (tw_link_allocator); tests and benchmarks keep the C library's.
set(TW_ALLOCATOR OFF CACHE STRING "Heap allocator of the programs: tcmalloc, jemalloc or OFF")
set_property(CACHE TW_ALLOCATOR PROPERTY STRINGS tcmalloc jemalloc OFF)

set(TW_ALLOCATOR_IN_USE ${TW_ALLOCATOR})
if(CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$" OR TW_FUZZ OR
   "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize")
  set(TW_ALLOCATOR_IN_USE OFF)
endif()

if(TW_ALLOCATOR_IN_USE STREQUAL "tcmalloc")
  pkg_check_modules(TW_ALLOC REQUIRED IMPORTED_TARGET GLOBAL libtcmalloc_minimal)
elseif(TW_ALLOCATOR_IN_USE STREQUAL "jemalloc")
  pkg_check_modules(TW_ALLOC REQUIRED IMPORTED_TARGET GLOBAL jemalloc)
elseif(NOT TW_ALLOCATOR_IN_USE STREQUAL "OFF")
  message(FATAL_ERROR "TW_ALLOCATOR: ${TW_ALLOCATOR} is none of tcmalloc, jemalloc, OFF")
endif()
message(STATUS "Heap allocator of the programs: ${TW_ALLOCATOR_IN_USE}")

# Links the allocator into the programs given. The library goes ahead of the program's objects
# and libraries (and so of the C library) and is kept even where the linker drops unreferenced
# libraries: the loader then binds every malloc and operator new of the process to it.
function(tw_link_allocator)
  if(TW_ALLOCATOR_IN_USE STREQUAL "OFF")
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed"
                        ${TW_ALLOC_LINK_LIBRARIES} "LINKER:--pop-state")
  endforeach()
endfunction()
