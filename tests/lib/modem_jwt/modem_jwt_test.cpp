// Modem JWT and attestation token against the simulated modem core: tokens
// signed with the device key or a client key at a tag, their base64url
// form and signature checked with the public key, the UUID claims, the
// answer layouts the libraries refuse, caller and library buffers, and
// that every failing path gives its buffers back.
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <string>

#include "modem_attest_token.h"
#include "modem_jwt.h"
#include "modem_test.h"
#include "rtos/sys_heap.h"
#include "sim_modem/at.h"
#include "sim_modem/identity.h"
#include "sim_modem/sock.h"
#include "vlk_modem_at.h"

using namespace modem_test;

namespace {

// Bytes now allocated on the system heap. Tests take this before and after a call, and equal
// values mean that every buffer was given back.
size_t heap_used() {
  sys_memory_stats s{};
  k_malloc_runtime_stats_get(&s);
  return s.allocated_bytes;
}

void start() {
  sim_modem_at_service_install();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
}

// Maps the URL alphabet back to the standard one and restores the dropped padding, which the
// mbedtls decoder wants: the 86 characters of a 64-byte signature get two '='. Bad input gives a
// marker text instead of an error, so a comparison with the expected content fails visibly.
std::string b64url_decode(std::string s) {
  for (char &c : s) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (s.size() % 4) {
    s += '=';
  }
  // Decoded data is never longer than its base64 text, so this size is enough.
  std::string out(s.size(), '\0');
  size_t olen = 0;
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char *>(out.data()), out.size(), &olen,
                            reinterpret_cast<const unsigned char *>(s.data()), s.size()) != 0) {
    return "<bad base64>";
  }
  out.resize(olen);
  return out;
}

// True when sig (r || s) is an ES256 signature of data by the PEM key.
bool verifies(const std::string &pem, const std::string &data, const std::string &sig) {
  if (sig.size() != 64) {
    return false;
  }
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  // For PEM input mbedtls wants the terminating NUL counted in the length, hence the + 1.
  bool ok = mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1) == 0;
  if (ok) {
    mbedtls_ecp_keypair *ec = mbedtls_pk_ec(pk);
    unsigned char hash[32];
    // ES256 signs the SHA-256 digest, not the text. The signature is r and s as two plain 32-byte
    // big-endian numbers, not DER, so both halves are read by hand.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), hash, 0);
    mbedtls_mpi r, s;
    // Both numbers are initialised before the chain of checks, so that they can be freed wherever
    // the chain stops.
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    ok = mbedtls_mpi_read_binary(&r, reinterpret_cast<const unsigned char *>(sig.data()), 32) == 0 &&
         mbedtls_mpi_read_binary(&s, reinterpret_cast<const unsigned char *>(sig.data()) + 32, 32) == 0 &&
         mbedtls_ecdsa_verify(&ec->grp, hash, sizeof(hash), &ec->Q, &r, &s) == 0;
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
  }
  mbedtls_pk_free(&pk);
  return ok;
}

struct jwt_parts {
  std::string header, claims, signing_input, signature;
};
// Cuts at the first and the last dot, so the token needs two. For "aa.bb.cc" these are at 2 and 5:
// the claims are the 2 characters from 3 on, and the signing input is "aa.bb". That part stays
// encoded, because the signature covers the text as sent and not the decoded JSON.
jwt_parts split(const std::string &jwt) {
  const size_t a = jwt.find('.'), b = jwt.rfind('.');
  return {b64url_decode(jwt.substr(0, a)), b64url_decode(jwt.substr(a + 1, b - a - 1)), jwt.substr(0, b),
          b64url_decode(jwt.substr(b + 1))};
}

// A P-256 client key in PEM and its public half.
void make_key(std::string *priv, std::string *pub) {
  mbedtls_entropy_context e;
  mbedtls_ctr_drbg_context d;
  mbedtls_entropy_init(&e);
  mbedtls_ctr_drbg_init(&d);
  ASSERT_EQ(mbedtls_ctr_drbg_seed(&d, mbedtls_entropy_func, &e, nullptr, 0), 0);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  ASSERT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
  // The P-256 curve is the one ES256 requires.
  ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &d), 0);
  unsigned char buf[512];
  ASSERT_EQ(mbedtls_pk_write_key_pem(&pk, buf, sizeof(buf)), 0);
  *priv = reinterpret_cast<char *>(buf);
  // The buffer is used again here, so the private key must have been copied out before.
  ASSERT_EQ(mbedtls_pk_write_pubkey_pem(&pk, buf, sizeof(buf)), 0);
  *pub = reinterpret_cast<char *>(buf);
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&d);
  mbedtls_entropy_free(&e);
}

TEST(ModemJwt, DeviceKeySignsAVerifiableToken) {
  run([] {
    start();
    const size_t before = heap_used();
    // With jwt_buf left null the library allocates the token, and the test has to free it.
    jwt_data jwt = {};
    jwt.exp_delta_s = 3600;
    jwt.subject = "dev-42";
    jwt.audience = "cloud";
    ASSERT_EQ(modem_jwt_generate(&jwt), 0);
    ASSERT_NE(jwt.jwt_buf, nullptr);
    const std::string token = jwt.jwt_buf;
    // A 64-byte signature encodes to 88 characters, two of them padding. The size therefore counts
    // the two dropped characters and the NUL: strlen + 3.
    EXPECT_EQ(jwt.jwt_sz, token.size() + 3) << "sized for the modem's text, whose \"==\" is dropped";
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;

    const jwt_parts p = split(token);
    // Position 1 is right behind the opening brace, so "alg" must be the first member.
    EXPECT_EQ(p.header.find("\"alg\":\"ES256\""), 1u) << p.header;
    EXPECT_TRUE(verifies(sim_modem_device_public_key_pem(), p.signing_input, p.signature));
    // One added character must break the signature, which also shows that verifies() can fail.
    EXPECT_FALSE(verifies(sim_modem_device_public_key_pem(), p.signing_input + "x", p.signature));
    EXPECT_NE(p.claims.find("\"iss\":\"zt40." + sim_modem_device_uuid() + "\""), std::string::npos) << p.claims;
    EXPECT_NE(p.claims.find("\"jti\":\"zt40." + sim_modem_fw_uuid() + "."), std::string::npos);
    EXPECT_NE(p.claims.find("\"sub\":\"dev-42\""), std::string::npos);
    EXPECT_NE(p.claims.find("\"aud\":\"cloud\""), std::string::npos);
    long long iat = 0, exp = 0;
    // The pattern expects "exp" directly behind "iat"; only their difference is known in advance,
    // as the issue time comes from the modem's clock.
    ASSERT_EQ(std::sscanf(std::strstr(p.claims.c_str(), "\"iat\":"), "\"iat\":%lld,\"exp\":%lld", &iat, &exp), 2);
    EXPECT_EQ(exp - iat, 3600);
    modem_jwt_free(jwt.jwt_buf);
    EXPECT_EQ(heap_used(), before);

    // The short command form without a tag; empty claims are left out.
    sim_modem_at_history_clear();
    jwt_data plain = {};
    ASSERT_EQ(modem_jwt_generate(&plain), 0);
    // Without an expiry, subject, audience or tag the command ends after two empty strings, and
    // the claims then hold no "sub" at all.
    EXPECT_EQ(sim_modem_at_history().back(), "AT%JWT=0,0,\"\",\"\"");
    EXPECT_EQ(split(plain.jwt_buf).claims.find("\"sub\""), std::string::npos);
    modem_jwt_free(plain.jwt_buf);
    modem_jwt_free(nullptr);
  });
}

TEST(ModemJwt, ClientKeyAtATag) {
  // Static, so that the lambda can use the keys without capturing them.
  static std::string priv, pub;
  make_key(&priv, &pub);
  run([] {
    start();
    ASSERT_EQ(sim_modem_cred_write(16842753, SIM_MODEM_CRED_PRIVATE_KEY, priv), 0);
    char buf[700];
    jwt_data jwt = {};
    jwt.sec_tag = 16842753;
    jwt.key = JWT_KEY_TYPE_CLIENT_PRIV;
    jwt.subject = "s";
    // A buffer from the caller is used as it is: the pointer must come back unchanged and nothing
    // is freed afterwards.
    jwt.jwt_buf = buf;
    jwt.jwt_sz = sizeof(buf);
    sim_modem_at_history_clear();
    ASSERT_EQ(modem_jwt_generate(&jwt), 0);
    // A tag adds two parameters to the command, the tag and the key type.
    EXPECT_EQ(sim_modem_at_history().back(), "AT%JWT=0,0,\"s\",\"\",16842753,2");
    EXPECT_EQ(jwt.jwt_buf, buf);
    const jwt_parts p = split(buf);
    EXPECT_TRUE(verifies(pub, p.signing_input, p.signature));
    // The device key must not fit, or the client key at the tag was ignored.
    EXPECT_FALSE(verifies(sim_modem_device_public_key_pem(), p.signing_input, p.signature));

    // No key at the tag: the modem refuses.
    const size_t before = heap_used();
    jwt.sec_tag = 77;
    EXPECT_EQ(modem_jwt_generate(&jwt), -ENOEXEC);
    EXPECT_EQ(heap_used(), before);
    // Removes the key, so that no later test finds one at this tag.
    sim_modem_cred_clear();
  });
}

TEST(ModemJwt, CallerBuffersAndBadArguments) {
  run([] {
    start();
    EXPECT_EQ(modem_jwt_generate(nullptr), -EINVAL);
    char buf[700];
    jwt_data jwt = {};
    jwt.jwt_buf = buf;
    // A buffer without any size is refused before a command is sent; a size that is merely too
    // small shows only once the answer is there, with another error.
    jwt.jwt_sz = 0;
    EXPECT_EQ(modem_jwt_generate(&jwt), -EMSGSIZE);

    // The token's length (with its "==" still on) decides; find it first.
    sim_modem_at_register("AT%JWT=0,9", [](const std::string &) {
      return std::string("%JWT: \"aaaa.bbbb.cc+d/e==\"\r\nOK\r\n");
    });
    // Makes the command begin with "AT%JWT=0,9", the prefix the override above answers.
    jwt.exp_delta_s = 9;
    jwt.jwt_sz = 18;  // the token's length, no room for its NUL
    const size_t before = heap_used();
    EXPECT_EQ(modem_jwt_generate(&jwt), -E2BIG);
    EXPECT_EQ(heap_used(), before);
    // 18 characters and the NUL. The finished text has only 16, but the check is made while the
    // "==" is still on.
    jwt.jwt_sz = 19;
    ASSERT_EQ(modem_jwt_generate(&jwt), 0);
    // '+' became '-' and '/' became '_'.
    EXPECT_STREQ(buf, "aaaa.bbbb.cc-d_e") << "base64url, padding dropped";

    // The token must stand between two quotes: this answer has none, and the next one lacks the
    // closing quote.
    sim_modem_at_register("AT%JWT=0,9", [](const std::string &) { return std::string("%JWT: aaaa.bbbb\r\nOK\r\n"); });
    EXPECT_EQ(modem_jwt_generate(&jwt), -EBADMSG);
    sim_modem_at_register("AT%JWT=0,9", [](const std::string &) { return std::string("%JWT: \"aaaa.bbbb\r\nOK\r\n"); });
    EXPECT_EQ(modem_jwt_generate(&jwt), -EBADMSG);
    EXPECT_EQ(heap_used(), before) << "the answer buffer is freed on every path";
    sim_modem_at_register("AT%JWT=0,9", {});

    // With the modem stopped the AT client's own error is passed on, and the heap must be level
    // here too.
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    EXPECT_EQ(modem_jwt_generate(&jwt), -EPERM);
    EXPECT_EQ(heap_used(), before);
  });
}

TEST(ModemJwt, UuidsFromTheClaims) {
  run([] {
    start();
    vlk_device_uuid dev;
    vlk_modem_fw_uuid mfw;
    std::memset(&mfw, 0, sizeof(mfw));
    const size_t before = heap_used();
    ASSERT_EQ(modem_jwt_get_uuids(&dev, &mfw), 0);
    EXPECT_EQ(std::string(dev.str), sim_modem_device_uuid());
    EXPECT_EQ(std::string(mfw.str), sim_modem_fw_uuid());
    EXPECT_EQ(std::strlen(dev.str), 36u);

    std::memset(&dev, 0, sizeof(dev));
    std::memset(&mfw, 0, sizeof(mfw));
    // Either UUID may be left out by passing null; here the device's is.
    ASSERT_EQ(modem_jwt_get_uuids(nullptr, &mfw), 0);
    EXPECT_EQ(std::string(mfw.str), sim_modem_fw_uuid());
    EXPECT_EQ(heap_used(), before);

    // Claims whose "iss" holds no UUID: nothing copied for the firmware.
    static std::string answer;
    // The modem pads its claims to whole base64 groups.
    auto token_with = [](std::string claims) {
      while (claims.size() % 3) {
        claims.insert(claims.size() - 1, 1, ' ');
      }
      size_t olen = 0;
      unsigned char enc[400];
      mbedtls_base64_encode(enc, sizeof(enc), &olen, reinterpret_cast<const unsigned char *>(claims.data()),
                            claims.size());
      return "%JWT: \"eyJhbGciOiJFUzI1NiJ9." + std::string(reinterpret_cast<char *>(enc), olen) + ".c2ln\"\r\nOK\r\n";
    };
    sim_modem_at_register("AT%JWT=0,0", [](const std::string &) { return answer; });
    // A well-formed "jti", the same in every case, so the result depends on "iss" alone.
    const std::string fw = "zt40." + sim_modem_fw_uuid() + ".abcd";
    struct Case {
      std::string claims;
      int rc;
    };
    // The UUID is whatever follows the first dot, so the prefix "p" is as good as "zt40". Too
    // short a rest, no dot, or no "iss" at all is refused.
    const Case cases[] = {
        {"{\"iss\":\"zt40.short\",\"jti\":\"" + fw + "\"}", -EINVAL},
        {"{\"iss\":\"no-dot-" + sim_modem_device_uuid() + "\",\"jti\":\"" + fw + "\"}", -EINVAL},
        {"{\"jti\":\"" + fw + "\"}", -EINVAL},
        {"{\"iss\":\"p." + sim_modem_device_uuid() + "\",\"jti\":\"" + fw + "\"}", 0},
    };
    for (const Case &c : cases) {
      answer = token_with(c.claims);
      std::memset(&mfw, 0, sizeof(mfw));
      EXPECT_EQ(modem_jwt_get_uuids(&dev, &mfw), c.rc) << c.claims;
      // A bad "iss" ends the call before the firmware UUID is copied. mfw is cleared in each
      // round, so text left from an earlier case cannot hide that.
      EXPECT_EQ(mfw.str[0] == '\0', c.rc != 0) << c.claims;
    }
    answer = "%JWT: \"abc.!!!!.def\"\r\nOK\r\n";
    EXPECT_EQ(modem_jwt_get_uuids(&dev, &mfw), -EINVAL) << "claims that are no base64";
    answer = "%JWT: \"abc..def\"\r\nOK\r\n";
    EXPECT_EQ(modem_jwt_get_uuids(&dev, &mfw), -EINVAL) << "empty claims";
    EXPECT_EQ(heap_used(), before);
    // Gives the command back to the simulated core.
    sim_modem_at_register("AT%JWT=0,0", {});
  });
}

TEST(ModemAttestToken, LibraryBuffers) {
  run([] {
    start();
    const size_t before = heap_used();
    vlk_attestation_token t = {};
    ASSERT_EQ(modem_attest_token_get(&t), 0);
    ASSERT_NE(t.attest, nullptr);
    ASSERT_NE(t.cose, nullptr);
    // Sizes of library buffers count the NUL.
    EXPECT_EQ(t.attest_sz, std::strlen(t.attest) + 1);
    EXPECT_EQ(t.cose_sz, std::strlen(t.cose) + 1);
    const std::string attest = b64url_decode(t.attest);
    const std::string cose = b64url_decode(t.cose);
    // Nine bytes come before the 64-byte signature: 9 + 64 = 73.
    ASSERT_EQ(cose.size(), 73u);
    EXPECT_TRUE(verifies(sim_modem_device_public_key_pem(), attest, cose.substr(9)))
        << "the COSE part signs the attestation part";
    // The pointers are reset as well as freed, so the structure holds none that dangle.
    modem_attest_token_free(&t);
    EXPECT_EQ(t.attest, nullptr);
    EXPECT_EQ(t.cose, nullptr);
    EXPECT_EQ(heap_used(), before);
    modem_attest_token_free(nullptr);
  });
}

TEST(ModemAttestToken, CallerBuffers) {
  run([] {
    start();
    char attest[128];
    vlk_attestation_token t = {attest, sizeof(attest), nullptr, 0};
    ASSERT_EQ(modem_attest_token_get(&t), 0);
    EXPECT_EQ(t.attest, attest) << "only the COSE buffer is allocated";
    // The size of a caller's buffer stays its capacity of 128; the token's length has to be taken
    // from the text.
    EXPECT_EQ(t.attest_sz, sizeof(attest));
    ASSERT_NE(t.cose, nullptr);
    // attest lies on the stack, so only the COSE buffer goes back to the heap.
    k_free(t.cose);

    const size_t before = heap_used();
    vlk_attestation_token small = {attest, 10, nullptr, 0};
    // When one buffer is too small the call fails as a whole, and the other part must not stay
    // allocated.
    EXPECT_EQ(modem_attest_token_get(&small), -EMSGSIZE);
    EXPECT_EQ(small.cose, nullptr) << "nothing allocated";
    char cose[16];
    vlk_attestation_token small_cose = {nullptr, 0, cose, sizeof(cose)};
    EXPECT_EQ(modem_attest_token_get(&small_cose), -EMSGSIZE);
    EXPECT_EQ(small_cose.attest, nullptr);
    EXPECT_EQ(heap_used(), before);

    // A pointer with size 0 is an error of its own, -EBADF, unlike a null pointer with size 0,
    // which asks the library to allocate.
    vlk_attestation_token zero = {attest, 0, nullptr, 0};
    EXPECT_EQ(modem_attest_token_get(&zero), -EBADF);
    vlk_attestation_token zero_cose = {nullptr, 0, cose, 0};
    EXPECT_EQ(modem_attest_token_get(&zero_cose), -EBADF);
    EXPECT_EQ(modem_attest_token_get(nullptr), -EINVAL);
  });
}

// Last: replaces the modem core's token command for the rest of the program.
TEST(ModemAttestToken, AnswersThatDoNotScan) {
  static std::string answer;
  run([] {
    start();
    sim_modem_at_register("AT%ATTESTTOKEN", [](const std::string &) { return answer; });
    struct Case {
      std::string text;
      int rc;
    };
    // Each part may have up to 127 characters, which leaves room for a NUL in 128 bytes; one more
    // is refused, and so are a token without a dot and a bare error.
    const Case cases[] = {
        {"%ATTESTTOKEN: \"" + std::string(127, 'a') + "." + std::string(127, 'b') + "\"\r\nOK\r\n", 0},
        {"%ATTESTTOKEN: \"" + std::string(128, 'a') + ".bbb\"\r\nOK\r\n", -EBADMSG},
        {"%ATTESTTOKEN: \"aaaa\"\r\nOK\r\n", -EBADMSG},
        {"ERROR\r\n", -EBADMSG},
    };
    for (const Case &c : cases) {
      answer = c.text;
      const size_t before = heap_used();
      vlk_attestation_token t = {};
      EXPECT_EQ(modem_attest_token_get(&t), c.rc) << c.text;
      if (c.rc == 0) {
        EXPECT_EQ(std::string(t.attest), std::string(127, 'a'));
        EXPECT_EQ(std::string(t.cose), std::string(127, 'b'));
      }
      // Called after failures too, so freeing a token that was never filled has to work.
      modem_attest_token_free(&t);
      EXPECT_EQ(heap_used(), before);
    }
  });
}

}  // namespace
