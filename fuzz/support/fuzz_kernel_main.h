// main() of a fuzz target whose unit needs the kernel: libFuzzer's driver
// runs as the main thread of one kernel run (virtual time), so the kernel
// starts once per process and every input runs in a firmware thread.
// Include it in exactly one source of the target, link the RTOS and call
// fuzz_kernel_main() (fuzz_kernel.cmake) on the target.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cstdlib>

#include "rtos/kernel.h"
#include "rtos/log_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *data, size_t size));

namespace fuzz_kernel {
inline int g_argc;
inline char **g_argv;
}  // namespace fuzz_kernel

int main(int argc, char **argv) {
  fuzz_kernel::g_argc = argc;
  fuzz_kernel::g_argv = argv;
  return rtos_kernel_run(
      [] {
        // The units' log lines only slow the fuzzer down; FUZZ_LOG=1 keeps them.
        if (std::getenv("FUZZ_LOG") == nullptr) {
          if (const log_backend *console = log_backend_get_by_name("log_backend_console")) {
            log_backend_disable(console);
          }
        }
        return LLVMFuzzerRunDriver(&fuzz_kernel::g_argc, &fuzz_kernel::g_argv, LLVMFuzzerTestOneInput);
      },
      RTOS_TIME_VIRTUAL);
}
