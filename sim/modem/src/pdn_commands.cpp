/*
 * Packet data connections of the modem core: "AT+CGPADDR", "AT%XGETPDNID",
 * "AT+CGCONTRDP", "AT+CGACT" and "AT+CGDCONT?", with the contexts of the scenario section
 * "pdn". "AT+CGACT" reports each context it brings up or down with
 * "+CGEV: ME PDN ACT <cid>" / "+CGEV: ME PDN DEACT <cid>" (while
 * "AT+CGEREP" is 1). A context is up while the modem is online (functional mode 1 or
 * 21) and the context is active. Its IPv4 address is the one a host behind
 * the PPP bridge gets, beside a gateway address that stands for the
 * machine's loopback (ip_gateway.cpp); the modem's own sockets bound to the
 * IPv4 address are bound to loopback, and its IPv6 address defaults to
 * loopback, so they reach loopback peers.
 *
 * Scenario section "pdn" (optional; absent keys take the defaults):
 *   {"contexts": [{"cid": n (0), "apn": text ("internet"),
 *                  "ipv4": text ("10.0.2.15"), "ipv6": text ("::1"; "" none),
 *                  "gateway4": text ("10.0.2.2"; "" none),
 *                  "pdn_id": n (cid), "active": bool (true),
 *                  "dns4": [primary, secondary] (["10.0.2.2", "10.0.2.2"]),
 *                  "dns6": [primary, secondary] (["::1", "::1"]),
 *                  "mtu": n (1500; 0 none reported, else 68 to 1500)}, ...]}
 * Without the section one context, cid 0, with the defaults.
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_modem/at.h"
#include "sim_modem/modem.h"
#include "scenario_json.h"

/* The credential store's "%CMNG" (cmng_at.cpp). */
void sim_modem_cmng_at_register(void);

namespace {

using sim_modem_json::fail;
using sim_modem_json::read_text;
using sim_modem_json::read_int;

/* The MTUs a context may report: IPv4's least, and Ethernet's. */
constexpr int kMtuMin = 68, kMtuMax = 1500;

struct pdn_context {
  int cid = 0;
  std::string apn = "internet";
  std::string ipv4 = "10.0.2.15";
  std::string ipv6 = "::1";
  std::string gateway4 = "10.0.2.2";
  int pdn_id = 0;
  bool active = true;
  std::string dns4[2] = {"10.0.2.2", "10.0.2.2"};
  std::string dns6[2] = {"::1", "::1"};
  int mtu = 1500;
};

std::mutex g_lock;
std::vector<pdn_context> g_contexts = {pdn_context{}};

/* Observers of contexts going up and down (registered under g_lock), and
 * what they last heard: the contexts up, by cid, with their PDN ids (modem
 * thread only). */
std::vector<std::function<void(int, bool, bool)>> &observers() {
  static std::vector<std::function<void(int, bool, bool)>> v;
  return v;
}
std::map<int, int> g_reported_up;

bool read_pair(const cJSON *o, const char *key, std::string out[2]) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!item) {
    return true;
  }
  if (!cJSON_IsArray(item) || cJSON_GetArraySize(item) != 2) {
    return false;
  }
  for (int i = 0; i < 2; i++) {
    const cJSON *e = cJSON_GetArrayItem(item, i);
    if (!cJSON_IsString(e)) {
      return false;
    }
    out[i] = e->valuestring;
  }
  return true;
}

bool section_load(const std::string &json, std::string *error) {
  std::vector<pdn_context> contexts = {pdn_context{}};
  if (!json.empty()) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) {
      return fail(error, "pdn: not an object");
    }
    if (const cJSON *list = cJSON_GetObjectItemCaseSensitive(root.get(), "contexts")) {
      if (!cJSON_IsArray(list)) {
        return fail(error, "pdn: contexts: not a list");
      }
      contexts.clear();
      const cJSON *o;
      cJSON_ArrayForEach(o, list) {
        pdn_context c;
        c.pdn_id = -1;
        const cJSON *active = cJSON_GetObjectItemCaseSensitive(o, "active");
        if (!cJSON_IsObject(o) || !read_int(o, "cid", &c.cid) || !read_text(o, "apn", &c.apn) ||
            !read_text(o, "ipv4", &c.ipv4) || !read_text(o, "ipv6", &c.ipv6) ||
            !read_text(o, "gateway4", &c.gateway4) || !read_int(o, "pdn_id", &c.pdn_id) ||
            !read_pair(o, "dns4", c.dns4) || !read_pair(o, "dns6", c.dns6) || !read_int(o, "mtu", &c.mtu) ||
            (active && !cJSON_IsBool(active)) || c.cid < 0 || c.cid > 10 ||
            (c.mtu != 0 && (c.mtu < kMtuMin || c.mtu > kMtuMax))) {
          return fail(error, "pdn: malformed context");
        }
        if (active) {
          c.active = cJSON_IsTrue(active);
        }
        if (c.pdn_id < 0) {
          c.pdn_id = c.cid;
        }
        contexts.push_back(c);
      }
    }
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_contexts = std::move(contexts);
  return true;
}

bool online() {
  int mode = sim_modem_at_cfun();
  return mode == 1 || mode == 21;
}

/* The context cid when it is up, else none. Invoked with g_lock held. */
const pdn_context *up_context(int cid) {
  if (!online()) {
    return nullptr;
  }
  for (const auto &c : g_contexts) {
    if (c.cid == cid && c.active) {
      return &c;
    }
  }
  return nullptr;
}

bool parse_cid(const std::string &text, int *cid) {
  if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
    return false;
  }
  *cid = std::atoi(text.c_str());
  return *cid <= 10;
}

/* Upper-case hex, as the modem prints IPv6 addresses. */
std::string upper(std::string s) {
  for (auto &ch : s) {
    ch = static_cast<char>(::toupper(static_cast<unsigned char>(ch)));
  }
  return s;
}

std::string cgpaddr_line(const pdn_context &c) {
  std::string line = "+CGPADDR: " + std::to_string(c.cid);
  if (!c.ipv4.empty()) {
    line += ",\"" + c.ipv4 + "\"";
  }
  if (!c.ipv6.empty()) {
    line += ",\"" + upper(c.ipv6) + "\"";
  }
  return line + "\r\n";
}

/* Tells the observers of each context that came up or went down since
 * they last heard. On the modem thread, without g_lock. */
void report_changes() {
  std::map<int, int> now;
  int first_cid = -1;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_contexts.empty()) {
      first_cid = g_contexts.front().cid;
    }
    for (const auto &c : g_contexts) {
      if (up_context(c.cid)) {
        now[c.cid] = c.pdn_id;
      }
    }
  }
  std::vector<std::function<void(int, bool, bool)>> observers_now;
  {
    std::lock_guard<std::mutex> g(g_lock);
    observers_now = observers();
  }
  for (const auto &[cid, pdn_id] : g_reported_up) {
    if (now.count(cid) == 0) {
      for (const auto &o : observers_now) {
        o(pdn_id, cid == first_cid, false);
      }
    }
  }
  for (const auto &[cid, pdn_id] : now) {
    if (g_reported_up.count(cid) == 0) {
      for (const auto &o : observers_now) {
        o(pdn_id, cid == first_cid, true);
      }
    }
  }
  g_reported_up = std::move(now);
}

std::string handle_cgpaddr(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 10, &a)) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::mutex> g(g_lock);
  if (a.form == sim_modem_at_args::TEST) {
    std::string ids;
    for (const auto &c : g_contexts) {
      if (up_context(c.cid)) {
        if (!ids.empty()) {
          ids += ',';
        }
        ids += std::to_string(c.cid);
      }
    }
    return "+CGPADDR: (" + ids + ")\r\n" + sim_modem_at_ok();
  }
  if (a.form == sim_modem_at_args::EXEC) {
    std::string out;
    for (const auto &c : g_contexts) {
      if (up_context(c.cid)) {
        out += cgpaddr_line(c);
      }
    }
    return out + sim_modem_at_ok();
  }
  int cid;
  if (a.form != sim_modem_at_args::SET || a.params.size() != 1 || !parse_cid(a.params[0], &cid)) {
    return sim_modem_at_error();
  }
  const pdn_context *c = up_context(cid);
  if (!c) {
    return "+CGPADDR: " + std::to_string(cid) + "\r\n" + sim_modem_at_ok();
  }
  return cgpaddr_line(*c) + sim_modem_at_ok();
}

std::string handle_xgetpdnid(const std::string &line) {
  sim_modem_at_args a;
  int cid;
  if (!sim_modem_at_parse(line, 12, &a) || a.form != sim_modem_at_args::SET || a.params.size() != 1 ||
      !parse_cid(a.params[0], &cid)) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::mutex> g(g_lock);
  const pdn_context *c = up_context(cid);
  if (!c) {
    return sim_modem_at_error();
  }
  return "%XGETPDNID: " + std::to_string(c->pdn_id) + "\r\n" + sim_modem_at_ok();
}

std::string handle_cgcontrdp(const std::string &line) {
  sim_modem_at_args a;
  int cid;
  if (!sim_modem_at_parse(line, 12, &a) || a.form != sim_modem_at_args::SET || a.params.size() != 1 ||
      !parse_cid(a.params[0], &cid)) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::mutex> g(g_lock);
  const pdn_context *c = up_context(cid);
  if (!c) {
    return sim_modem_at_error();
  }
  auto entry = [&](const std::string &gateway, const std::string dns[2]) {
    return "+CGCONTRDP: " + std::to_string(c->cid) + ",,\"" + c->apn + "\",\"\",\"" + gateway + "\",\"" +
           upper(dns[0]) + "\",\"" + upper(dns[1]) + "\",,,,," + std::to_string(c->mtu) + "\r\n";
  };
  std::string out;
  if (!c->ipv4.empty()) {
    out += entry(c->gateway4, c->dns4);
  }
  if (!c->ipv6.empty()) {
    out += entry("", c->dns6);
  }
  return out + sim_modem_at_ok();
}

std::string handle_cgact(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 8, &a)) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::mutex> g(g_lock);
  switch (a.form) {
    case sim_modem_at_args::READ: {
      std::string out;
      for (const auto &c : g_contexts) {
        out += "+CGACT: " + std::to_string(c.cid) + "," + (up_context(c.cid) ? "1" : "0") + "\r\n";
      }
      return out + sim_modem_at_ok();
    }
    case sim_modem_at_args::TEST:
      return "+CGACT: (0,1)\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::SET: {
      if (a.params.empty() || (a.params[0] != "0" && a.params[0] != "1")) {
        return sim_modem_at_error();
      }
      const bool state = a.params[0] == "1";
      for (size_t i = 1; i < a.params.size(); i++) {
        int cid;
        if (!parse_cid(a.params[i], &cid)) {
          return sim_modem_at_error();
        }
      }
      std::vector<std::string> events;
      for (auto &c : g_contexts) {
        bool named = a.params.size() == 1;
        for (size_t i = 1; i < a.params.size(); i++) {
          named = named || std::atoi(a.params[i].c_str()) == c.cid;
        }
        if (!named) {
          continue;
        }
        const bool was_up = up_context(c.cid) != nullptr;
        c.active = state;
        if (was_up != (up_context(c.cid) != nullptr)) {
          events.push_back((was_up ? "ME PDN DEACT " : "ME PDN ACT ") + std::to_string(c.cid));
        }
      }
      /* Each context that came up or went down, behind the response. */
      for (const auto &e : events) {
        sim_modem_at_packet_event(e);
      }
      sim_modem_post(report_changes);
      return sim_modem_at_ok();
    }
    default:
      return sim_modem_at_error();
  }
}

/* The contexts with their packet data addresses; a context that is not up
 * shows an empty address. */
std::string handle_cgdcont(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 10, &a) || a.form != sim_modem_at_args::READ) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::mutex> g(g_lock);
  std::string out;
  for (const auto &c : g_contexts) {
    const char *type = c.ipv4.empty() ? "IPV6" : c.ipv6.empty() ? "IP" : "IPV4V6";
    std::string addr;
    if (up_context(c.cid)) {
      addr = c.ipv4.empty() ? upper(c.ipv6) : c.ipv6.empty() ? c.ipv4 : c.ipv4 + " " + upper(c.ipv6);
    }
    out += "+CGDCONT: " + std::to_string(c.cid) + ",\"" + type + "\",\"" + c.apn + "\",\"" + addr + "\",0,0\r\n";
  }
  return out + sim_modem_at_ok();
}

}  // namespace

std::vector<int> sim_modem_pdn_up_cids(void) {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<int> cids;
  for (const auto &c : g_contexts) {
    if (up_context(c.cid)) {
      cids.push_back(c.cid);
    }
  }
  return cids;
}

bool sim_modem_pdn_ipv4(int pdn_id, std::string *address, std::string *gateway) {
  std::lock_guard<std::mutex> g(g_lock);
  for (const auto &c : g_contexts) {
    if (pdn_id == -1 || c.pdn_id == pdn_id) {
      if (address != nullptr) {
        *address = c.ipv4;
      }
      if (gateway != nullptr) {
        *gateway = c.gateway4;
      }
      return true;
    }
  }
  return false;
}

int sim_modem_pdn_mtu(int pdn_id) {
  std::lock_guard<std::mutex> g(g_lock);
  for (const auto &c : g_contexts) {
    if (pdn_id == -1 || c.pdn_id == pdn_id) {
      return c.mtu != 0 ? c.mtu : kMtuMax;
    }
  }
  return kMtuMax;
}

bool sim_modem_pdn_is_ipv4(const std::string &text) {
  std::lock_guard<std::mutex> g(g_lock);
  return !text.empty() && std::any_of(g_contexts.begin(), g_contexts.end(),
                                      [&](const pdn_context &c) { return c.ipv4 == text; });
}

void sim_modem_pdn_set_active(int cid, bool active) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto &c : g_contexts) {
      if (c.cid == cid) {
        c.active = active;
      }
    }
  }
  report_changes();
}

void sim_modem_pdn_observe(std::function<void(int pdn_id, bool first, bool up)> observer) {
  std::lock_guard<std::mutex> g(g_lock);
  observers().push_back(std::move(observer));
}

namespace {

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  sim_modem_scenario_section_register("pdn", section_load);
  sim_modem_at_register("AT+CGPADDR", handle_cgpaddr);
  sim_modem_at_register("AT%XGETPDNID", handle_xgetpdnid);
  sim_modem_at_register("AT+CGCONTRDP", handle_cgcontrdp);
  sim_modem_at_register("AT+CGACT", handle_cgact);
  sim_modem_at_register("AT+CGDCONT", handle_cgdcont);
  /* Going offline takes every context down, coming back brings them up. */
  sim_modem_at_cfun_observe([](int) { report_changes(); });
  /* The IP service registers "%CMNG" only where it is built knowing of the
   * AT service, which the module program's copy of the core is not; the
   * AT commands of the core's packet data go with it here. */
  sim_modem_cmng_at_register();
  return true;
}();

}  // namespace
