# Shared precompiled headers.
#
# Three headers are precompiled once each and reused by every target (REUSE_FROM):
#   tw_pch_lib    common standard headers and tl::expected: libraries and programs
#   tw_pch_proto  tw_pch_lib plus protobuf: generated code and what links protobuf or gRPC
#   tw_pch_test   tw_pch_lib plus GoogleTest: tests and test support libraries
# nlohmann-json and Beast/Asio stay out: g++ redoes a header's pending template instantiations
# in every file that loads the precompiled header, so they would cost every file instead of the
# few that use them.
#
# The packages' CMakeLists never name these: tw_library, tw_test, tw_executable and
# tw_proto_library register their targets, and _tw_pch_finalize gives each target, once every
# directory has been read, the header that matches what it links.
#
# g++ uses a precompiled header only under the very same code-generation flags and predefined
# macros, so every target is compiled alike: -fPIC (programs too) and -pthread. A macro defined
# on the command line that the header's text uses (say FMT_SHARED, should fmt join it) counts
# too. A mismatch is reported by -Winvalid-pch, which the build keeps as a
# warning, so it cannot slip by unnoticed.
#
# TW_PCH=OFF builds without them, for clang-tidy, clangd and other clang tools, which cannot read
# g++'s precompiled headers: configure a separate tree for the compile database, e.g.
#   cmake -S . -B build-tidy -G Ninja -DTW_PCH=OFF
option(TW_PCH "Use the shared precompiled headers (turn off for a clang tooling compile database)"
       ON)

# What goes in was chosen by measurement: loading a precompiled header costs about half of
# parsing its text, paid by every file of the group, so a header earns its place only if most
# files of the group include it anyway (fmt and gmock, used by a handful of files, do not; gRPC's
# headers are seen by under half of the files that link it).
set(TW_PCH_LIB_HEADERS
    <utility> <algorithm> <array> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
    <functional> <map> <memory> <optional> <sstream> <string> <string_view> <tuple>
    <unordered_map> <vector> <atomic> <mutex> <span> <stop_token> <system_error> <iterator>
    <tl/expected.hpp>)
set(TW_PCH_PROTO_HEADERS
    <google/protobuf/arena.h> <google/protobuf/descriptor.h> <google/protobuf/extension_set.h>
    <google/protobuf/generated_enum_reflection.h> <google/protobuf/generated_message_reflection.h>
    <google/protobuf/generated_message_util.h> <google/protobuf/io/coded_stream.h>
    <google/protobuf/map.h> <google/protobuf/map_type_handler.h> <google/protobuf/message.h>
    <google/protobuf/repeated_field.h> <google/protobuf/unknown_field_set.h>
    <google/protobuf/wire_format_lite.h>)
set(TW_PCH_TEST_HEADERS <thread> <condition_variable> <gtest/gtest.h>)

# Compiled into every target so that all of them can share the precompiled headers.
add_compile_options(-pthread)

# Libraries linked by every target, so that all are compiled with the same usage requirements.
set(TW_COMMON_LINK tl::expected Threads::Threads)

function(_tw_pch_host name)
  set(src ${CMAKE_BINARY_DIR}/pch/${name}.cc)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Hosts the shared precompiled header ${name}.\n")
  add_library(${name} STATIC ${src})
  target_link_libraries(${name} PRIVATE ${ARGN} ${TW_COMMON_LINK})
  target_precompile_headers(${name} PRIVATE ${TW_PCH_LIB_HEADERS})
endfunction()

if(TW_PCH)
  # ccache hashes the precompiled header instead of the text it came from (CCACHE_SLOPPINESS
  # is set by the compiler launcher in the root CMakeLists).
  if(CCACHE_PROGRAM)
    add_compile_options(-fpch-preprocess)
  endif()
  _tw_pch_host(tw_pch_lib)
  _tw_pch_host(tw_pch_proto protobuf::libprotobuf)
  target_precompile_headers(tw_pch_proto PRIVATE ${TW_PCH_PROTO_HEADERS})
  _tw_pch_host(tw_pch_test GTest::gtest)
  target_precompile_headers(tw_pch_test PRIVATE ${TW_PCH_TEST_HEADERS})
endif()

# Records a target for _tw_pch_finalize.
function(_tw_pch_register target)
  set_property(GLOBAL APPEND PROPERTY TW_PCH_TARGETS ${target})
endfunction()

# Sets <out_var> to the link items named by one LINK_LIBRARIES entry, generator expressions of
# the kinds our helpers write ($<LINK_ONLY:..>, $<LINK_LIBRARY:FEATURE,..>) unwrapped.
function(_tw_link_items entry out_var)
  set(items)
  if(entry MATCHES "^\\$<LINK_ONLY:(.*)>$")
    set(items ${CMAKE_MATCH_1})
  elseif(entry MATCHES "^\\$<LINK_LIBRARY:[A-Za-z_]+,(.*)>$")
    string(REPLACE "," ";" items "${CMAKE_MATCH_1}")
  elseif(NOT entry MATCHES "^\\$<")
    set(items ${entry})
  endif()
  set(${out_var} ${items} PARENT_SCOPE)
endfunction()

# Sets <out_var> to the link items of <target>: what it links and what its users link through it
# (only the latter for an INTERFACE library), unwrapped by _tw_link_items.
function(_tw_link_targets target out_var)
  get_target_property(type ${target} TYPE)
  set(entries)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND entries ${direct})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND entries ${iface})
  endif()
  set(out)
  foreach(entry IN LISTS entries)
    _tw_link_items("${entry}" items)
    list(APPEND out ${items})
  endforeach()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# Sets <out_var> to "test", "proto" or "" from what <target> links directly: GoogleTest wins
# over protobuf/gRPC. A library linked only through another compiled library does not count:
# public headers keep protobuf and gRPC out, so its users rarely see them, and the larger header
# would only cost them time to load. INTERFACE libraries are seen through (a proto target is
# itself an INTERFACE library and counts as protobuf).
function(_tw_pch_kind target out_var)
  set(kind "")
  _tw_link_targets(${target} items)
  foreach(item IN LISTS items)
    set(sub "")
    if(item MATCHES "^GTest::")
      set(sub test)
    elseif(item MATCHES "^(protobuf|gRPC)::")
      set(sub proto)
    elseif(TARGET ${item})
      get_target_property(item_type ${item} TYPE)
      get_target_property(proto_dir ${item} TW_PROTO_SOURCE_DIR)
      get_target_property(imported ${item} IMPORTED)
      if(proto_dir)
        set(sub proto)
      elseif(item_type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
        _tw_pch_kind(${item} sub)
      endif()
    endif()
    if(sub STREQUAL "test")
      set(kind test)
    elseif(sub STREQUAL "proto" AND NOT kind STREQUAL "test")
      set(kind proto)
    endif()
  endforeach()
  set(${out_var} "${kind}" PARENT_SCOPE)
endfunction()

# Runs once, after every directory has been read: gives each registered target its shared
# precompiled header.
function(_tw_pch_finalize)
  if(NOT TW_PCH)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY TW_PCH_TARGETS)
  foreach(target IN LISTS targets)
    _tw_pch_kind(${target} kind)
    if(kind STREQUAL "test")
      set(host tw_pch_test)
    elseif(kind STREQUAL "proto")
      set(host tw_pch_proto)
    else()
      set(host tw_pch_lib)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
  endforeach()
endfunction()
