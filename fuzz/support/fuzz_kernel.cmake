# fuzz_kernel_target(target): links a fuzz target that brings its own main()
# (fuzz_kernel_main.h) with libFuzzer's driver without its main.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir OUTPUT_VARIABLE _fuzz_resource_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_fuzz_arch i386)
else()
  set(_fuzz_arch x86_64)
endif()
set(FUZZ_NO_MAIN_LIB ${_fuzz_resource_dir}/lib/linux/libclang_rt.fuzzer_no_main-${_fuzz_arch}.a)

function(fuzz_kernel_target target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/support)
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${FUZZ_NO_MAIN_LIB} -Wl,--no-whole-archive rtos pthread atomic)
endfunction()
