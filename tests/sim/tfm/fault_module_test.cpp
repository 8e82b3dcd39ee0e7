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

/* Runs the secure image under the supervisor for up to max_runs starts on
 * fresh files (the UICR as a first stage leaves it when first_stage),
 * collecting each run's exit and the console. */
struct tfm_runs {
  std::string dir, flash, otp, out;
  std::vector<int> exits;
  int last = -1;

  tfm_runs(bool first_stage, uint32_t max_runs) {
    char tmpl[] = "/tmp/corvane-tfm-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    flash = dir + "/module.flash";
    otp = dir + "/module.otp";
    if (first_stage) {
      write_first_stage_uicr(otp);
    }
    sim_supervisor_options opts;
    opts.module.image = TFM_IMAGE;
    opts.module.flash_path = flash;
    opts.module.otp_path = otp;
    opts.module.mode = RTOS_TIME_VIRTUAL;
    opts.module.retained = sim_retained_create();
    opts.max_runs = max_runs;
    opts.ctx = &exits;
    opts.after_run = [](void *ctx, int code) {
      static_cast<std::vector<int> *>(ctx)->push_back(code);
      return true;
    };
    bool capture = getenv("TFM_TEST_NO_CAPTURE") == nullptr;
    if (capture) {
      testing::internal::CaptureStderr();
    }
    last = sim_supervise(opts);
    out = capture ? testing::internal::GetCapturedStderr() : "";
  }
  ~tfm_runs() {
    unlink(flash.c_str());
    unlink(otp.c_str());
    rmdir(dir.c_str());
  }
};

TEST(SecureImage, NonSecureBusFaultIsReportedThenResets) {
  tfm_runs r(true, 3);
  const std::string &out = r.out;
  EXPECT_EQ(r.last, SIM_EXIT_RETURNED);
  EXPECT_EQ(r.exits, (std::vector<int>{SIM_EXIT_REBOOT_WARM, SIM_EXIT_RETURNED})) << out;
  auto words = read_words(r.flash, 0xFE000, 4);
  EXPECT_EQ(words[0], 0u);                                        // first start: power-on (no bit)
  EXPECT_EQ(words[1] & (1u << 4), 1u << 4) << std::hex << words[1];  // then: reset request
  EXPECT_EQ(words[2], static_cast<uint32_t>(-22));                // no second stage in this flash
  EXPECT_EQ(words[3], 0xFFFFFFFFu);                               // nothing ran after the fault
  EXPECT_NE(out.find("***** BUS FAULT *****"), std::string::npos) << out;
  EXPECT_NE(out.find("Precise data bus error"), std::string::npos) << out;
  EXPECT_NE(out.find("BFAR Address: 0x30000000"), std::string::npos) << out;
  EXPECT_NE(out.find("Resetting system"), std::string::npos) << out;
  EXPECT_EQ(out.find("initialization failed"), std::string::npos) << out;
}

// On a UICR no first stage has set up, the secure image's chip start-up
// (the routine the boot images share) programs the crystal words and
// resets before anything else runs.
TEST(SecureImage, ChipStartUpProgramsTheCrystalWordsOnce) {
  tfm_runs r(false, 4);
  auto uicr = read_words(r.otp, 0x1C, 2);
  EXPECT_EQ(uicr[0] & 1u, 0u) << std::hex << uicr[0];
  EXPECT_EQ(uicr[1] & 0xFFu, 0x20u) << std::hex << uicr[1];
  // The reset after programming comes before the non-secure image ran (it
  // faults only when started by the reset pin); the next start returns.
  EXPECT_EQ(r.exits, (std::vector<int>{SIM_EXIT_REBOOT_WARM, SIM_EXIT_RETURNED})) << r.out;
  EXPECT_EQ(r.out.find("***** BUS FAULT *****"), std::string::npos) << r.out;
}

}  // namespace
