# Helpers shared by every package's CMakeLists.txt.
#
#   tw_library(<target> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#     One package = one library. Without sources the target is INTERFACE (header only).
#     The include root is the checkout, so headers are included as "pkg/common/x/y.h".
#
#   tw_test(<target> [ALONE] SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest binary registered with ctest, test by test. ctest runs its tests through the
#     program of its test group (cmake/testgroups.cmake) unless it is ALONE: a test that sets
#     up the process for itself (its own main, a global test environment, a replaced operator
#     new) runs as its own program.
#
#   tw_executable(<name> SOURCES ... [DEPS ...])
#     A program, built to build/bin/<name>.
#
# Every target made here gets one of the shared precompiled headers (cmake/pch.cmake) and the
# headers of its directory are compiled alone by the header check (cmake/headercheck.cmake);
# its sources are compiled together where that pays (cmake/unity.cmake).
# Programs and tests are compiled with -fPIC like the libraries, so that all share them.

include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/headercheck.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/testgroups.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sharedlibs.cmake)

# Sets <out_var> to the C++ sources (.cc) of <target>, as absolute paths.
function(_tw_target_sources target out_var)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(out)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cc$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${src})
      set(src ${dir}/${src})
    endif()
    list(APPEND out ${src})
  endforeach()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# Runs once, after every directory has been read.
function(_tw_finalize)
  _tw_testgroups_finalize()
  _tw_pch_finalize()
  _tw_headercheck_finalize()
  _tw_unity_finalize()
  _tw_shared_finalize()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tw_finalize)

# Programs: position independent like the libraries (they are still linked as PIE).
function(_tw_program_flags target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC)
endfunction()

# GoogleTest comes as static archives only. A shared library that linked them would carry a
# copy of GoogleTest of its own: its fixtures would register with, and ask, another test runner
# than the program's, and two such copies in one program free the same flags twice at exit. So
# a shared library only compiles against GoogleTest and leaves the archives to the program that
# links it, whose copy then serves the library too: every program of the shared build links
# GoogleTest (an archive gives only what is used).
function(_tw_split_gtest out_other out_gtest)
  set(other)
  set(gtest)
  foreach(item IN LISTS ARGN)
    if(TW_SHARED_LIBS AND item MATCHES "^GTest::")
      list(APPEND gtest ${item})
    else()
      list(APPEND other ${item})
    endif()
  endforeach()
  set(${out_other} ${other} PARENT_SCOPE)
  set(${out_gtest} ${gtest} PARENT_SCOPE)
endfunction()

function(tw_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} ${TW_LIBRARY_KIND} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    _tw_split_gtest(public public_gtest ${ARG_PUBLIC_DEPS})
    _tw_split_gtest(private private_gtest ${ARG_PRIVATE_DEPS})
    target_link_libraries(${target} PUBLIC ${public} PRIVATE ${private} ${TW_COMMON_LINK})
    foreach(g IN LISTS public_gtest private_gtest)
      target_include_directories(${target} SYSTEM PUBLIC
                                 $<TARGET_PROPERTY:${g},INTERFACE_INCLUDE_DIRECTORIES>)
      set_target_properties(${target} PROPERTIES TW_SUPPORT ON)
    endforeach()
    _tw_pch_register(${target})
    if(TW_SHARED_LIBS AND TW_PLATFORM_LIBS)
      _tw_shared_register(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
  _tw_headercheck_register(${target} ${ARG_PRIVATE_DEPS})
endfunction()

# A GoogleTest program of <sources>, linked with <deps>.
function(_tw_test_program target sources deps)
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gmock GTest::gtest_main ${TW_COMMON_LINK})
  _tw_program_flags(${target})
  _tw_pch_register(${target})
endfunction()

# ONE_PROCESS: ctest runs the program once, all its cases in one process (cases that share an
# expensive set-up, such as a whole platform started once per program); it stays alone.
function(tw_test target)
  cmake_parse_arguments(ARG "ALONE;ONE_PROCESS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  _tw_test_program(${target} "${ARG_SOURCES}" "${ARG_DEPS}")
  _tw_headercheck_register(${ARG_DEPS} GTest::gmock)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  # Registered with ctest once every directory has been read (cmake/testgroups.cmake).
  if(ARG_ALONE OR ARG_ONE_PROCESS)
    set_target_properties(${target} PROPERTIES TW_TEST_ALONE ON)
  endif()
  if(ARG_ONE_PROCESS)
    set_target_properties(${target} PROPERTIES TW_TEST_ONE_PROCESS ON)
  endif()
  _tw_testgroups_register(${target} "${labels}")
endfunction()

function(tw_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${TW_COMMON_LINK})
  if(TW_SHARED_LIBS)
    target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest)
  endif()
  _tw_program_flags(${name})
  _tw_pch_register(${name})
  _tw_headercheck_register(${ARG_DEPS})
endfunction()
