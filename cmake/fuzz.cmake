# fw_fuzz_target(NAME SOURCES ... [LINK ...] CORPUS <dir>)
# A libFuzzer target over LLVMFuzzerTestOneInput. With FW_FUZZ=ON (clang only, `make fuzz`) it is
# built as NAME, a libFuzzer binary to run on its corpus; in every build it is also built as
# NAME_replay, a GoogleTest test that feeds each file of the committed corpus to the same function,
# so CI runs every seed (and every reproducer added to the corpus) under the sanitizers.

if(FW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FW_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Every library is built with coverage feedback so the fuzzers can steer into the parsers.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT FW_SANITIZE)
    # Undefined behaviour ends the run as the test tree's does, so the fuzzer keeps it as a crash.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # Code that helps the sanitizer (the crypto heap's poisoning) is on wherever it runs.
    add_compile_definitions(FW_SANITIZE=1)
  endif()
endif()

function(fw_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LINK" ${ARGN})
  if(NOT A_CORPUS OR NOT IS_DIRECTORY ${A_CORPUS})
    message(FATAL_ERROR "fw_fuzz_target(${name}) needs an existing CORPUS directory")
  endif()
  if(FW_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${FW_WARNINGS})
    target_link_libraries(${name} PRIVATE uefi ${A_LINK})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
  add_executable(${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp ${A_SOURCES})
  target_compile_options(${name}_replay PRIVATE ${FW_WARNINGS})
  target_compile_definitions(${name}_replay PRIVATE FW_FUZZ_CORPUS="${A_CORPUS}")
  target_link_libraries(${name}_replay PRIVATE uefi ${A_LINK} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}_replay TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
