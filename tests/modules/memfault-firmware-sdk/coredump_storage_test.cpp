// Coredump storage in the simulated flash: the header block is programmed
// after every data block, range and alignment refusals program nothing,
// a clear hides the coredump from the kit, a power cut at any point of a
// write never leaves a coredump that counts, and the kit's capture at a
// fatal error goes out through the packetizer and is then cleared.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crashkit/coredump.h"
#include "crashkit/packetizer.h"
#include "event_store.h"
#include "memfault_hdk.h"
#include "rtos/kernel.h"
#include "soc/chip.h"
#include "soc/flash.h"
#include "soc/memmap.h"

namespace {

// The storage calls take offsets from the start of this partition, the flash simulation takes
// absolute addresses; record_op and flash() convert between them with kBase.
constexpr uint32_t kBase = SOC_PARTITION_COREDUMP;
constexpr uint32_t kSize = SOC_PARTITION_COREDUMP_SIZE;

// The kernel entry is a lambda that captures nothing, so the body is parked in a static and called
// from there. Each call replaces the previous body. The entry returns 0 after the body, also when
// an ASSERT left the body early, so rc tells only that the kernel run ended normally.
void run_in_kernel(std::function<void()> body) {
  static std::function<void()> current;
  current = std::move(body);
  int rc = rtos_kernel_run(
      [] {
        current();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  EXPECT_EQ(rc, 0);
}

std::vector<uint32_t> g_ops;  // addresses of programmed words, in order
// Keeps programmed words inside the partition as offsets from kBase and leaves out erases, so an
// entry below 32 belongs to the header block.
void record_op(void *, uint32_t addr, bool erase) {
  if (!erase && addr >= kBase && addr < kBase + kSize) {
    g_ops.push_back(addr - kBase);
  }
}

// Looks at the simulated flash directly, past the storage functions. The tests need this to tell
// what is really stored from what the read calls choose to show.
const uint8_t *flash(uint32_t off) { return static_cast<const uint8_t *>(soc_host_ptr(kBase + off)); }

// The step of 7 is odd, so 256 bytes in a row are all different and a block written to the wrong
// offset shows up. Values wrap at 256: with seed 32, byte 32 is 32 + 224 = 256, stored as 0.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return v;
}

// Writes header + data as the kit does: data ascending from 12 in pieces
// of `piece` bytes, then the 12-byte header. False at the first refusal.
bool write_coredump(const std::vector<uint8_t> &data, size_t piece) {
  // Erasing the whole partition first also removes an older header, so no earlier magic word can
  // vouch for half-written data.
  if (!memfault_platform_coredump_storage_erase(0, kSize)) {
    return false;
  }
  // The last piece may be shorter: 5000 bytes in pieces of 32 make 156 full ones and one of 8.
  // With empty data the loop is skipped and the header alone is written.
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    if (!memfault_platform_coredump_storage_write(12 + at, data.data() + at, n)) {
      return false;
    }
  }
  // The total counts the header itself, so 5000 data bytes give 5012, the number
  // memfault_coredump_stored_size must return.
  const memfault_coredump_header h = {MEMFAULT_COREDUMP_MAGIC, MEMFAULT_COREDUMP_VERSION,
                                      static_cast<uint32_t>(12 + data.size())};
  return memfault_platform_coredump_storage_write(0, &h, sizeof(h));
}

class CoredumpStorage : public ::testing::Test {
 protected:
  // The observer is installed last, after the full erase and after g_ops is emptied, so each test
  // begins with an empty record.
  void SetUp() override {
    soc_reset(true);
    soc_flash_erase_range(SOC_FLASH_BASE, SOC_FLASH_SIZE);
    g_ops.clear();
    soc_flash_set_op_observer(record_op, nullptr);
  }
  void TearDown() override {
    soc_flash_set_op_observer(nullptr, nullptr);
    soc_reset(true);
  }
};

// The header block is 32 bytes, so besides the 12-byte header it holds the first 20 data bytes.
// Those arrive first but have to be held back until the header is written, whatever the piece
// size.
TEST_F(CoredumpStorage, HeaderBlockIsProgrammedLast) {
  // Piece sizes: aligned blocks, odd sizes that straddle blocks, one run.
  for (size_t piece : {32u, 5u, 100u, 5000u}) {
    run_in_kernel([piece] {
      g_ops.clear();
      const std::vector<uint8_t> data = pattern(5000, static_cast<uint8_t>(piece));
      ASSERT_TRUE(write_coredump(data, piece)) << piece;
      ASSERT_FALSE(g_ops.empty());
      // The header block's eight words are the last eight programmed,
      // the magic word at the very end.
      const size_t n = g_ops.size();
      // Eight words of four bytes make the header block, so exactly the entries from n - 8 on may
      // lie below 32. The entry before them ends the last data block: 5012 / 32 is 156, and 156 *
      // 32 + 28 is 5020. That is past the data's end, because the 20 remaining bytes go out as a
      // full block.
      for (size_t i = 0; i < n; i++) {
        const bool header_word = g_ops[i] < 32;
        EXPECT_EQ(header_word, i >= n - 8) << "piece " << piece << " op " << i << " at " << g_ops[i];
      }
      EXPECT_EQ(g_ops[n - 1], 0u) << piece;
      // The partial last data block (5012 % 32 = 20 bytes) went out before.
      EXPECT_EQ(g_ops[n - 9], (5012u / 32) * 32 + 28) << piece;
      EXPECT_EQ(std::memcmp(flash(12), data.data(), data.size()), 0) << piece;
      memfault_coredump_header h;
      std::memcpy(&h, flash(0), sizeof(h));
      EXPECT_EQ(h.magic, MEMFAULT_COREDUMP_MAGIC);
      EXPECT_EQ(memfault_coredump_stored_size(), 5012u);
      // The earlier memcmp checked the flash itself; this checks that the storage read function
      // returns the same bytes.
      std::vector<uint8_t> back(5000);
      EXPECT_TRUE(memfault_platform_coredump_storage_read(12, back.data(), back.size()));
      EXPECT_EQ(back, data);
    });
  }
}

TEST_F(CoredumpStorage, RefusalsProgramNothing) {
  run_in_kernel([] {
    sMfltCoredumpStorageInfo info = {};
    memfault_platform_coredump_storage_get_info(&info);
    EXPECT_EQ(info.size, 0x3000u);
    EXPECT_EQ(info.sector_size, 0u);
    uint8_t buf[64] = {};
    struct Case {
      const char *what;
      std::function<bool()> op;
    };
    // Each range misses by a chosen amount: 0x2FF0 + 17 is 0x3001, one byte past the end, and
    // 0x2000 + 0x1001 gives the same. In the wrapping row 64 + 0xFFFFFFF0 is 0x30 in 32 bits, so a
    // check on the sum alone would let it through.
    const Case cases[] = {
        {"write past the end", [&] { return memfault_platform_coredump_storage_write(0x3000 - 16, buf, 32); }},
        {"write at the end", [&] { return memfault_platform_coredump_storage_write(0x3000, buf, 1); }},
        {"write with wrapping length", [&] { return memfault_platform_coredump_storage_write(64, buf, 0xFFFFFFF0u); }},
        {"read past the end", [&] { return memfault_platform_coredump_storage_read(0x2FF0, buf, 17); }},
        {"kit read past the end", [&] { return memfault_coredump_read(0x2FF0, buf, 17); }},
        {"erase past the end", [&] { return memfault_platform_coredump_storage_erase(0x2000, 0x1001); }},
        {"erase unaligned", [&] { return memfault_platform_coredump_storage_erase(0x10, 0x1000); }},
    };
    const uint32_t ops = soc_flash_op_count();
    for (const Case &c : cases) {
      EXPECT_FALSE(c.op()) << c.what;
    }
    EXPECT_EQ(soc_flash_op_count(), ops) << "nothing programmed or erased";
    // The accepted counterparts of the refused rows: 0x2FF0 + 16 ends exactly at 0x3000, and the
    // aligned erase covers two pages of 0x1000, counted as one operation each.
    EXPECT_TRUE(memfault_platform_coredump_storage_read(0x2FF0, buf, 16));
    EXPECT_TRUE(memfault_platform_coredump_storage_erase(0x1000, 0x2000));
    EXPECT_EQ(soc_flash_op_count(), ops + 2) << "two pages";
  });
}

TEST_F(CoredumpStorage, ClearHidesTheCoredumpFromTheKit) {
  run_in_kernel([] {
    const std::vector<uint8_t> data = pattern(300, 3);
    ASSERT_TRUE(write_coredump(data, 64));
    ASSERT_EQ(memfault_coredump_stored_size(), 312u);
    memfault_platform_coredump_storage_clear();
    uint32_t magic;
    std::memcpy(&magic, flash(0), 4);
    EXPECT_EQ(magic, 0u) << "the magic word is zeroed";
    EXPECT_EQ(std::memcmp(flash(12), data.data(), data.size()), 0) << "the rest stays in flash";
    // Filled with 0xAA beforehand, so the zeros can only come from the read. The kit's read
    // succeeds and returns zeros although the data is still in flash, as the memcmp above shows.
    std::vector<uint8_t> seen(312, 0xAA);
    EXPECT_TRUE(memfault_coredump_read(0, seen.data(), seen.size()));
    EXPECT_EQ(seen, std::vector<uint8_t>(312, 0));
    EXPECT_EQ(memfault_coredump_stored_size(), 0u);
  });
}

TEST_F(CoredumpStorage, PowerCutDuringAWriteLeavesNoValidCoredump) {
  // Count the operations of a whole write first, then cut at points
  // across it, after and during the operation.
  uint32_t total = 0;
  // This uncut run supplies the operation count that the cut points are derived from; the later
  // runs must write the same data in the same pieces for those points to fit.
  run_in_kernel([&total] {
    const uint32_t before = soc_flash_op_count();
    ASSERT_TRUE(write_coredump(pattern(2000, 1), 48));
    total = soc_flash_op_count() - before;
  });
  ASSERT_GT(total, 10u);
  // Cuts 1 and 3 fall within the erase of the three pages. The header block takes the last eight
  // operations, so total - 8 is the last one before it, and total - 1 leaves just the magic word
  // unwritten. At total, the mode decides whether the magic word is complete or torn.
  for (uint32_t cut : {1u, 3u, total / 2, total - 9, total - 8, total - 1, total}) {
    for (soc_power_cut_mode mode : {SOC_POWER_CUT_AFTER, SOC_POWER_CUT_DURING}) {
      // Each round needs an erased flash again, since the round before left a partly written
      // partition; SetUp runs once per test, not per round.
      soc_reset(true);
      soc_flash_erase_range(SOC_FLASH_BASE, SOC_FLASH_SIZE);
      run_in_kernel([cut, mode, total] {
        soc_flash_power_cut(cut, mode);
        const bool ok = write_coredump(pattern(2000, 1), 48);
        const bool complete = cut == total && mode == SOC_POWER_CUT_AFTER;
        EXPECT_EQ(ok, complete) << "cut " << cut << " mode " << mode;
        // Power comes back before the check, so the stored size is judged as it would be after the
        // next start.
        soc_flash_power_restore();
        EXPECT_EQ(memfault_coredump_stored_size(), complete ? 2012u : 0u) << "cut " << cut << " mode " << mode;
      });
    }
  }
}

TEST_F(CoredumpStorage, CaptureGoesOutThroughThePacketizerOnce) {
  run_in_kernel([] {
    crashkit_event_store_reset();
    arch_esf esf = {};
    esf.basic.pc = 0x2A2A2A;
    ASSERT_TRUE(memfault_coredump_save(3, &esf));
    const size_t size = memfault_coredump_stored_size();
    ASSERT_GT(size, 12u);
    EXPECT_FALSE(memfault_coredump_save(4, nullptr)) << "an unsent coredump is kept";
    // Copied now because sending clears the coredump: flash(0) no longer holds the same bytes when
    // the comparison is made at the end.
    std::vector<uint8_t> stored(flash(0), flash(0) + size);

    // With the coredump as sole source, no chunk of another message can mix into the collected
    // bytes.
    memfault_packetizer_set_active_sources(kMfltDataSourceMask_Coredump);
    ASSERT_TRUE(memfault_packetizer_data_available());
    // One chunk, then an abort: the message starts again from its start.
    uint8_t chunk[100];
    size_t len = sizeof(chunk);
    ASSERT_TRUE(memfault_packetizer_get_chunk(chunk, &len));
    EXPECT_EQ(chunk[0], kMfltDataSourceMask_Coredump);
    memfault_packetizer_abort();
    std::vector<uint8_t> got;
    // The bound ends the loop even if no chunk carries the last flag; the comparison with the
    // stored bytes then fails.
    for (int i = 0; i < 1000; i++) {
      // len goes in as the room in the buffer and comes back as the bytes used, so it has to be
      // set again before each call.
      len = sizeof(chunk);
      if (!memfault_packetizer_get_chunk(chunk, &len)) {
        break;
      }
      EXPECT_EQ(chunk[0] & 0x3F, kMfltDataSourceMask_Coredump);
      // The continuation flag must be missing on the first chunk after the abort and present on
      // later ones, which is what proves the restart.
      EXPECT_EQ((chunk[0] & MEMFAULT_CHUNK_CONTINUATION) != 0, !got.empty());
      // Byte 0 is the chunk's own header and is left out, so a full 100-byte chunk adds 99 bytes.
      got.insert(got.end(), chunk + 1, chunk + len);
      if (chunk[0] & MEMFAULT_CHUNK_LAST) {
        break;
      }
    }
    EXPECT_EQ(got, stored);
    EXPECT_FALSE(memfault_packetizer_data_available());
    EXPECT_EQ(memfault_coredump_stored_size(), 0u) << "cleared once sent";
    // The source mask outlives this test, so it is widened again for those that follow.
    memfault_packetizer_set_active_sources(kMfltDataSourceMask_All);
  });
}

// Uses rtos_kernel_run directly because run_in_kernel expects 0, while a panic must end the kernel
// with another code. The second kernel run then finds the coredump in flash, as after a restart.
TEST_F(CoredumpStorage, FatalErrorSavesACoredump) {
  int rc = rtos_kernel_run(
      [] {
        k_panic();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  EXPECT_NE(rc, 0);
  run_in_kernel([] {
    ASSERT_GT(memfault_coredump_stored_size(), 12u);
    uint32_t reason;
    // The reason is the first word after the 12-byte header.
    std::memcpy(&reason, flash(12), 4);
    EXPECT_EQ(reason, static_cast<uint32_t>(K_ERR_KERNEL_PANIC));
  });
}

}  // namespace
