/*
 * Image format: header and TLV layout checks, the hash over header, image
 * and protected TLVs read from flash in chunks, and the key and signature
 * check against the caller's trusted keys (key hash over the DER public
 * key, signature taken from its DER form).
 */
#include "boot/boot_image.h"

#include <cstring>

namespace {

constexpr uint32_t kChunk = 1024;

/* Chunk buffer for hashing (the boot images are single-threaded). */
alignas(4) uint8_t g_chunk[kChunk];

/* Offsets of an image's parts within its slot. */
struct image_layout {
  uint32_t hashed_end; /* end of header, image and protected TLVs */
  uint32_t tlv_start;  /* first TLV entry of the unprotected area */
  uint32_t tlv_end;    /* end of the image */
};

/* Reads the TLV info at off and checks magic and total length (at least
 * the info itself, within the slot). Returns 0, -EBADMSG or -EIO. */
int read_info(const flash_area *fa, uint64_t off, uint16_t magic, uint16_t *tot) {
  image_tlv_info info;
  if (off + sizeof(info) > fa->fa_size) {
    return -EBADMSG;
  }
  if (flash_area_read(fa, static_cast<off_t>(off), &info, sizeof(info)) != 0) {
    return -EIO;
  }
  if (info.it_magic != magic || info.it_tlv_tot < sizeof(info) || off + info.it_tlv_tot > fa->fa_size) {
    return -EBADMSG;
  }
  *tot = info.it_tlv_tot;
  return 0;
}

/* Checks that the TLV entries of [start, end) fill it exactly. Returns 0,
 * -EBADMSG or -EIO. */
int check_entries(const flash_area *fa, uint64_t start, uint64_t end) {
  while (start < end) {
    image_tlv tlv;
    if (end - start < sizeof(tlv)) {
      return -EBADMSG;
    }
    if (flash_area_read(fa, static_cast<off_t>(start), &tlv, sizeof(tlv)) != 0) {
      return -EIO;
    }
    start += sizeof(tlv);
    if (tlv.it_len > end - start) {
      return -EBADMSG;
    }
    start += tlv.it_len;
  }
  return 0;
}

/* Works out the layout of the image described by hdr; both TLV areas must
 * consist of whole entries. */
int layout_of(const flash_area *fa, const image_header *hdr, image_layout *out) {
  if (hdr->ih_hdr_size < IMAGE_HEADER_SIZE) {
    return -EBADMSG;
  }
  uint64_t body_end = uint64_t{hdr->ih_hdr_size} + hdr->ih_img_size;
  if (hdr->ih_protect_tlv_size != 0) {
    uint16_t tot;
    int err = read_info(fa, body_end, IMAGE_TLV_PROT_INFO_MAGIC, &tot);
    if (err != 0) {
      return err;
    }
    if (tot != hdr->ih_protect_tlv_size) {
      return -EBADMSG;
    }
    err = check_entries(fa, body_end + sizeof(image_tlv_info), body_end + tot);
    if (err != 0) {
      return err;
    }
  }
  uint64_t tlv_off = body_end + hdr->ih_protect_tlv_size;
  uint16_t tot;
  int err = read_info(fa, tlv_off, IMAGE_TLV_INFO_MAGIC, &tot);
  if (err != 0) {
    return err;
  }
  err = check_entries(fa, tlv_off + sizeof(image_tlv_info), tlv_off + tot);
  if (err != 0) {
    return err;
  }
  out->hashed_end = static_cast<uint32_t>(tlv_off);
  out->tlv_start = static_cast<uint32_t>(tlv_off + sizeof(image_tlv_info));
  out->tlv_end = static_cast<uint32_t>(tlv_off + tot);
  return 0;
}

/* SHA-256 of [0, len) of fa. */
int hash_region(const boot_crypto *crypto, const flash_area *fa, uint32_t len, uint8_t digest[BOOT_HASH_SIZE]) {
  alignas(8) uint8_t ctx[BOOT_SHA256_CTX_MAX];
  if (crypto->sha256_ctx_size > sizeof(ctx) || crypto->sha256_init(ctx) != 0) {
    return -EINVAL;
  }
  for (uint32_t off = 0; off < len;) {
    uint32_t n = len - off < kChunk ? len - off : kChunk;
    if (flash_area_read(fa, static_cast<off_t>(off), g_chunk, n) != 0) {
      return -EIO;
    }
    if (crypto->sha256_update(ctx, g_chunk, n) != 0) {
      return -EINVAL;
    }
    off += n;
  }
  return crypto->sha256_finalize(ctx, digest) == 0 ? 0 : -EINVAL;
}

/* Reads the value of the first TLV of type in the unprotected area (other
 * types are skipped); its length must lie in [min_len, max_len] and is
 * returned in len. Returns 0, -ENOENT (absent), -EBADMSG or -EIO. */
int find_tlv(const flash_area *fa, const image_layout &lay, uint16_t type, void *value, uint16_t min_len,
             uint16_t max_len, uint16_t *len = nullptr) {
  uint32_t off = lay.tlv_start;
  while (off < lay.tlv_end) {
    image_tlv tlv;
    if (lay.tlv_end - off < sizeof(tlv)) {
      return -EBADMSG;
    }
    if (flash_area_read(fa, static_cast<off_t>(off), &tlv, sizeof(tlv)) != 0) {
      return -EIO;
    }
    off += sizeof(tlv);
    if (tlv.it_len > lay.tlv_end - off) {
      return -EBADMSG;
    }
    if (tlv.it_type == type) {
      if (tlv.it_len < min_len || tlv.it_len > max_len) {
        return -EBADMSG;
      }
      if (len != nullptr) {
        *len = tlv.it_len;
      }
      return flash_area_read(fa, static_cast<off_t>(off), value, tlv.it_len) == 0 ? 0 : -EIO;
    }
    off += tlv.it_len;
  }
  return -ENOENT;
}

/* Reads one DER element header at der[*pos] with the expected tag and a
 * short-form length that fits the rest; advances *pos past the header. */
bool der_header(const uint8_t *der, size_t len, size_t *pos, uint8_t tag, size_t *value_len) {
  if (len - *pos < 2 || der[*pos] != tag || der[*pos + 1] >= 0x80 || der[*pos + 1] > len - *pos - 2) {
    return false;
  }
  *value_len = der[*pos + 1];
  *pos += 2;
  return true;
}

/* One minimal, positive DER INTEGER of at most 32 significant bytes,
 * right-aligned into out. */
bool der_integer(const uint8_t *der, size_t len, size_t *pos, uint8_t out[32]) {
  size_t n;
  if (!der_header(der, len, pos, 0x02, &n) || n == 0) {
    return false;
  }
  const uint8_t *v = der + *pos;
  if ((v[0] & 0x80) != 0 || (n > 1 && v[0] == 0 && (v[1] & 0x80) == 0)) {
    return false; /* negative, or a leading zero that is not needed */
  }
  if (v[0] == 0 && n > 1) {
    v++;
    n--;
  }
  if (n > 32) {
    return false;
  }
  std::memset(out, 0, 32 - n);
  std::memcpy(out + 32 - n, v, n);
  *pos += (v - (der + *pos)) + n;
  return true;
}

}  // namespace

int boot_signature_from_der(const uint8_t *der, size_t len, uint8_t raw[BOOT_SIG_SIZE]) {
  size_t pos = 0, seq_len;
  if (der == nullptr || !der_header(der, len, &pos, 0x30, &seq_len) || pos + seq_len != len ||
      !der_integer(der, len, &pos, raw) || !der_integer(der, len, &pos, raw + 32) || pos != len) {
    return -EBADMSG;
  }
  return 0;
}

int boot_key_hash(const boot_crypto *crypto, const uint8_t key[BOOT_KEY_SIZE], uint8_t digest[BOOT_HASH_SIZE]) {
  alignas(8) uint8_t ctx[BOOT_SHA256_CTX_MAX];
  if (crypto->sha256_ctx_size > sizeof(ctx) || crypto->sha256_init(ctx) != 0 ||
      crypto->sha256_update(ctx, BOOT_P256_SPKI_PREFIX, sizeof(BOOT_P256_SPKI_PREFIX)) != 0 ||
      crypto->sha256_update(ctx, key, BOOT_KEY_SIZE) != 0 || crypto->sha256_finalize(ctx, digest) != 0) {
    return -EINVAL;
  }
  return 0;
}

int boot_image_read_header(const flash_area *fa, image_header *hdr) {
  if (flash_area_read(fa, 0, hdr, sizeof(*hdr)) != 0) {
    return -EIO;
  }
  return hdr->ih_magic == IMAGE_MAGIC ? 0 : -ENOENT;
}

int boot_image_total_size(const flash_area *fa, const image_header *hdr, uint32_t *size) {
  image_layout lay;
  int err = layout_of(fa, hdr, &lay);
  if (err != 0) {
    return err;
  }
  *size = lay.tlv_end;
  return 0;
}

int boot_version_cmp(const image_version *a, const image_version *b) {
  auto cmp = [](uint32_t x, uint32_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a->iv_major, b->iv_major); c != 0) {
    return c;
  }
  if (int c = cmp(a->iv_minor, b->iv_minor); c != 0) {
    return c;
  }
  if (int c = cmp(a->iv_revision, b->iv_revision); c != 0) {
    return c;
  }
  return cmp(a->iv_build_num, b->iv_build_num);
}

int boot_image_validate(const flash_area *fa, const boot_crypto *crypto, std::span<const boot_key> keys,
                        uint32_t max_size, image_header *hdr_out) {
  if (fa == nullptr || crypto == nullptr || max_size > fa->fa_size) {
    return -EINVAL;
  }
  image_header hdr;
  int err = boot_image_read_header(fa, &hdr);
  if (err != 0) {
    return err;
  }
  image_layout lay;
  err = layout_of(fa, &hdr, &lay);
  if (err != 0) {
    return err;
  }
  if (lay.tlv_end > max_size) {
    return -EBADMSG;
  }
  uint8_t digest[BOOT_HASH_SIZE];
  err = hash_region(crypto, fa, lay.hashed_end, digest);
  if (err != 0) {
    return err;
  }
  uint8_t carried[BOOT_HASH_SIZE];
  err = find_tlv(fa, lay, IMAGE_TLV_SHA256, carried, sizeof(carried), sizeof(carried));
  if (err != 0) {
    return err == -EIO ? err : -EBADMSG;
  }
  if (std::memcmp(carried, digest, sizeof(digest)) != 0) {
    return -EBADMSG;
  }
  uint8_t key_hash[BOOT_HASH_SIZE];
  uint8_t der[BOOT_SIG_DER_MAX];
  uint16_t der_len = 0;
  uint8_t signature[BOOT_SIG_SIZE];
  err = find_tlv(fa, lay, IMAGE_TLV_KEYHASH, key_hash, sizeof(key_hash), sizeof(key_hash));
  if (err == 0) {
    err = find_tlv(fa, lay, IMAGE_TLV_ECDSA_P256, der, 8, sizeof(der), &der_len);
  }
  if (err == 0) {
    err = boot_signature_from_der(der, der_len, signature);
  }
  if (err != 0) {
    return err == -EIO ? err : -EPERM;
  }
  for (const boot_key &key : keys) {
    uint8_t h[BOOT_HASH_SIZE];
    if (key.key == nullptr || boot_key_hash(crypto, key.key, h) != 0 || std::memcmp(h, key_hash, sizeof(h)) != 0) {
      continue;
    }
    if (crypto->p256_verify(digest, sizeof(digest), key.key, signature) != 0) {
      return -EPERM;
    }
    if (hdr_out != nullptr) {
      *hdr_out = hdr;
    }
    return 0;
  }
  return -EPERM;
}
