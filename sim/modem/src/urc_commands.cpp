/*
 * The packet-domain event subscription of the modem core, "AT+CGEREP"
 * ("AT%XTIME" belongs to the clock commands), and a test hook, "AT%XSIMNOTIFY", with which a test or scenario has the
 * modem send any notification text.
 *
 *   AT+CGEREP=<0|1>[,<bfr>]   read: "+CGEREP: <mode>,0"
 *   AT%XSIMNOTIFY="<text>"    answers OK, then sends <text> CR LF as a
 *                             notification (behind the response)
 * The modes last for the module's run (a reset starts a new process).
 * While the mode is 1, sim_modem_at_packet_event sends the packet-domain
 * events of the other commands (contexts activated and deactivated,
 * attach and detach with the functional mode).
 */
#include <mutex>
#include <string>

#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

std::mutex g_lock;
int g_cgerep;

/* Splits the line; false (an ERROR answer) for no parameter list. */
bool parse(const std::string &line, const char *name, sim_modem_at_args *a) {
  return sim_modem_at_parse(line, std::char_traits<char>::length(name), a);
}

/* A 0/1 mode with a read form ("AT+CGEREP"). */
sim_modem_at_handler mode_command(const char *name, const char *prefix, int *mode, bool second_field, int max_params) {
  return [name, prefix, mode, second_field, max_params](const std::string &line) -> std::string {
    sim_modem_at_args a;
    if (!parse(line, name, &a)) {
      return sim_modem_at_error();
    }
    std::lock_guard<std::mutex> g(g_lock);
    switch (a.form) {
      case sim_modem_at_args::READ:
        return std::string(prefix) + std::to_string(*mode) + (second_field ? ",0" : "") + "\r\n" +
               sim_modem_at_ok();
      case sim_modem_at_args::TEST:
        return std::string(prefix) + (second_field ? "(0,1),(0)" : "(0,1)") + "\r\n" + sim_modem_at_ok();
      case sim_modem_at_args::SET:
        if (a.params.empty() || static_cast<int>(a.params.size()) > max_params ||
            (a.params[0] != "0" && a.params[0] != "1")) {
          return sim_modem_at_error();
        }
        *mode = a.params[0][0] - '0';
        return sim_modem_at_ok();
      default:
        return sim_modem_at_error();
    }
  };
}

std::string handle_simnotify(const std::string &line) {
  sim_modem_at_args a;
  if (!parse(line, "AT%XSIMNOTIFY", &a) || a.form != sim_modem_at_args::SET || a.params.size() != 1 ||
      a.params[0].empty()) {
    return sim_modem_at_error();
  }
  std::string text = a.params[0] + "\r\n";
  /* After the job in hand: behind the command's response. */
  sim_modem_post([text] { sim_modem_at_notify(text); });
  return sim_modem_at_ok();
}

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  sim_modem_at_register("AT+CGEREP", mode_command("AT+CGEREP", "+CGEREP: ", &g_cgerep, true, 2));
  sim_modem_at_register("AT%XSIMNOTIFY", handle_simnotify);
  return true;
}();

}  // namespace

void sim_modem_at_packet_event(const std::string &event) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_cgerep == 0) {
      return;
    }
  }
  const std::string text = "+CGEV: " + event + "\r\n";
  sim_modem_post([text] { sim_modem_at_notify(text); });
}
