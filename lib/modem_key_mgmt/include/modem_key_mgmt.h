/*
 * Modem credential management: writes TLS/DTLS credentials into the
 * modem's own storage and checks whether one exists, addressed by security
 * tag and credential type, with the modem's CME errors turned into errno
 * values.
 *
 * Every function may sleep and returns 0 or a negative errno value.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* A security tag chosen by the caller. */
using vlk_sec_tag_t = uint32_t;

/* Credential types, as numbered on the modem. */
enum modem_key_mgmt_cred_type : uint8_t {
  MODEM_KEY_MGMT_CRED_TYPE_CA_CHAIN = 0,
  MODEM_KEY_MGMT_CRED_TYPE_PUBLIC_CERT = 1,
  MODEM_KEY_MGMT_CRED_TYPE_PRIVATE_CERT = 2,
  MODEM_KEY_MGMT_CRED_TYPE_PSK = 3,
  MODEM_KEY_MGMT_CRED_TYPE_IDENTITY = 4,
};

/* Writes len bytes of buf as the credential of (sec_tag, cred_type),
 * replacing one the modem allows to replace. -EINVAL for NULL, an empty
 * credential or one holding a double quote (the modem takes the content,
 * up to len characters or a NUL, as one quoted parameter); otherwise the modem's answer
 * translated: -EPERM while LTE is active, -EALREADY, -ENOMEM, -E2BIG,
 * -EACCES, -ENOEXEC, -ECANCELED, -EIO, ... */
int modem_key_mgmt_write(vlk_sec_tag_t sec_tag, enum modem_key_mgmt_cred_type cred_type, const void *buf,
                         size_t len);

/* Sets *exists to whether (sec_tag, cred_type) holds a credential.
 * -EINVAL for NULL, or the modem's answer translated (*exists untouched). */
int modem_key_mgmt_exists(vlk_sec_tag_t sec_tag, enum modem_key_mgmt_cred_type cred_type, bool *exists);
