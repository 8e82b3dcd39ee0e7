/*
 * Image signing over mbedTLS: keys, the second-stage image format and the
 * first-stage validation record. Layouts and constants come from the
 * firmware's own headers so that signer and verifier cannot drift apart.
 */
#include "sign/sign.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "bl_validation.h"
#include "boot/boot_image.h"
#include "boot/boot_trailer.h"
#include "fw_info.h"

namespace sign {

namespace {

// Turns an mbedTLS status, where 0 is success, into an exception. Code holding raw mbedTLS objects
// must free them before calling this.
void check(int ret, const char *what) {
  if (ret != 0) {
    throw sign_error(std::string(what) + " failed (" + std::to_string(ret) + ")");
  }
}

/* A seeded random generator for key generation and signature blinding. */
struct rng {
  mbedtls_entropy_context entropy;
  // Seeding stores a pointer to entropy in here, so the two must stay together in place; a copied
  // rng would still refer to the original's entropy.
  mbedtls_ctr_drbg_context drbg;
  rng() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const char kPers[] = "corvane-sign";
    check(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, reinterpret_cast<const uint8_t *>(kPers),
                                sizeof(kPers) - 1),
          "random generator seed");
  }
  ~rng() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

// Overwrites at off and grows the buffer when needed, filling a gap with 0xFF. The value is copied
// as it lies in memory, so its fields get the host's byte order.
template <typename T>
void put(bytes &out, size_t off, const T &value) {
  if (out.size() < off + sizeof(T)) {
    out.resize(off + sizeof(T), 0xFF);
  }
  std::memcpy(out.data() + off, &value, sizeof(T));
}

template <typename T>
void append(bytes &out, const T &value) {
  put(out, out.size(), value);
}

void append_tlv(bytes &out, uint16_t type, const bytes &value) {
  // The length counts the value alone, without this entry header.
  append(out, image_tlv{type, static_cast<uint16_t>(value.size())});
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

struct key::impl {
  mbedtls_pk_context pk;
  impl() { mbedtls_pk_init(&pk); }
  ~impl() { mbedtls_pk_free(&pk); }
  // Meaningful only once the context holds an EC key, so callers set up or check the type first.
  mbedtls_ecp_keypair *ec() const { return mbedtls_pk_ec(pk); }
};

key::key() : impl_(new impl) {}
key::~key() { delete impl_; }
// The source is left with a null impl_, so afterwards it may be destroyed or assigned to, but its
// other methods would dereference null.
key::key(key &&other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
key &key::operator=(key &&other) noexcept {
  // The old key pair passes to other and is freed when other is destroyed.
  std::swap(impl_, other.impl_);
  return *this;
}

key key::generate() {
  key k;
  rng r;
  // Must come before ec() is used, because setup allocates the key pair that gen_key fills.
  check(mbedtls_pk_setup(&k.impl_->pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "key setup");
  check(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, k.impl_->ec(), mbedtls_ctr_drbg_random, &r.drbg),
        "key generation");
  return k;
}

key key::from_pem(const std::string &pem) {
  key k;
  // For PEM input mbedTLS requires the terminating NUL to be counted in the length, hence the + 1.
  check(mbedtls_pk_parse_key(&k.impl_->pk, reinterpret_cast<const uint8_t *>(pem.c_str()), pem.size() + 1, nullptr,
                             0),
        "key parse");
  // The type test comes first, so the curve is not read through ec() for a key of another kind.
  if (mbedtls_pk_get_type(&k.impl_->pk) != MBEDTLS_PK_ECKEY || k.impl_->ec()->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
    throw sign_error("key is not a P-256 key");
  }
  return k;
}

key key::from_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw sign_error("cannot read " + path);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return from_pem(ss.str());
}

std::string key::to_pem() const {
  uint8_t buf[1024];
  check(mbedtls_pk_write_key_pem(&impl_->pk, buf, sizeof(buf)), "key write");
  return reinterpret_cast<const char *>(buf);
}

bytes key::public_key() const {
  uint8_t point[65];
  size_t len = 0;
  const mbedtls_ecp_keypair *ec = impl_->ec();
  check(mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, point, sizeof(point)),
        "public key export");
  // The uncompressed form is 65 bytes, a 0x04 marker followed by X and Y; skipping the marker
  // leaves 64.
  return bytes(point + 1, point + len);
}

bytes key::public_key_der() const {
  uint8_t buf[256];
  int len = mbedtls_pk_write_pubkey_der(&impl_->pk, buf, sizeof(buf));
  if (len <= 0) {
    check(len == 0 ? -1 : len, "public key DER export");
  }
  // mbedTLS writes DER at the end of the buffer. A 91-byte key therefore occupies offsets 165 to
  // 255 of the 256.
  return bytes(buf + sizeof(buf) - len, buf + sizeof(buf));
}

bytes key::sign_hash(const bytes &hash) const {
  if (hash.size() != 32) {
    throw sign_error("hash must be 32 bytes");
  }
  rng rg;
  mbedtls_mpi r, s;
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  mbedtls_ecp_keypair *ec = impl_->ec();
  // The nonce is derived from the key and hash, and the generator serves only for blinding, so
  // signing the same hash again gives the same bytes.
  int ret = mbedtls_ecdsa_sign_det_ext(&ec->grp, &r, &s, &ec->d, hash.data(), hash.size(), MBEDTLS_MD_SHA256,
                                       mbedtls_ctr_drbg_random, &rg.drbg);
  bytes out(64);
  if (ret == 0) {
    // Pads with leading zeros to 32 bytes, keeping r and s at fixed places however small they are.
    ret = mbedtls_mpi_write_binary(&r, out.data(), 32);
  }
  if (ret == 0) {
    ret = mbedtls_mpi_write_binary(&s, out.data() + 32, 32);
  }
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  // Checked last so that r and s are freed on failure too; ret still holds the first error.
  check(ret, "signing");
  return out;
}

bytes sha256(const bytes &data) {
  bytes out(32);
  check(mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0), "SHA-256");
  return out;
}

bytes signature_der(const bytes &raw) {
  if (raw.size() != 64) {
    throw sign_error("raw signature must be 64 bytes");
  }
  bytes seq;
  for (size_t half = 0; half < 2; half++) {
    auto first = raw.begin() + static_cast<long>(half * 32);
    auto last = first + 32;
    // DER wants the shortest form of an integer, so leading zeros go, but at least one byte stays.
    while (first + 1 < last && *first == 0) {
      ++first;
    }
    bytes v(first, last);
    // A set top bit would make the integer negative. A half starting 00 9A shrinks to 31 bytes,
    // then gets one zero back and is written with length 32.
    if ((v[0] & 0x80) != 0) {
      v.insert(v.begin(), 0);
    }
    seq.push_back(0x02);
    seq.push_back(static_cast<uint8_t>(v.size()));
    seq.insert(seq.end(), v.begin(), v.end());
  }
  // Each integer takes at most 2 + 33 bytes, so the content is at most 70 and a single length byte
  // is enough.
  seq.insert(seq.begin(), {0x30, static_cast<uint8_t>(seq.size())});
  return seq;
}

image_version parse_version(const std::string &text) {
  image_version v;
  unsigned major = 0, minor = 0, revision = 0;
  unsigned long build = 0;
  char plus = 0;
  int n = std::sscanf(text.c_str(), "%u.%u.%u%c%lu", &major, &minor, &revision, &plus, &build);
  // n is the number of fields read: "1.2" gives 2 and leaves the rest 0, "1.2.3+4" gives 5, and
  // "1.2.3-4" fails on its separator. The range tests come before the narrowing casts below.
  if (n < 1 || (n >= 4 && plus != '+') || major > 0xFF || minor > 0xFF || revision > 0xFFFF ||
      build > 0xFFFFFFFFul) {
    throw sign_error("bad version '" + text + "' (major.minor.revision+build)");
  }
  v.major = static_cast<uint8_t>(major);
  v.minor = static_cast<uint8_t>(minor);
  v.revision = static_cast<uint16_t>(revision);
  v.build = static_cast<uint32_t>(build);
  return v;
}

bytes sign_image(const bytes &body, const key &k, const image_options &opt) {
  if (opt.header_size < IMAGE_HEADER_SIZE || opt.header_size > 0xFFFF) {
    throw sign_error("header size must be 32..65535");
  }
  bytes prot;
  if (!opt.protected_tlvs.empty()) {
    // Holds the place with length 0; the total, which includes this info header, is written over
    // it once the entries are in.
    append(prot, image_tlv_info{IMAGE_TLV_PROT_INFO_MAGIC, 0});
    for (const tlv &t : opt.protected_tlvs) {
      append_tlv(prot, t.type, t.value);
    }
    if (prot.size() > 0xFFFF) {
      throw sign_error("protected TLVs too large");
    }
    put(prot, 0, image_tlv_info{IMAGE_TLV_PROT_INFO_MAGIC, static_cast<uint16_t>(prot.size())});
  }
  image_header hdr{};
  hdr.ih_magic = IMAGE_MAGIC;
  hdr.ih_load_addr = opt.load_addr;
  hdr.ih_hdr_size = static_cast<uint16_t>(opt.header_size);
  hdr.ih_protect_tlv_size = static_cast<uint16_t>(prot.size());
  hdr.ih_img_size = static_cast<uint32_t>(body.size());
  hdr.ih_flags = opt.flags;
  hdr.ih_ver = {opt.version.major, opt.version.minor, opt.version.revision, opt.version.build};

  // The body must begin exactly header_size bytes in, so the space after the header structure is
  // filled with 0xFF.
  bytes out(opt.header_size, 0xFF);
  put(out, 0, hdr);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), prot.begin(), prot.end());
  // Taken at this point because the hash covers header, body and protected TLVs, but not the TLVs
  // that carry the hash and signature themselves.
  bytes hash = sha256(out);

  bytes tlvs;
  append(tlvs, image_tlv_info{IMAGE_TLV_INFO_MAGIC, 0});
  append_tlv(tlvs, IMAGE_TLV_SHA256, hash);
  append_tlv(tlvs, IMAGE_TLV_KEYHASH, sha256(k.public_key_der()));
  append_tlv(tlvs, IMAGE_TLV_ECDSA_P256, signature_der(k.sign_hash(hash)));
  put(tlvs, 0, image_tlv_info{IMAGE_TLV_INFO_MAGIC, static_cast<uint16_t>(tlvs.size())});
  out.insert(out.end(), tlvs.begin(), tlvs.end());

  if (opt.pad || opt.confirm) {
    if (opt.slot_size == 0 || opt.slot_size % 4096 != 0) {
      throw sign_error("padding needs the slot size (a multiple of 4096)");
    }
    // Rounds the trailer up to whole 4096-byte sectors, so a 100-byte trailer would reserve 4096.
    // The image may not reach into those sectors.
    uint32_t trailer_area = (BOOT_TRAILER_SIZE + 4095) / 4096 * 4096;
    if (out.size() > opt.slot_size - trailer_area) {
      throw sign_error("image does not fit the slot with its trailer");
    }
    out.resize(opt.slot_size, 0xFF);
    std::memcpy(out.data() + opt.slot_size - 16, BOOT_TRAILER_MAGIC, 16);
    if (opt.confirm) {
      // Only the low byte of the word carries the flag; the other three keep the 0xFF of the
      // padding.
      put(out, opt.slot_size - 20, uint32_t{0xFFFFFF00u | BOOT_FLAG_SET});
    }
  }
  return out;
}

bytes sign_validation(const bytes &image, const key &k, const validation_options &opt) {
  bytes out = image;
  // Word alignment here also puts the validation record, appended at the end, on a 4-byte offset.
  while (out.size() % 4 != 0) {
    out.push_back(0xFF);
  }
  size_t info_off = SIZE_MAX;
  if (opt.info_offset >= 0) {
    info_off = static_cast<size_t>(opt.info_offset);
    fw_info fresh{};
    fresh.magic[0] = CONFIG_FW_INFO_MAGIC_COMMON;
    fresh.magic[1] = CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO;
    fresh.magic[2] = fw_info_compat_word(FW_INFO_CRYPTO_ID_NONE);
    fresh.total_size = sizeof(fw_info);
    // Must precede put, which would otherwise enlarge the image to hold the record instead of
    // failing.
    if (info_off % 4 != 0 || info_off + sizeof(fresh) > out.size()) {
      throw sign_error("firmware-info offset outside the image");
    }
    put(out, info_off, fresh);
  } else {
    const uint32_t magic[3] = {CONFIG_FW_INFO_MAGIC_COMMON, CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO,
                               fw_info_compat_word(FW_INFO_CRYPTO_ID_NONE)};
    for (uint32_t off : fw_info_allowed_offsets) {
      // The first allowed offset with all three magic words wins, and later ones are not examined.
      if (off + sizeof(fw_info) <= out.size() && std::memcmp(out.data() + off, magic, sizeof(magic)) == 0) {
        info_off = off;
        break;
      }
    }
    if (info_off == SIZE_MAX) {
      throw sign_error("no firmware-info record at the allowed offsets");
    }
  }
  fw_info info;
  std::memcpy(&info, out.data() + info_off, sizeof(info));
  // The size counts from the slot's start, not from the vector table: 0x1000 bytes of image at
  // boot offset 0x200 give 0x1200.
  info.size = static_cast<uint32_t>(opt.boot_offset + out.size());
  info.address = opt.slot_address;
  info.boot_address = opt.slot_address + opt.boot_offset;
  info.valid = CONFIG_FW_INFO_VALID_VAL;
  if (opt.version >= 0) {
    info.version = static_cast<uint32_t>(opt.version);
  }
  // total_size may exceed the structure because EXT_API entries follow it, so the complete record
  // must lie within the image.
  if (info.total_size < sizeof(fw_info) || info_off + info.total_size > out.size() ||
      info.size > BL_VALIDATION_MAX_IMAGE_SIZE) {
    throw sign_error("firmware-info record does not fit, or the image exceeds an s-slot");
  }
  // Has to happen before hashing, as the digest covers the filled-in record.
  put(out, info_off, info);

  bytes digest = sha256(out);
  fw_validation_info v{};
  std::memcpy(v.magic, FW_VALIDATION_INFO_MAGIC, sizeof(v.magic));
  v.address = info.boot_address;
  std::memcpy(v.hash, digest.data(), 32);
  bytes pub = k.public_key();
  std::memcpy(v.public_key, pub.data(), 64);
  // The signature is over the SHA-256 of the digest, not the digest itself, so a verifier must
  // hash the stored hash once more before checking it.
  bytes sig = k.sign_hash(sha256(digest));
  std::memcpy(v.signature, sig.data(), 64);
  append(out, v);
  return out;
}

bytes otp_key_hash(const key &k) {
  // Hashes the 64 raw bytes of X and Y, so this is not a prefix of the key hash in sign_image,
  // which is taken over the DER form.
  bytes h = sha256(k.public_key());
  h.resize(16);
  return h;
}

}  // namespace sign
