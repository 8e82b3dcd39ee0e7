/*
 * Slot trailer: word-sized fields at fixed distances from the slot end and
 * the swap status entries below them.
 */
#include "boot/boot_trailer.h"

#include <cstring>

namespace {

// Keeps the swap record at the end of a flash slot, with places counted back from the slot end.
// The write calls program words without erasing, so boot_trailer_erase has to run first and the
// fields follow. Status words lie below the fixed fields, and a scan from entry 0 up to the first
// erased word tells how many swap steps are done. They must therefore be written in index order
// without gaps. Flash failures come back as -EIO.
constexpr uint32_t kMagicFromEnd = 16;
constexpr uint32_t kImageOkFromEnd = 20;
constexpr uint32_t kCopyDoneFromEnd = 24;
constexpr uint32_t kSwapInfoFromEnd = 28;
constexpr uint32_t kSwapSizeFromEnd = 32;
constexpr uint32_t kErasedWord = 0xFFFFFFFF;
constexpr uint32_t kStatusDone = 0x00000000;

off_t field_off(const flash_area *fa, uint32_t from_end) { return static_cast<off_t>(fa->fa_size - from_end); }

// Entry 0 is the word right below the fixed fields and later entries go down: entry 2 starts 12
// bytes below them.
off_t status_off(const flash_area *fa, uint32_t idx) {
  return static_cast<off_t>(fa->fa_size - BOOT_TRAILER_FIXED_SIZE - 4 * (idx + 1));
}

int read_word(const flash_area *fa, off_t off, uint32_t *word) {
  return flash_area_read(fa, off, word, sizeof(*word)) == 0 ? 0 : -EIO;
}

int write_word(const flash_area *fa, off_t off, uint32_t word) {
  return flash_area_write(fa, off, &word, sizeof(word)) == 0 ? 0 : -EIO;
}

/* A one-byte flag in its word: the other bytes stay erased. */
int write_flag(const flash_area *fa, uint32_t from_end, uint8_t value) {
  // Value 1 is stored as 0xFFFFFF01; readers mask with 0xFF to get it back.
  return write_word(fa, field_off(fa, from_end), 0xFFFFFF00u | value);
}

}  // namespace

int boot_trailer_read(const flash_area *fa, boot_trailer_state *st) {
  uint8_t magic[sizeof(BOOT_TRAILER_MAGIC)];
  uint32_t image_ok, copy_done, swap_info, swap_size;
  // The reads go to locals first, so a failed read leaves *st as it was.
  if (flash_area_read(fa, field_off(fa, kMagicFromEnd), magic, sizeof(magic)) != 0 ||
      read_word(fa, field_off(fa, kImageOkFromEnd), &image_ok) != 0 ||
      read_word(fa, field_off(fa, kCopyDoneFromEnd), &copy_done) != 0 ||
      read_word(fa, field_off(fa, kSwapInfoFromEnd), &swap_info) != 0 ||
      read_word(fa, field_off(fa, kSwapSizeFromEnd), &swap_size) != 0) {
    return -EIO;
  }
  // The fields below are filled even when the magic does not match. Callers must test magic first:
  // an erased trailer yields swap_type 0xFF and swap_size 0xFFFFFFFF.
  st->magic = std::memcmp(magic, BOOT_TRAILER_MAGIC, sizeof(magic)) == 0;
  st->image_ok = (image_ok & 0xFF) == BOOT_FLAG_SET;
  st->copy_done = (copy_done & 0xFF) == BOOT_FLAG_SET;
  st->swap_type = static_cast<uint8_t>(swap_info & 0xFF);
  st->swap_size = swap_size;
  return 0;
}

// Rounds the trailer up to whole sectors, taking the size of the slot's last sector: a 5000-byte
// trailer on 4096-byte sectors would take 8192. Without a usable sector size the unrounded size is
// returned.
uint32_t boot_trailer_area_size(const flash_area *fa) {
  flash_sector sector;
  if (flash_area_get_sector(fa, static_cast<off_t>(fa->fa_size - 1), &sector) != 0 || sector.fs_size == 0) {
    return BOOT_TRAILER_SIZE;
  }
  return static_cast<uint32_t>((BOOT_TRAILER_SIZE + sector.fs_size - 1) / sector.fs_size * sector.fs_size);
}

int boot_trailer_erase(const flash_area *fa) {
  uint32_t size = boot_trailer_area_size(fa);
  return flash_area_erase(fa, static_cast<off_t>(fa->fa_size - size), size) == 0 ? 0 : -EIO;
}

// Reads blocks of up to 256 bytes backwards from the slot end. A return of 0 means only that the
// reads worked; the answer is in *erased, which stays false on an error.
int boot_trailer_is_erased(const flash_area *fa, bool *erased) {
  uint32_t words[64];
  *erased = false;
  for (uint32_t done = 0; done < BOOT_TRAILER_SIZE;) {
    uint32_t n = BOOT_TRAILER_SIZE - done < sizeof(words) ? BOOT_TRAILER_SIZE - done : sizeof(words);
    if (flash_area_read(fa, static_cast<off_t>(fa->fa_size - done - n), words, n) != 0) {
      return -EIO;
    }
    for (uint32_t i = 0; i < n / 4; i++) {
      if (words[i] != kErasedWord) {
        return 0;
      }
    }
    done += n;
  }
  *erased = true;
  return 0;
}

int boot_trailer_write_magic(const flash_area *fa) {
  return flash_area_write(fa, field_off(fa, kMagicFromEnd), BOOT_TRAILER_MAGIC, sizeof(BOOT_TRAILER_MAGIC)) == 0
             ? 0
             : -EIO;
}

int boot_trailer_write_image_ok(const flash_area *fa) { return write_flag(fa, kImageOkFromEnd, BOOT_FLAG_SET); }

int boot_trailer_write_copy_done(const flash_area *fa) { return write_flag(fa, kCopyDoneFromEnd, BOOT_FLAG_SET); }

int boot_trailer_write_swap_info(const flash_area *fa, uint8_t swap_type) {
  return write_flag(fa, kSwapInfoFromEnd, swap_type);
}

int boot_trailer_write_swap_size(const flash_area *fa, uint32_t swap_size) {
  return write_word(fa, field_off(fa, kSwapSizeFromEnd), swap_size);
}

// Entries after the first gap do not count. The result doubles as the next step to run: with
// entries 0 to 4 written it is 5, and run_from_status goes on at step 5.
int boot_trailer_status_count(const flash_area *fa, uint32_t *count) {
  uint32_t words[64];
  uint32_t idx = 0;
  while (idx < BOOT_STATUS_MAX_ENTRIES) {
    uint32_t n = BOOT_STATUS_MAX_ENTRIES - idx < 64 ? BOOT_STATUS_MAX_ENTRIES - idx : 64;
    /* Entries grow downwards: entry idx + n - 1 is the lowest word read. */
    if (flash_area_read(fa, status_off(fa, idx + n - 1), words, 4 * n) != 0) {
      return -EIO;
    }
    for (uint32_t i = 0; i < n; i++) {
      // Addresses rise within the block while entry numbers fall, so the last word read is entry
      // idx.
      if (words[n - 1 - i] == kErasedWord) {
        *count = idx + i;
        return 0;
      }
    }
    idx += n;
  }
  *count = idx;
  return 0;
}

// run_from_status calls this after the step's copy, so a power cut between the two makes that step
// run again.
int boot_trailer_status_write(const flash_area *fa, uint32_t idx) {
  if (idx >= BOOT_STATUS_MAX_ENTRIES) {
    return -EINVAL;
  }
  return write_word(fa, status_off(fa, idx), kStatusDone);
}
