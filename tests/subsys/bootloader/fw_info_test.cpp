// Firmware-info records in the simulated flash: the search at the allowed
// offsets, invalidation, and the providing and start-up check of EXT_API
// requests.
#include <string>

#include "boot_chain_fixture.h"
#include "rtos/printk.h"

namespace boot_chain_test {
namespace {

class FwInfoTest : public ::testing::Test {
 protected:
  // The marker 0xDEADBEEF in both request words lets a test tell a word nobody wrote from one
  // cleared to 0. Dropping the self record removes what an earlier test had set.
  void SetUp() override {
    chip_setup();
    *ram_word(kSha256Word) = 0xDEADBEEF;
    *ram_word(kSecp256r1Word) = 0xDEADBEEF;
    fw_info_self_set(nullptr);
  }
};

TEST_F(FwInfoTest, SearchTakesTheFirstAllowedOffset) {
  bytes rec;
  put(rec, 0, info_header(60, 1, kS0, 0, 0));
  struct Case {
    std::vector<uint32_t> placed;
    int64_t expect; /* offset found, -1 none */
  } cases[] = {
      {{0x0}, 0x0}, {{0x600}, 0x600}, {{0x1000}, 0x1000}, {{0x800, 0x600}, 0x600}, {{0x300}, -1}, {{0x1200}, -1},
  };
  // The order of placing does not matter: with records at both 0x800 and 0x600 the lower offset is
  // found. 0x300 and 0x1200 hold intact records at offsets that are not searched.
  for (const Case &c : cases) {
    erase(kS0, 0x2000);
    for (uint32_t off : c.placed) {
      program(kS0 + off, rec);
    }
    const fw_info *found = fw_info_find(kS0);
    if (c.expect < 0) {
      EXPECT_EQ(found, nullptr) << c.placed[0];
    } else {
      EXPECT_EQ(found, soc_host_ptr(kS0 + static_cast<uint32_t>(c.expect))) << c.placed[0];
    }
  }
  // A record at address 0 is never the one found from image start 0.
  erase(0, 0x2000);
  // Offset 0 is accepted for kS0 in the table above, so it is address 0 itself that rules this
  // record out.
  program(0, rec);
  EXPECT_EQ(fw_info_find(0), nullptr);
}

TEST_F(FwInfoTest, OtherHardwareIdOrFormatIsNotARecord) {
  for (uint32_t compat : {0x00005C02u, 0x00005B03u, 0x00015B02u}) {
    erase(kS0, 0x1000);
    fw_info i = info_header(60, 1, kS0, 0, 0);
    // Only the third magic word is replaced, so the rest of the record still matches and a miss
    // can come only from this word.
    i.magic[2] = compat;
    bytes b;
    put(b, 0, i);
    program(kS0 + 0x200, b);
    EXPECT_EQ(fw_info_find(kS0), nullptr) << std::hex << compat;
  }
}

TEST_F(FwInfoTest, InvalidateClearsTheLowHalfOnce) {
  bytes b;
  put(b, 0, info_header(60, 1, kS0, 0, 0));
  program(kS0 + 0x400, b);
  const fw_info *info = fw_info_find(kS0 + 0x200);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(fw_info_invalidate(info), 0);
  EXPECT_EQ(info->valid, FW_INFO_INVALID_VAL);
  // The literal pins both halves: the upper one is kept and the lower one is zero. Programming
  // flash can clear bits without an erase, so the record can be invalidated in place.
  EXPECT_EQ(info->valid, 0x91020000u);
  uint32_t ops = soc_flash_op_count();
  ASSERT_EQ(fw_info_invalidate(info), 0);
  EXPECT_EQ(info->valid, 0x91020000u);
  EXPECT_EQ(soc_flash_op_count(), ops);  // nothing written the second time
  // The copy has the same contents but lies in RAM, so the refusal is about where the record is.
  fw_info ram_copy = *info;
  EXPECT_EQ(fw_info_invalidate(&ram_copy), -EINVAL);
}

struct ProvideCase {
  const char *name;
  request_desc req;
  bool expect_ok;
  // -2 marks a request whose word is not in RAM, so the test does not look at the word afterwards.
  int expect_api; /* index in kKeelbootApis, -1 = none (word 0) */
};

// Address of the k-th EXT_API of the first-stage record at 0x200.
uint32_t keelboot_api_addr(int k) {
  // Skips the 60-byte record header, then each earlier EXT_API with its 28-byte header and table.
  // For k = 1 this gives 0x23C + 32 = 0x25C, and for k = 2 another 48 bytes, 0x28C.
  uint32_t addr = 0x200 + 60;
  for (int i = 0; i < k; i++) {
    addr += 28 + 4 * kKeelbootApis[i].table_words;
  }
  return addr;
}

TEST_F(FwInfoTest, ProvideMatchesIdVersionsAndFlags) {
  program(0x200, keelboot_record());
  // The provider's version must be at least the minimum and below the maximum, so version 1 fails
  // both "minimum 2" and "max 1". Requested flags must be present in the provider: SHA-256 offers
  // 0, so asking for 2 fails. An unknown id is no failure when the request is optional.
  const ProvideCase cases[] = {
      {"sha256 v1..0xFF", {BL_SHA256_EXT_API_ID, 0, 1, 0xFF, 1, kSha256Word}, true, 1},
      {"secp256r1 flag 1", {BL_SECP256R1_EXT_API_ID, 1, 1, 0xFF, 1, kSecp256r1Word}, true, 0},
      {"sha256 minimum 2", {BL_SHA256_EXT_API_ID, 0, 2, 0xFF, 1, kSha256Word}, false, -1},
      {"sha256 max 1 exclusive", {BL_SHA256_EXT_API_ID, 0, 1, 1, 1, kSha256Word}, false, -1},
      {"sha256 flag bit 1", {BL_SHA256_EXT_API_ID, 2, 1, 0xFF, 1, kSha256Word}, false, -1},
      {"validate flags 3", {BL_VALIDATE_FW_EXT_API_ID, 3, 1, 0xFF, 1, kSha256Word}, true, 3},
      {"optional unknown id", {0x7777, 0, 1, 0xFF, 0, kSha256Word}, true, -1},
      {"required, word not in RAM", {BL_SHA256_EXT_API_ID, 0, 1, 0xFF, 1, 0x00001000}, false, -2},
  };
  for (const ProvideCase &c : cases) {
    erase(kS0, 0x1000);
    program(kS0 + 0x400, requester_record({c.req}));
    const fw_info *info = fw_info_find(kS0 + 0x200);
    ASSERT_NE(info, nullptr);
    *ram_word(kSha256Word) = 0xDEADBEEF;
    // The dry run must reach the same verdict as the real call below, since a caller may rely on
    // it before anything is written.
    EXPECT_EQ(fw_info_ext_api_provide(info, false), c.expect_ok) << c.name;
    EXPECT_EQ(*ram_word(kSha256Word), 0xDEADBEEFu) << c.name;  // a dry run writes nothing
    EXPECT_EQ(fw_info_ext_api_provide(info, true), c.expect_ok) << c.name;
    if (c.expect_api >= 0) {
      EXPECT_EQ(*ram_word(c.req.word), keelboot_api_addr(c.expect_api)) << c.name;
    } else if (c.expect_api == -1) {
      // A request without a provider gets 0 rather than keeping its old contents, whether it was
      // optional or required.
      EXPECT_EQ(*ram_word(c.req.word), 0u) << c.name;
    }
  }
  EXPECT_FALSE(fw_info_ext_api_provide(nullptr, true));
}

TEST_F(FwInfoTest, InvalidatedProviderOffersNothing) {
  program(0x200, keelboot_record());
  program(kS0 + 0x400, requester_record({{BL_SHA256_EXT_API_ID, 0, 1, 0xFF, 1, kSha256Word}}));
  const fw_info *info = fw_info_find(kS0 + 0x200);
  // The first call must succeed so that the word holds a real pointer; the final check then proves
  // that the failed call cleared it.
  ASSERT_TRUE(fw_info_ext_api_provide(info, true));
  // Searching from 0 finds the provider's record at 0x200.
  ASSERT_EQ(fw_info_invalidate(fw_info_find(0)), 0);
  EXPECT_FALSE(fw_info_ext_api_provide(info, true));
  EXPECT_EQ(*ram_word(kSha256Word), 0u);
}

std::string g_console;
void capture(const char *data, size_t len, void *) { g_console.append(data, len); }

TEST_F(FwInfoTest, StartUpCheckAcceptsProvidedPointersAndClearsOptionalOnes) {
  program(0x200, keelboot_record());
  // The first request is required and the second optional, so the check can lose the SHA-256
  // pointer and still return 0.
  program(kS0 + 0x400, requester_record({{BL_SECP256R1_EXT_API_ID, 1, 1, 0xFF, 1, kSecp256r1Word},
                                         {BL_SHA256_EXT_API_ID, 0, 1, 0xFF, 0, kSha256Word}}));
  const fw_info *info = fw_info_find(kS0 + 0x200);
  ASSERT_TRUE(fw_info_ext_api_provide(info, true));
  // check_ext_api_requests takes no argument and works on the record set here, so this must come
  // first.
  fw_info_self_set(info);
  g_console.clear();
  rtos_console_sink_set(capture, nullptr);
  EXPECT_EQ(check_ext_api_requests(), 0);
  EXPECT_EQ(g_console, "");
  EXPECT_EQ(*ram_word(kSha256Word), keelboot_api_addr(1));
  // A stale pointer to something that is not the wanted EXT_API.
  *ram_word(kSha256Word) = keelboot_api_addr(2);
  // The stale pointer leads to a genuine EXT_API with another id, so checking that some EXT_API is
  // there would not be enough.
  EXPECT_EQ(check_ext_api_requests(), 0);
  // The sink is removed before the comparisons, so no later output ends up in g_console.
  rtos_console_sink_set(nullptr, nullptr);
  EXPECT_EQ(g_console, "WARNING: Optional EXT_API request not fulfilled.\r\n");
  EXPECT_EQ(*ram_word(kSha256Word), 0u);
}

TEST_F(FwInfoTest, StartUpCheckStopsOnAMissingRequiredProvider) {
  // No first-stage record is programmed, so nothing can provide the required SHA-256 EXT_API.
  program(kS0 + 0x400, requester_record({{BL_SHA256_EXT_API_ID, 0, 1, 0xFF, 1, kSha256Word}}));
  fw_info_self_set(fw_info_find(kS0 + 0x200));
  *ram_word(kSha256Word) = 0;
  // The check does not return in this case. EXPECT_DEATH runs it in a child process and matches
  // the message against that process's stderr.
  EXPECT_DEATH(check_ext_api_requests(), "ERROR: Cannot fulfill EXT_API request");
}

}  // namespace
}  // namespace boot_chain_test
