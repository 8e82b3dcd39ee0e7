/*
 * Shared between the AT service's interpreter and its built-in commands:
 * the scenario configuration, the run state and the deferred sends.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace sim_modem_at {

/* The scenario's "at" section. */
struct config {
  std::string manufacturer = "VLK";
  std::string model = "ZT40";
  std::string revision = "mfw_zt40_1.3.6";
  std::string imei = "352656100367872";
  int registered_stat = 1;
  std::string tac = "0A1B";
  std::string cell_id = "0012BEEF";
  int act = 7;
  int system_mode[4] = {1, 0, 1, 0};
  /* Each command that starts with this text (any case; empty: none) the
   * modem acknowledges and executes but answers stall_ms of firmware time
   * late, or never when stall_ms is negative. */
  std::string stall_from;
  int stall_ms = -1;
};

/* What a modem start resets. */
struct run_state {
  int cfun = 0;
  int cmee = 0;
  int cereg_n = 0;
  int stat = 0;
  int system_mode[4] = {1, 0, 1, 0};
};

/* Guards the configuration, the run state, the table and the records. */
std::recursive_mutex &lock();
config &cfg();
run_state &state();

/* Loads the scenario section ("" for the defaults). */
bool config_load(const std::string &json, std::string *error);
/* Registers the built-in commands. */
void commands_register();
/* Resets the run state (a modem start). Invoked with the lock held. */
void run_reset_locked();

/* Sets the registration status; the +CEREG notification goes out after
 * the job in hand (behind the command's response). Invoked with the lock
 * held. */
void stat_set_locked(int stat);
/* The observers of functional-mode changes, called after the job in hand. */
void cfun_changed(int mode);

}  // namespace sim_modem_at
