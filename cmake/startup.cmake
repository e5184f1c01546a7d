# Start-up cost of the optimised programs (the static build: TW_SHARED_LIBS off).
#
# A program of the platform starts often: every module start and restart, every pool pod, every
# runtime. Linked against the distribution's shared libraries, the stand-in runtime loaded 85 of
# them (gRPC alone is 55: its own, c-ares, re2, upb and 40 of abseil's), and most of its start
# went to the dynamic loader: mapping each library, relocating it, write-protecting its data,
# and looking each symbol up through every library loaded before. So:
#   - gRPC, abseil, protobuf and gRPC's own dependencies (c-ares, re2, upb, address sorting) are
#     linked from their static archives, which the distribution ships beside the
#     shared ones. No shared library that a program loads uses them, so each program holds one
#     copy. OpenSSL and zlib stay shared: libcurl, which the platform's HTTP client loads, needs
#     them too, and two copies of OpenSSL's global state in one process must not meet.
#   - A program names only the shared libraries whose symbols it uses (--as-needed): the
#     platform's HTTP client (libcurl and its chain of 30 libraries) is then loaded only by the
#     programs that call it. The allocator keeps its own --no-as-needed (cmake/allocator.cmake).
#   - Only the GNU symbol hash table is written: the loader reads nothing else.
# The test builds (shared packages) keep the distribution's shared libraries: there a package's
# library and the program that loads it would each hold a copy of gRPC's state.
# TW_LEAN_PROGRAMS=OFF links the shared libraries, each one named (to compare the two).
if(TW_SHARED_LIBS OR TW_FUZZ OR
   NOT CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$" OR
   "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize")
  set(tw_lean_default OFF)
else()
  set(tw_lean_default ON)
endif()
option(TW_LEAN_PROGRAMS "Static gRPC, abseil and protobuf; only the shared libraries used"
       ${tw_lean_default})

if(TW_LEAN_PROGRAMS)
  add_link_options(LINKER:--as-needed LINKER:--hash-style=gnu)
endif()

# The static archive beside a shared library of the libraries named above, or empty.
function(_tw_static_archive path out_var)
  set(out "")
  if(path MATCHES "^(.*)/lib([^/]+)\\.so(\\.[0-9.]+)?$")
    set(dir ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(name MATCHES "^(absl_.+|grpc\\+\\+|grpc|gpr|upb|address_sorting|cares|re2|protobuf)$" AND
       EXISTS ${dir}/lib${name}.a)
      set(out ${dir}/lib${name}.a)
    endif()
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

if(TW_LEAN_PROGRAMS)
  get_directory_property(tw_imported DIRECTORY ${PROJECT_SOURCE_DIR} IMPORTED_TARGETS)
  set(tw_static_count 0)
  foreach(target IN LISTS tw_imported)
    if(NOT target MATCHES "^(gRPC|absl|protobuf|c-ares|re2)::")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_NOCONFIG
                   IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO)
        get_target_property(location ${target} ${prop})
        if(location)
          _tw_static_archive(${location} archive)
          if(archive)
            set_target_properties(${target} PROPERTIES ${prop} ${archive})
            math(EXPR tw_static_count "${tw_static_count} + 1")
          endif()
        endif()
      endforeach()
    endif()
    # Libraries named by path, bare or as -lNAME (re2's target, made from pkg-config).
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    if(links)
      set(rewritten)
      foreach(item IN LISTS links)
        if(IS_ABSOLUTE "${item}")
          _tw_static_archive(${item} archive)
          if(archive)
            set(item ${archive})
            math(EXPR tw_static_count "${tw_static_count} + 1")
          endif()
        elseif(item MATCHES "^(-l)?([A-Za-z0-9_+]+)$" AND NOT TARGET ${item})
          set(name ${CMAKE_MATCH_2})
          find_library(tw_found_${name} NAMES lib${name}.so ${name} NO_CACHE)
          if(tw_found_${name})
            _tw_static_archive(${tw_found_${name}} archive)
            if(archive)
              set(item ${archive})
              math(EXPR tw_static_count "${tw_static_count} + 1")
            endif()
          endif()
        endif()
        list(APPEND rewritten ${item})
      endforeach()
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${rewritten}")
    endif()
  endforeach()
  message(STATUS "Static gRPC, abseil and protobuf: ${tw_static_count} libraries")
endif()
