# Runs the compiler with its memory in transparent huge pages (TW_COMPILER_HUGEPAGES, on by
# default on Linux).
#
# g++ touches 100-500 MiB of fresh memory per source, most of it its garbage-collected heap, which
# it maps itself, and the rest malloc's. Where the kernel gives huge pages only to memory that asks
# for them (transparent_hugepage "madvise", the usual default), every 4 KiB page of that is a page
# fault: about 100,000 per library source, 200,000 per test unity unit. On a virtual machine a
# fault is dear; there they were a fifth to a third of the compile time. With huge pages a source
# takes a tenth of the faults.
#
# The compile commands get the launcher prefix TW_COMPILER_ENV: a small library, built here at
# configure time from cmake/hugepages.c and preloaded, that asks for huge pages for each large
# anonymous mapping, and the glibc tunable that makes malloc ask for them too. It changes nothing
# but how the compiler's memory is backed; where huge pages are off, the kernel refuses the request
# and the compile runs as before. Compilers run with the prefix only: the programs and tests built
# never see it.
option(TW_COMPILER_HUGEPAGES "Run the compiler with its memory in transparent huge pages" ON)
set(TW_COMPILER_ENV "")
if(TW_COMPILER_HUGEPAGES AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  set(_tw_hp_src ${CMAKE_CURRENT_LIST_DIR}/hugepages.c)
  set(_tw_hp_lib ${CMAKE_BINARY_DIR}/compiler/libtw_hugepages.so)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tw_hp_src})
  if(NOT EXISTS ${_tw_hp_lib} OR ${_tw_hp_src} IS_NEWER_THAN ${_tw_hp_lib})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/compiler)
    execute_process(
      COMMAND ${CMAKE_C_COMPILER} -O2 -Wall -Wextra -Werror -shared -fPIC -o ${_tw_hp_lib}
              ${_tw_hp_src}
      RESULT_VARIABLE _tw_hp_rc ERROR_VARIABLE _tw_hp_err OUTPUT_QUIET)
    if(NOT _tw_hp_rc EQUAL 0)
      file(REMOVE ${_tw_hp_lib})
      message(WARNING "compiler huge pages off: cannot build ${_tw_hp_lib}: ${_tw_hp_err}")
    endif()
  endif()
  if(EXISTS ${_tw_hp_lib})
    set(TW_COMPILER_ENV LD_PRELOAD=${_tw_hp_lib} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  endif()
endif()
