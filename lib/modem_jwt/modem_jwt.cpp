/*
 * Modem JWT: owns the "AT%JWT" request and the conversion of its answer
 * into a base64url token, and the UUID claims of a modem-signed token.
 */
#include "modem_jwt.h"

#include <cstring>

#include "rtos/base64.h"
#include "rtos/errno.h"
#include "rtos/sys_heap.h"
#include "vlk_modem_at.h"

namespace {

// Requests a token from the modem, cuts it out of the quoted answer and rewrites it as base64url
// in the caller's or a newly allocated buffer. The UUID query builds on this: it generates a token
// with default settings, decodes the part between the first and last dot, and searches that text
// for the two claims. Temporary buffers are released on every path, while a token allocated by
// modem_jwt_generate belongs to its caller.
constexpr size_t kAnswerSize = 850;
constexpr size_t kUuidLen = 36;

/* Standard base64 into base64url in place: "+" to "-", "/" to "_", and
 * the text ends at the first "=". */
void base64_url_format(char *text) {
  for (char *p = text; *p != '\0'; p++) {
    if (*p == '+') {
      *p = '-';
    } else if (*p == '/') {
      *p = '_';
    } else if (*p == '=') {
      *p = '\0';
      return;
    }
  }
}

/* Sends the request; the answer lands in resp. May sleep. */
int jwt_request(const jwt_data *jwt, char *resp) {
  const char *sub = jwt->subject ? jwt->subject : "";
  const char *aud = jwt->audience ? jwt->audience : "";
  if (jwt->sec_tag != 0) {
    return vlk_modem_at_cmd(resp, kAnswerSize, "AT%%JWT=%d,%u,\"%s\",\"%s\",%u,%d", static_cast<int>(jwt->alg),
                            static_cast<unsigned>(jwt->exp_delta_s), sub, aud, jwt->sec_tag,
                            static_cast<int>(jwt->key));
  }
  return vlk_modem_at_cmd(resp, kAnswerSize, "AT%%JWT=%d,%u,\"%s\",\"%s\"", static_cast<int>(jwt->alg),
                          static_cast<unsigned>(jwt->exp_delta_s), sub, aud);
}

/* Copies the UUID of claim `field` ("<prefix>.<UUID>...") from claims.
 * -EINVAL when the claim or its UUID is missing. */
int copy_uuid_str(char *dst, const char *claims, const char *field) {
  const char *value = std::strstr(claims, field);
  if (value == nullptr) {
    return -EINVAL;
  }
  value += std::strlen(field);
  const char *end = std::strchr(value, '"');
  if (end == nullptr) {
    return -EINVAL;
  }
  // The search stops at the closing quote, so a dot in a later claim is not taken for this one's.
  // Text after the 36 characters is ignored.
  const char *dot = static_cast<const char *>(std::memchr(value, '.', static_cast<size_t>(end - value)));
  if (dot == nullptr || static_cast<size_t>(end - (dot + 1)) < kUuidLen) {
    return -EINVAL;
  }
  std::memcpy(dst, dot + 1, kUuidLen);
  dst[kUuidLen] = '\0';
  return 0;
}

}  // namespace

int modem_jwt_generate(struct jwt_data *const jwt) {
  if (jwt == nullptr) {
    return -EINVAL;
  }
  if (jwt->jwt_buf != nullptr && jwt->jwt_sz == 0) {
    return -EMSGSIZE;
  }

  auto *resp = static_cast<char *>(k_calloc(kAnswerSize, 1));
  if (resp == nullptr) {
    return -ENOMEM;
  }

  int err = jwt_request(jwt, resp);
  if (err > 0) {
    err = -ENOEXEC;
  }
  if (err) {
    k_free(resp);
    return err;
  }
  resp[kAnswerSize - 1] = '\0';

  char *open = std::strchr(resp, '"');
  char *close = open ? std::strchr(open + 1, '"') : nullptr;
  if (close == nullptr) {
    k_free(resp);
    return -EBADMSG;
  }
  const size_t len = static_cast<size_t>(close - open - 1);
  // Source and target overlap in resp, which rules out memcpy.
  std::memmove(resp, open + 1, len);
  resp[len] = '\0';
  const size_t needed = len + 1;

  if (jwt->jwt_buf == nullptr) {
    jwt->jwt_buf = static_cast<char *>(k_malloc(needed));
    if (jwt->jwt_buf == nullptr) {
      k_free(resp);
      return -ENOMEM;
    }
    jwt->jwt_sz = needed;
  } else if (jwt->jwt_sz < needed) {
    k_free(resp);
    return -E2BIG;
  }

  // Done after the size check, which stays valid because the text can only shrink. With two "="
  // cut off, it ends two characters earlier than jwt_sz suggests.
  base64_url_format(resp);
  std::memcpy(jwt->jwt_buf, resp, std::strlen(resp) + 1);
  k_free(resp);
  return 0;
}

void modem_jwt_free(const char *jwt_buf) { k_free(const_cast<char *>(jwt_buf)); }

int modem_jwt_get_uuids(struct vlk_device_uuid *dev, struct vlk_modem_fw_uuid *mfw) {
  // All zero means the modem's own key, no subject or audience, and a token buffer that must be
  // freed below.
  jwt_data jwt = {};
  int err = modem_jwt_generate(&jwt);
  if (err) {
    return err;
  }

  const char *first = std::strchr(jwt.jwt_buf, '.');
  const char *last = std::strrchr(jwt.jwt_buf, '.');
  // A single dot makes both searches meet, so there is no middle part.
  if (first == nullptr || last == first) {
    modem_jwt_free(jwt.jwt_buf);
    return -EINVAL;
  }
  const size_t enc_len = static_cast<size_t>(last - first - 1);
  // Four characters carry three bytes: 100 characters give 75 bytes, plus one for the NUL.
  const size_t claims_size = enc_len * 3 / 4 + 1;
  auto *claims = static_cast<char *>(k_calloc(claims_size, 1));
  if (claims == nullptr) {
    modem_jwt_free(jwt.jwt_buf);
    return -ENOMEM;
  }

  size_t olen = 0;
  err = base64_decode(reinterpret_cast<uint8_t *>(claims), claims_size - 1, &olen,
                      reinterpret_cast<const uint8_t *>(first + 1), enc_len);
  if (err == 0 && olen == 0) {
    err = -EINVAL;
  }
  if (err == 0) {
    claims[olen] = '\0';
    if (dev != nullptr) {
      err = copy_uuid_str(dev->str, claims, "iss\":\"");
    }
    // When only this claim is missing, dev has already been filled although the call fails.
    if (err == 0 && mfw != nullptr) {
      err = copy_uuid_str(mfw->str, claims, "jti\":\"");
    }
  }

  k_free(claims);
  modem_jwt_free(jwt.jwt_buf);
  return err;
}
