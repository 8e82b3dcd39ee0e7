// The OTP provisioning record: key tokens, key hash checks, and the
// monotonic counters' slot encoding.
#include "boot_chain_fixture.h"

namespace boot_chain_test {
namespace {

// Loads a built OTP record into the simulated chip, then reads and changes it through the storage
// calls, checking raw OTP bytes where the encoding matters. The key tests cover valid, revoked,
// damaged and incomplete entries. The counter tests rely on slots being filled in order, so each
// step depends on the writes before it.
bytes hash16(uint8_t seed) { return bytes(16, seed); }

TEST(BlStorage, AddressesAndKeyTokens) {
  otp_load(otp_record({{hash16(1)}, {hash16(2), otp_key::REVOKED}, {hash16(3)}}, {version_counter()}));
  EXPECT_EQ(s0_address_read(), kS0);
  EXPECT_EQ(s1_address_read(), kS1);
  EXPECT_EQ(num_public_keys_read(), 3u);
  EXPECT_TRUE(key_is_valid(0));
  EXPECT_FALSE(key_is_valid(1));
  EXPECT_FALSE(key_is_valid(3));
  uint8_t buf[16];
  EXPECT_EQ(public_key_data_read(2, buf), 16);
  EXPECT_EQ(bytes(buf, buf + 16), hash16(3));
  // A revoked key and an index past the last key give different errors.
  EXPECT_EQ(public_key_data_read(1, buf), -EINVAL);
  EXPECT_EQ(public_key_data_read(3, buf), -EFAULT);
  invalidate_public_key(0);
  EXPECT_FALSE(key_is_valid(0));
  uint32_t token;
  // Key 0's token comes directly after the fixed part of the record.
  std::memcpy(&token, otp_view() + sizeof(bl_storage_data), 4);
  EXPECT_EQ(token, bl_storage_key_revoked_token(0));
}

TEST(BlStorage, DamagedTokenStopsTheSystem) {
  otp_load(otp_record({{hash16(1), otp_key::DAMAGED}}, {version_counter()}));
  EXPECT_DEATH(key_is_valid(0), "");
}

TEST(BlStorage, VerifyPublicKeys) {
  bytes holed = hash16(7);
  holed[6] = holed[7] = 0xFF;  // one unprogrammed halfword
  struct Case {
    std::vector<otp_key> keys;
    int32_t num_keys;
    int expect;
  } cases[] = {
      {{{hash16(1)}, {hash16(2)}}, -1, 0},
      {{{hash16(1)}, {holed}}, -1, -113},
      {{{hash16(1)}, {holed, otp_key::REVOKED}}, -1, 0},  // revoked keys are not checked
      {std::vector<otp_key>(17, otp_key{hash16(1)}), -1, -EINVAL},
      {std::vector<otp_key>(16, otp_key{hash16(1)}), -1, 0},
  };
  for (Case &c : cases) {
    for (size_t i = 0; i < c.keys.size(); i++) {
      // Gives each key a different first byte and leaves the unprogrammed halfword at bytes 6 and
      // 7 alone.
      c.keys[i].hash[0] = static_cast<uint8_t>(i + 1);
    }
    otp_load(otp_record(c.keys, {version_counter()}, BL_COLLECTION_TYPE_MONOTONIC_COUNTERS, c.num_keys));
    EXPECT_EQ(verify_public_keys(), c.expect) << c.keys.size();
  }
}

TEST(BlStorage, CounterSlotsHoldInverseValuesInOrder) {
  otp_counter c{BL_MONOTONIC_COUNTERS_DESC_VERSION, {static_cast<uint16_t>(~3), static_cast<uint16_t>(~4), 0xFFFF, 0xFFFF}};
  otp_counter other{7, {0xFFFF, 0xFFFF}};
  otp_load(otp_record({{hash16(1)}}, {other, c}));
  uint16_t value, slots;
  // The newest value is in the last written slot: 0xFFFC is 3, 0xFFFB is 4, and 0xFFFF is still
  // free.
  ASSERT_EQ(get_monotonic_counter(BL_MONOTONIC_COUNTERS_DESC_VERSION, &value), 0);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(num_monotonic_counter_slots(BL_MONOTONIC_COUNTERS_DESC_VERSION, &slots), 4);
  // A counter may only grow, so writing the current value again is refused.
  EXPECT_EQ(set_monotonic_counter(BL_MONOTONIC_COUNTERS_DESC_VERSION, 4), -EINVAL);
  ASSERT_EQ(set_monotonic_counter(BL_MONOTONIC_COUNTERS_DESC_VERSION, 5), 0);
  // The third slot of counter 1 (after the other counter's 4 + 2 * 2 bytes).
  size_t slot3 = sizeof(bl_storage_data) + 20 + 4 + 8 + 4 + 2 * 2;
  uint16_t raw;
  // The offset skips one key entry (4-byte token, 16-byte hash), the 4-byte collection header, the
  // other counter, this counter's header and two slots. The value 5 is stored as 0xFFFA.
  std::memcpy(&raw, otp_view() + slot3, 2);
  EXPECT_EQ(raw, static_cast<uint16_t>(~5));
  uint16_t version;
  ASSERT_EQ(get_monotonic_version(&version), 0);
  EXPECT_EQ(version, 2);  // 5 / 2
  ASSERT_EQ(set_monotonic_version(3, 1), 0);  // 3 * 2 from s1
  ASSERT_EQ(get_monotonic_counter(BL_MONOTONIC_COUNTERS_DESC_VERSION, &value), 0);
  EXPECT_EQ(value, 6);
  // The fourth slot took 6, so even a higher version has nowhere to go.
  EXPECT_EQ(set_monotonic_version(4, 0), -ENOMEM);  // every slot used
  EXPECT_EQ(get_monotonic_counter(9, &value), -EINVAL);
  EXPECT_EQ(get_monotonic_version(nullptr), -EINVAL);
}

TEST(BlStorage, NoCountersWithAnotherCollectionType) {
  otp_load(otp_record({{hash16(1)}}, {version_counter()}, 2));
  uint16_t version, slots;
  EXPECT_EQ(get_monotonic_version(&version), -EINVAL);
  EXPECT_EQ(num_monotonic_counter_slots(BL_MONOTONIC_COUNTERS_DESC_VERSION, &slots), -EINVAL);
  // The slot count is set to 0 even though the call fails.
  EXPECT_EQ(slots, 0);
  EXPECT_EQ(set_monotonic_version(1, 0), -EINVAL);
}

}  // namespace
}  // namespace boot_chain_test
