# tw_proto_library(<target> PROTOS a.proto ... [GRPC] [DEPS <other proto targets>])
#
# Generates C++ code for the .proto files of the calling directory, each compiled under its bare
# file name (protoc -I <this dir>), so the registered descriptor name is "a.proto". Imports of
# schemas of other proto targets resolve through those targets' source directories, which DEPS
# adds to the import path. Generated headers are included by bare name ("a.pb.h").
function(tw_proto_library target)
  cmake_parse_arguments(ARG "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out_dir})
  set(import_flags -I ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dep IN LISTS ARG_DEPS)
    get_target_property(dep_dir ${dep} TW_PROTO_SOURCE_DIR)
    list(APPEND import_flags -I ${dep_dir})
    get_target_property(dep_imports ${dep} TW_PROTO_IMPORT_FLAGS)
    if(dep_imports)
      list(APPEND import_flags ${dep_imports})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES import_flags)
  set(sources)
  set(headers)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(stem ${proto} NAME_WE)
    set(outs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    set(grpc_args)
    if(ARG_GRPC)
      list(APPEND outs ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
      set(grpc_args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${import_flags} --cpp_out=${out_dir} ${grpc_args} ${proto}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND sources ${o})
      else()
        list(APPEND headers ${o})
      endif()
    endforeach()
  endforeach()
  add_library(${target} STATIC ${sources} ${headers})
  # Generated code is not ours: no warnings from it.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${target} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  set_target_properties(${target} PROPERTIES
    TW_PROTO_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    TW_PROTO_IMPORT_FLAGS "${import_flags}")
endfunction()
