/*
 * Second-stage image validation: record and bound checks without address
 * overflow, the roll-back counter, the validation record search and the
 * key loop with revocation of older keys, each failure classified as a bad
 * image or as one that could not be judged.
 */
#include "bl_validation.h"

#include <cstring>

#include "bl_crypto.h"
#include "bl_storage.h"
#include "rtos/errno.h"
#include "soc/memmap.h"

namespace {

/* Host memory behind chip range [addr, addr + len) when all of it is in
 * one mapped block; else null. */
const uint8_t *chip_range(uint32_t addr, uint32_t len) {
  // A zero length is refused first because len - 1 would wrap. Comparing against len - 1 still
  // admits a range that ends exactly at 0xFFFFFFFF.
  if (len == 0 || addr > UINT32_MAX - (len - 1)) {
    return nullptr;
  }
  const auto *first = static_cast<const uint8_t *>(soc_host_ptr(addr));
  const auto *last = static_cast<const uint8_t *>(soc_host_ptr(addr + (len - 1)));
  // Only the two ends are translated; equal host and chip distances between them stand for one
  // contiguous block.
  return first != nullptr && last == first + (len - 1) ? first : nullptr;
}

/* True when [start, start + len) lies within [lo, lo + size), no overflow. */
bool within(uint32_t start, uint32_t len, uint32_t lo, uint32_t size) {
  // The order matters: len <= size must hold before size - len is formed, or it would wrap. With
  // lo 0x8000, size 0xC000 and len 8, the highest start accepted is 0x13FF8.
  return start >= lo && len <= size && start - lo <= size - len;
}

/* Copies the validation record at image end + 0..4 into out. */
bool find_validation_info(uint32_t image_end, fw_validation_info *out) {
  // Tries five byte positions, gaps 0 to 4, and takes the first whose three magic words match;
  // memcmp and memcpy allow unaligned ones.
  for (uint32_t gap = 0; gap <= BL_VALIDATION_INFO_MAX_GAP; gap++) {
    if (image_end > UINT32_MAX - gap) {
      return false;
    }
    const uint8_t *p = chip_range(image_end + gap, sizeof(fw_validation_info));
    if (p != nullptr && std::memcmp(p, FW_VALIDATION_INFO_MAGIC, sizeof(FW_VALIDATION_INFO_MAGIC)) == 0) {
      std::memcpy(out, p, sizeof(*out));
      return true;
    }
  }
  return false;
}

bl_validation_result fail(bl_validation_result result, int reason, int *detail) {
  if (detail != nullptr) {
    *detail = reason;
  }
  return result;
}

/* The checks up to the key loop. Returns VALID when they pass. */
bl_validation_result check_record(uint32_t dst, uint32_t src, const fw_info *fwinfo, bool external,
                                  fw_validation_info *vinfo, int *detail) {
  // The null test must come first, since the second test takes the record's chip address.
  if (fwinfo == nullptr || fw_info_check(soc_chip_addr(fwinfo)) != fwinfo) {
    return fail(BL_VALIDATION_INVALID, -EINVAL, detail);
  }
  if (fwinfo->address != dst || (!external && src != dst)) {
    return fail(BL_VALIDATION_INVALID, -EINVAL, detail);
  }
  // The record must be the very one a search from the image's boot offset finds, so a record from
  // elsewhere cannot describe this image.
  if (src > UINT32_MAX - CONFIG_SB_IMAGE_BOOT_OFFSET || fw_info_find(src + CONFIG_SB_IMAGE_BOOT_OFFSET) != fwinfo ||
      fwinfo->valid != CONFIG_FW_INFO_VALID_VAL) {
    return fail(BL_VALIDATION_INVALID, -EINVAL, detail);
  }
  uint16_t stored_version;
  int err = get_monotonic_version(&stored_version);
  if (err != 0) {
    return fail(BL_VALIDATION_SKIPPED, err, detail);
  }
  // An equal version passes: a counter value of 7 reads as version 3, so version 3 is accepted and
  // version 2 refused.
  if (fwinfo->version < stored_version) {
    return fail(BL_VALIDATION_INVALID, -EINVAL, detail);
  }
  const uint32_t size = fwinfo->size;
  // Requiring size above the boot offset keeps the signed length, size minus that offset, from
  // wrapping or being zero.
  if (size > BL_VALIDATION_MAX_IMAGE_SIZE || size < fwinfo->total_size || size <= CONFIG_SB_IMAGE_BOOT_OFFSET) {
    return fail(BL_VALIDATION_INVALID, -EINVAL, detail);
  }
  // The record is bounded by where the image is stored, the boot address by where it will run. The
  // two overflow tests also make src + size safe to form for the record search below.
  if (src > UINT32_MAX - size || dst > UINT32_MAX - size ||
      !within(soc_chip_addr(fwinfo), fwinfo->total_size, src, size) || !within(fwinfo->boot_address, 8, dst, size)) {
    return fail(BL_VALIDATION_INVALID, -EINVAL, detail);
  }
  // Moves the boot address from the run location to the stored copy: dst 0x8000, src 0x20000 and
  // boot address 0x8200 give 0x20200.
  const uint8_t *vector = chip_range(src + (fwinfo->boot_address - dst), 8);
  uint32_t reset_vector;
  // The comma expression loads the second vector word only once the pointer is known to be
  // non-null.
  if (vector == nullptr || (std::memcpy(&reset_vector, vector + 4, 4), !within(reset_vector, 1, dst, size))) {
    return fail(BL_VALIDATION_INVALID, -EINVAL, detail);
  }
  if (!find_validation_info(src + size, vinfo) || vinfo->address != fwinfo->boot_address) {
    return fail(BL_VALIDATION_INVALID, -EINVAL, detail);
  }
  return BL_VALIDATION_VALID;
}

}  // namespace

bl_validation_result bl_validation_check(uint32_t fw_dst_address, uint32_t fw_src_address, const fw_info *fwinfo,
                                         bool external, int *detail) {
  fw_validation_info vinfo;
  bl_validation_result result = check_record(fw_dst_address, fw_src_address, fwinfo, external, &vinfo, detail);
  if (result != BL_VALIDATION_VALID) {
    return result;
  }
  int err = bl_crypto_init();
  if (err != 0) {
    return fail(BL_VALIDATION_SKIPPED, err, detail);
  }
  // Must precede the key loop: it caps the raw key count at 16, and an unprogrammed key hash ends
  // here as SKIPPED.
  err = verify_public_keys();
  if (err != 0) {
    return fail(BL_VALIDATION_SKIPPED, err, detail);
  }
  const uint32_t data_len = fwinfo->size - CONFIG_SB_IMAGE_BOOT_OFFSET;
  const uint8_t *data = chip_range(fw_src_address + CONFIG_SB_IMAGE_BOOT_OFFSET, data_len);
  if (data == nullptr) {
    return fail(BL_VALIDATION_INVALID, -EFAULT, detail);
  }
  // Stays the answer when there are no keys or all are revoked.
  int last = -EHASHINV;
  const uint32_t keys = num_public_keys_read();
  for (uint32_t k = 0; k < keys; k++) {
    uint8_t key_hash[SB_PUBLIC_KEY_HASH_LEN];
    err = public_key_data_read(k, key_hash);
    if (err == -EINVAL) {
      continue; /* revoked */
    }
    if (err < 0) {
      return fail(BL_VALIDATION_SKIPPED, err, detail);
    }
    err = external ? bl_root_of_trust_verify_external(vinfo.public_key, key_hash, vinfo.signature, data, data_len)
                   : bl_root_of_trust_verify(vinfo.public_key, key_hash, vinfo.signature, data, data_len);
    if (err == 0) {
      // Runs only after a full verification, as revoking clears OTP bits for good. Success with
      // key 2 revokes keys 0 and 1; already revoked ones are left alone.
      for (uint32_t older = 0; older < k; older++) {
        invalidate_public_key(older);
      }
      return fail(BL_VALIDATION_VALID, 0, detail);
    }
    if (err == -EHASHINV) {
      last = err;
      continue;
    }
    // The key hash has matched by this point, so trying further keys would not help.
    if (err == -ESIGINV) {
      return fail(BL_VALIDATION_INVALID, err, detail);
    }
    return fail(BL_VALIDATION_SKIPPED, err, detail);
  }
  return fail(BL_VALIDATION_INVALID, last, detail);
}

// INVALID and SKIPPED both become false here; callers that must tell them apart use
// bl_validation_check.
bool bl_validate_firmware_local(uint32_t fw_address, const fw_info *fwinfo) {
  return bl_validation_check(fw_address, fw_address, fwinfo, false, nullptr) == BL_VALIDATION_VALID;
}

bool bl_validate_firmware(uint32_t fw_dst_address, uint32_t fw_src_address) {
  if (fw_src_address > UINT32_MAX - CONFIG_SB_IMAGE_BOOT_OFFSET) {
    return false;
  }
  const fw_info *fwinfo = fw_info_find(fw_src_address + CONFIG_SB_IMAGE_BOOT_OFFSET);
  return bl_validation_check(fw_dst_address, fw_src_address, fwinfo, true, nullptr) == BL_VALIDATION_VALID;
}

void bl_validate_housekeeping(void) { bl_crypto_housekeeping(); }
