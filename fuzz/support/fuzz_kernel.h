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

#include "rtos/kernel.h"

/* The interrupt line that hands each input to the kernel (no peripheral of
 * the fuzz programs uses it). */
#define FUZZ_KERNEL_IRQ (CONFIG_NUM_IRQS - 1)

using fuzz_kernel_setup_fn = void (*)(void);
using fuzz_kernel_step_fn = void (*)(const uint8_t *data, size_t size);

/* Runs step(data, size) in the kernel's main thread (set-up first, once)
 * and returns when it has ended; it runs once, and never after the return. */
void fuzz_kernel_run(fuzz_kernel_setup_fn setup, fuzz_kernel_step_fn step, const uint8_t *data, size_t size);
