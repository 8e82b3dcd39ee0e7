/*
 * Scenario files of the modem core: the start outcomes, fault injection
 * and stop behaviour, read from JSON.
 */
#include <cJSON.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "sim_modem/modem.h"

namespace {

/* A number given as a JSON number or a "0x..." / decimal string. */
bool read_number(const cJSON *item, uint32_t *out) {
  if (cJSON_IsNumber(item)) {
    *out = static_cast<uint32_t>(item->valuedouble);
    return true;
  }
  // strtoul on an empty string stops at once on the terminator and would pass the check below as
  // 0, so empty text is refused here.
  if (cJSON_IsString(item) && item->valuestring[0] != '\0') {
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix: "0x10" gives 16, "16" gives 16, and a leading zero
    // means octal, so "010" gives 8.
    unsigned long v = std::strtoul(item->valuestring, &end, 0);
    // The whole string must be consumed: "12ms" stops at the "m" and is refused.
    if (*end == '\0') {
      *out = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

// Returns false in every case, so a caller can record the reason and leave in one statement; error
// may be null.
bool fail(std::string *error, const std::string &why) {
  if (error) {
    *error = why;
  }
  return false;
}

// Turns one element of the "start" list into an outcome. A string that is none of the three words
// falls through to read_number, so "0x10" becomes RESULT with 16, while "later" is refused.
bool read_start(const cJSON *item, const sim_modem_scenario &sc, sim_modem_start_outcome *out) {
  if (cJSON_IsString(item)) {
    std::string s = item->valuestring;
    if (s == "normal") {
      *out = {sim_modem_start_outcome::NORMAL, 0};
      return true;
    }
    if (s == "silence") {
      *out = {sim_modem_start_outcome::SILENCE, 0};
      return true;
    }
    // Takes the reason held in sc at this moment, so the "fault" object has to be read before any
    // start outcome.
    if (s == "eio") {
      *out = {sim_modem_start_outcome::RESULT, sc.fault_reason};
      return true;
    }
  }
  uint32_t v;
  if (cJSON_IsObject(item)) {
    /* {"delay_ms": n}: a normal start that completes n ms later. */
    const cJSON *delay = cJSON_GetObjectItemCaseSensitive(item, "delay_ms");
    if (!delay || !read_number(delay, &v)) {
      return false;
    }
    *out = {sim_modem_start_outcome::NORMAL, 0, v};
    return true;
  }
  if (!read_number(item, &v)) {
    return false;
  }
  *out = {sim_modem_start_outcome::RESULT, v};
  return true;
}

// An absent key counts as success and leaves *out alone, so the caller's default stands; only a
// present value of another type fails.
bool read_bool(const cJSON *obj, const char *name, bool *out, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!item) {
    return true;
  }
  if (!cJSON_IsBool(item)) {
    return fail(error, std::string(name) + ": not a boolean");
  }
  *out = cJSON_IsTrue(item);
  return true;
}

bool read_num_field(const cJSON *obj, const char *name, uint32_t *out, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!item) {
    return true;
  }
  return read_number(item, out) || fail(error, std::string(name) + ": not a number");
}

std::mutex g_sections_lock;
// Local static, built on first use: units register their sections from initialisers at program
// start, whose order across units is not fixed.
std::map<std::string, sim_modem_scenario_section> &sections() {
  static std::map<std::string, sim_modem_scenario_section> m;
  return m;
}

}  // namespace

// Registering a key again replaces its loader, and an empty loader removes the key.
void sim_modem_scenario_section_register(const std::string &key, sim_modem_scenario_section loader) {
  std::lock_guard<std::mutex> g(g_sections_lock);
  if (loader) {
    sections()[key] = std::move(loader);
  } else {
    sections().erase(key);
  }
}

// Collects the core settings in a local sc, then hands each registered section its own text. The
// parsed tree is freed on every return path, and the items taken from it are valid only until
// then.
bool sim_modem_scenario_load_json(const std::string &json, std::string *error) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    return fail(error, "not a JSON object");
  }
  sim_modem_scenario sc;
  // Read ahead of "start": with a fault reason of 5, the start list ["eio"] yields RESULT with 5.
  if (const cJSON *fault = cJSON_GetObjectItemCaseSensitive(root.get(), "fault")) {
    if (!read_num_field(fault, "reason", &sc.fault_reason, error) ||
        !read_num_field(fault, "pc", &sc.fault_pc, error) ||
        !read_num_field(fault, "after_messages", &sc.fault_after_messages, error) ||
        !read_bool(fault, "at_client_start", &sc.fault_at_client_start, error)) {
      return false;
    }
  }
  if (const cJSON *start = cJSON_GetObjectItemCaseSensitive(root.get(), "start")) {
    if (!cJSON_IsArray(start)) {
      return fail(error, "start: not a list");
    }
    const cJSON *item;
    cJSON_ArrayForEach(item, start) {
      sim_modem_start_outcome o;
      if (!read_start(item, sc, &o)) {
        return fail(error, "start: unknown outcome");
      }
      sc.starts.push_back(o);
    }
  }
  if (const cJSON *stop = cJSON_GetObjectItemCaseSensitive(root.get(), "stop")) {
    if (!read_bool(stop, "ack", &sc.stop_ack, error)) {
      return false;
    }
  }
  if (!read_bool(root.get(), "publish_reversed", &sc.publish_reversed, error)) {
    return false;
  }
  if (const cJSON *lists = cJSON_GetObjectItemCaseSensitive(root.get(), "lists")) {
    if (!read_bool(lists, "hold_ctrl", &sc.hold_lib_ctrl, error) ||
        !read_num_field(lists, "ctrl_delay_ms", &sc.lib_ctrl_delay_ms, error)) {
      return false;
    }
  }
  /* Sections of the services: each loader sees its own object's text, or
   * nothing when the scenario has none (it then resets its defaults). */
  std::map<std::string, sim_modem_scenario_section> loaders;
  {
    // The loaders run on a copy, outside the lock, so one that registers or removes a section does
    // not deadlock.
    std::lock_guard<std::mutex> g(g_sections_lock);
    loaders = sections();
  }
  // The map is ordered, so loaders run by key: "ncellmeas" before "pdn".
  for (auto &[key, loader] : loaders) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), key.c_str());
    std::string text;
    // A key present with JSON null still prints as "null", so its loader gets that text and not
    // the empty one that stands for an absent section.
    if (item) {
      std::unique_ptr<char, decltype(&free)> printed(cJSON_PrintUnformatted(item), free);
      text = printed ? printed.get() : "";
    }
    std::string why;
    if (!loader(text, &why)) {
      return fail(error, key + ": " + why);
    }
  }
  // Reached only after every loader has accepted its section; an earlier failure leaves the core
  // settings as they were.
  sim_modem_scenario_set(sc);
  return true;
}

// Reads the whole file into memory first; an empty file opens well and then fails as "not a JSON
// object".
bool sim_modem_scenario_load_file(const std::string &path, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    return fail(error, "cannot open " + path);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return sim_modem_scenario_load_json(ss.str(), error);
}
