# Helpers shared by every component.
include(GoogleTest)

if(QEL_MODE STREQUAL "main" OR QEL_MODE STREQUAL "tsan")
  find_package(GTest REQUIRED)
  # The main of every test program: each test case in a fresh, empty home (tests/test_main.cpp).
  add_library(qel_test_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/tests/test_main.cpp)
  target_link_libraries(qel_test_main PUBLIC GTest::gtest GTest::gmock)
endif()

# Every program ctest runs, collected so that scripts/test.sh builds only those (and what they
# depend on) in each stage: target qel_test_targets, made by qel_add_test_targets() at the end.
function(qel_note_test_target target)
  set_property(GLOBAL APPEND PROPERTY QEL_TEST_TARGETS ${target})
endfunction()

function(qel_add_test_targets)
  get_property(targets GLOBAL PROPERTY QEL_TEST_TARGETS)
  add_custom_target(qel_test_targets)
  if(targets)
    add_dependencies(qel_test_targets ${targets})
  endif()
  qel_add_configured_user_tests()
endfunction()

# The test programs that read the machine's devices, run whole by a user whose default machine
# root (~/.local/share/qel-machine, where the settings program writes) holds a configuration: the
# demo's, written there by qelcentre itself into a home in the build tree. Each test case runs on
# a root of its own and must not see that one.
function(qel_add_configured_user_tests)
  if(NOT QEL_MODE STREQUAL "main" OR NOT TARGET qelcentre)
    return()
  endif()
  set(home ${CMAKE_BINARY_DIR}/configured-user-home)
  set(as_user ${CMAKE_COMMAND} -E env --unset=QEL_MACHINE_ROOT --unset=XDG_DATA_HOME HOME=${home})
  set(env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0;QT_QPA_PLATFORM=offscreen")
  add_test(NAME user_root_configured
           COMMAND sh -c "home=$1 && shift && rm -rf \"$home\" && mkdir -p \"$home\" && \"$@\" >/dev/null && test -s \"$home/.local/share/qel-machine/hardware.ini\""
                   sh ${home} ${as_user} $<TARGET_FILE:qelcentre> --demo --seconds 0)
  set_tests_properties(user_root_configured PROPERTIES FIXTURES_SETUP configured_user TIMEOUT 120 ENVIRONMENT "${env}")
  foreach(program platform_sim_tests linehw_tests)
    if(TARGET ${program})
      add_test(NAME user_root_beside_${program} COMMAND ${as_user} $<TARGET_FILE:${program}>)
      set_tests_properties(user_root_beside_${program} PROPERTIES
                           FIXTURES_REQUIRED configured_user TIMEOUT 600 ENVIRONMENT "${env}")
    endif()
  endforeach()
endfunction()

# The fuzz stage's budget: when set, no target fuzzes longer than this many seconds.
set(QEL_FUZZ_SECONDS "" CACHE STRING "upper bound of every fuzz target's time (seconds); empty: each its own")
# The fuzz stage's random seed: every target draws its mutations from this seed, so that a run
# from the same corpus tries the same inputs in the same order and a finding comes back.
set(QEL_FUZZ_SEED 1 CACHE STRING "libFuzzer -seed of every bounded fuzz run (a positive number)")
if(NOT QEL_FUZZ_SEED MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QEL_FUZZ_SEED must be a positive number, not '${QEL_FUZZ_SEED}'")
endif()

# Shared libraries must resolve every symbol at link time, except in the clang sanitizer builds
# whose runtime is linked only into the executables.
function(qel_no_undefined target)
  if(NOT QEL_MODE STREQUAL "fuzz")
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")
  endif()
endfunction()

# qel_shared_library(<target> EXPORTS <version-script> SOURCES ... [LIBS ...])
# A deliverable library: only what the version script lists is exported.
function(qel_shared_library target)
  cmake_parse_arguments(A "" "EXPORTS;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_EXPORTS)
    target_link_options(${target} PRIVATE "-Wl,--version-script=${A_EXPORTS}")
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${A_EXPORTS})
  endif()
  qel_no_undefined(${target})
  target_link_libraries(${target} PRIVATE ${A_LIBS})
endfunction()

# qel_gtest(<target> SOURCES ... [LIBS ...] [LABELS ...] [TSAN])
# A GoogleTest executable. In main mode every test is added; in tsan mode only those marked TSAN.
# Each test case runs in a home of its own (the shared main, tests/test_main.cpp): HOME and
# XDG_DATA_HOME name a fresh, empty folder and QEL_MACHINE_ROOT is unset, so no test (nor a
# program it starts) reaches the machine root of the user who runs the tests; fixtures that need
# a root of their own set QEL_MACHINE_ROOT (qel::test::TempMachineRoot).
function(qel_gtest target)
  cmake_parse_arguments(A "TSAN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QEL_MODE STREQUAL "fuzz")
    return()
  endif()
  if(QEL_MODE STREQUAL "tsan" AND NOT A_TSAN)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  qel_note_test_target(${target})
  target_link_libraries(${target} PRIVATE ${A_LIBS} qel_test_main GTest::gtest GTest::gmock Threads::Threads)
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
  endif()
  # Leaks inside system libraries (fontconfig, Qt) are suppressed for every run, not only
  # under scripts/test.sh.
  set(props TIMEOUT 300 ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0;QT_QPA_PLATFORM=offscreen")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  # Discovery lists the tests when ctest runs them; on a loaded machine a sanitized program may
  # take longer than CMake's default 5 s only to start.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# qel_fuzz(<target> SOURCES ... [LIBS ...] [SECONDS n])
# A libFuzzer target, built and run (bounded) only in fuzz mode: -seed=QEL_FUZZ_SEED, at most
# SECONDS (or QEL_FUZZ_SECONDS when smaller), starting from its corpus folder in the build tree.
function(qel_fuzz target)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT QEL_MODE STREQUAL "fuzz")
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  if(QEL_FUZZ_SECONDS AND QEL_FUZZ_SECONDS LESS A_SECONDS)
    set(A_SECONDS ${QEL_FUZZ_SECONDS})
  endif()
  add_executable(${target} ${A_SOURCES})
  qel_note_test_target(${target})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${target}
           COMMAND ${target} -seed=${QEL_FUZZ_SEED} -max_total_time=${A_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# qel_bench(<target> SOURCES ... [LIBS ...]): a Google Benchmark program, built in main mode, never run by ctest.
function(qel_bench target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QEL_MODE STREQUAL "main")
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
