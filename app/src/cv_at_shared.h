/*
 * What commands of different channels share: a socket slot, an HTTP or
 * CoAP request, an MQTT connection, a ping. With CMUX a command that waits
 * runs on its channel's hold thread while the other channels' commands run
 * on cv_work_q, so a cancel, close or modem reset from another channel can
 * come while the waiting command uses the object.
 *
 * The rule every family follows:
 * - The family owns the object (its table entry); who holds it is the
 *   command waiting on it. A command takes a hold (cv_shared_hold) before
 *   it waits on the object and lets go (cv_shared_release) on its way out.
 * - A cancel, close or reset from elsewhere calls cv_shared_end. While a
 *   hold runs the object is not freed there: the end is recorded, the wait
 *   is ended (the socket given is shut down, which ends a send, connect or
 *   receive at once; a wait without a socket checks cv_shared_ended), and
 *   the closer answers at once.
 * - The last holder to let go of an ended object frees it and gives the
 *   one answer its command has (its final result or documented URC).
 *   An object not held is freed by the closer, as before.
 * An ended object takes no new hold. A holder that closes the socket
 * itself seals the object first (cv_shared_seal), so that no end shuts
 * down a socket number that is being reused. The family's own lock keeps
 * its table consistent around these operations.
 *
 * The lock rule the families and the AT host rely on: no thread waits for
 * cv_work_q (on_work_q of the sockets, a work item it submitted there, a
 * cv_work_q-side end) while it holds a lock that cv_work_q takes without a
 * time-out (a family's own mutex, mutex_rsp_buf, mutex_data,
 * cv_at_host_lock). Work on cv_work_q never waits for a hold thread
 * without a bound (the command-end wait, a bracket's end and the shutdown
 * wait of cv_shared_release/cv_shared_seal are bounded). A command that
 * waits runs only on a hold thread, never on cv_work_q: with no thread
 * free it answers ERROR. Flags that a hold thread and cv_work_q both read
 * are atomic or read under cv_at_host_lock.
 */
#ifndef CV_AT_SHARED_H_
#define CV_AT_SHARED_H_

#include <atomic>
#include <cstdint>

struct cv_shared {
  /* Holders in the low bits, kEnded once a close or cancel came. */
  std::atomic<uint32_t> state{0};
};

/* Takes a hold on s for a command that is to wait on it; false when s is
 * ended (the command fails as for an object that is gone). */
bool cv_shared_hold(cv_shared *s);
/* Lets go of a hold; true when s was ended meanwhile and this was the last
 * hold: the caller frees s now and answers for the end. */
bool cv_shared_release(cv_shared *s);
/* A cancel, close or reset of s from elsewhere. False: no hold runs,
 * nothing is recorded, the caller frees s now. True: a hold runs; s stays,
 * the end is recorded, the socket wake_fd (if >= 0) is shut down to end
 * the hold's wait (once, and not after cv_shared_seal), and the last
 * holder frees s. */
bool cv_shared_end(cv_shared *s, int wake_fd = -1);
/* As cv_shared_end, with the socket read by wake_fd(arg) while no holder
 * can let go or close it: for an object whose socket changes. */
bool cv_shared_end_with(cv_shared *s, int (*wake_fd)(void *), void *arg);
/* A holder is about to close the socket an end would shut down: waits for
 * a shutdown under way, and no later end shuts it down. Until the next
 * first hold. */
void cv_shared_seal(cv_shared *s);
/* True once s was ended (a wait without a socket checks it). */
bool cv_shared_ended(const cv_shared *s);
/* Back to free and not held, for a slot being reused. */
void cv_shared_reset(cv_shared *s);

#endif /* CV_AT_SHARED_H_ */
