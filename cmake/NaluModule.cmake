# nalu_module(<name> DEPS <targets...> [TEST_DEPS <targets...>] [EXCLUDE <subfolders...>])
#
# One static library per source folder: every *.cc below the folder except
# tests (*_test.cc), fuzz targets (*_fuzz.cc) and main.cc. Tests beside the
# code are linked into two executables per folder:
#   <name>_test     for *_test.cc that need nothing outside the process,
#   <name>_pg_test  for *_pg_test.cc that need PostgreSQL (CTest label "pg",
#                   server address from PG_TEST_DSN).
# Test support (fixtures, checkers, recorders) lives in a testing/ folder
# below the module's folder: its *.cc become <name>_testing, a library that
# only tests and benchmarks link (never the product), which links the module
# and GoogleTest; the module's own tests link it. Its files must not end in
# _test.cc (those are tests): storage/testing/pg_fixture.cc, not pg_test.cc.
# Fuzz targets (*_fuzz.cc) become <stem> executables when NALU_FUZZ is on;
# they link the module's library, or, when FUZZ_LINK is given, only those
# libraries plus the module's FUZZ_SOURCES (so a fuzz build compiles what
# the decoders need, not the whole service).
# EXCLUDE names subfolders (relative to the module's folder) that are
# modules of their own and so take no part in this one.
function(nalu_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;FUZZ_LINK;FUZZ_SOURCES;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(sub ${M_EXCLUDE})
    list(FILTER all_srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  set(lib_srcs ${all_srcs})
  list(FILTER lib_srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER lib_srcs EXCLUDE REGEX "_fuzz\\.cc$")
  list(FILTER lib_srcs EXCLUDE REGEX "/main\\.cc$")
  set(testing_srcs ${lib_srcs})
  list(FILTER lib_srcs EXCLUDE REGEX "/testing/")
  list(FILTER testing_srcs INCLUDE REGEX "/testing/")
  add_library(${name} STATIC ${lib_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  set(test_support ${name})
  if(testing_srcs)
    add_library(${name}_testing STATIC ${testing_srcs})
    target_link_libraries(${name}_testing PUBLIC ${name} GTest::gmock)
    set(test_support ${name}_testing)
  endif()
  list(APPEND test_support ${M_TEST_DEPS})

  set(unit_tests ${all_srcs})
  list(FILTER unit_tests INCLUDE REGEX "_test\\.cc$")
  set(pg_tests ${unit_tests})
  list(FILTER unit_tests EXCLUDE REGEX "_pg_test\\.cc$")
  list(FILTER pg_tests INCLUDE REGEX "_pg_test\\.cc$")
  if(unit_tests)
    add_executable(${name}_test ${unit_tests})
    target_link_libraries(${name}_test PRIVATE ${test_support} GTest::gmock_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit)
    set_property(GLOBAL APPEND PROPERTY NALU_TEST_TARGETS ${name}_test)
  endif()
  if(pg_tests)
    add_executable(${name}_pg_test ${pg_tests})
    target_link_libraries(${name}_pg_test PRIVATE ${test_support} GTest::gmock_main)
    gtest_discover_tests(${name}_pg_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS pg RUN_SERIAL TRUE)
    set_property(GLOBAL APPEND PROPERTY NALU_TEST_TARGETS ${name}_pg_test)
  endif()

  if(NALU_FUZZ)
    set(fuzzers ${all_srcs})
    list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")
    foreach(f ${fuzzers})
      get_filename_component(stem ${f} NAME_WE)
      if(M_FUZZ_LINK)
        add_executable(${stem} ${f} ${M_FUZZ_SOURCES})
        target_include_directories(${stem} PRIVATE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${stem} PRIVATE ${M_FUZZ_LINK})
      else()
        add_executable(${stem} ${f})
        target_link_libraries(${stem} PRIVATE ${name})
      endif()
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
endfunction()
