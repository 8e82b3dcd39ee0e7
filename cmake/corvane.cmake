# Shared build settings: warning flags, sanitizers, the 32-bit runner and
# helpers that every folder uses.

# The application's version: its version report ("AT#XCVVER") and the boot
# banner name this one.
set(CORVANE_APP_VERSION "v2.0.0")

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# The fuzz build: every library carries libFuzzer's coverage instrumentation
# and is optimised a little (the sanitizers stay on); fuzz/ adds the targets.
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (for example CXX=clang++-14 CC=clang-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link -O1 -g)
endif()

# Line and branch counters (gcov). The simulation's run-ending paths write
# them before a module run or a test's child process ends (CORVANE_COVERAGE
# is defined for those host units only, see sim/device).
if(CORVANE_COVERAGE)
  add_compile_options(--coverage)
  add_link_options(--coverage)
endif()

# Some hosts (sandboxed kernels) refuse to execute 32-bit programs. Probe once
# and, if needed, run every 32-bit program under qemu's user-mode emulator.
# The environment's CORVANE_RUNNER (a program such as qemu-i386) sets it
# for a build folder's first configure instead, as on a host that would run
# them natively but should run them as an emulating one does.
if(NOT DEFINED CORVANE_RUNNER AND DEFINED ENV{CORVANE_RUNNER})
  find_program(_runner $ENV{CORVANE_RUNNER} REQUIRED)
  set(CORVANE_RUNNER "${_runner}" CACHE STRING "Program that runs 32-bit binaries (empty: run directly)")
endif()
if(NOT DEFINED CORVANE_RUNNER)
  file(WRITE ${CMAKE_BINARY_DIR}/probe32.c "int main(void){return 0;}\n")
  try_run(_probe_run _probe_compile ${CMAKE_BINARY_DIR}/probe32
          ${CMAKE_BINARY_DIR}/probe32.c RUN_OUTPUT_VARIABLE _probe_out)
  if(_probe_compile AND "${_probe_run}" STREQUAL "0")
    set(CORVANE_RUNNER "" CACHE STRING "Program that runs 32-bit binaries (empty: run directly)")
  else()
    find_program(_qemu qemu-i386 REQUIRED)
    set(CORVANE_RUNNER "${_qemu}" CACHE STRING "Program that runs 32-bit binaries (empty: run directly)")
  endif()
endif()
if(CORVANE_RUNNER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_RUNNER})
  message(STATUS "32-bit programs run under ${CORVANE_RUNNER}")
endif()

# Flags for the project's own code (not applied to third-party sources).
# Warnings are errors only where asked for (CI and development builds turn
# CORVANE_WERROR on): a user's build with another compiler version must not
# fail on a new warning.
set(CORVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()
# Firmware code: no exceptions, no RTTI.
set(CORVANE_FW_FLAGS -fno-exceptions -fno-rtti)

# corvane_fw_library(name SOURCES...): a firmware library.
function(corvane_fw_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES CORVANE_FIRMWARE ON)
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:${CORVANE_FW_FLAGS}>)
endfunction()

# corvane_host_library(name SOURCES...): simulation or tool code.
function(corvane_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
endfunction()

# corvane_test(name SOURCES... LIBS libs... [TIMEOUT s] [LABELS l...]
#              [ENVIRONMENT VAR=value...] [ARGS arg...] [TEST_NAME t]
#              [SHARDS n] [COST c]):
# a GoogleTest program registered with ctest (as TEST_NAME, default name;
# see corvane_test_add for the other options).
function(corvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT;TEST_NAME;SHARDS;COST" "SOURCES;LIBS;LABELS;ENVIRONMENT;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(CORVANE_COVERAGE)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/coverage_crash.cpp)
    target_compile_definitions(${name} PRIVATE CORVANE_COVERAGE=1)
  endif()
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest gtest_main pthread)
  if(NOT T_TEST_NAME)
    set(T_TEST_NAME ${name})
  endif()
  set(_fwd)
  foreach(opt TIMEOUT LABELS ENVIRONMENT ARGS SHARDS COST)
    if(T_${opt})
      list(APPEND _fwd ${opt} ${T_${opt}})
    endif()
  endforeach()
  corvane_test_add(${T_TEST_NAME} TARGET ${name} ${_fwd})
endfunction()

# corvane_test_objects(name SOURCES... [USES targets...] [OPTIONS opts...]):
# test support sources compiled once for every test program that lists name
# among its LIBS. The objects go into each such program whole, as if it
# listed the sources itself. USES gives the headers (and definitions) of
# those targets; nothing of this library reaches a program's compile or
# link line but its objects.
function(corvane_test_objects name)
  cmake_parse_arguments(T "" "" "SOURCES;USES;OPTIONS" ${ARGN})
  add_library(${name} OBJECT ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} ${T_OPTIONS})
  foreach(u ${T_USES})
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${u},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${u},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

# corvane_test_add(test_name TARGET program [TIMEOUT s] [LABELS l...]
#                  [ENVIRONMENT VAR=value...] [ARGS arg...] [SHARDS n]
#                  [COST c]):
# registers a test program (again) with ctest, with ARGS on its command line
# (a --gtest_filter, for example). SHARDS n registers it n times instead,
# as test_name_0 to test_name_<n-1>, run i with CORVANE_TEST_SHARD=i/n
# (tests/support/test_shard.h): each takes its part of a long test's cases.
# COST c (about its seconds on 2 cores) makes ctest start it before the
# tests of lower cost where it has no times of its own yet (a fresh build
# folder), so that long tests do not start last.
function(corvane_test_add test_name)
  cmake_parse_arguments(T "" "TARGET;TIMEOUT;SHARDS;COST" "LABELS;ENVIRONMENT;ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # LeakSanitizer needs ptrace, which user-mode emulation lacks.
  if(NOT T_ENVIRONMENT)
    set(T_ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0" "UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  set(_names ${test_name})
  if(T_SHARDS)
    set(_names)
    math(EXPR _last "${T_SHARDS} - 1")
    foreach(i RANGE ${_last})
      list(APPEND _names ${test_name}_${i})
    endforeach()
  endif()
  set(i 0)
  foreach(_name ${_names})
    set(_env ${T_ENVIRONMENT})
    if(T_SHARDS)
      list(APPEND _env "CORVANE_TEST_SHARD=${i}/${T_SHARDS}")
      math(EXPR i "${i} + 1")
    endif()
    add_test(NAME ${_name} COMMAND ${T_TARGET} ${T_ARGS})
    set_tests_properties(${_name} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
      set_tests_properties(${_name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    if(T_COST)
      set_tests_properties(${_name} PROPERTIES COST ${T_COST})
    endif()
  endforeach()
  # Module and death tests also run in the start command's build (CI).
  if("module" IN_LIST T_LABELS OR "death" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY CORVANE_START_BUILD_TESTS ${T_TARGET})
  endif()
endfunction()

# The chip for firmware libraries: they compile against the chip
# description alone (the chip model's headers are not on a firmware
# library's path, see sim/soc). Firmware images (shared objects, property
# CORVANE_IMAGE) reach the module program's one chip; other programs (unit
# tests) link the chip model.
set(CORVANE_CHIP soc_desc $<$<NOT:$<BOOL:$<TARGET_PROPERTY:CORVANE_IMAGE>>>:sim_soc>)
