# Unity builds: the sources of one target that share its precompiled header are compiled as
# one translation unit (in batches of TW_UNITY_BATCH). Each separate file pays the same fixed
# cost again (loading the precompiled header, the standard and GoogleTest templates it leaves
# pending, the code of every inline function it uses), which in this tree is about half of a
# typical file's compile time.
#
# Left out, and compiled alone: sources compiled without the precompiled header (those the
# header check reads a header through, cmake/headercheck.cmake) and sources marked
# SKIP_UNITY_BUILD_INCLUSION. A target with fewer than two other sources is left as it is, and
# so is a target whose TW_NO_UNITY property is set (one whose files must stay separate, such as
# a test of include order).
#
# Names private to a file (anonymous namespaces, statics, using-directives) share one scope in a
# batch, so two files of a target must not define the same file-local name. TW_UNITY=OFF builds
# every file alone, e.g. to check that a source includes what it uses.
option(TW_UNITY "Compile the sources of a target together (unity build)" ON)
set(TW_UNITY_BATCH 8 CACHE STRING "Sources per unity translation unit")

# Runs once, after the header check has marked the sources it compiles alone.
function(_tw_unity_finalize)
  if(NOT TW_UNITY)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY TW_PCH_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(no_unity ${target} TW_NO_UNITY)
    if(type STREQUAL "INTERFACE_LIBRARY" OR no_unity)
      continue()
    endif()
    _tw_target_sources(${target} sources)
    set(joined)
    set(alone)
    foreach(src IN LISTS sources)
      get_source_file_property(no_pch ${src} TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
      get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(no_pch OR skip)
        list(APPEND alone ${src})
      else()
        list(APPEND joined ${src})
      endif()
    endforeach()
    list(LENGTH joined n)
    if(n LESS 2)
      continue()
    endif()
    if(alone)
      set_source_files_properties(${alone} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${TW_UNITY_BATCH})
    # g++ takes an included source for a header and warns when a class of it holds a type of
    # the anonymous namespace; in a source that is what the anonymous namespace is for. Headers
    # are still warned about by the header check, which compiles each one alone.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endforeach()
endfunction()
