// The RAM-backed flash device and its rules, the fixed flash map, and the
// stream flash writer (erase ahead, buffering, flush padding, limits).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtos/flash_map.h"
#include "rtos/stream_flash.h"

namespace {

// Checks flash calls against a 1 MiB array that stands in for the chip, so a test can compare what
// an API reports with the bytes that really changed. The fixture returns the array and the device
// to a blank, powered state before each test. Tests then work upwards: raw device calls with
// absolute offsets, flash areas with offsets relative to their start, and a stream writer that
// collects data in a caller's buffer. Stream callbacks append to a vector that outlives a single
// test, so a test clears it before counting.
constexpr size_t kFlashSize = 0x100000;
constexpr size_t kPage = 4096;

uint8_t g_mem[kFlashSize];
flash_ram_data g_data{g_mem, kFlashSize};
FLASH_RAM_DEFINE(flash_map_test_flash, FLASH_CONTROLLER_NAME, &g_data);

const device *dev() { return DEVICE_GET(flash_map_test_flash); }

class FlashTest : public ::testing::Test {
 protected:
  // The array and device are shared by the tests, so data or a simulated power cut would otherwise
  // carry over. Filling with 0xFF gives the erased state, from which writes can clear bits.
  void SetUp() override {
    std::memset(g_mem, 0xFF, sizeof(g_mem));
    flash_ram_power_restore(dev());
    ASSERT_EQ(z_device_init(DEVICE_GET(flash_map_test_flash)), 0);
  }
};

TEST_F(FlashTest, WritesOnlyClearBitsInAlignedWords) {
  const uint32_t a = 0x9102FFFF, b = 0xFFFF0000;
  ASSERT_EQ(flash_write(dev(), 0x100, &a, 4), 0);
  // The second write goes over the first without an erase, so the result is the AND of both:
  // 0x9102FFFF & 0xFFFF0000 = 0x91020000.
  ASSERT_EQ(flash_write(dev(), 0x100, &b, 4), 0);
  uint32_t out;
  ASSERT_EQ(flash_read(dev(), 0x100, &out, 4), 0);
  EXPECT_EQ(out, 0x91020000u);
  EXPECT_EQ(flash_write(dev(), 0x102, &a, 4), -EINVAL);
  EXPECT_EQ(flash_write(dev(), 0x100, &a, 2), -EINVAL);
  // Offset and length are both multiples of 4 here, so the range running past the end is what gets
  // this refused.
  EXPECT_EQ(flash_write(dev(), kFlashSize - 4, &a, 8), -EINVAL);
  EXPECT_EQ(flash_erase(dev(), 0x100, kPage), -EINVAL);
  EXPECT_EQ(flash_erase(dev(), 0, 100), -EINVAL);
  ASSERT_EQ(flash_erase(dev(), 0, kPage), 0);
  ASSERT_EQ(flash_read(dev(), 0x100, &out, 4), 0);
  EXPECT_EQ(out, 0xFFFFFFFFu);
  const flash_parameters *p = flash_get_parameters(dev());
  EXPECT_EQ(p->write_block_size, 4u);
  EXPECT_EQ(p->erase_value, 0xFF);
  flash_pages_info info;
  ASSERT_EQ(flash_get_page_info_by_offs(dev(), 0x8E123, &info), 0);
  EXPECT_EQ(info.start_offset, 0x8E000);
  EXPECT_EQ(info.index, 0x8Eu);
  // 0x100000 / 4096 gives 256 pages, so 255 is the last valid index.
  ASSERT_EQ(flash_get_page_info_by_idx(dev(), 255, &info), 0);
  EXPECT_EQ(info.start_offset, 0xFF000);
  EXPECT_EQ(flash_get_page_info_by_idx(dev(), 256, &info), -EINVAL);
}

TEST_F(FlashTest, PowerCutLeavesTheOperationHalfDoneAndRefusesTheRest) {
  std::vector<uint8_t> zeros(16, 0);
  // The count includes the operation that fails: the first write completes, and the second stops
  // after 8 of its 16 bytes.
  flash_ram_power_cut_after(dev(), 2);
  ASSERT_EQ(flash_write(dev(), 0, zeros.data(), 16), 0);
  EXPECT_EQ(flash_write(dev(), 16, zeros.data(), 16), -EIO);
  EXPECT_TRUE(flash_ram_powered_off(dev()));
  EXPECT_EQ(g_mem[16 + 7], 0x00);
  EXPECT_EQ(g_mem[16 + 8], 0xFF);
  // With power off the erase must change nothing, so byte 0 keeps the zero from the first write.
  EXPECT_EQ(flash_erase(dev(), 0, kPage), -EIO);
  EXPECT_EQ(g_mem[0], 0x00);
  flash_ram_power_restore(dev());
  EXPECT_EQ(flash_erase(dev(), 0, kPage), 0);
}

struct PartitionCase {
  uint8_t id;
  off_t off;
  size_t size;
  const char *label;
};

TEST_F(FlashTest, FixedPartitions) {
  // The areas adjoin and fill the device: each offset plus size is the next offset, ending at
  // 0xFE000 + 0x2000 = 0x100000. Resizing one means moving its neighbours.
  const PartitionCase cases[] = {
      {FLASH_AREA_ID_KEELBOOT, 0x0, 0x8000, "keelboot"},     {FLASH_AREA_ID_S0, 0x8000, 0xC000, "s0"},
      {FLASH_AREA_ID_S1, 0x14000, 0xC000, "s1"},             {FLASH_AREA_ID_IMAGE_PRIMARY, 0x20000, 0x6E000, "image-0"},
      {FLASH_AREA_ID_IMAGE_SECONDARY, 0x8E000, 0x6D000, "image-1"}, {FLASH_AREA_ID_COREDUMP, 0xFB000, 0x3000, "coredump"},
      {FLASH_AREA_ID_SETTINGS, 0xFE000, 0x2000, "settings"},
  };
  for (const PartitionCase &c : cases) {
    const flash_area *fa;
    ASSERT_EQ(flash_area_open(c.id, &fa), 0) << int(c.id);
    EXPECT_EQ(fa->fa_off, c.off);
    EXPECT_EQ(fa->fa_size, c.size);
    EXPECT_STREQ(fa->fa_label, c.label);
    EXPECT_EQ(flash_area_get_device(fa), dev());
    EXPECT_EQ(flash_area_sector_count(fa), c.size / kPage);
    flash_area_close(fa);
  }
  const flash_area *fa;
  EXPECT_EQ(flash_area_open(3, &fa), -ENOENT);
}

TEST_F(FlashTest, AreaAccessStaysInsideTheArea) {
  const flash_area *fa;
  ASSERT_EQ(flash_area_open(FLASH_AREA_ID_COREDUMP, &fa), 0);
  uint32_t word = 0x12345678;
  ASSERT_EQ(flash_area_write(fa, 0x2FFC, &word, 4), 0);
  EXPECT_EQ(std::memcmp(g_mem + 0xFB000 + 0x2FFC, &word, 4), 0);
  EXPECT_EQ(flash_area_write(fa, 0x3000, &word, 4), -EINVAL);
  EXPECT_EQ(flash_area_read(fa, 0x2FFE, &word, 4), -EINVAL);
  // The start is inside the area but the end, 0x4000, is not; letting it through would erase the
  // first settings page at 0xFE000.
  EXPECT_EQ(flash_area_erase(fa, 0x2000, 0x2000), -EINVAL);
  EXPECT_EQ(flash_area_read(fa, -4, &word, 4), -EINVAL);
  EXPECT_EQ(flash_area_align(fa), 4u);
  EXPECT_EQ(flash_area_erased_val(fa), 0xFF);
  flash_sector sectors[3];
  // The count goes in as the array's capacity and comes back as the number of sectors. Two entries
  // cannot hold the three sectors of a 0x3000 area.
  uint32_t count = 2;
  EXPECT_EQ(flash_area_get_sectors(FLASH_AREA_ID_COREDUMP, &count, sectors), -ENOMEM);
  count = 3;
  ASSERT_EQ(flash_area_get_sectors(FLASH_AREA_ID_COREDUMP, &count, sectors), 0);
  EXPECT_EQ(count, 3u);
  // Sector offsets count from the start of the area, so the third is 0x2000 and not 0xFD000.
  EXPECT_EQ(sectors[2].fs_off, 0x2000);
  EXPECT_EQ(sectors[2].fs_size, kPage);
  flash_sector s;
  ASSERT_EQ(flash_area_get_sector(fa, 0x1FFF, &s), 0);
  EXPECT_EQ(s.fs_off, 0x1000);
}

/* --------------------------------------------------------- stream flash */

std::vector<size_t> g_cb_offsets;
int record_cb(uint8_t *, size_t, size_t offset) {
  g_cb_offsets.push_back(offset);
  return 0;
}

TEST_F(FlashTest, StreamWritesErasePagesAheadAndPadTheFlush) {
  constexpr size_t kOff = 0x8E000;
  // Writes cannot set bits, so the data comparisons below hold only if the writer erased these
  // zeros first.
  std::memset(g_mem + kOff, 0x00, 3 * kPage);  // stale content to be erased
  uint8_t buf[512];
  stream_flash_ctx ctx;
  ASSERT_EQ(stream_flash_init(&ctx, dev(), buf, sizeof(buf), kOff, 0x6D000, record_cb), 0);
  g_cb_offsets.clear();
  std::vector<uint8_t> data(kPage + 700);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  ASSERT_EQ(stream_flash_buffered_write(&ctx, data.data(), data.size(), false), 0);
  // 4796 bytes fill nine 512-byte buffers, 4608 bytes, and leave 188. The ninth lands in the
  // second page, which moves the erased mark to two pages.
  EXPECT_EQ(stream_flash_bytes_written(&ctx), kPage + 512);  // 188 bytes still buffered
  EXPECT_EQ(ctx.buf_bytes, 188u);
  EXPECT_EQ(ctx.erased_up_to, 2 * kPage);
  EXPECT_EQ(g_mem[kOff + 2 * kPage], 0x00);  // third page not entered yet
  const uint8_t tail[3] = {0xA1, 0xA2, 0xA3};
  ASSERT_EQ(stream_flash_buffered_write(&ctx, tail, 3, true), 0);
  // The flush writes 188 + 3 = 191 bytes, padded to 192 for the 4-byte write block. The pad byte
  // is not counted as written.
  EXPECT_EQ(stream_flash_bytes_written(&ctx), kPage + 703);
  EXPECT_EQ(std::memcmp(g_mem + kOff, data.data(), data.size()), 0);
  EXPECT_EQ(std::memcmp(g_mem + kOff + data.size(), tail, 3), 0);
  EXPECT_EQ(g_mem[kOff + data.size() + 3], 0xFF);  // padding with the erase value
  EXPECT_EQ(g_mem[kOff + 2 * kPage], 0x00);
  // Callback offsets are absolute device offsets. Nine full buffers and the flush make ten calls.
  EXPECT_EQ(g_cb_offsets.front(), kOff);
  EXPECT_EQ(g_cb_offsets.size(), 10u);
}

TEST_F(FlashTest, StreamKeepsTheErasedMarkAndRefusesOverflow) {
  constexpr size_t kOff = 0xFB000;
  uint8_t buf[16];
  stream_flash_ctx ctx;
  ASSERT_EQ(stream_flash_init(&ctx, dev(), buf, sizeof(buf), kOff, 0x3000, nullptr), 0);
  // The caller erased the first page itself and moved the mark.
  ctx.erased_up_to = kPage;
  // This zero marks the page: an erase would turn it back to 0xFF, and the 16-byte write does not
  // reach offset 100.
  g_mem[kOff + 100] = 0x00;
  std::vector<uint8_t> data(16, 0x5A);
  ASSERT_EQ(stream_flash_buffered_write(&ctx, data.data(), data.size(), false), 0);
  EXPECT_EQ(g_mem[kOff + 100], 0x00);  // not erased again
  std::vector<uint8_t> big(0x3000, 0x11);
  // 16 bytes are already used, so 0x3000 more exceed the limit. The request is refused whole,
  // leaving the count at 16.
  EXPECT_EQ(stream_flash_buffered_write(&ctx, big.data(), big.size(), false), -ENOMEM);
  EXPECT_EQ(stream_flash_bytes_written(&ctx), 16u);

  struct InitCase {
    uint8_t *buf;
    size_t len;
    size_t off;
    size_t size;
    int expect;
  } cases[] = {
      {nullptr, 16, kOff, 0x3000, -EINVAL}, {buf, 0, kOff, 0x3000, -EINVAL},     {buf, 6, kOff, 0x3000, -EINVAL},
      {buf, 16, kOff + 4, 0x100, -EINVAL},  {buf, 16, kOff, 0x6000, -EFAULT},    {buf, 16, kFlashSize, 0, -EFAULT},
      {buf, 16, kOff, 0, 0},
  };
  // Length 6 is no multiple of the write block, and 0xFB000 + 0x6000 runs past the device. Size 0
  // means the rest of the device, here 0x5000; that case stays last because the check after the
  // loop reads the context it leaves.
  for (const InitCase &c : cases) {
    EXPECT_EQ(stream_flash_init(&ctx, dev(), c.buf, c.len, c.off, c.size, nullptr), c.expect) << c.off;
  }
  EXPECT_EQ(ctx.available, kFlashSize - kOff);
}

}  // namespace
