# Test groups: the tests of one area (pkg/<area>, or the top directory elsewhere) and one label
# set are also linked into one program, tests_<area>_<label>, and ctest runs that program. Its
# files then compile together in unity batches (cmake/unity.cmake): most test directories hold
# one test file, and each file compiled alone pays the precompiled header's load and
# GoogleTest's pending templates again.
#
# Each tw_test target is still defined, outside `all`: `ninja <target>` builds one directory's
# tests alone, for quick work on them. A member's compile definitions (the paths of programs and
# test data it uses) and its dependencies on other targets (the programs it runs) go to the whole
# group; a test that defines a macro another member of its group defines otherwise stays out of
# the group. A test whose target gets compile options or extra include directories of its own
# after tw_test, sets TW_NO_UNITY or is made ALONE is not grouped either: it is built and run as
# its own program, as every test is with TW_TEST_GROUPS=OFF. A test is made ALONE when it sets up
# the process for itself (its own main, a global test environment, a replaced operator new): in
# a group that would hold for the group's other tests too.
#
# Files of one group share a batch, so they must not define the same file-local name, and test
# names (suite and test) are unique within a group.
option(TW_TEST_GROUPS "Link the tests of an area into one program" ON)

# Records a test target made by tw_test.
function(_tw_testgroups_register target labels)
  set_target_properties(${target} PROPERTIES TW_TEST_LABELS "${labels}")
  set_property(GLOBAL APPEND PROPERTY TW_TESTS ${target})
endfunction()

# Without groups every test's name starts with its program's ("common_timer_test:Suite.Case"), so
# that `ctest -R '^(a_test|b_test):'` runs the tests of the programs built (scripts/sanitize.sh).
function(_tw_testgroups_discover target labels)
  get_target_property(one_process ${target} TW_TEST_ONE_PROCESS)
  set(prefix "")
  if(NOT TW_TEST_GROUPS)
    set(prefix "${target}:")
  endif()
  # "platform": the test starts a whole platform, about 10 GiB under a sanitizer, where such
  # tests run one at a time. A sanitizer's tree also gives every test three times the time
  # (TW_TIME_SCALE's default there).
  set(lock "")
  set(scale 1)
  if(CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
    set(scale 3)
  endif()
  set(all_labels "${labels}")
  set(platform OFF)
  if("platform" IN_LIST labels)
    set(platform ON)
    list(REMOVE_ITEM labels platform)
    if(scale GREATER 1)
      set(lock RESOURCE_LOCK platform)
    endif()
  endif()
  if(one_process)
    math(EXPR timeout "1200 * ${scale}")
    add_test(NAME ${prefix}${target} COMMAND ${target})
    set_tests_properties(${prefix}${target} PROPERTIES LABELS "${all_labels}" TIMEOUT ${timeout}
                         ${lock})
    return()
  endif()
  math(EXPR timeout "300 * ${scale}")
  # The discovered tests' properties cannot hold a list: they get the first label set here and
  # the whole set (with "platform", for `ctest -L platform`) from a file ctest reads after the
  # discovery's own.
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ${lock})
  if(platform)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${file}"
      "foreach(test IN LISTS ${target}_TESTS)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${all_labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  endif()
endfunction()

# Sets <out_var> to the group name of <target>, or "" when it stays alone. <common_opts> and
# <common_incs> are what every test program gets.
function(_tw_testgroups_key target common_opts common_incs out_var)
  set(key "")
  get_target_property(alone ${target} TW_TEST_ALONE)
  get_target_property(no_unity ${target} TW_NO_UNITY)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  get_target_property(incs ${target} INCLUDE_DIRECTORIES)
  if(TW_TEST_GROUPS AND NOT alone AND NOT no_unity
     AND "${opts}" STREQUAL "${common_opts}" AND "${incs}" STREQUAL "${common_incs}")
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(REPLACE "/" ";" parts "${rel}")
    list(GET parts 0 key)
    list(LENGTH parts n)
    if(key STREQUAL "pkg" AND n GREATER 1)
      list(GET parts 1 area)
      set(key ${area})
    endif()
    get_target_property(labels ${target} TW_TEST_LABELS)
    string(REPLACE ";" "_" labels "${labels}")
    string(MAKE_C_IDENTIFIER "tests_${key}_${labels}" key)
  endif()
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

# Runs once, after every directory has been read and before the precompiled headers and unity
# builds are given out, so that the group programs get both.
function(_tw_testgroups_finalize)
  get_property(tests GLOBAL PROPERTY TW_TESTS)
  # What every test program gets: the top directory's options, -fPIC (_tw_program_flags) and
  # the include root. Anything more is the target's own.
  get_directory_property(top_opts DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  set(common_opts ${top_opts} -fPIC)
  set(common_incs ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set(groups)
  foreach(target IN LISTS tests)
    _tw_testgroups_key(${target} "${common_opts}" "${common_incs}" key)
    if(key)
      list(APPEND groups ${key})
      set_property(GLOBAL APPEND PROPERTY TW_TESTGROUP_${key} ${target})
    else()
      get_target_property(labels ${target} TW_TEST_LABELS)
      _tw_testgroups_discover(${target} "${labels}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    get_property(candidates GLOBAL PROPERTY TW_TESTGROUP_${group})
    # A member joins when its definitions agree with those of the members taken before it.
    set(members)
    set(names)
    foreach(member IN LISTS candidates)
      get_target_property(defs ${member} COMPILE_DEFINITIONS)
      set(agrees ON)
      foreach(def IN LISTS defs)
        string(REGEX REPLACE "=.*" "" name "${def}")
        if(name IN_LIST names AND NOT "${def_${name}}" STREQUAL "${def}")
          set(agrees OFF)
        endif()
      endforeach()
      if(NOT agrees)
        get_target_property(labels ${member} TW_TEST_LABELS)
        _tw_testgroups_discover(${member} "${labels}")
        continue()
      endif()
      foreach(def IN LISTS defs)
        string(REGEX REPLACE "=.*" "" name "${def}")
        list(APPEND names ${name})
        set(def_${name} "${def}")
      endforeach()
      list(APPEND members ${member})
    endforeach()
    list(LENGTH members n)
    if(n LESS 2)
      foreach(member IN LISTS members)
        get_target_property(labels ${member} TW_TEST_LABELS)
        _tw_testgroups_discover(${member} "${labels}")
      endforeach()
      continue()
    endif()
    set(sources)
    set(deps)
    set(group_defs)
    set(programs)
    foreach(member IN LISTS members)
      _tw_target_sources(${member} member_sources)
      # Everything the member links; what each test program links comes back once.
      get_target_property(member_deps ${member} LINK_LIBRARIES)
      get_target_property(member_defs ${member} COMPILE_DEFINITIONS)
      get_target_property(member_programs ${member} MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(labels ${member} TW_TEST_LABELS)
      list(APPEND sources ${member_sources})
      list(APPEND deps ${member_deps})
      if(member_defs)
        list(APPEND group_defs ${member_defs})
      endif()
      if(member_programs)
        list(APPEND programs ${member_programs})
      endif()
      set_target_properties(${member} PROPERTIES EXCLUDE_FROM_ALL ON)
    endforeach()
    list(REMOVE_DUPLICATES deps)
    _tw_test_program(${group} "${sources}" "${deps}")
    if(group_defs)
      list(REMOVE_DUPLICATES group_defs)
      target_compile_definitions(${group} PRIVATE ${group_defs})
    endif()
    if(programs)
      list(REMOVE_DUPLICATES programs)
      add_dependencies(${group} ${programs})
    endif()
    _tw_testgroups_discover(${group} "${labels}")
  endforeach()
endfunction()
