/*
 * The modem's identity: the device UUID and the ES256 device key, created
 * on first use with the modem's random generator, and kept once a path is
 * set in a file of the modem's own storage (the UUID on the first line,
 * then the key in PEM), rewritten through a temporary file.
 */
#include "sim_modem/identity.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "at_internal.h"

namespace {

struct identity {
  std::mutex m;
  // The generator is set up on first use and then kept, also when the path changes.
  bool drbg_ready = false;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool loaded = false;
  std::string path;
  std::string uuid;
  std::string key_pem;
};

// Allocated and left in place, so it stays usable by threads still running during static
// destruction.
identity &g_id = *new identity;

/* Invoked with the lock held. */
void drbg_ready_locked() {
  if (g_id.drbg_ready) {
    return;
  }
  mbedtls_entropy_init(&g_id.entropy);
  mbedtls_ctr_drbg_init(&g_id.drbg);
  static const char kPers[] = "sim_modem identity";
  (void)mbedtls_ctr_drbg_seed(&g_id.drbg, mbedtls_entropy_func, &g_id.entropy,
                              reinterpret_cast<const unsigned char *>(kPers), sizeof(kPers) - 1);
  g_id.drbg_ready = true;
}

/* Invoked with the lock held. */
std::string random_locked(size_t len) {
  drbg_ready_locked();
  std::string out(len, '\0');
  (void)mbedtls_ctr_drbg_random(&g_id.drbg, reinterpret_cast<unsigned char *>(out.data()), len);
  return out;
}

std::string uuid_text(const unsigned char b[16]) {
  char s[37];
  std::snprintf(s, sizeof(s), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

/* A version 4 UUID from 16 random bytes. Invoked with the lock held. */
std::string new_uuid_locked() {
  std::string r = random_locked(16);
  auto *b = reinterpret_cast<unsigned char *>(r.data());
  // Bytes 6 and 8 carry the version and the variant: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte
  // 8 becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return uuid_text(b);
}

/* A fresh P-256 key in PEM. Invoked with the lock held. */
std::string new_key_locked() {
  // Returns an empty text if any step fails. The context is freed on both paths.
  drbg_ready_locked();
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::string pem;
  unsigned char buf[512];
  if (mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0 &&
      mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &g_id.drbg) == 0 &&
      mbedtls_pk_write_key_pem(&pk, buf, sizeof(buf)) == 0) {
    pem = reinterpret_cast<char *>(buf);
  }
  mbedtls_pk_free(&pk);
  return pem;
}

/* Invoked with the lock held. */
void save_locked() {
  // Without a path the identity lives in memory only.
  if (g_id.path.empty()) {
    return;
  }
  // The temporary file lies beside the target, so the rename stays within one file system. The
  // inner block closes the stream before the rename, and an error seen there returns early and
  // leaves the former file in place.
  const std::string tmp = g_id.path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << g_id.uuid << '\n' << g_id.key_pem;
    if (!out) {
      return;
    }
  }
  std::rename(tmp.c_str(), g_id.path.c_str());
}

/* Loads the identity, creating what is missing. Invoked with the lock held. */
void ensure_locked() {
  if (g_id.loaded) {
    return;
  }
  // Set before the work, so the file is read once per path; sim_modem_identity_path_set() clears
  // it again.
  g_id.loaded = true;
  if (!g_id.path.empty()) {
    std::ifstream in(g_id.path, std::ios::binary);
    std::string uuid;
    // A first line that is not 36 characters long makes the whole file count as missing, key
    // included. A good UUID with no key after it is kept and gets a new key below.
    if (in && std::getline(in, uuid) && uuid.size() == 36) {
      std::stringstream rest;
      rest << in.rdbuf();
      g_id.uuid = uuid;
      g_id.key_pem = rest.str();
    }
  }
  bool changed = false;
  if (g_id.uuid.empty()) {
    g_id.uuid = new_uuid_locked();
    changed = true;
  }
  if (g_id.key_pem.find("PRIVATE KEY") == std::string::npos) {
    g_id.key_pem = new_key_locked();
    changed = true;
  }
  if (changed) {
    save_locked();
  }
}

// Takes the identity's lock for each draw. That mutex is not recursive, so signing must run
// without it held, or the thread would block on itself.
int drbg_rng(void *, unsigned char *out, size_t len) {
  std::lock_guard<std::mutex> g(g_id.m);
  drbg_ready_locked();
  return mbedtls_ctr_drbg_random(&g_id.drbg, out, len);
}

/* ES256 over data with a parsed key; r and s as 32 bytes each. */
bool sign_with(mbedtls_pk_context &pk, const std::string &data, std::string *signature) {
  // Only a P-256 key is accepted, since r and s must each fit 32 bytes. Shorter numbers are padded
  // with leading zeros, so the signature has 64 bytes; on failure *signature is left as it was.
  if (!mbedtls_pk_can_do(&pk, MBEDTLS_PK_ECKEY)) {
    return false;
  }
  mbedtls_ecp_keypair *ec = mbedtls_pk_ec(pk);
  if (ec->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
    return false;
  }
  unsigned char hash[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), hash, 0);
  mbedtls_mpi r, s;
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  unsigned char out[64];
  bool ok = mbedtls_ecdsa_sign(&ec->grp, &r, &s, &ec->d, hash, sizeof(hash), drbg_rng, nullptr) == 0 &&
            mbedtls_mpi_write_binary(&r, out, 32) == 0 && mbedtls_mpi_write_binary(&s, out + 32, 32) == 0;
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  if (ok) {
    signature->assign(reinterpret_cast<char *>(out), sizeof(out));
  }
  return ok;
}

}  // namespace

// Reads nothing yet: the identity in memory is dropped, and the next use loads the file or creates
// a new one. An identity used before the path was set is therefore not carried over to the file.
void sim_modem_identity_path_set(const std::string &path) {
  std::lock_guard<std::mutex> g(g_id.m);
  g_id.path = path;
  g_id.loaded = false;
  g_id.uuid.clear();
  g_id.key_pem.clear();
}

std::string sim_modem_device_uuid(void) {
  std::lock_guard<std::mutex> g(g_id.m);
  ensure_locked();
  return g_id.uuid;
}

std::string sim_modem_fw_uuid(void) {
  std::string revision;
  {
    std::lock_guard<std::recursive_mutex> g(sim_modem_at::lock());
    revision = sim_modem_at::cfg().revision;
  }
  unsigned char hash[32];
  // The UUID is the first 16 bytes of a hash over the revision, marked as version 5, so the same
  // revision gives the same UUID and nothing has to be stored.
  const std::string seed = "zt40 modem firmware " + revision;
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(seed.data()), seed.size(), hash, 0);
  hash[6] = static_cast<unsigned char>((hash[6] & 0x0F) | 0x50);
  hash[8] = static_cast<unsigned char>((hash[8] & 0x3F) | 0x80);
  return uuid_text(hash);
}

std::string sim_modem_device_public_key_pem(void) {
  std::string key;
  {
    std::lock_guard<std::mutex> g(g_id.m);
    ensure_locked();
    key = g_id.key_pem;
  }
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::string pem;
  unsigned char buf[256];
  // mbedTLS expects the length of a PEM text to include its terminating zero, hence the + 1. An
  // unreadable key gives an empty result.
  if (mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(key.c_str()), key.size() + 1, nullptr, 0) == 0 &&
      mbedtls_pk_write_pubkey_pem(&pk, buf, sizeof(buf)) == 0) {
    pem = reinterpret_cast<char *>(buf);
  }
  mbedtls_pk_free(&pk);
  return pem;
}

bool sim_modem_pem_sign(const std::string &pem_key, const std::string &data, std::string *signature) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  bool ok = mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(pem_key.c_str()), pem_key.size() + 1,
                                 nullptr, 0) == 0 &&
            sign_with(pk, data, signature);
  mbedtls_pk_free(&pk);
  return ok;
}

bool sim_modem_device_sign(const std::string &data, std::string *signature) {
  std::string key;
  {
    // The key is copied and the lock released before signing, because drbg_rng() takes the same
    // lock.
    std::lock_guard<std::mutex> g(g_id.m);
    ensure_locked();
    key = g_id.key_pem;
  }
  return sim_modem_pem_sign(key, data, signature);
}

std::string sim_modem_random(size_t len) {
  std::lock_guard<std::mutex> g(g_id.m);
  return random_locked(len);
}
