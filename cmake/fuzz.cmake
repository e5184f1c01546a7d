# Fuzz builds: -DTW_FUZZ=ON, with clang (scripts/fuzz.sh configures such a tree). Everything is
# compiled with libFuzzer's coverage hooks and ASan/UBSan, and fuzz/ adds one libFuzzer program
# per target (build/bin/fuzz_<target>). The ordinary build has the targets as a library and
# replays their corpora in a test, without libFuzzer.
option(TW_FUZZ "Build the fuzz targets as libFuzzer programs (needs clang)" OFF)
if(TW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TW_FUZZ needs clang (CC=clang CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
