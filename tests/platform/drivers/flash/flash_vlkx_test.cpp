// The internal flash's driver writing through the chip's flash controller
// into a flash file, and the flash map and stream flash on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel_run_end.h"
#include "rtos/flash.h"
#include "rtos/flash_map.h"
#include "rtos/kernel.h"
#include "rtos/stream_flash.h"
#include "soc/chip.h"

// Declared outside the unnamed namespace, since inside it the name would mean a different object,
// local to this file.
DEVICE_DECLARE(flash_controller);

namespace {

// rtos_kernel_run is given a lambda without captures, so the body with its captured test fixture
// has to travel through this global.
std::function<void()> g_body;

// The default argument is evaluated at the call, so the result carries the place in the test that
// started the kernel, not a line in this helper. A failed ASSERT inside the body leaves only the
// body, and the kernel still ends with 0.
test_kernel::run_end run(std::function<void()> body,
                         const std::source_location &where = std::source_location::current()) {
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

class FlashVlkx : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/flash_vlkx_testXXXXXX";
    // mkstemp is used for its unique name and for creating the file; the descriptor is closed
    // because the flash is attached by path.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    ASSERT_EQ(soc_flash_attach(path_.c_str()), 0);
    soc_reset();
  }
  void TearDown() override {
    // The flash lets go of the file before its name is removed.
    soc_flash_detach();
    unlink(path_.c_str());
  }

  // The flash file's bytes at a chip address.
  std::vector<uint8_t> file_bytes(off_t at, size_t len) {
    std::vector<uint8_t> out(len);
    // A descriptor of its own bypasses driver and chip, so this shows what really reached the
    // file. The chip address is used as the file offset without conversion.
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, out.data(), len, at), static_cast<ssize_t>(len));
    close(fd);
    return out;
  }

  const device *dev_ = DEVICE_GET(flash_controller);
  std::string path_;
};

TEST_F(FlashVlkx, GeometryAndArgumentChecks) {
  run([&] {
    ASSERT_TRUE(device_is_ready(dev_));
    EXPECT_EQ(device_get_binding(FLASH_CONTROLLER_NAME), dev_);
    EXPECT_EQ(flash_get_write_block_size(dev_), 4u);
    EXPECT_EQ(flash_get_parameters(dev_)->erase_value, 0xFF);
    EXPECT_EQ(flash_get_size(dev_), 0x100000u);
    EXPECT_EQ(flash_get_page_count(dev_), 256u);
    flash_pages_info info{};
    // 0xFE123 lies in page 0xFE123 / 4096 = 0xFE, which starts at 0xFE000. The address 0x100000
    // below is the first one past the end and belongs to no page.
    ASSERT_EQ(flash_get_page_info_by_offs(dev_, 0xFE123, &info), 0);
    EXPECT_EQ(info.index, 0xFEu);
    EXPECT_EQ(info.start_offset, 0xFE000);
    EXPECT_EQ(info.size, 4096u);
    EXPECT_EQ(flash_get_page_info_by_offs(dev_, 0x100000, &info), -EINVAL);

    uint8_t buf[8] = {};
    struct Case {
      const char *what;
      int result;
    };
    // The calls run while this list is built, and the loop only compares their results. The
    // accesses at 0xFFFFC start inside the flash, but 8 bytes from there end at 0x100004, 4 bytes
    // too far, so the end must be checked as well as the start.
    for (const Case &c : {
             Case{"write unaligned offset", flash_write(dev_, 0x1002, buf, 4)},
             Case{"write partial word", flash_write(dev_, 0x1000, buf, 6)},
             Case{"write past the end", flash_write(dev_, 0xFFFFC, buf, 8)},
             Case{"erase unaligned", flash_erase(dev_, 0x1800, 4096)},
             Case{"erase partial page", flash_erase(dev_, 0x1000, 100)},
             Case{"read past the end", flash_read(dev_, 0xFFFFC, buf, 8)},
         }) {
      EXPECT_EQ(c.result, -EINVAL) << c.what;
    }
    // The refusals must come before any work: not one operation, not even part of one, may have
    // reached the flash.
    EXPECT_EQ(soc_flash_op_count(), 0u);
  });
}

TEST_F(FlashVlkx, WritesOnlyClearBitsAndReachTheFile) {
  run([&] {
    ASSERT_EQ(flash_erase(dev_, 0xFE000, 0x2000), 0);
    uint8_t page[16];
    // 8 bytes on each side of 0xFF000, so both erased pages are seen in one read.
    ASSERT_EQ(flash_read(dev_, 0xFEFF8, page, sizeof(page)), 0);
    EXPECT_EQ(std::vector<uint8_t>(page, page + 16), std::vector<uint8_t>(16, 0xFF));

    // An unaligned source, across a page boundary and longer than a chunk.
    static uint8_t src[1 + 600];
    for (size_t i = 0; i < sizeof(src); i++) {
      src[i] = static_cast<uint8_t>(i * 7);
    }
    // 600 bytes from 0xFEF00 end at 0xFF158, past the page boundary at 0xFF000. Starting at src +
    // 1 makes the source address odd, or at least different in alignment from the array.
    ASSERT_EQ(flash_write(dev_, 0xFEF00, src + 1, 600), 0);
    static uint8_t back[600];
    ASSERT_EQ(flash_read(dev_, 0xFEF00, back, sizeof(back)), 0);
    EXPECT_EQ(std::memcmp(back, src + 1, 600), 0);

    // Programming without an erase can only turn ones into zeros, so the result is old AND new: 7,
    // 14, 21, 28 with these masks becomes 7, 14, 16, 0.
    const uint8_t ones[4] = {0xFF, 0x0F, 0xF0, 0x00};
    ASSERT_EQ(flash_write(dev_, 0xFEF00, ones, 4), 0);
    ASSERT_EQ(flash_read(dev_, 0xFEF00, back, 4), 0);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(back[i], src[1 + i] & ones[i]) << i;
    }
  });
  // Offset 4 lies just behind the word that was overwritten, so the bytes still come from the
  // first write: src[5] to src[8]. The kernel run has ended by now, so the data does not depend on
  // it.
  std::vector<uint8_t> in_file = file_bytes(0xFEF04, 4);
  EXPECT_EQ(in_file, (std::vector<uint8_t>{5 * 7, 6 * 7, 7 * 7, 8 * 7}));
}

TEST_F(FlashVlkx, RefusedWriteAndEraseGiveIoError) {
  run([&] {
    const uint8_t word[4] = {1, 2, 3, 4};
    ASSERT_EQ(flash_erase(dev_, 0x10000, 4096), 0);
    // One more operation is let through and the ones after it are refused until power is restored.
    // The driver has to pass that refusal on as an error instead of reporting success.
    soc_flash_power_cut(1);
    EXPECT_EQ(flash_write(dev_, 0x10000, word, 4), 0);  // the cut one still completes
    EXPECT_EQ(flash_write(dev_, 0x10004, word, 4), -EIO);
    EXPECT_EQ(flash_erase(dev_, 0x10000, 4096), -EIO);
    soc_flash_power_restore();
    // The refused write and erase left the device usable: the same word can be written once power
    // is back.
    EXPECT_EQ(flash_write(dev_, 0x10004, word, 4), 0);
  });
}

TEST_F(FlashVlkx, FlashMapAndStreamFlashOnTheDevice) {
  run([&] {
    const flash_area *fa = nullptr;
    ASSERT_EQ(flash_area_open(FLASH_AREA_ID_SETTINGS, &fa), 0);
    EXPECT_EQ(flash_area_get_device(fa), dev_);
    flash_sector sectors[4];
    // Capacity of the array on the way in, number of sectors found on the way out.
    uint32_t count = 4;
    ASSERT_EQ(flash_area_get_sectors(FLASH_AREA_ID_SETTINGS, &count, sectors), 0);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(flash_area_erase(fa, 0, fa->fa_size), 0);
    const uint8_t rec[8] = {'c', 'v', '/', 'x', 0, 1, 2, 3};
    ASSERT_EQ(flash_area_write(fa, 0x1000, rec, sizeof(rec)), 0);
    uint8_t got[8];
    // Offset 0x1000 in the area is read back at 0xFF000 on the device, so the area starts at
    // 0xFE000 and the map must add that base.
    ASSERT_EQ(flash_read(dev_, 0xFF000, got, sizeof(got)), 0);
    EXPECT_EQ(std::memcmp(got, rec, sizeof(rec)), 0);
    flash_area_close(fa);

    // Stream into the secondary slot: garbage on its pages is erased as the
    // stream enters them; the tail is padded with the erase value.
    const uint8_t junk[4] = {0, 0, 0, 0};
    // This is byte 4104 of the 4126-byte image, on its second page. Without an erase the zeros
    // would stay, since programming can't set bits, and the comparison below would fail.
    ASSERT_EQ(flash_write(dev_, 0x8E000 + 4096 + 8, junk, 4), 0);
    static uint8_t wbuf[64];
    stream_flash_ctx ctx{};
    ASSERT_EQ(stream_flash_init(&ctx, dev_, wbuf, sizeof(wbuf), 0x8E000, 0x6D000, nullptr), 0);
    static uint8_t image[4096 + 30];
    for (size_t i = 0; i < sizeof(image); i++) {
      image[i] = static_cast<uint8_t>(i ^ 0x5A);
    }
    ASSERT_EQ(stream_flash_buffered_write(&ctx, image, 100, false), 0);
    // The flush writes out the part-filled buffer: 4126 bytes are 64 full buffers of 64 and 30
    // left over. 30 is not a multiple of the 4-byte write block, so 2 bytes of padding follow.
    ASSERT_EQ(stream_flash_buffered_write(&ctx, image + 100, sizeof(image) - 100, true), 0);
    // At least, not exactly, because the count may include the padding.
    EXPECT_GE(stream_flash_bytes_written(&ctx), sizeof(image));
    static uint8_t back[sizeof(image) + 2];
    ASSERT_EQ(flash_read(dev_, 0x8E000, back, sizeof(back)), 0);
    EXPECT_EQ(std::memcmp(back, image, sizeof(image)), 0);
    EXPECT_EQ(back[sizeof(image)], 0xFF);
    EXPECT_EQ(back[sizeof(image) + 1], 0xFF);
  });
}

}  // namespace
