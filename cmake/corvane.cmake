# Shared build settings: warning flags, sanitizers, the 32-bit runner and
# helpers that every folder uses.

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Some hosts (sandboxed kernels) refuse to execute 32-bit programs. Probe once
# and, if needed, run every 32-bit program under qemu's user-mode emulator.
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
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:${CORVANE_FW_FLAGS}>)
endfunction()

# corvane_host_library(name SOURCES...): simulation or tool code.
function(corvane_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
endfunction()

# corvane_test(name SOURCES... LIBS libs...): a GoogleTest program registered with ctest.
function(corvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest gtest_main pthread)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # LeakSanitizer needs ptrace, which user-mode emulation lacks.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# The simulated chip for firmware libraries: firmware images (shared
# objects, property CORVANE_IMAGE) take only its headers and reach the
# module program's one chip; unit tests link the chip itself.
set(CORVANE_CHIP sim_soc_headers $<$<NOT:$<BOOL:$<TARGET_PROPERTY:CORVANE_IMAGE>>>:sim_soc>)
