# Header check: every public header compiles on its own, and listed pairs compile in both orders.
#
# Each header under TW_HEADERCHECK_ROOTS gets a generated one-line source that includes it and
# nothing else, compiled without precompiled headers (which would otherwise supply a missing
# include). The sources of one directory form one object library that sees what the targets of
# that directory link (registered by the tw_* helpers), so a header may include the headers of
# its own package's dependencies and nothing else. The check is part of the normal build
# (target `headercheck` builds only it); a new package needs nothing to be covered.
#
# A header that a library source of its own directory includes first (only comments and blank
# lines before that #include) is checked by that source instead: the source is compiled without
# the precompiled header, so the header is read exactly as it would be alone, and the separate
# one-line compile is saved. Sources of libraries with the larger protobuf or GoogleTest headers
# keep theirs (losing one costs them about what the separate compile would), unless the header
# includes generated protobuf or gRPC code, whose separate compile costs more.
#
# A pair "a.h|b.h" compiles a.h then b.h and b.h then a.h: use it for headers that are known to
# interfere (a macro or a name of one captured by the other).
set(TW_HEADERCHECK_ROOTS pkg cmd zeb_adapt tools strix test/support)
set(TW_HEADERCHECK_PAIRS
    "pkg/common/jsoncodec/jsoncodec.h|pkg/common/metadata/metadata.h"
    "pkg/common/result/result.h|pkg/common/types/types.h"
    "pkg/common/logger/log.h|pkg/common/gofmt/gofmt.h"
    "pkg/common/logger/log.h|pkg/common/metadata/metadata.h"
    "pkg/common/logger/log.h|pkg/common/types/types.h"
    "pkg/common/logger/log.h|pkg/common/logger/logservice/logservice.h"
    "pkg/functionbus/proxy/instancemanager/utils/deploy.h|pkg/functionbus/proxy/instancemanager/instancemanager.h")
option(TW_HEADERCHECK "Build the header check with the normal build" ON)

# Records what the headers of the calling directory may use: <items> are linked by the check of
# that directory.
function(_tw_headercheck_register)
  string(MAKE_C_IDENTIFIER "${CMAKE_CURRENT_SOURCE_DIR}" key)
  set_property(GLOBAL APPEND PROPERTY TW_HC_DEPS_${key} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TW_HC_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Sets <out_var> to the link items registered for <dir> or, if none, for its nearest ancestor.
function(_tw_headercheck_deps dir out_var)
  set(d ${dir})
  while(1)
    string(MAKE_C_IDENTIFIER "${d}" key)
    get_property(deps GLOBAL PROPERTY TW_HC_DEPS_${key})
    if(deps OR d STREQUAL CMAKE_SOURCE_DIR)
      break()
    endif()
    get_filename_component(d ${d} DIRECTORY)
  endwhile()
  list(REMOVE_DUPLICATES deps)
  set(${out_var} ${deps} PARENT_SCOPE)
endfunction()

# Records, as global property TW_HC_OWN_<header id>, "source|target" for each header that a
# library source of its own directory includes first (see above). Generated sources are not
# looked at.
function(_tw_headercheck_find_own_sources)
  get_property(targets GLOBAL PROPERTY TW_PCH_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      continue()
    endif()
    _tw_pch_kind(${target} kind)
    _tw_target_sources(${target} sources)
    foreach(src IN LISTS sources)
      if(NOT EXISTS ${src})
        continue()
      endif()
      file(READ ${src} head LIMIT 8192)
      if(NOT head MATCHES "^(([ \t]*(//[^\n]*)?\n)*)#include \"([^\"]+\\.h)\"")
        continue()
      endif()
      set(h ${CMAKE_MATCH_4})
      if(NOT kind STREQUAL "")
        # A source of a protobuf or GoogleTest library keeps its larger precompiled header unless
        # its header includes generated protobuf or gRPC code: then the separate check would cost
        # as much as the source loses.
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${h})
          continue()
        endif()
        file(READ ${CMAKE_SOURCE_DIR}/${h} h_text)
        if(NOT h_text MATCHES "#include (\"[^\"]+\\.pb\\.h\"|<grpcpp/)")
          continue()
        endif()
      endif()
      get_filename_component(src_dir ${src} DIRECTORY)
      get_filename_component(h_dir ${CMAKE_SOURCE_DIR}/${h} DIRECTORY)
      string(MAKE_C_IDENTIFIER "${h}" id)
      get_property(known GLOBAL PROPERTY TW_HC_OWN_${id} SET)
      if(src_dir STREQUAL h_dir AND NOT known)
        set_property(GLOBAL PROPERTY TW_HC_OWN_${id} "${src}|${target}")
      endif()
    endforeach()
  endforeach()
endfunction()

# Adds an object library <name> compiling <sources>, linking <deps>, without precompiled headers.
function(_tw_headercheck_library name sources deps)
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${deps} ${TW_COMMON_LINK})
  # Parsing is what is checked: no code worth optimising or describing is generated.
  target_compile_options(${name} PRIVATE -O0 -g0)
  set_target_properties(${name} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  if(NOT TW_HEADERCHECK)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  add_dependencies(headercheck ${name})
endfunction()

# Runs once, after every directory has been read.
function(_tw_headercheck_finalize)
  add_custom_target(headercheck)
  set(globs)
  foreach(root IN LISTS TW_HEADERCHECK_ROOTS)
    list(APPEND globs ${CMAKE_SOURCE_DIR}/${root}/*.h)
  endforeach()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${globs})
  list(SORT headers)
  set(out ${CMAKE_BINARY_DIR}/headercheck)
  if(TW_HEADERCHECK)
    _tw_headercheck_find_own_sources()
  endif()
  set(dirs)
  foreach(h IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${h}" id)
    get_property(own GLOBAL PROPERTY TW_HC_OWN_${id})
    if(own)
      string(REPLACE "|" ";" own "${own}")
      list(GET own 0 own_src)
      list(GET own 1 own_target)
      set_source_files_properties(${own_src} TARGET_DIRECTORY ${own_target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      add_dependencies(headercheck ${own_target})
      continue()
    endif()
    get_filename_component(dir ${h} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${h}" id)
    set(src ${out}/${dir}/${id}.cc)
    file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${h}\"\n")
    string(MAKE_C_IDENTIFIER "${dir}" dir_id)
    list(APPEND sources_${dir_id} ${src})
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    string(MAKE_C_IDENTIFIER "${dir}" dir_id)
    _tw_headercheck_deps(${CMAKE_SOURCE_DIR}/${dir} deps)
    _tw_headercheck_library(hc_${dir_id} "${sources_${dir_id}}" "${deps}")
  endforeach()

  set(pairs ${TW_HEADERCHECK_PAIRS})
  set(n 0)
  foreach(pair IN LISTS pairs)
    string(REPLACE "|" ";" both "${pair}")
    list(GET both 0 a)
    list(GET both 1 b)
    set(deps)
    foreach(h IN ITEMS ${a} ${b})
      if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${h})
        message(FATAL_ERROR "header check pair names a missing header: ${h}")
      endif()
      get_filename_component(dir ${CMAKE_SOURCE_DIR}/${h} DIRECTORY)
      _tw_headercheck_deps(${dir} d)
      list(APPEND deps ${d})
    endforeach()
    list(REMOVE_DUPLICATES deps)
    math(EXPR n "${n} + 1")
    set(ab ${out}/pairs/pair${n}_ab.cc)
    set(ba ${out}/pairs/pair${n}_ba.cc)
    file(CONFIGURE OUTPUT ${ab} CONTENT "#include \"${a}\"\n#include \"${b}\"\n")
    file(CONFIGURE OUTPUT ${ba} CONTENT "#include \"${b}\"\n#include \"${a}\"\n")
    _tw_headercheck_library(hc_pair${n} "${ab};${ba}" "${deps}")
  endforeach()
endfunction()
