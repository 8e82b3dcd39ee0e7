/*
 * The modem core's eDRX read-out, "AT+CEDRXRDP", with the scenario section
 * "edrx" (every key optional; defaults in parentheses):
 *   {"act": n (4),              access technology code: 4 LTE-M, 5 NB-IoT
 *    "requested": text ("0101"), "network": text ("0101"), "ptw": text ("0011")}
 *                               4-bit values of the requested and network
 *                               eDRX cycle and of the paging time window
 * While not registered the modem answers "+CEDRXRDP: 0".
 */
#include <cjson/cJSON.h>

#include <memory>
#include <mutex>
#include <string>

#include "sim_modem/at.h"
#include "sim_modem/modem.h"
#include "scenario_json.h"

namespace {

struct edrx_config {
  int act = 4;
  std::string requested = "0101";
  std::string network = "0101";
  std::string ptw = "0011";
};

std::mutex g_lock;
edrx_config g_cfg;

bool section_load(const std::string &json, std::string *error) {
  edrx_config c;
  if (!json.empty()) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON *o = root.get();
    if (!o || !cJSON_IsObject(o)) {
      return sim_modem_json::fail(error, "not an object");
    }
    if (!sim_modem_json::read_int(o, "act", &c.act) || !sim_modem_json::read_text(o, "requested", &c.requested) ||
        !sim_modem_json::read_text(o, "network", &c.network) || !sim_modem_json::read_text(o, "ptw", &c.ptw)) {
      return sim_modem_json::fail(error, "a value of the wrong type");
    }
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_cfg = c;
  return true;
}

std::string handle_cedrxrdp(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 11, &a) || a.form != sim_modem_at_args::EXEC) {
    return sim_modem_at_error();
  }
  const int stat = sim_modem_at_registration();
  if (stat != 1 && stat != 5) {
    return "+CEDRXRDP: 0\r\n" + sim_modem_at_ok();
  }
  std::lock_guard<std::mutex> g(g_lock);
  return "+CEDRXRDP: " + std::to_string(g_cfg.act) + ",\"" + g_cfg.requested + "\",\"" + g_cfg.network + "\",\"" +
         g_cfg.ptw + "\"\r\n" + sim_modem_at_ok();
}

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  sim_modem_scenario_section_register("edrx", section_load);
  sim_modem_at_register("AT+CEDRXRDP", handle_cedrxrdp);
  return true;
}();

}  // namespace
