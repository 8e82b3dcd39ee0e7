// Entries the test programs define in several units, and their callback.
#pragma once

#include "at_cmd_custom.h"

int entries_callback(char *buf, size_t len, char *at_cmd);

extern vlk_modem_at_cmd_custom atcmux, ate0, ate1, cgdata, cv_urcf_cfun_interceptor, ipr, xcmux, xcmuxcld,
    xcmuxurc, xsocket, xsocketopt;
