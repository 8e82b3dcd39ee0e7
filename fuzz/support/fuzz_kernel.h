/*
 * One kernel run for a whole fuzzing process: the kernel starts on a host
 * thread of its own at the first call, runs the target's set-up once in its
 * main thread, and then runs each input's step there, while libFuzzer's
 * thread waits for the step to end. Virtual time: sleeps in a step let
 * every ready thread and work item run and return at once.
 */
#pragma once

#include <cstddef>
#include <cstdint>

using fuzz_kernel_setup_fn = void (*)(void);
using fuzz_kernel_step_fn = void (*)(const uint8_t *data, size_t size);

/* Runs step(data, size) in the kernel's main thread (set-up first, once). */
void fuzz_kernel_run(fuzz_kernel_setup_fn setup, fuzz_kernel_step_fn step, const uint8_t *data, size_t size);
