/*
 * Modem attestation token: the device's attestation token and its COSE
 * signature part, read from the modem ("AT%ATTESTTOKEN").
 *
 * Buffers are the caller's (with their sizes) or come from the RTOS heap.
 * Functions may sleep.
 */
#pragma once

#include <cstddef>

struct vlk_attestation_token {
  char *attest;
  size_t attest_sz;
  char *cose;
  size_t cose_sz;
};

/* Reads both parts into the token's buffers, allocating those that are
 * NULL (exactly the needed size, recorded in the size fields). 0, or
 * -EINVAL for NULL, -EBADF for a given buffer of size 0, -EBADMSG when the
 * answer does not hold both parts, -EMSGSIZE when a given buffer is too
 * small (nothing allocated then), -ENOMEM. */
int modem_attest_token_get(struct vlk_attestation_token *token);

/* Frees both buffers and clears their pointers (NULL is ignored). */
void modem_attest_token_free(struct vlk_attestation_token *token);
