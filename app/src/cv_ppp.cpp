/*
 * PPP bridge ("AT#XPPP", "AT+CGDATA").
 *
 * Placeholder with the unit's interface: PPP never runs. A channel that CMUX
 * reserves is taken from its user and kept, so it gets no AT context.
 */
#include "cv_ppp.h"

#include "cv_init_prio.h"
#include "rtos/kernel.h"

namespace {

modem_pipe *ppp_pipe;
bool cv_ppp_keep_pipe_attached;

}  // namespace

int cv_ppp_init(void) {
  ppp_pipe = nullptr;
  cv_ppp_keep_pipe_attached = false;
  return 0;
}
SYS_INIT(cv_ppp_init, APPLICATION, CV_INIT_PRIO_PPP);

int cv_ppp_attach(modem_pipe *pipe) {
  if (!pipe) {
    return -EINVAL;
  }
  modem_pipe_release(pipe);
  ppp_pipe = pipe;
  cv_ppp_keep_pipe_attached = true;
  return 0;
}

void cv_ppp_detach(void) { cv_ppp_keep_pipe_attached = false; }

void cv_ppp_detach_after_disconnect(void) { cv_ppp_keep_pipe_attached = false; }

bool ppp_is_running(void) { return false; }
