// The module program's reset cycle: each run starts with fresh statics,
// while flash, RAM (no-init words) and the reset reason carry over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "sim/module.h"

namespace {

std::vector<uint32_t> read_words(const std::string &path, uint32_t offset, int n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(offset);
  std::vector<uint32_t> w(n);
  f.read(reinterpret_cast<char *>(w.data()), n * 4);
  return w;
}

TEST(ModuleProgram, WarmResetKeepsFlashAndRamButNotStatics) {
  char dir[] = "/tmp/corvane-dev-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  sim_supervisor_options opts;
  opts.module.image = RESTART_IMAGE;
  opts.module.flash_path = std::string(dir) + "/module.flash";
  opts.module.otp_path = std::string(dir) + "/module.otp";
  opts.module.mode = RTOS_TIME_VIRTUAL;
  opts.module.retained = sim_retained_create();
  opts.max_runs = 5;
  std::vector<int> exits;
  opts.ctx = &exits;
  opts.after_run = [](void *ctx, int code) {
    static_cast<std::vector<int> *>(ctx)->push_back(code);
    return true;
  };
  // RAM starts out as the retained copy of the last run; fill the word as erased memory would be.
  std::memset(opts.module.retained->ram + 0x46F0, 0xFF, 4);
  opts.module.retained->ram_valid = 1;

  EXPECT_EQ(sim_supervise(opts), SIM_EXIT_RETURNED);
  EXPECT_EQ(exits, (std::vector<int>{SIM_EXIT_REBOOT_WARM, SIM_EXIT_RETURNED}));
  auto words = read_words(opts.module.flash_path, 0xFE000, 4);
  EXPECT_EQ(words, (std::vector<uint32_t>{5, 0, 5, 1}));  // static reset to 5; no-init count kept
  EXPECT_EQ(opts.module.retained->runs, 2u);
  unlink(opts.module.flash_path.c_str());
  unlink(opts.module.otp_path.c_str());
  rmdir(dir);
}

}  // namespace
