// The DFU dispatcher and the secondary-slot target on the simulated chip's
// flash: image-type detection, streaming a signed image in odd pieces,
// resume within one boot, the upgrade request, and the second-stage
// bootloader core installing what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "dfu/dfu_target.h"
#include "dfu/dfu_target_mcuboot.h"
#include "dfu/dfu_target_stream.h"
#include "rtos/kernel.h"
#include "soc/chip.h"
#include "soc/flash.h"
#include "soc/memmap.h"

// The boot fixture's keys and log, without its RAM flash: this test uses
// the chip's flash.
namespace boot_test {
test_keys &keys() {
  static test_keys k;
  return k;
}
std::string g_log;
void capture_log(char level, const char *fmt, va_list ap) {
  char line[256];
  std::vsnprintf(line, sizeof(line), fmt, ap);
  g_log += level;
  g_log += ": ";
  g_log += line;
}
}  // namespace boot_test

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t kSecondary = 0x8E000;
constexpr uint32_t kSecondarySize = 0x6D000;
constexpr uint32_t kPrimary = 0x20000;

alignas(4) uint8_t g_buf[512];

std::function<void()> g_body;

// Runs body on the main thread of a fresh kernel over a freshly erased chip.
void run(std::function<void()> body) {
  soc_reset();
  soc_flash_detach();
  g_body = std::move(body);
  ASSERT_EQ(rtos_kernel_run(
                [] {
                  g_body();
                  return 0;
                },
                RTOS_TIME_VIRTUAL),
            0);
}

bytes flash_bytes(uint32_t off, size_t len) {
  auto *p = static_cast<const uint8_t *>(soc_host_ptr(SOC_FLASH_BASE + off));
  return bytes(p, p + len);
}

// Writes img through the dispatcher in pieces of the given sizes (cycled).
void stream(const bytes &img, size_t from, std::vector<size_t> pieces) {
  size_t at = from, i = 0;
  while (at < img.size()) {
    size_t n = std::min(pieces[i++ % pieces.size()], img.size() - at);
    ASSERT_EQ(dfu_target_write(img.data() + at, n), 0) << "at " << at;
    at += n;
  }
}

bytes header_with(uint32_t word0, uint32_t word1, size_t len = 32) {
  bytes b(len, 0xAB);
  std::memcpy(b.data(), &word0, 4);
  if (len >= 8) {
    std::memcpy(b.data() + 4, &word1, 4);
  }
  return b;
}

TEST(DfuTargetImgType, RecognisesImagesByTheirMagic) {
  struct row {
    const char *what;
    bytes head;
    dfu_target_image_type type;
  };
  const row rows[] = {
      {"mcuboot header", header_with(0x96F3B83D, 0), DFU_TARGET_IMAGE_TYPE_MCUBOOT},
      {"mcuboot header, 31 bytes", header_with(0x96F3B83D, 0, 31), DFU_TARGET_IMAGE_TYPE_NONE},
      {"modem delta", header_with(0x12345678, 0x7544656D), DFU_TARGET_IMAGE_TYPE_MODEM_DELTA},
      {"modem delta, 31 bytes", header_with(0, 0x7544656D, 31), DFU_TARGET_IMAGE_TYPE_NONE},
      {"both magics: mcuboot wins", header_with(0x96F3B83D, 0x7544656D), DFU_TARGET_IMAGE_TYPE_MCUBOOT},
      {"delta magic at offset 0", header_with(0x7544656D, 0), DFU_TARGET_IMAGE_TYPE_NONE},
      {"mcuboot magic big-endian", header_with(0x3DB8F396, 0), DFU_TARGET_IMAGE_TYPE_NONE},
      {"erased flash", bytes(64, 0xFF), DFU_TARGET_IMAGE_TYPE_NONE},
      {"empty", bytes(), DFU_TARGET_IMAGE_TYPE_NONE},
  };
  for (const row &r : rows) {
    EXPECT_EQ(dfu_target_img_type(r.head.data(), r.head.size()), r.type) << r.what;
  }
  EXPECT_EQ(dfu_target_img_type(nullptr, 64), DFU_TARGET_IMAGE_TYPE_NONE);
}

TEST(DfuTarget, RefusesCallsWithoutACurrentTargetAndUnknownTypes) {
  run([] {
    uint8_t b[4] = {};
    size_t off;
    EXPECT_EQ(dfu_target_write(b, sizeof(b)), -EACCES);
    EXPECT_EQ(dfu_target_offset_get(&off), -EACCES);
    EXPECT_EQ(dfu_target_done(true), -EACCES);
    EXPECT_EQ(dfu_target_schedule_update(0), -EACCES);
    EXPECT_EQ(dfu_target_reset(), -EACCES);
    for (int type : {DFU_TARGET_IMAGE_TYPE_NONE, DFU_TARGET_IMAGE_TYPE_FULL_MODEM, DFU_TARGET_IMAGE_TYPE_SMP,
                     DFU_TARGET_IMAGE_TYPE_CUSTOM, DFU_TARGET_IMAGE_TYPE_ANY}) {
      EXPECT_EQ(dfu_target_init(type, 0, 100, nullptr), -ENOTSUP) << type;
    }
    EXPECT_EQ(dfu_target_write(b, sizeof(b)), -EACCES);
  });
}

TEST(DfuTargetMcuboot, InitChecksBufferSizeAndOpenTransfer) {
  run([] {
    alignas(4) static uint8_t other[8];
    EXPECT_EQ(dfu_target_mcuboot_set_buf(nullptr, 512), -EINVAL);
    EXPECT_EQ(dfu_target_mcuboot_set_buf(other + 1, 4), -EINVAL);
    EXPECT_EQ(dfu_target_mcuboot_init(100, 0, nullptr), -ENODEV) << "no buffer lent yet";
    ASSERT_EQ(dfu_target_mcuboot_set_buf(g_buf, sizeof(g_buf)), 0);
    EXPECT_EQ(dfu_target_mcuboot_init(kSecondarySize + 1, 0, nullptr), -EFBIG);
    ASSERT_EQ(dfu_target_mcuboot_init(kSecondarySize, 0, nullptr), 0) << "exactly the slot fits";
    EXPECT_EQ(dfu_target_mcuboot_init(100, 0, nullptr), -EFAULT) << "a transfer is still open";
    ASSERT_EQ(dfu_target_mcuboot_done(false), 0);
    ASSERT_EQ(dfu_target_mcuboot_init(100, 0, nullptr), 0);
    ASSERT_EQ(dfu_target_mcuboot_reset(), 0);
  });
}

TEST(DfuTargetStream, SecondInitWithoutDoneIsRefused) {
  run([] {
    const device *dev = device_get_binding(FLASH_CONTROLLER_NAME);
    ASSERT_NE(dev, nullptr);
    struct dfu_target_stream_init init = {"T", dev, g_buf, sizeof(g_buf), kSecondary, 0x2000, nullptr};
    EXPECT_EQ(dfu_target_stream_init(nullptr), -EINVAL);
    struct dfu_target_stream_init bad = init;
    bad.id = nullptr;
    EXPECT_EQ(dfu_target_stream_init(&bad), -EINVAL);
    bad = init;
    bad.buf = nullptr;
    EXPECT_EQ(dfu_target_stream_init(&bad), -EINVAL);
    bad = init;
    bad.offset = kSecondary + 2; /* not page-aligned: the writer refuses, nothing stays open */
    EXPECT_EQ(dfu_target_stream_init(&bad), -EINVAL);
    ASSERT_EQ(dfu_target_stream_init(&init), 0);
    EXPECT_EQ(dfu_target_stream_init(&init), -EFAULT);
    size_t off;
    EXPECT_EQ(dfu_target_stream_offset_get(nullptr), -EINVAL);
    ASSERT_EQ(dfu_target_stream_offset_get(&off), 0);
    EXPECT_EQ(off, 0u);
    ASSERT_EQ(dfu_target_stream_done(true), 0);
    ASSERT_EQ(dfu_target_stream_init(&init), 0);
    ASSERT_EQ(dfu_target_stream_reset(), 0);
  });
}

TEST(DfuTargetMcuboot, OffsetCountsBufferedBytesAndResetDestroysTheHeader) {
  run([] {
    ASSERT_EQ(dfu_target_mcuboot_set_buf(g_buf, sizeof(g_buf)), 0);
    bytes img = header_with(0x96F3B83D, 0x20200, 5000);
    size_t off = 0;
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, 5000, nullptr), 0);
    ASSERT_EQ(dfu_target_write(img.data(), 700), 0);
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, 700u) << "512 in flash plus 188 buffered";
    EXPECT_EQ(flash_bytes(kSecondary, 4), bytes(img.begin(), img.begin() + 4));
    // A write the slot cannot take is refused and does not move the offset.
    bytes big(kSecondarySize, 0);
    EXPECT_EQ(dfu_target_write(big.data(), big.size()), -ENOMEM);
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, 700u);
    // Reset erases the slot's first page: the half-written header is gone.
    ASSERT_EQ(dfu_target_reset(), 0);
    EXPECT_EQ(flash_bytes(kSecondary, 4096), bytes(4096, 0xFF));
    EXPECT_EQ(dfu_target_offset_get(&off), -EACCES) << "no target after reset";
  });
}

TEST(DfuTargetMcuboot, ResetAfterALongTransferStillErasesTheHeaderPage) {
  run([] {
    ASSERT_EQ(dfu_target_mcuboot_set_buf(g_buf, sizeof(g_buf)), 0);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, 20000, nullptr), 0);
    bytes img = header_with(0x96F3B83D, 0x20200, 20000);
    stream(img, 0, {1000});
    ASSERT_EQ(dfu_target_reset(), 0);
    EXPECT_EQ(flash_bytes(kSecondary, 4096), bytes(4096, 0xFF));
    // A new transfer writes over the old bytes correctly.
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, 20000, nullptr), 0);
    bytes img2 = header_with(0x96F3B83D, 0x11111, 20000);
    for (size_t i = 32; i < img2.size(); i++) {
      img2[i] = static_cast<uint8_t>(i * 3);
    }
    stream(img2, 0, {333});
    ASSERT_EQ(dfu_target_done(true), 0);
    EXPECT_EQ(flash_bytes(kSecondary, img2.size()), img2);
    ASSERT_EQ(dfu_target_reset(), 0);
  });
}

TEST(DfuTargetMcuboot, SecondInitOfTheSameImageResumesTheTransfer) {
  run([] {
    ASSERT_EQ(dfu_target_mcuboot_set_buf(g_buf, sizeof(g_buf)), 0);
    bytes img = header_with(0x96F3B83D, 0x20200, 3000);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, img.size(), nullptr), 0);
    ASSERT_EQ(dfu_target_write(img.data(), 1234), 0);
    // The download restarts: same type and number, no new init of the slot.
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, img.size(), nullptr), 0);
    size_t off = 0;
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, 1234u);
    stream(img, off, {77, 500, 3});
    ASSERT_EQ(dfu_target_done(true), 0);
    EXPECT_EQ(flash_bytes(kSecondary, img.size()), img);
    EXPECT_EQ(dfu_target_schedule_update(1), -ENOENT);
    ASSERT_EQ(dfu_target_reset(), 0);
  });
}

// A transfer closed by done goes on at the next init of the same image only
// while the slot still holds it (aborted, nothing opened the slot since),
// and then through an open stream; after a finished transfer, or when the
// host-fed update wrote the slot in between, it starts anew.
TEST(DfuTargetMcuboot, InitAfterDoneResumesOnlyWhatTheSlotStillHolds) {
  run([] {
    ASSERT_EQ(dfu_target_mcuboot_set_buf(g_buf, sizeof(g_buf)), 0);
    bytes img = header_with(0x96F3B83D, 0x20200, 3000);
    for (size_t i = 32; i < img.size(); i++) {
      img[i] = static_cast<uint8_t>(i * 5);
    }
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, img.size(), nullptr), 0);
    ASSERT_EQ(dfu_target_write(img.data(), 1234), 0);
    ASSERT_EQ(dfu_target_done(false), 0) << "interrupted";
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, img.size(), nullptr), 0);
    size_t off = 0;
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, 1234u) << "resumed";
    const struct dfu_target_stream_init none{};
    EXPECT_EQ(dfu_target_stream_init(&none), -EFAULT) << "the resumed stream is open";
    stream(img, off, {500});
    ASSERT_EQ(dfu_target_done(true), 0);
    EXPECT_EQ(flash_bytes(kSecondary, img.size()), img);

    // A finished transfer is not taken up again.
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, img.size(), nullptr), 0);
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, 0u) << "after a finished transfer";
    ASSERT_EQ(dfu_target_write(img.data(), 700), 0);
    ASSERT_EQ(dfu_target_done(false), 0);

    // The host-fed update writes the slot between the interruption and the
    // next init: what the slot holds is not the interrupted transfer.
    ASSERT_EQ(dfu_target_mcuboot_init(img.size(), 0, nullptr), 0);
    ASSERT_EQ(dfu_target_mcuboot_write(img.data(), 100), 0);
    ASSERT_EQ(dfu_target_mcuboot_done(false), 0);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, img.size(), nullptr), 0);
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, 0u) << "after another writer";
    ASSERT_EQ(dfu_target_reset(), 0);
  });
}

TEST(DfuTargetMcuboot, StreamedImageIsInstalledByTheBootloader) {
  run([] {
    bytes v1 = boot_test::make_image("1.0.0", 9000, 1);
    bytes v2 = boot_test::make_image("2.0.0", 21000, 2);
    ASSERT_EQ(soc_flash_program(SOC_FLASH_BASE + kPrimary, v1.data(), static_cast<uint32_t>(v1.size())), 0);
    ASSERT_EQ(dfu_target_img_type(v2.data(), 32), DFU_TARGET_IMAGE_TYPE_MCUBOOT);

    ASSERT_EQ(dfu_target_mcuboot_set_buf(g_buf, sizeof(g_buf)), 0);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, v2.size(), nullptr), 0);
    stream(v2, 0, {1, 31, 509, 1021, 4099, 3});
    size_t off = 0;
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, v2.size());
    ASSERT_EQ(dfu_target_done(true), 0);
    EXPECT_EQ(flash_bytes(kSecondary, v2.size()), v2);
    ASSERT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_NONE);
    ASSERT_EQ(dfu_target_schedule_update(-1), 0);
    EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_TEST);

    // The next boot: the bootloader swaps the new image in and boots it on trial.
    boot_loader_rsp rsp{};
    ASSERT_EQ(boot_test::run_loader(&rsp), BOOT_LOADER_JUMP) << boot_test::g_log;
    EXPECT_EQ(rsp.image_off, kPrimary);
    EXPECT_EQ(rsp.hdr.ih_ver.iv_major, 2);
    EXPECT_EQ(flash_bytes(kPrimary, v2.size()), v2);
    EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_REVERT);
    ASSERT_EQ(boot_write_img_confirmed(), 0);
    EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_NONE);
  });
}

TEST(DfuTargetMcuboot, ScheduleWithoutAnImageFails) {
  run([] {
    ASSERT_EQ(dfu_target_mcuboot_set_buf(g_buf, sizeof(g_buf)), 0);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MCUBOOT, 0, 100, nullptr), 0);
    EXPECT_LT(dfu_target_schedule_update(0), 0) << "nothing valid in the slot";
    ASSERT_EQ(dfu_target_reset(), 0);
  });
}

}  // namespace
