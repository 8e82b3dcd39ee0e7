/*
 * The modem core's built-in AT commands: "AT", functional mode, network
 * registration and its notifications, error reporting, identity and the
 * system mode.
 */
#include <algorithm>
#include <cstdlib>
#include <string>

#include "at_internal.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

using namespace sim_modem_at;

/* Functional modes the modem accepts; 1 and 21 switch LTE on. */
constexpr int kCfunModes[] = {0, 1, 2, 4, 20, 21, 30, 31, 40, 41, 44};

/* A plain non-negative decimal number, else -1. */
long number(const std::string &s) {
  // The nine-digit cap keeps the value at 999999999 or below, so it fits a long of any width and
  // the callers' casts to int. "", "+1", "-1" and a ten-digit number all give -1; "007" gives 7.
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::strtol(s.c_str(), nullptr, 10);
}

bool lte_on(int mode) { return mode == 1 || mode == 21; }

/* Runs handler with the line split after name; a line that is no
 * parameter list gets "ERROR". */
template <typename F>
sim_modem_at_handler command(std::string name, F handler) {
  // The name is captured by value because the handler stays in the table long after the
  // registration call. Its length is where sim_modem_at_parse starts reading the parameters.
  return [name, handler](const std::string &line) -> std::string {
    sim_modem_at_args args;
    if (!sim_modem_at_parse(line, name.size(), &args)) {
      return sim_modem_at_error();
    }
    // Taken here for the whole handler, since stat_set_locked and the access to state() and cfg()
    // need it. The mutex has to be recursive: the handlers also call sim_modem_at_error, which
    // locks again.
    std::lock_guard<std::recursive_mutex> g(lock());
    return handler(args);
  };
}

/* A command answering one bare information line to its plain form. */
sim_modem_at_handler identity(std::string name, std::string config::*field) {
  return command(name, [field](const sim_modem_at_args &a) {
    if (a.form == sim_modem_at_args::TEST) {
      return sim_modem_at_ok();
    }
    // The read and set forms are refused; an identity line has only its plain and test forms.
    if (a.form != sim_modem_at_args::EXEC) {
      return sim_modem_at_error();
    }
    // The field is read through the member pointer at each call, so a scenario loaded after the
    // registration shows in the next answer.
    return cfg().*field + "\r\n" + sim_modem_at_ok();
  });
}

std::string handle_cfun(const sim_modem_at_args &a) {
  run_state &s = state();
  switch (a.form) {
    case sim_modem_at_args::READ:
      return "+CFUN: " + std::to_string(s.cfun) + "\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::TEST:
      return "+CFUN: (0,1,2,4,20,21,30,31,40,41,44)\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::SET:
      break;
    default:
      return sim_modem_at_error();
  }
  // A wrong parameter count and a text that is no number both become -1. That is not in
  // kCfunModes, so the one lookup below refuses them together with unlisted modes such as 3.
  const long mode = a.params.size() == 1 ? number(a.params[0]) : -1;
  if (std::find(std::begin(kCfunModes), std::end(kCfunModes), mode) == std::end(kCfunModes)) {
    return sim_modem_at_error();
  }
  // Remembered before the mode is overwritten, because the steps below depend on the change and
  // not on the new mode alone. From 1 to 21, for example, LTE stays on: neither branch runs and
  // the registration is left as it is.
  const bool was_on = lte_on(s.cfun);
  s.cfun = static_cast<int>(mode);
  if (lte_on(s.cfun) && !was_on) {
    // The status passes through 2 on its way to the configured one. With notifications on and the
    // default configuration the client gets two +CEREG lines, one for 2 and one for 1; if the
    // configured status is itself 2, the second call changes nothing.
    stat_set_locked(2);
    stat_set_locked(cfg().registered_stat);
    if (s.stat == 1 || s.stat == 5) {
      /* Attached: the contexts come up, reported behind the registration. */
      sim_modem_post([] {
        // The context ids are asked for when the posted job runs, not while the command is
        // handled.
        for (int cid : sim_modem_pdn_up_cids()) {
          sim_modem_at_packet_event("ME PDN ACT " + std::to_string(cid));
        }
      });
    }
  } else if (!lte_on(s.cfun)) {
    stat_set_locked(0);
    // Going from 0 to 4 stays within the off modes and reports no detach; going from 1 to 4 does.
    if (was_on) {
      sim_modem_at_packet_event("ME DETACH");
    }
  }
  // The observers hear of each accepted mode, also when it equals the one before.
  cfun_changed(s.cfun);
  return sim_modem_at_ok();
}

std::string handle_cereg(const sim_modem_at_args &a) {
  run_state &s = state();
  switch (a.form) {
    case sim_modem_at_args::READ: {
      std::string line = "+CEREG: " + std::to_string(s.cereg_n) + "," + std::to_string(s.stat);
      // The location fields need level 2 or more and a registered status (1 home, 5 roaming). With
      // the defaults, level 2 and status 1 read as +CEREG: 2,1,"0A1B","0012BEEF",7 while status 2
      // reads as +CEREG: 2,2.
      if (s.cereg_n >= 2 && (s.stat == 1 || s.stat == 5)) {
        line += ",\"" + cfg().tac + "\",\"" + cfg().cell_id + "\"," + std::to_string(cfg().act);
        if (s.cereg_n >= 4) {
          // The three commas leave two empty fields, so that the two quoted ones keep their places
          // in the line.
          line += ",,,\"11100000\",\"11100000\"";
        }
      }
      return line + "\r\n" + sim_modem_at_ok();
    }
    case sim_modem_at_args::TEST:
      return "+CEREG: (0-5)\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::SET: {
      const long n = a.params.size() == 1 ? number(a.params[0]) : -1;
      if (n < 0 || n > 5) {
        return sim_modem_at_error();
      }
      // Setting the level sends no notification by itself; it shapes the next status change and
      // the next read.
      s.cereg_n = static_cast<int>(n);
      return sim_modem_at_ok();
    }
    default:
      return sim_modem_at_error();
  }
}

std::string handle_cmee(const sim_modem_at_args &a) {
  run_state &s = state();
  switch (a.form) {
    case sim_modem_at_args::READ:
      return "+CMEE: " + std::to_string(s.cmee) + "\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::TEST:
      return "+CMEE: (0,1)\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::SET: {
      const long n = a.params.size() == 1 ? number(a.params[0]) : -1;
      if (n != 0 && n != 1) {
        return sim_modem_at_error();
      }
      // From here on sim_modem_at_error answers "+CME ERROR: 50" for 1 and plain "ERROR" for 0.
      s.cmee = static_cast<int>(n);
      return sim_modem_at_ok();
    }
    default:
      return sim_modem_at_error();
  }
}

std::string handle_cgsn(const sim_modem_at_args &a) {
  switch (a.form) {
    case sim_modem_at_args::EXEC:
      return cfg().imei + "\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::TEST:
      return "+CGSN: (0-3)\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::SET: {
      const long n = a.params.size() == 1 ? number(a.params[0]) : -1;
      if (n == 0) {
        return cfg().imei + "\r\n" + sim_modem_at_ok();
      }
      if (n == 1) {
        return "+CGSN: \"" + cfg().imei + "\"\r\n" + sim_modem_at_ok();
      }
      return sim_modem_at_error();
    }
    default:
      return sim_modem_at_error();
  }
}

std::string handle_xsystemmode(const sim_modem_at_args &a) {
  run_state &s = state();
  switch (a.form) {
    case sim_modem_at_args::READ:
      return "%XSYSTEMMODE: " + std::to_string(s.system_mode[0]) + "," + std::to_string(s.system_mode[1]) + "," +
             std::to_string(s.system_mode[2]) + "," + std::to_string(s.system_mode[3]) + "\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::TEST:
      return "%XSYSTEMMODE: (0,1),(0,1),(0,1),(0-4)\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::SET: {
      if (a.params.size() != 4) {
        return sim_modem_at_error();
      }
      // Collected apart from the run state, so a command refused halfway leaves the current system
      // mode whole.
      int v[4];
      for (int i = 0; i < 4; i++) {
        v[i] = static_cast<int>(number(a.params[i]));
        // An empty or non-numeric parameter arrives as -1 and fails the lower bound. The fourth
        // value may go up to 4, the first three up to 1.
        if (v[i] < 0 || v[i] > (i == 3 ? 4 : 1)) {
          return sim_modem_at_error();
        }
      }
      /* At least one system, and the mode changes only with LTE off. */
      if (v[0] + v[1] + v[2] == 0) {
        // The fourth value does not count as a system: 0,0,0,3 ends here.
        return sim_modem_at_error();
      }
      // Tested after the values, so a malformed list gets the parameter error even while LTE is
      // on.
      if (lte_on(s.cfun)) {
        return sim_modem_at_cme_error(518);
      }
      std::copy(std::begin(v), std::end(v), s.system_mode);
      return sim_modem_at_ok();
    }
    default:
      return sim_modem_at_error();
  }
}

}  // namespace

namespace sim_modem_at {

// Each name appears twice, as the table key and as the text whose length command() skips; the two
// must stay equal or the parameters are read from the wrong place. Registering again replaces the
// entries.
void commands_register() {
  /* "AT" followed by text no command takes is a syntax error. */
  sim_modem_at_register("AT", [](const std::string &line) {
    // "AT" followed by a letter, digit or '+' does not reach this handler, as find_locked takes
    // that for a longer name; "AT=1" does. The plain text is used because sim_modem_at_error would
    // give a numbered error when AT+CMEE is 1.
    return line.size() == 2 ? sim_modem_at_ok() : std::string("ERROR\r\n");
  });
  sim_modem_at_register("AT+CFUN", command("AT+CFUN", handle_cfun));
  sim_modem_at_register("AT+CEREG", command("AT+CEREG", handle_cereg));
  sim_modem_at_register("AT+CMEE", command("AT+CMEE", handle_cmee));
  sim_modem_at_register("AT+CGSN", command("AT+CGSN", handle_cgsn));
  sim_modem_at_register("AT%XSYSTEMMODE", command("AT%XSYSTEMMODE", handle_xsystemmode));
  // The bootloader's normal start replaces this entry with a handler that knows the installed
  // image's version.
  sim_modem_at_register("AT+CGMR", identity("AT+CGMR", &config::revision));
  sim_modem_at_register("AT+CGMI", identity("AT+CGMI", &config::manufacturer));
  sim_modem_at_register("AT+CGMM", identity("AT+CGMM", &config::model));
}

}  // namespace sim_modem_at
