// A fake of the modem-library calls the monitor's start-up makes: it keeps
// the installed notification handler, as the AT client does, and records
// the order of the registry's and the monitor's calls.
#pragma once

#include <string>
#include <vector>

#include "vlk_modem_at.h"

namespace fake_modem_at {

extern vlk_modem_at_notif_handler_t notif_handler;
/* Result of the next vlk_modem_at_notif_handler_set calls. */
extern int notif_set_result;
/* "custom_set" and "notif_set", in call order. */
extern std::vector<std::string> calls;

/* Delivers a notification as the AT client does. */
void notify(const char *text);

}  // namespace fake_modem_at
