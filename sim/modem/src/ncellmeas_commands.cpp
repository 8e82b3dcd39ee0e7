/*
 * The modem core's neighbour-cell searches and RRC state: "AT%NCELLMEAS"
 * (1 normal search, 3,<n> GCI history search, 4,<n> GCI regional search),
 * each answered "OK" and followed by one "%NCELLMEAS" notification, and
 * "AT+CSCON?" ("+CSCON: 0,<0 idle|1 connected>").
 *
 * Scenario section "ncellmeas" (every key optional; defaults in
 * parentheses):
 *   {"normal": text (a serving cell with two neighbours),
 *    "gci_history": text (the serving cell and two other cells),
 *    "gci_regional": text (the "gci_history" text),
 *                       the notification texts without "%NCELLMEAS: " and
 *                       CR LF; an empty text sends no notification
 *    "rrc_connected_polls": n (0): after each normal search "AT+CSCON?"
 *                       answers connected this many times, then idle,
 *    "normal_delay_ms": n (0): the normal search's notification comes this
 *                       much firmware time after its "OK"}
 */
#include <cjson/cJSON.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "late_queue.h"
#include "scenario_json.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

struct ncellmeas_config {
  std::string normal =
      "0,\"0012BEEF\",\"24412\",\"0A1B\",64,6300,194,48,21,5000,6300,195,40,12,10,6400,196,35,8,20,4800";
  std::string gci_history =
      "0,\"0012BEEF\",\"24412\",\"0A1B\",64,4800,6300,194,48,21,5000,1,0,"
      "\"0012BEF0\",\"24412\",\"0A1B\",65535,0,6300,201,30,10,5100,0,0,"
      "\"0012BEF1\",\"24412\",\"0A1C\",65535,0,6400,202,28,9,5200,0,0";
  std::string gci_regional = gci_history;
  int rrc_connected_polls = 0;
  int normal_delay_ms = 0;
};

std::mutex g_lock;
ncellmeas_config g_cfg;
int g_connected_left;
/* Late notifications; guarded by g_lock. */
void late_flush();
late_queue g_late{late_flush};

/* Sends the late notifications that are due. Modem thread. */
void late_flush() {
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> g(g_lock);
    due = g_late.take_due();
  }
  for (const std::string &text : due) {
    sim_modem_at_notify("%NCELLMEAS: " + text + "\r\n");
  }
}

bool section_load(const std::string &json, std::string *error) {
  ncellmeas_config c;
  if (!json.empty()) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON *o = root.get();
    if (!o || !cJSON_IsObject(o)) {
      return sim_modem_json::fail(error, "not an object");
    }
    const bool regional_given = cJSON_GetObjectItemCaseSensitive(o, "gci_regional") != nullptr;
    if (!sim_modem_json::read_text(o, "normal", &c.normal) ||
        !sim_modem_json::read_text(o, "gci_history", &c.gci_history) ||
        !sim_modem_json::read_text(o, "gci_regional", &c.gci_regional) ||
        !sim_modem_json::read_int(o, "rrc_connected_polls", &c.rrc_connected_polls) ||
        !sim_modem_json::read_int(o, "normal_delay_ms", &c.normal_delay_ms) || c.normal_delay_ms < 0) {
      return sim_modem_json::fail(error, "a value of the wrong type");
    }
    if (!regional_given) {
      c.gci_regional = c.gci_history;
    }
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_cfg = c;
  g_connected_left = 0;
  return true;
}

std::string handle_ncellmeas(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 12, &a) || a.form != sim_modem_at_args::SET || a.params.empty()) {
    return sim_modem_at_error();
  }
  std::string text;
  {
    std::lock_guard<std::mutex> g(g_lock);
    const std::string &type = a.params[0];
    if (type == "1" && a.params.size() == 1) {
      text = g_cfg.normal;
      g_connected_left = g_cfg.rrc_connected_polls;
      if (!text.empty() && g_cfg.normal_delay_ms > 0) {
        g_late.drop_old_runs();
        g_late.add_in(g_cfg.normal_delay_ms, text);
        return sim_modem_at_ok();
      }
    } else if ((type == "3" || type == "4") && a.params.size() == 2) {
      text = type == "3" ? g_cfg.gci_history : g_cfg.gci_regional;
    } else {
      return sim_modem_at_error();
    }
  }
  if (!text.empty()) {
    /* After the job in hand: behind the command's response. */
    sim_modem_post([text] { sim_modem_at_notify("%NCELLMEAS: " + text + "\r\n"); });
  }
  return sim_modem_at_ok();
}

std::string handle_cscon(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 8, &a) || a.form != sim_modem_at_args::READ) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::mutex> g(g_lock);
  const int connected = g_connected_left > 0 ? 1 : 0;
  if (g_connected_left > 0) {
    g_connected_left--;
  }
  /* Appended in place: GCC 12 at -O3 takes "literal" + std::string&& for
   * an overlapping copy. */
  std::string out = "+CSCON: 0,";
  out += std::to_string(connected);
  out += "\r\n";
  out += sim_modem_at_ok();
  return out;
}

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  sim_modem_scenario_section_register("ncellmeas", section_load);
  sim_modem_at_register("AT%NCELLMEAS", handle_ncellmeas);
  sim_modem_at_register("AT+CSCON", handle_cscon);
  return true;
}();

}  // namespace
