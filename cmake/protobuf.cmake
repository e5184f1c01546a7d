# tw_proto_library(<target> PROTOS a.proto ... [GRPC] [DEPS <other proto targets>] [SOURCES ...])
#
# Generates C++ code for the .proto files of the calling directory, each compiled under its bare
# file name (protoc -I <this dir>), so the registered descriptor name is "a.proto". Imports of
# schemas of other proto targets resolve through those targets' source directories: DEPS adds
# them, and theirs, to the import path. The import path is completed once every directory has
# been read, so a target may name DEPS that are defined later in the tree. Generated headers are
# included by bare name ("a.pb.h"). SOURCES adds hand-written code (e.g. service bases) to the
# library; it sees the repository root and the build root on its include path.
#
# <target> is an INTERFACE target that links the generated archive as a whole
# ($<LINK_LIBRARY:WHOLE_ARCHIVE,...>): every program that links a schema, directly or through
# another library, carries all of its generated code, so each schema registers with the
# descriptor pool at start even when no code of the program refers to it. With TW_SHARED_LIBS
# the generated code is a shared library, or part of the platform's (cmake/sharedlibs.cmake),
# loaded whole (links are --no-as-needed).
function(tw_proto_library target)
  cmake_parse_arguments(ARG "GRPC" "" "PROTOS;DEPS;SOURCES" ${ARGN})
  set(archive ${target}_archive)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out_dir})
  set(import_dirs_genex "$<TARGET_PROPERTY:${target},TW_PROTO_IMPORT_DIRS>")
  set(sources)
  set(headers)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(stem ${proto} NAME_WE)
    # Every schema registers under its bare file name, and its generated symbols derive from it:
    # two files of the same name cannot be linked into one program.
    get_property(owner GLOBAL PROPERTY TW_PROTO_FILE_${stem})
    if(owner)
      message(FATAL_ERROR "tw_proto_library(${target}): ${proto} is also a schema of ${owner}; "
                      "programs linking both fail (duplicate descriptor). Rename one of them.")
    else()
      set_property(GLOBAL PROPERTY TW_PROTO_FILE_${stem} ${target})
    endif()
    # protoc's depfile names the outputs sorted; ninja keeps an edge dirty for ever unless its
    # first output is the one the depfile names first, so list them in that order.
    set(outs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    set(grpc_args)
    if(ARG_GRPC)
      list(PREPEND outs ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
      set(grpc_args --grpc_out=${out_dir}
                    --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc "-I$<JOIN:${import_dirs_genex},;-I>"
              --dependency_out=${out_dir}/${stem}.d
              --cpp_out=${out_dir} ${grpc_args} ${proto}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
      DEPFILE ${out_dir}/${stem}.d
      COMMENT "protoc ${proto}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND sources ${o})
      else()
        list(APPEND headers ${o})
      endif()
    endforeach()
  endforeach()
  # With unity builds (cmake/unity.cmake) a schema's message and service code compile as one
  # translation unit. Two schemas cannot share one: each defines the same file-local tables.
  # The generated files stay sources of the library, only to be generated before it compiles.
  set(compiled ${sources})
  if(TW_UNITY AND ARG_GRPC)
    set(compiled)
    foreach(proto IN LISTS ARG_PROTOS)
      get_filename_component(stem ${proto} NAME_WE)
      set(unity ${out_dir}/${stem}_generated.cc)
      file(CONFIGURE OUTPUT ${unity} CONTENT
           "// Generated code of ${proto}, compiled as one translation unit.\n#include \"${out_dir}/${stem}.grpc.pb.cc\"\n#include \"${out_dir}/${stem}.pb.cc\"\n")
      list(APPEND compiled ${unity})
    endforeach()
    set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND compiled ${sources})
  endif()
  add_library(${archive} ${TW_LIBRARY_KIND} ${compiled} ${headers} ${ARG_SOURCES})
  # Generated code is not ours: no warnings from it.
  set_source_files_properties(${compiled} PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${archive} SYSTEM PUBLIC ${out_dir})
  target_include_directories(${archive} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${archive} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${archive} PUBLIC gRPC::grpc++)
  endif()
  target_link_libraries(${archive} PRIVATE ${TW_COMMON_LINK})
  _tw_pch_register(${archive})
  _tw_headercheck_register(${archive})
  if(TW_SHARED_LIBS AND TW_PLATFORM_LIBS)
    _tw_shared_register(${archive})
  endif()

  add_library(${target} INTERFACE)
  if(TW_SHARED_LIBS)
    target_link_libraries(${target} INTERFACE ${archive})
  else()
    target_link_libraries(${target} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
  endif()
  set_target_properties(${target} PROPERTIES
    TW_PROTO_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    TW_PROTO_DEPS "${ARG_DEPS}")
  set_property(GLOBAL APPEND PROPERTY TW_PROTO_TARGETS ${target})
  get_property(scheduled GLOBAL PROPERTY TW_PROTO_FINALIZE_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY TW_PROTO_FINALIZE_SCHEDULED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tw_proto_finalize)
  endif()
endfunction()

# Collects the source directories of a proto target and of everything it imports, transitively.
function(_tw_proto_import_dirs target out_var)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tw_proto_library: DEPS names unknown target ${target}")
  endif()
  get_target_property(dir ${target} TW_PROTO_SOURCE_DIR)
  if(NOT dir)
    message(FATAL_ERROR "tw_proto_library: DEPS target ${target} is not a proto library")
  endif()
  set(dirs ${dir})
  get_target_property(deps ${target} TW_PROTO_DEPS)
  foreach(dep IN LISTS deps)
    _tw_proto_import_dirs(${dep} dep_dirs)
    list(APPEND dirs ${dep_dirs})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${out_var} ${dirs} PARENT_SCOPE)
endfunction()

# Runs once, after every directory has been read: fixes each proto target's import path.
function(_tw_proto_finalize)
  get_property(targets GLOBAL PROPERTY TW_PROTO_TARGETS)
  foreach(target IN LISTS targets)
    _tw_proto_import_dirs(${target} dirs)
    set_target_properties(${target} PROPERTIES TW_PROTO_IMPORT_DIRS "${dirs}")
  endforeach()
endfunction()
