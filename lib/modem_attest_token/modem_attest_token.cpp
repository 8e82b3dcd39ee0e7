/*
 * Modem attestation token: owns the "AT%ATTESTTOKEN" scan and the copy of
 * its two parts into the caller's or freshly allocated buffers.
 */
#include "modem_attest_token.h"

#include <cstring>

#include "rtos/errno.h"
#include "rtos/sys_heap.h"
#include "vlk_modem_at.h"

namespace {

/* Each part is at most 127 characters. */
constexpr size_t kPartSize = 128;

}  // namespace

// Splits the modem's quoted answer at its first dot into two stack copies and hands them out once
// both are complete. Sizes are checked before any allocation, and the copying follows the last
// step that can fail, so a failing call leaves no half-filled buffer. Buffers allocated here go
// back through modem_attest_token_free.
int modem_attest_token_get(struct vlk_attestation_token *token) {
  if (token == nullptr) {
    return -EINVAL;
  }
  if ((token->attest != nullptr && token->attest_sz == 0) || (token->cose != nullptr && token->cose_sz == 0)) {
    return -EBADF;
  }

  char attest[kPartSize];
  char cose[kPartSize];
  // The width 127 leaves room for the NUL in kPartSize. A result of 1 means the second part did
  // not match.
  const int ret = vlk_modem_at_scanf("AT%ATTESTTOKEN", "%%ATTESTTOKEN: \"%127[^.].%127[^\"]\"", attest, cose);
  if (ret != 2) {
    return -EBADMSG;
  }

  const size_t attest_needed = std::strlen(attest) + 1;
  const size_t cose_needed = std::strlen(cose) + 1;
  if ((token->attest != nullptr && token->attest_sz < attest_needed) ||
      (token->cose != nullptr && token->cose_sz < cose_needed)) {
    return -EMSGSIZE;
  }

  bool attest_allocated = false;
  if (token->attest == nullptr) {
    token->attest = static_cast<char *>(k_malloc(attest_needed));
    if (token->attest == nullptr) {
      return -ENOMEM;
    }
    token->attest_sz = attest_needed;
    attest_allocated = true;
  }
  if (token->cose == nullptr) {
    token->cose = static_cast<char *>(k_malloc(cose_needed));
    if (token->cose == nullptr) {
      // Undo only this call's own allocation; a caller's buffer stays untouched.
      if (attest_allocated) {
        k_free(token->attest);
        token->attest = nullptr;
        token->attest_sz = 0;
      }
      return -ENOMEM;
    }
    token->cose_sz = cose_needed;
  }

  std::memcpy(token->attest, attest, attest_needed);
  std::memcpy(token->cose, cose, cose_needed);
  return 0;
}

void modem_attest_token_free(struct vlk_attestation_token *token) {
  if (token == nullptr) {
    return;
  }
  k_free(token->attest);
  k_free(token->cose);
  // The sizes stay, but a later get overwrites them for NULL pointers.
  token->attest = nullptr;
  token->cose = nullptr;
}
