/*
 * Modem JWT: JSON Web Tokens signed by the modem ("AT%JWT") in the
 * base64url form servers expect, and the device and modem firmware UUIDs
 * read from the claims of a modem-signed token.
 *
 * Buffers come from the RTOS heap. Every function may sleep and returns 0
 * or a negative errno value.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum jwt_key_type : uint8_t {
  JWT_KEY_TYPE_CLIENT_PRIV = 2,
  JWT_KEY_TYPE_ENDORSEMENT = 8,
};

enum jwt_alg_type : uint8_t {
  JWT_ALG_TYPE_ES256 = 0,
};

/* A token request, filled by the caller. */
struct jwt_data {
  /* Tag of the signing key; 0 signs with the modem's own key. */
  unsigned int sec_tag;
  /* Key at the tag; used only with a non-zero tag. */
  enum jwt_key_type key;
  enum jwt_alg_type alg;
  /* Validity in seconds; 0 takes the modem's default. */
  uint32_t exp_delta_s;
  /* "sub" and "aud" claims; NULL for none. */
  const char *subject;
  const char *audience;
  /* The result; NULL lets the library allocate it (free it with
   * modem_jwt_free), and jwt_sz then receives its size. */
  char *jwt_buf;
  size_t jwt_sz;
};

/* A UUID in its 36-character text form. */
struct vlk_device_uuid {
  char str[37];
};
struct vlk_modem_fw_uuid {
  char str[37];
};

/* Has the modem sign a token. -EINVAL for NULL, -EMSGSIZE for a caller
 * buffer of size 0, -ENOMEM, -ENOEXEC when the modem refused, -EBADMSG
 * for an answer without a quoted token, -E2BIG when the caller buffer
 * cannot hold the token and its NUL, or an AT client error. The library
 * writes jwt_buf and jwt_sz when it allocates. */
int modem_jwt_generate(struct jwt_data *const jwt);

/* Frees a token allocated by modem_jwt_generate (NULL is ignored). */
void modem_jwt_free(const char *jwt_buf);

/* The device UUID ("iss" claim) into dev and the modem firmware UUID
 * ("jti" claim) into mfw, either may be NULL. -EINVAL when a claim holds
 * no UUID (a missing device UUID leaves mfw untouched), -ENOMEM, or the
 * errors of modem_jwt_generate and of the base64 decoder. */
int modem_jwt_get_uuids(struct vlk_device_uuid *dev, struct vlk_modem_fw_uuid *mfw);
