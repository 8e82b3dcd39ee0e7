# fuzz_kernel_main(name): the program <name>_fuzz of corvane_fuzz_target
# brings its own main() (fuzz_kernel_main.h), so it links libFuzzer's driver
# without libFuzzer's main.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir OUTPUT_VARIABLE _fuzz_resource_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(FUZZ_NO_MAIN_LIB ${_fuzz_resource_dir}/lib/linux/libclang_rt.fuzzer_no_main-i386.a)

function(fuzz_kernel_main name)
  get_target_property(_opts ${name}_fuzz LINK_OPTIONS)
  list(TRANSFORM _opts REPLACE "^-fsanitize=fuzzer$" "-fsanitize=fuzzer-no-link")
  set_property(TARGET ${name}_fuzz PROPERTY LINK_OPTIONS ${_opts})
  target_link_libraries(${name}_fuzz PRIVATE -Wl,--whole-archive ${FUZZ_NO_MAIN_LIB} -Wl,--no-whole-archive)
endfunction()
