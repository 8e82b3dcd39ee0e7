// The secure image in the module program (started directly, on a UICR that
// a first stage has set up): it starts the non-secure image
// at 0x28000, serves its requests through the gateway, reports its bus
// fault through the registered callback, and the module starts again with
// the reset reason of a system reset request.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "sim/image.h"
#include "sim/module.h"

namespace {

std::vector<uint32_t> read_words(const std::string &path, uint32_t offset, int n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(offset);
  std::vector<uint32_t> w(n);
  f.read(reinterpret_cast<char *>(w.data()), n * 4);
  return w;
}

/* The UICR page as the first stage leaves it: the crystal words that the
 * chip start-up routine programs once (and then resets) are written. */
void write_first_stage_uicr(const std::string &path) {
  std::vector<uint32_t> page(0x1000 / 4, 0xFFFFFFFFu);
  page[0x1C / 4] = 0xFFFFFFFEu;  // HFXO source configured
  page[0x20 / 4] = 0xFFFFFF20u;  // HFXO start-up count
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(page.data()), 0x1000);
}

const sim_image_exports *exports_of(const char *path) {
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  return h ? static_cast<const sim_image_exports *>(dlsym(h, SIM_IMAGE_EXPORTS_SYMBOL)) : nullptr;
}

}  // namespace

// What the module program gives the images: the image behind a vector
// table and the code behind a chip address.
extern "C" const sim_image_exports *sim_device_image_at(uint32_t vector_table) {
  const sim_image_exports *e = vector_table == 0x28000 ? exports_of(NS_IMAGE) : exports_of(TFM_IMAGE);
  return e && e->vector_table == vector_table ? e : nullptr;
}

extern "C" void *sim_device_code_at(uint32_t chip_addr) {
  const sim_image_exports *e = exports_of(TFM_IMAGE);
  for (uint32_t i = 0; e && i < e->num_symbols; i++) {
    if (e->symbols[i].chip_addr == chip_addr) {
      return e->symbols[i].host_fn;
    }
  }
  return nullptr;
}

namespace {

TEST(SecureImage, NonSecureBusFaultIsReportedThenResets) {
  char dir[] = "/tmp/corvane-tfm-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  sim_supervisor_options opts;
  opts.module.image = TFM_IMAGE;
  opts.module.flash_path = std::string(dir) + "/module.flash";
  opts.module.otp_path = std::string(dir) + "/module.otp";
  write_first_stage_uicr(opts.module.otp_path);
  opts.module.mode = RTOS_TIME_VIRTUAL;
  opts.module.retained = sim_retained_create();
  opts.max_runs = 3;
  std::vector<int> exits;
  opts.ctx = &exits;
  opts.after_run = [](void *ctx, int code) {
    static_cast<std::vector<int> *>(ctx)->push_back(code);
    return true;
  };
  bool capture = getenv("TFM_TEST_NO_CAPTURE") == nullptr;
  if (capture) {
    testing::internal::CaptureStderr();
  }
  int last = sim_supervise(opts);
  std::string out = capture ? testing::internal::GetCapturedStderr() : "";
  EXPECT_EQ(last, SIM_EXIT_RETURNED);
  EXPECT_EQ(exits, (std::vector<int>{SIM_EXIT_REBOOT_WARM, SIM_EXIT_RETURNED})) << out;
  auto words = read_words(opts.module.flash_path, 0xFE000, 4);
  EXPECT_EQ(words[0], 1u);                                        // first start: reset pin
  EXPECT_EQ(words[1] & (1u << 4), 1u << 4) << std::hex << words[1];  // then: reset request
  EXPECT_EQ(words[2], static_cast<uint32_t>(-22));                // no second stage in this flash
  EXPECT_EQ(words[3], 0xFFFFFFFFu);                               // nothing ran after the fault
  EXPECT_NE(out.find("***** BUS FAULT *****"), std::string::npos) << out;
  EXPECT_NE(out.find("Precise data bus error"), std::string::npos) << out;
  EXPECT_NE(out.find("BFAR Address: 0x30000000"), std::string::npos) << out;
  EXPECT_NE(out.find("Resetting system"), std::string::npos) << out;
  EXPECT_EQ(out.find("initialization failed"), std::string::npos) << out;
  unlink(opts.module.flash_path.c_str());
  unlink(opts.module.otp_path.c_str());
  rmdir(dir);
}

// On a UICR no first stage has set up, the secure image's chip start-up
// (the routine the boot images share) programs the crystal words and
// resets before anything else runs.
TEST(SecureImage, ChipStartUpProgramsTheCrystalWordsOnce) {
  char dir[] = "/tmp/corvane-tfm-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  sim_supervisor_options opts;
  opts.module.image = TFM_IMAGE;
  opts.module.flash_path = std::string(dir) + "/module.flash";
  opts.module.otp_path = std::string(dir) + "/module.otp";
  opts.module.mode = RTOS_TIME_VIRTUAL;
  opts.module.retained = sim_retained_create();
  opts.max_runs = 4;
  std::vector<int> exits;
  opts.ctx = &exits;
  opts.after_run = [](void *ctx, int code) {
    static_cast<std::vector<int> *>(ctx)->push_back(code);
    return true;
  };
  testing::internal::CaptureStderr();
  (void)sim_supervise(opts);
  std::string out = testing::internal::GetCapturedStderr();
  auto uicr = read_words(opts.module.otp_path, 0x1C, 2);
  EXPECT_EQ(uicr[0] & 1u, 0u) << std::hex << uicr[0];
  EXPECT_EQ(uicr[1] & 0xFFu, 0x20u) << std::hex << uicr[1];
  // The reset after programming comes before the non-secure image ran (it
  // faults only when started by the reset pin); the next start returns.
  EXPECT_EQ(exits, (std::vector<int>{SIM_EXIT_REBOOT_WARM, SIM_EXIT_RETURNED})) << out;
  EXPECT_EQ(out.find("***** BUS FAULT *****"), std::string::npos) << out;
  unlink(opts.module.flash_path.c_str());
  unlink(opts.module.otp_path.c_str());
  rmdir(dir);
}

}  // namespace
