// Coverage builds: a test's child process that ends by _exit (which skips
// the exit handlers that write the gcov counters) writes them first.
#pragma once

#ifdef CORVANE_COVERAGE
extern "C" void __gcov_dump(void);
inline void test_coverage_dump() { __gcov_dump(); }
#else
inline void test_coverage_dump() {}
#endif
