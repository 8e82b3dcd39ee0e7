// Bootloader-mode firmware update against the modem core's boot ROM: the
// bootloader upload, firmware programmed in chunks, the image's digest,
// the modem's refusals, time-outs and faults, and the new firmware
// answering after a normal start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/bootloader.h"
#include "vlk_modem_at.h"
#include "vlk_modem_bootloader.h"

namespace {

using namespace modem_test;

// Drives the library's bootloader calls against a simulated modem and checks both the returned
// error and the simulator's record of uploads, chunks and stored firmware. A session opens with
// vlk_modem_bootloader_init, collects the bootloader through bl_write and sends it with update;
// from then on fw_write collects firmware and update programs what is left over. The modem tests
// run inside run(), whose epilogue needs a normal start to succeed, so a body must end with a
// complete image installed or the store cleared. The image file tests at the end work on bytes
// alone and need no kernel.
constexpr uint32_t kBase = 0x50000;
// The region runs from 0x20004000 to 0x2000FC00, the same span that the four kShmem regions cover
// in a normal start.
const vlk_modem_bootloader_init_params kBlParams = {{0x20004000, 0xBC00}, 1, on_fault};

// Adding i >> 8 makes neighbouring 256-byte blocks differ, so data written at the wrong offset
// does not match by chance. With seed 3, v[0] is 3, v[1] is 34 and v[256] is 4, where i * 31 +
// seed alone would give 3 again.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  }
  return v;
}

// Each run() body in this file calls this before any bootloader call, so that no test depends on
// firmware an earlier one programmed.
void install() {
  sim_modem_at_service_install();
  sim_modem_bootloader_install();
  sim_modem_bootloader_path_set("");
  sim_modem_bootloader_clear();
}

// Bootloader mode with the image's bootloader uploaded and started.
void enter_programming(const sim_modem_full_image &img) {
  // The library must be down here, as a second init gives -EPERM. A failed ASSERT leaves only this
  // helper, and the calling test carries on.
  ASSERT_EQ(vlk_modem_bootloader_init(&kBlParams), 0);
  // Two writes show that the upload is gathered across calls. The image's bootloader must be
  // longer than 100 bytes, or the size of the second write would wrap around.
  ASSERT_EQ(vlk_modem_bootloader_bl_write(img.bootloader.data(), 100), 0);
  ASSERT_EQ(vlk_modem_bootloader_bl_write(img.bootloader.data() + 100,
                                          static_cast<uint32_t>(img.bootloader.size() - 100)),
            0);
  ASSERT_EQ(vlk_modem_bootloader_update(), 0);
  // Tests that enter programming several times expect 1 each time, so the count has to cover the
  // current session only.
  ASSERT_EQ(sim_modem_bootloader_state_get().uploads, 1u);
}

// An error comes back as text, so a failed EXPECT_EQ on the version shows the code, for example
// "error -5", in place of an empty string.
std::string cgmr() {
  char buf[128] = {};
  int err = vlk_modem_at_cmd(buf, sizeof(buf), "AT+CGMR");
  return err == 0 ? std::string(buf) : "error " + std::to_string(err);
}

// Leaves a store a normal start accepts, for the epilogue.
void leave_clean() {
  (void)vlk_modem_shutdown();
  // Without this, a partial or bad image would make the epilogue's vlk_modem_init return -EIO.
  sim_modem_bootloader_clear();
}

TEST(ModemBootloader, FullImageInSegmentsThenNewVersionRuns) {
  run([] {
    install();
    auto img = sim_modem_bootloader_make_image(kBase, pattern(24000, 3), "mfw_zt40_2.0.0");
    enter_programming(img);
    // 20000 bytes: two full chunks go out, 3616 stay pending; the next
    // write continues the run and the update programs the rest.
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase, img.firmware.data(), 20000), 0);
    // 20000 - 2 * 8192 leaves 3616 bytes, which are held back because they do not fill a chunk.
    EXPECT_EQ(sim_modem_bootloader_state_get().chunk_sizes, (std::vector<uint32_t>{8192, 8192}));
    EXPECT_EQ(sim_modem_bootloader_state_get().fw, SIM_MODEM_FW_PARTIAL);
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase + 20000, img.firmware.data() + 20000, 4000), 0);
    // The pending run grows to 3616 + 4000 = 7616 bytes, still under 8192, so this write sends no
    // command.
    EXPECT_EQ(sim_modem_bootloader_state_get().programs, 2u);
    ASSERT_EQ(vlk_modem_bootloader_update(), 0);
    auto st = sim_modem_bootloader_state_get();
    EXPECT_EQ(st.chunk_sizes, (std::vector<uint32_t>{8192, 8192, 7616}));
    EXPECT_EQ(st.fw, SIM_MODEM_FW_INSTALLED);
    // 8192 + 8192 + 7616 = 24000, the whole image, which is what turns the state from partial to
    // installed.
    EXPECT_EQ(st.programmed, 24000u);
    // Nothing pending: no command, state unchanged.
    EXPECT_EQ(vlk_modem_bootloader_update(), 0);
    EXPECT_EQ(sim_modem_bootloader_state_get().programs, 3u);

    ASSERT_EQ(vlk_modem_shutdown(), 0);
    EXPECT_EQ(vlk_modem_bootloader_fw_write(kBase, img.firmware.data(), 4), -EOPNOTSUPP) << "after the stop";
    // The library has to leave bootloader mode first, since a normal start is refused with -EPERM
    // while it lasts.
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    EXPECT_EQ(cgmr(), "mfw_zt40_2.0.0\r\nOK\r\n");
  });
}

TEST(ModemBootloader, WriteElsewhereProgramsThePendingRunFirst) {
  run([] {
    install();
    auto img = sim_modem_bootloader_make_image(kBase, pattern(20000, 5), "v");
    enter_programming(img);
    // 300 bytes are far below a chunk, so they only wait in the buffer as a run ending at kBase +
    // 1300.
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase + 1000, img.firmware.data() + 1000, 300), 0);
    EXPECT_EQ(sim_modem_bootloader_state_get().programs, 0u);
    // kBase does not continue that run, so the 300 bytes are programmed as a short chunk before
    // these 1000 are taken in.
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase, img.firmware.data(), 1000), 0);
    EXPECT_EQ(sim_modem_bootloader_state_get().chunk_sizes, (std::vector<uint32_t>{300}));
    // Out of order, the image still completes once every byte is there.
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase + 1300, img.firmware.data() + 1300, 18700), 0);
    ASSERT_EQ(vlk_modem_bootloader_update(), 0);
    // The three writes cover 1000 + 300 + 18700 = 20000 bytes without a gap or an overlap.
    EXPECT_EQ(sim_modem_bootloader_state_get().fw, SIM_MODEM_FW_INSTALLED);
    leave_clean();
  });
}

TEST(ModemBootloader, ArgumentAndStateChecks) {
  run([] {
    install();
    uint8_t b[16] = {};
    // Before bootloader mode.
    EXPECT_EQ(vlk_modem_bootloader_bl_write(b, sizeof(b)), -EOPNOTSUPP);
    EXPECT_EQ(vlk_modem_bootloader_fw_write(kBase, b, sizeof(b)), -EOPNOTSUPP);
    EXPECT_EQ(vlk_modem_bootloader_update(), -EOPNOTSUPP);
    // Outside bootloader mode the bad address and the null pointer still give -EINVAL, so
    // arguments are checked before the state.
    EXPECT_EQ(vlk_modem_bootloader_fw_write(0, b, sizeof(b)), -EINVAL);
    EXPECT_EQ(vlk_modem_bootloader_fw_write(kBase, nullptr, sizeof(b)), -EINVAL);

    ASSERT_EQ(vlk_modem_bootloader_init(&kBlParams), 0);
    // Bootloader mode does not count as initialized, yet it blocks both kinds of start below.
    EXPECT_FALSE(vlk_modem_is_initialized());
    EXPECT_EQ(vlk_modem_bootloader_init(&kBlParams), -EPERM);
    EXPECT_EQ(vlk_modem_init(&kParams), -EPERM);
    EXPECT_EQ(vlk_modem_bootloader_update(), 0) << "nothing uploaded yet";
    EXPECT_EQ(vlk_modem_bootloader_fw_write(kBase, b, sizeof(b)), -EOPNOTSUPP) << "bootloader not started";
    EXPECT_EQ(vlk_modem_bootloader_bl_write(nullptr, 4), -EINVAL);
    // One byte over the largest upload. The limit applies to the sum of the pending writes, so
    // after 8192 accepted bytes even a single further byte is refused.
    std::vector<uint8_t> big(8193);
    EXPECT_EQ(vlk_modem_bootloader_bl_write(big.data(), 8193), -EINVAL);
    ASSERT_EQ(vlk_modem_bootloader_bl_write(big.data(), 8192), 0);
    EXPECT_EQ(vlk_modem_bootloader_bl_write(big.data(), 1), -EINVAL) << "pending bytes would exceed 8192";
    // bl_write only collects bytes; the upload goes out with the next update, which this test
    // never calls after writing.
    EXPECT_EQ(sim_modem_bootloader_state_get().uploads, 0u) << "the upload sends nothing";
    leave_clean();
  });
}

// The image is a builder function, so each case makes its own image inside run(), after install().
// The expected value is what the update that sends the bootloader must return.
struct refusal {
  const char *name;
  std::function<sim_modem_full_image()> image;
  int expected;
};

TEST(ModemBootloader, BootloaderUploadRefused) {
  const std::vector<refusal> cases = {
      {"other root key",
       [] { return sim_modem_bootloader_make_image(kBase, pattern(64, 1), "v", 64, std::vector<uint8_t>(32, 0xAB)); },
       -EPERM},
      {"corrupted body",
       [] {
         auto img = sim_modem_bootloader_make_image(kBase, pattern(64, 1), "v", 64);
         // One flipped bit in the last byte is enough to have the upload rejected.
         img.bootloader.back() ^= 1;
         return img;
       },
       -ENOEXEC},
      {"not a bootloader", [] { return sim_modem_full_image{pattern(200, 9), kBase, pattern(64, 1)}; }, -ENOEXEC},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run([&c] {
      install();
      auto img = c.image();
      // The steps are spelled out because enter_programming() asserts that the update succeeds,
      // which is exactly what must not happen here.
      ASSERT_EQ(vlk_modem_bootloader_init(&kBlParams), 0);
      ASSERT_EQ(vlk_modem_bootloader_bl_write(img.bootloader.data(), static_cast<uint32_t>(img.bootloader.size())),
                0);
      EXPECT_EQ(vlk_modem_bootloader_update(), c.expected);
      // The error state lets nothing through until a stop and a new set-up.
      EXPECT_EQ(vlk_modem_bootloader_update(), -EOPNOTSUPP);
      EXPECT_EQ(vlk_modem_bootloader_fw_write(kBase, img.firmware.data(), 4), -EOPNOTSUPP);
      EXPECT_EQ(vlk_modem_bootloader_bl_write(img.bootloader.data(), 4), -EOPNOTSUPP);
      EXPECT_EQ(sim_modem_bootloader_state_get().fw, SIM_MODEM_FW_NONE);
      ASSERT_EQ(vlk_modem_shutdown(), 0);
      auto good = sim_modem_bootloader_make_image(kBase, pattern(64, 1), "v", 64);
      // A good image has to pass after the stop, which shows that the refusal left no lasting
      // error state in the library or the modem.
      enter_programming(good);
      leave_clean();
    });
  }
}

// One injected modem answer, the error it must become, and the least kernel time in milliseconds
// the call must take. Only silence sets a minimum, as the call has to sit out its 2000 ms
// time-out; 0 means no lower bound.
struct answer_case {
  const char *name;
  sim_modem_bootloader_injection injection;
  int expected;
  int64_t min_ms;
};

TEST(ModemBootloader, ProgrammingAnswers) {
  using inj = sim_modem_bootloader_injection;
  // Two status values have their own error and any other listed one becomes -EIO. At bootloader
  // start, tested further down, a wrong status gives -EACCES instead.
  const std::vector<answer_case> cases = {
      {"refused", {inj::STATUS, 0x5A000001}, -EPERM, 0},
      {"bad image", {inj::STATUS, 0x5A000002}, -ENOEXEC, 0},
      {"unexpected status", {inj::STATUS, 0x12345678}, -EIO, 0},
      {"silence", {inj::SILENCE, 0}, -ETIMEDOUT, 2000},
      {"fault", {inj::FAULT, 0}, -EIO, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run([&c] {
      install();
      // 9000 bytes exceed one 8192-byte chunk, so fw_write itself sends a command and meets the
      // injected answer. A smaller image would stay pending until the update.
      auto img = sim_modem_bootloader_make_image(kBase, pattern(9000, 2), "v");
      enter_programming(img);
      // Injected only after the upload, which would otherwise receive the answer meant for the
      // programming command.
      sim_modem_bootloader_inject(c.injection);
      int64_t t0 = k_uptime_get();
      EXPECT_EQ(vlk_modem_bootloader_fw_write(kBase, img.firmware.data(), 9000), c.expected);
      EXPECT_GE(k_uptime_get() - t0, c.min_ms);
      // Leaves 100 ms of slack above the 2000 ms time-out, so a second full wait would be noticed.
      EXPECT_LT(k_uptime_get() - t0, 2100);
      EXPECT_EQ(vlk_modem_bootloader_update(), -EOPNOTSUPP);
      EXPECT_EQ(sim_modem_bootloader_state_get().programs, 0u) << "an injected answer programs nothing";
      leave_clean();
    });
  }
}

TEST(ModemBootloader, ProgrammingOutsideTheImageIsRefused) {
  run([] {
    install();
    auto img = sim_modem_bootloader_make_image(kBase, pattern(4096, 2), "v");
    enter_programming(img);
    // The range ends at 4000 + 200 = 4200, 104 bytes past the 4096-byte image. fw_write accepts it
    // because it only buffers the bytes, and the modem refuses them when the update sends them.
    // The data comes from the start of the image, as 200 bytes read from offset 4000 would overrun
    // the vector.
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase + 4000, img.firmware.data(), 200), 0);
    EXPECT_EQ(vlk_modem_bootloader_update(), -EPERM);
    EXPECT_EQ(sim_modem_bootloader_state_get().fw, SIM_MODEM_FW_NONE);
    leave_clean();
  });
}

TEST(ModemBootloader, StartAnswers) {
  using inj = sim_modem_bootloader_injection;
  const std::vector<answer_case> cases = {
      {"silence", {inj::SILENCE, 0}, -ETIMEDOUT, 2000},
      {"wrong status", {inj::STATUS, 0xA5000005}, -EACCES, 0},
      {"fault", {inj::FAULT, 0}, -EIO, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run([&c] {
      install();
      // Set before the init so that the start itself receives the answer. It applies once, which
      // is why the second init below succeeds without clearing anything.
      sim_modem_bootloader_inject(c.injection);
      int64_t t0 = k_uptime_get();
      EXPECT_EQ(vlk_modem_bootloader_init(&kBlParams), c.expected);
      EXPECT_GE(k_uptime_get() - t0, c.min_ms);
      EXPECT_EQ(vlk_modem_shutdown(), -EPERM) << "a failed start leaves nothing to stop";
      uint8_t b[4] = {};
      EXPECT_EQ(vlk_modem_bootloader_bl_write(b, 4), -EOPNOTSUPP);
      // The next start goes through.
      ASSERT_EQ(vlk_modem_bootloader_init(&kBlParams), 0);
      leave_clean();
    });
  }
}

TEST(ModemBootloader, DigestMismatchAndPartialImageKeepTheModemDown) {
  run([] {
    install();
    auto img = sim_modem_bootloader_make_image(kBase, pattern(10000, 4), "mfw_zt40_2.1.0");
    enter_programming(img);
    // Half the image, then a normal start: the modem is unusable.
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase, img.firmware.data(), 5000), 0);
    // 5000 bytes do not fill a chunk, so without this update nothing would be programmed before
    // the stop.
    ASSERT_EQ(vlk_modem_bootloader_update(), 0);
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    EXPECT_EQ(vlk_modem_init(&kParams), -EIO);

    // A new bootloader session goes on where the image stopped, with
    // wrong bytes: the digest fails once the image is whole.
    enter_programming(img);
    std::vector<uint8_t> rest(img.firmware.begin() + 5000, img.firmware.end());
    // Flips one bit at image offset 5000 + 17 = 5017. The write covers a valid range, so only the
    // digest can catch it.
    rest[17] ^= 0x40;
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase + 5000, rest.data(), 5000), 0);
    EXPECT_EQ(vlk_modem_bootloader_update(), -ENOEXEC);
    EXPECT_EQ(sim_modem_bootloader_state_get().fw, SIM_MODEM_FW_BAD);
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    EXPECT_EQ(vlk_modem_init(&kParams), -EIO);

    // The whole image again, right this time.
    enter_programming(img);
    // Rewriting starts at the base because the store is marked bad. 8192 bytes go out here and the
    // update sends the remaining 1808.
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase, img.firmware.data(), 10000), 0);
    ASSERT_EQ(vlk_modem_bootloader_update(), 0);
    EXPECT_EQ(sim_modem_bootloader_state_get().fw, SIM_MODEM_FW_INSTALLED);
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    EXPECT_EQ(cgmr(), "mfw_zt40_2.1.0\r\nOK\r\n");
  });
}

TEST(ModemBootloader, StoreSurvivesInItsFile) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/bltestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/flash.bin.fw";
  run([path] {
    install();
    // Must follow install(), which sets the path back to the empty string.
    sim_modem_bootloader_path_set(path);
    auto img = sim_modem_bootloader_make_image(kBase, pattern(3000, 8), "mfw_zt40_9.9.9");
    enter_programming(img);
    ASSERT_EQ(vlk_modem_bootloader_fw_write(kBase, img.firmware.data(), 3000), 0);
    ASSERT_EQ(vlk_modem_bootloader_update(), 0);
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    // Forget the memory copy and read the file back.
    sim_modem_bootloader_path_set("");
    EXPECT_EQ(sim_modem_bootloader_state_get().fw, SIM_MODEM_FW_NONE);
    // Setting the path again is what loads the store, so the checks below see the file's content.
    sim_modem_bootloader_path_set(path);
    auto st = sim_modem_bootloader_state_get();
    EXPECT_EQ(st.fw, SIM_MODEM_FW_INSTALLED);
    EXPECT_EQ(st.version, "mfw_zt40_9.9.9");
    EXPECT_EQ(st.programmed, 3000u);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    EXPECT_EQ(cgmr(), "mfw_zt40_9.9.9\r\nOK\r\n");
  });
  // The file goes first, as rmdir removes only an empty directory. A failed ASSERT inside the body
  // returns from the lambda alone, so this clean-up still runs.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(ModemBootloader, ImageFileRoundTrip) {
  auto img = sim_modem_bootloader_make_image(kBase, pattern(5000, 6), "x");
  auto file = sim_modem_bootloader_image_file(img);
  sim_modem_full_image back;
  ASSERT_TRUE(sim_modem_bootloader_image_parse(file, &back));
  EXPECT_EQ(back.bootloader, img.bootloader);
  EXPECT_EQ(back.base, img.base);
  EXPECT_EQ(back.firmware, img.firmware);
  // Losing a single byte must make the parser refuse the file, so a truncated image is never taken
  // for a complete one.
  file.resize(file.size() - 1);
  EXPECT_FALSE(sim_modem_bootloader_image_parse(file, &back));
}

}  // namespace

// An image file from tools/mkmodemfw.py (named by MKMODEMFW_IMAGE, built
// with its default version and body) matches the simulator's own builder.
TEST(ModemBootloader, ToolImageMatchesTheBuilder) {
  const char *path = std::getenv("MKMODEMFW_IMAGE");
  if (!path) {
    GTEST_SKIP() << "MKMODEMFW_IMAGE not set";
  }
  std::FILE *f = std::fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> file;
  int c;
  // fgetc returns an int so that EOF stays distinct from the byte 0xFF; the cast to a byte comes
  // only after the comparison.
  while ((c = std::fgetc(f)) != EOF) {
    file.push_back(static_cast<uint8_t>(c));
  }
  std::fclose(f);
  sim_modem_full_image img;
  ASSERT_TRUE(sim_modem_bootloader_image_parse(file, &img));
  // Base and firmware are taken from the file itself, so the comparison rests on the bootloader
  // part. The version must equal the tool's default or the test fails.
  auto want = sim_modem_bootloader_make_image(img.base, img.firmware, "mfw_zt40_2.0.0");
  EXPECT_EQ(img.bootloader, want.bootloader);
}
