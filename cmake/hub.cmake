# hub_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#          [TIMEOUT <seconds per case>] [SHARDS <n>] [RESOURCE_LOCK <name>])
# One GoogleTest executable per module. Tests run from build/bin so that they
# find the localisation file and the shared libraries the way the programs do.
#
# A test process starts its private servers (MariaDB, mail, directory...)
# once: by default each program runs as SHARDS CTest tests (1 when not
# given), each running its share of the cases in one process, so that a
# server is started once per shard rather than once per case. With
# -DHUB_TEST_PER_CASE=ON every case is a CTest test of its own, in its own
# process, as GoogleTest discovers them (to run or time one case alone).
# RESOURCE_LOCK names a machine-wide resource (one pcscd) that the program's
# tests never share with another test at the same time, in both modes.
option(HUB_TEST_PER_CASE "One CTest test (and process) per GoogleTest case" OFF)

# The tests timed in tests/ctest_durees.txt start longest first by those
# times (scripts/test.sh gives them to ctest), then by the build's own runs:
# ctest reads times only for a test without COST.
set(HUB_TESTS_DUREES ${CMAKE_CURRENT_LIST_DIR}/../tests/ctest_durees.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HUB_TESTS_DUREES})
file(STRINGS ${HUB_TESTS_DUREES} HUB_TESTS_TIMES REGEX " [0-9]+ [0-9.]+$")
list(TRANSFORM HUB_TESTS_TIMES REPLACE " [0-9]+ [0-9.]+$" "")
function(hub_test name)
  if(NOT HUB_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main hub_testsupport)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The test environment (tests/support/init), compiled once for all.
  target_link_libraries(${name} PRIVATE hub_test_env)
  target_precompile_headers(${name} REUSE_FROM hub_test_pch)
  target_compile_definitions(${name} PRIVATE
    HUB_SOURCE_DIR="${PROJECT_SOURCE_DIR}" HUB_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(HUB_TEST_PER_CASE)
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
      list(APPEND props LABELS "${T_LABELS}")
    endif()
    if(T_RESOURCE_LOCK)
      list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
    return()
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  # A shard runs many cases: its time limit is that of a long case times a
  # few, the cases' own limit being for one that hangs.
  math(EXPR shard_timeout "${T_TIMEOUT} * 8")
  if(shard_timeout LESS 1200)
    set(shard_timeout 1200)
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    if(T_SHARDS EQUAL 1)
      set(test_name ${name})
    else()
      set(test_name ${name}/${i})
    endif()
    if(HUB_SANITIZE)
      # A crash of LeakSanitizer's tracer after every case passed is run
      # again (tests/support/sous_lsan.sh).
      add_test(NAME ${test_name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/sous_lsan.sh $<TARGET_FILE:${name}>
               WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    else()
      add_test(NAME ${test_name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    endif()
    set_tests_properties(${test_name} PROPERTIES
      TIMEOUT ${shard_timeout}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}"
      LABELS "${name};${T_LABELS}")
    # A program not timed yet starts by the length of its cases.
    if(NOT test_name IN_LIST HUB_TESTS_TIMES)
      set_tests_properties(${test_name} PROPERTIES COST ${T_TIMEOUT})
    endif()
    if(T_RESOURCE_LOCK)
      set_tests_properties(${test_name} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
  endforeach()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
# Modules are added by creating their folder; nobody edits a shared list.
function(hub_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# hub_fuzz(<name> SOURCE <file> LIBS <targets...>)
# A libFuzzer target, built only in a build of its own with clang and
# -DHUB_FUZZ=ON, written to <build>/fuzz/. The code it links is
# instrumented like its own file (-fsanitize=fuzzer-no-link on every
# target of that build); only the target links the fuzzer.
function(hub_fuzz name)
  cmake_parse_arguments(F "" "SOURCE" "LIBS" ${ARGN})
  if(HUB_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    # `fuzz` builds every target and what they test only (some programs
    # need a newer clang than the targets do).
    if(NOT TARGET fuzz)
      add_custom_target(fuzz)
    endif()
    add_dependencies(fuzz ${name})
  endif()
endfunction()

# hub_bibliotheque_chargee(<name> SOURCES <files...> LIBS <targets...>)
# A library the programs load at run time, <name>.so (no lib prefix): it
# compiles in the common modules it uses with state of its own; only the
# names of <name>.map leave it and its own calls stay inside it
# (-Bsymbolic). With the tests, fuzzers or benchmarks, also <name>_essai:
# the same code as a static library, linked by those that reach its inside.
function(hub_bibliotheque_chargee name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/${name}.map)
  add_library(${name} SHARED ${B_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" LINK_DEPENDS ${map})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--version-script=${map})
  if(HUB_TESTS OR HUB_FUZZ OR HUB_BENCH)
    add_library(${name}_essai STATIC ${B_SOURCES})
    target_include_directories(${name}_essai PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_essai PUBLIC ${B_LIBS})
  endif()
endfunction()
